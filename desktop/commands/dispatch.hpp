// The command layer's dispatcher: the one door through which the front end
// reaches the application. A call names a command and carries a JSON object of
// arguments keyed in camelCase; the dispatcher finds the command by its exact
// name, decodes its parameters in declared order, runs it and answers the call
// exactly once, with a JSON value or with one error text that reaches the
// front end verbatim.
//
// A command is a function of one Call. It asks for its parameters in declared
// order and stops at the first failure:
//
//   Answer snapshot_for(Call& call) {
//     AppState* state = call.state<AppState>();
//     auto source = call.optional<std::string>("sourcePath");
//     if (call.failed()) return call.rejection();
//     ...
//     return json_text;                       // or std::unexpected(error text)
//   }
//
// and is added to the table with one line, usually in the module that owns it:
//
//   table.add("snapshot", snapshot_for);
//
// Asynchronous commands decode on a runtime thread and do their work as one
// blocking task (see add_async).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "desktop/app_state.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shell/ipc.hpp"
#include "platform/json.hpp"

namespace vorn::shell {
class App;
class AppHandle;
class StateRegistry;
}  // namespace vorn::shell

namespace vorn::desktop {

// What a command's body gives: the compact JSON text of its value ("null" for
// none), or the text it fails with.
using Answer = std::expected<std::string, std::string>;

inline Answer no_value() { return std::string("null"); }
inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// A core result encoded by `encode`, or its error's display text.
template <class T, class Encode>
Answer answer(error::Result<T> result, Encode encode) {
  if (!result) return failure(result.error().display());
  return encode(*result);
}
// "null" for a core status that holds, else its error's display text.
inline Answer answer(const error::Status& status) {
  if (!status) return failure(status.error().display());
  return no_value();
}

// How a path argument must be written.
enum class PathForm : std::uint8_t {
  Any,       // also relative (a source inside the open project)
  Absolute,  // a place of its own: the process's working folder means nothing to the front end
};

// Why a path argument cannot be used as sent: a NUL character (the file
// system would take the path only up to it), or, for PathForm::Absolute, a
// path that is not absolute (the empty one included). The text is the I/O
// error of that path, "I/O error for {path}: Invalid argument (os error 22)";
// nothing when the path may be used.
std::optional<std::string> path_refusal(std::string_view path, PathForm form);

// The arguments of a call: a JSON value (normally an object) or a raw byte body.
class Payload {
 public:
  static Payload json(json::Value value) { return Payload(std::move(value), false, {}); }
  static Payload bytes(std::string body) { return Payload(json::Value(), true, std::move(body)); }
  // Parses JSON text; text that is not JSON counts as a payload that is no object.
  static Payload parse(std::string_view text);

  bool is_bytes() const noexcept { return bytes_; }
  // nullptr for a byte body.
  const json::Value* value() const noexcept { return bytes_ ? nullptr : &value_; }
  const std::string& body() const noexcept { return body_; }

 private:
  Payload(json::Value value, bool bytes, std::string body)
      : value_(std::move(value)), bytes_(bytes), body_(std::move(body)) {}
  json::Value value_;
  bool bytes_;
  std::string body_;
};

// What the dispatcher gives a command besides its payload: the managed states,
// the application handle and the runtime for asynchronous work. Copies are
// cheap; an asynchronous call keeps one until it has answered.
struct CommandEnv {
  // Finds a managed state by type; nullptr when none of that type is placed.
  std::function<void*(std::type_index)> find_state;
  AppLink app;
  // nullptr: the process-wide runtime.
  runtime::Runtime* runtime = nullptr;

  // The states of a registry (which must outlive every call made with this env).
  static CommandEnv from_registry(const shell::StateRegistry& registry, AppLink app,
                                  runtime::Runtime* runtime = nullptr);
  // The shell's states and event channel.
  static CommandEnv from_shell(const shell::AppHandle& handle);

  runtime::Runtime& runtime_or_global() const { return runtime != nullptr ? *runtime : runtime::Runtime::global(); }
};

// One call being decoded. Every request returns at once; after the first
// failure the later requests look at nothing and return placeholders, and
// rejection() holds the text to answer with.
class Call {
 public:
  Call(std::string_view command, const Payload& payload, const CommandEnv& env)
      : command_(command), payload_(&payload), env_(&env) {}

  std::string_view command() const noexcept { return command_; }
  const AppLink& app() const noexcept { return env_->app; }
  const CommandEnv& env() const noexcept { return *env_; }

  // A managed state, by type. `field` names the parameter in the failure text.
  template <class S>
  S* state(std::string_view field = "state") {
    if (failed()) return nullptr;
    void* found = env_->find_state ? env_->find_state(std::type_index(typeid(S))) : nullptr;
    if (found == nullptr) fail_state(field);
    return static_cast<S*>(found);
  }

  // A JSON argument of a plain type (text, boolean, number; json::Readable).
  template <json::Readable T>
  T required(std::string_view key) {
    return required_with(key, [](const json::Value& v, const json::ReadOptions& o) { return json::read<T>(v, o); });
  }
  // Absent or null: nullopt.
  template <json::Readable T>
  std::optional<T> optional(std::string_view key) {
    return optional_with(key, [](const json::Value& v, const json::ReadOptions& o) { return json::read<T>(v, o); });
  }

  // A text argument that names a file or folder. A path that path_refusal
  // refuses ends the call with that text as it is (no argument wrapper), so
  // that nothing is read or written at a place the sender did not name.
  std::string path(std::string_view key, PathForm form = PathForm::Any);
  std::optional<std::string> optional_path(std::string_view key, PathForm form = PathForm::Any);
  // A list of paths (absent or null: nullopt); the first refused one ends the call.
  std::optional<std::vector<std::string>> optional_paths(std::string_view key);

  // The same with a reader of a record or list:
  //   reader(const json::Value&, const json::ReadOptions&) -> std::expected<U, json::Error>
  template <class R>
  auto required_with(std::string_view key, R&& reader)
      -> typename std::invoke_result_t<R&, const json::Value&, const json::ReadOptions&>::value_type {
    using U = typename std::invoke_result_t<R&, const json::Value&, const json::ReadOptions&>::value_type;
    const json::Value* v = argument(key, true);
    if (v == nullptr) return U{};
    auto read = reader(*v, options());
    if (!read) {
      fail_argument(key, read.error().display());
      return U{};
    }
    return std::move(*read);
  }
  template <class R>
  auto optional_with(std::string_view key, R&& reader)
      -> std::optional<typename std::invoke_result_t<R&, const json::Value&, const json::ReadOptions&>::value_type> {
    const json::Value* v = argument(key, false);
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto read = reader(*v, options());
    if (!read) {
      fail_argument(key, read.error().display());
      return std::nullopt;
    }
    return std::move(*read);
  }

  bool failed() const noexcept { return rejection_.has_value(); }
  // The first failure as the answer (only after failed()).
  std::unexpected<std::string> rejection() const { return std::unexpected(rejection_.value_or(std::string())); }

  // How arguments are read: keys in ascending byte order, no positions.
  static json::ReadOptions options() noexcept { return json::ReadOptions{false, json::MemberOrder::Sorted}; }

 private:
  // The argument's value, or nullptr: absent (also for a payload that is no
  // object), or a failure recorded (bytes payload, required key missing).
  const json::Value* argument(std::string_view key, bool required);
  void fail_argument(std::string_view key, std::string_view inner);
  void fail_state(std::string_view field);
  void check_path(std::string_view path, PathForm form);

  std::string_view command_;
  const Payload* payload_;
  const CommandEnv* env_;
  std::optional<std::string> rejection_;
};

// The blocking half of an asynchronous command: work that owns every value it
// needs, and the words its answer puts before the pool's description of an
// interrupted task ("重新解析任务中断：", or nothing).
struct BlockingWork {
  std::function<Answer()> work;
  std::string interrupted_prefix;
};

using SyncHandler = std::function<Answer(Call&)>;
// Decodes and checks on a runtime thread; a failure answers the call at once.
using AsyncHandler = std::function<std::expected<BlockingWork, std::string>(Call&)>;

class CommandTable {
 public:
  // Adds a command; a name added twice replaces the earlier entry.
  CommandTable& add(std::string_view name, SyncHandler handler);
  CommandTable& add_async(std::string_view name, AsyncHandler handler);

  // Runs the named command and reports true, whatever its outcome; the outcome
  // goes to `responder`, exactly once. A synchronous command has answered when
  // this returns; an asynchronous one is handed whole to the runtime. An
  // unknown name (compared byte for byte) reports false and touches nothing.
  bool dispatch(const CommandEnv& env, std::string_view name, Payload payload, shell::Responder responder) const;

  bool contains(std::string_view name) const noexcept;
  std::vector<std::string_view> names() const;

 private:
  struct Entry {
    std::string name;
    SyncHandler sync;
    AsyncHandler async;
  };
  const Entry* find(std::string_view name) const noexcept;
  void put(Entry entry);
  std::vector<Entry> entries_;  // sorted by name
};

// The program's commands (commands/all.cpp): each command group adds its own
// in its register function (register_board_commands for the board, ...).
const CommandTable& commands();

// The shell's command handler: dispatches through commands() and rejects an
// unknown name with "Command {} not found".
void command_handler(shell::App& app, const shell::Invocation& call, shell::Responder responder);

// The text an unknown name is rejected with.
std::string command_not_found(std::string_view name);

}  // namespace vorn::desktop
