/*
 * Routes a named front-end call to its handler and sends the outcome back through the responder.
 * The table finds the entry by binary search; a Call then decodes arguments and borrows managed
 * states through the CommandEnv, and the first failure it records becomes the rejection.
 * Synchronous handlers run and answer on the caller's thread. Asynchronous ones decode on the
 * runtime and pass their work to the blocking pool, whose completion callback answers. Exceptions
 * thrown by handlers become rejection text.
 */
#include "desktop/commands/dispatch.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <exception>
#include <memory>

#include "core/auth/state.hpp"
#include "core/workspace/store.hpp"
#include "desktop/commands/credential.hpp"
#include "desktop/commands/external.hpp"
#include "desktop/reading/state.hpp"
#include "desktop/reading/sync_watch.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/state.hpp"

namespace vorn::desktop {
namespace {

// Every type a command may borrow as a managed state. A new state type is one
// more entry here.
template <class... S>
struct ManagedTypes {
  // Tries the listed types in turn until one gives a pointer. Call::state casts the void* back to
  // the S it asked for, which is valid because the type_index selects that same S here. A type
  // missing from the list gives nullptr even if the source holds it.
  template <class Source>
  static void* find(const Source& source, std::type_index type) {
    void* found = nullptr;
    ((found == nullptr && type == std::type_index(typeid(S)) ? (found = source.template get<S>(), 0) : 0), ...);
    return found;
  }
};
using Managed = ManagedTypes<AppState, CredentialState, workspace::WorkspaceState, reading::ReadingState,
                             sync_watch::SyncWatchState, auth::AuthState, ExternalOpener>;

// Looks states up through the shell's handle (safe from any thread).
struct ShellStates {
  shell::AppHandle handle;
  template <class S>
  S* get() const noexcept {
    return handle.state<S>();
  }
};

// The text a command that ended by an exception answers with: no exception
// leaves the dispatcher.
std::string unexpected_end(std::string_view command, std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    std::string described = json::unexpected(json::Value::string(e.what()));
    constexpr std::string_view word = "string ";
    // Cuts the leading `string ` (seven characters), so a description such as `string "x"` is
    // shown as `"x"`.
    if (described.starts_with(word)) described.erase(0, word.size());
    return fmt::format("command {} panicked with message {}", command, described);
  } catch (...) {
    return fmt::format("command {} panicked", command);
  }
}

void answer(const shell::Responder& responder, Answer outcome) {
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject(std::move(outcome.error()));
  }
}

}  // namespace

// ---- Payload and environment ------------------------------------------------------

Payload Payload::parse(std::string_view text) {
  // When the text does not parse, required arguments later fail as missing and optional ones read
  // as absent.
  auto value = json::parse(text);
  return json(value ? std::move(*value) : json::Value());
}

CommandEnv CommandEnv::from_registry(const shell::StateRegistry& registry, AppLink app, runtime::Runtime* runtime) {
  CommandEnv env;
  const shell::StateRegistry* states = &registry;
  env.find_state = [states](std::type_index type) { return Managed::find(*states, type); };
  env.app = std::move(app);
  env.runtime = runtime;
  return env;
}

CommandEnv CommandEnv::from_shell(const shell::AppHandle& handle) {
  CommandEnv env;
  // The closure keeps its own handle, so the env can move to another thread. The runtime stays
  // null, which selects the global one.
  env.find_state = [states = ShellStates{handle}](std::type_index type) { return Managed::find(states, type); };
  env.app = AppLink::from_shell(handle);
  return env;
}

// ---- Call -------------------------------------------------------------------------------

const json::Value* Call::argument(std::string_view key, bool required) {
  if (failed()) return nullptr;
  // A byte body fails optional arguments too, not just required ones.
  if (payload_->is_bytes()) {
    fail_argument(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                   command_, key));
    return nullptr;
  }
  const json::Value* found = payload_->value()->find(key);
  if (found == nullptr && required)
    fail_argument(key, fmt::format("command {} missing required key {}", command_, key));
  return found;
}

std::optional<std::string> path_refusal(std::string_view path, PathForm form) {
  const bool cut = path.find('\0') != std::string_view::npos;
  // With Absolute, `a/b` and the empty path are refused; with Any both pass. A NUL is refused in
  // either form.
  const bool relative = form == PathForm::Absolute && !path.starts_with('/');
  if (!cut && !relative) return std::nullopt;
  return error::io_error(std::filesystem::path(std::string(path)), EINVAL).display();
}

void Call::check_path(std::string_view path, PathForm form) {
  // Needed by path(): a missing key yields an empty placeholder, which Absolute would refuse,
  // replacing the text about the missing key.
  if (failed()) return;
  if (auto refused = path_refusal(path, form)) rejection_ = std::move(*refused);
}

std::string Call::path(std::string_view key, PathForm form) {
  std::string value = required<std::string>(key);
  check_path(value, form);
  return value;
}

std::optional<std::string> Call::optional_path(std::string_view key, PathForm form) {
  std::optional<std::string> value = optional<std::string>(key);
  if (value) check_path(*value, form);
  return value;
}

std::optional<std::vector<std::string>> Call::optional_paths(std::string_view key) {
  auto values = optional_with(key, [](const json::Value& v, const json::ReadOptions& o) {
    return json::read_array<std::string>(v, o);
  });
  if (values) {
    // No break is needed, as check_path ignores whatever follows the first refused path.
    for (const std::string& value : *values) check_path(value, PathForm::Any);
  }
  return values;
}

void Call::fail_argument(std::string_view key, std::string_view inner) {
  if (failed()) return;
  rejection_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
}

void Call::fail_state(std::string_view field) {
  if (failed()) return;
  rejection_ = fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command_);
}

// ---- Table ----------------------------------------------------------------------------

CommandTable& CommandTable::add(std::string_view name, SyncHandler handler) {
  // One of the two handlers is left empty, and dispatch picks its branch by testing sync.
  put(Entry{std::string(name), std::move(handler), {}});
  return *this;
}

CommandTable& CommandTable::add_async(std::string_view name, AsyncHandler handler) {
  put(Entry{std::string(name), {}, std::move(handler)});
  return *this;
}

// Keeps the entries sorted by name; a second registration of a name replaces
// the first.
void CommandTable::put(Entry entry) {
  // lower_bound gives the first name not less than the new one: adding `b` to `a`, `c` yields the
  // slot of `c`, and inserting there keeps the order find relies on.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), entry.name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it != entries_.end() && it->name == entry.name) {
    *it = std::move(entry);
  } else {
    entries_.insert(it, std::move(entry));
  }
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it == entries_.end() || it->name != name) return nullptr;
  // Points into entries_, so a later put can invalidate it; the views from names() share that
  // limit.
  return &*it;
}

bool CommandTable::contains(std::string_view name) const noexcept { return find(name) != nullptr; }

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.emplace_back(e.name);
  return out;
}

bool CommandTable::dispatch(const CommandEnv& env, std::string_view name, Payload payload,
                            shell::Responder responder) const {
  const Entry* entry = find(name);
  // The responder is left unanswered here, so the caller has to reject the call.
  if (entry == nullptr) return false;

  if (entry->sync) {
    Answer outcome;
    try {
      Call call(entry->name, payload, env);
      outcome = entry->sync(call);
    } catch (abi::__forced_unwind&) {
      // glibc unwinds a cancelled thread with this exception and aborts the process if a catch
      // swallows it, so it must be rethrown.
      throw;
    } catch (...) {
      outcome = failure(unexpected_end(entry->name, std::current_exception()));
    }
    // Outside the try, so an exception while answering cannot lead to a second answer.
    answer(responder, std::move(outcome));
    return true;
  }

  // Asynchronous: the whole call moves to the runtime; decoding, the checks
  // and the answer happen there, the work on the blocking pool.
  runtime::Runtime& rt = env.runtime_or_global();
  // The task owns the handler, name, env and payload, because Call keeps just a view and pointers
  // to its inputs and dispatch may return first. The runtime is captured by reference and must
  // outlive the task.
  rt.spawn([&rt, handler = entry->async, command = entry->name, env, payload = std::move(payload),
            responder]() mutable {
    std::expected<BlockingWork, std::string> plan;
    try {
      Call call(command, payload, env);
      plan = handler(call);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      plan = std::unexpected(unexpected_end(command, std::current_exception()));
    }
    if (!plan) {
      responder.reject(std::move(plan.error()));
      return;
    }
    rt.spawn_blocking<Answer>(std::move(plan->work),
                              [responder, prefix = std::move(plan->interrupted_prefix)](runtime::TaskResult<Answer> r) {
                                // No result means the task itself was interrupted: the prefix goes
                                // before that description, while a failure returned by the work is
                                // sent without it.
                                if (!r) {
                                  responder.reject(prefix + r.error().display());
                                  return;
                                }
                                answer(responder, std::move(*r));
                              });
  });
  return true;
}

// ---- The shell's handler ----------------------------------------------

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

void command_handler(shell::App& app, const shell::Invocation& call, shell::Responder responder) {
  const CommandTable& table = commands();
  // The name first: nothing of an unknown call is looked at.
  if (!table.contains(call.command)) {
    responder.reject(command_not_found(call.command));
    return;
  }
  // The returned bool can be ignored, since contains has just found the name in the same table.
  table.dispatch(CommandEnv::from_shell(app.handle()), call.command, Payload::parse(call.args_json), responder);
}

}  // namespace vorn::desktop
