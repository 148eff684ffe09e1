/*
 * Lets the front end drive a project's agent sessions and open a session page in a separate
 * window. The session commands share one path: decode the arguments, turn the project ID into a
 * folder, call the session module, and write its result as JSON. The finish input has its own
 * readers, which take the same fields from an object or a positional array. The window command
 * checks the address first, then hands the window work to the shell's main thread and returns the
 * answer set there.
 */
#include "desktop/commands/session.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/workspace/store.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/external.hpp"
#include "desktop/commands/workspace.hpp"
#include "desktop/shell/app.hpp"

namespace vorn::desktop {
namespace {

using session::SessionFinishInput;
using session::ValidationEntry;

template <class T>
using Read = std::expected<T, json::Error>;

// Serves the five plain text lists of the finish input, in both its object and its array form.
Read<std::vector<std::string>> read_texts(const json::Value& v, const json::ReadOptions& options) {
  return json::read_array<std::string>(v, options);
}

// Accepts an entry as an array or as an object with the keys command, result and evidence. For
// example, the array ["make test", "ok", "log"] gives the command make test, the result ok and the
// evidence log.
Read<ValidationEntry> read_validation_entry(const json::Value& v, const json::ReadOptions& options) {
  ValidationEntry entry;
  if (v.is_array()) {
    constexpr std::string_view expecting = "struct ValidationEntry with 3 elements";
    json::ArrayReader items(v, options);
    // Each pass reads the next array item into the field pointed to, so the order of this list is
    // the array format; reordering it would swap values without an error.
    for (std::string* field : {&entry.command, &entry.result, &entry.evidence}) {
      auto text = items.next<std::string>(expecting);
      if (!text) return std::unexpected(std::move(text.error()));
      *field = std::move(*text);
    }
    if (auto done = items.finish(); !done) return std::unexpected(std::move(done.error()));
    return entry;
  }
  auto record = json::ObjectReader::open(v, "struct ValidationEntry", options);
  if (!record) return std::unexpected(std::move(record.error()));
  // A bad or missing field does not return here: the error surfaces at finish, so entry must not
  // be used before that check.
  entry.command = record->required<std::string>("command");
  entry.result = record->required<std::string>("result");
  entry.evidence = record->required<std::string>("evidence");
  if (auto done = record->finish(); !done) return std::unexpected(std::move(done.error()));
  return entry;
}

// Gives up at the first bad entry, so a caller never gets a partial list; an empty array is a
// valid empty list.
Read<std::vector<ValidationEntry>> read_validation(const json::Value& v, const json::ReadOptions& options) {
  const json::Array* items = v.as_array();
  if (items == nullptr) return std::unexpected(json::invalid_type(v, "a sequence", options));
  std::vector<ValidationEntry> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    auto entry = read_validation_entry(item, options);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

// Reads by position, so the order of the steps is the format. Unlike the object form, each step
// returns its own error, which has to be checked before the value is moved out.
Read<SessionFinishInput> read_finish_array(const json::Value& v, const json::ReadOptions& options) {
  constexpr std::string_view expecting = "struct SessionFinishInput with 7 elements";
  json::ArrayReader items(v, options);
  auto texts = [&](const json::Value& e) { return read_texts(e, options); };
  SessionFinishInput input;
  auto completed = items.next_with(expecting, texts);
  if (!completed) return std::unexpected(std::move(completed.error()));
  input.completed = std::move(*completed);
  auto decisions = items.next_with(expecting, texts);
  if (!decisions) return std::unexpected(std::move(decisions.error()));
  input.decisions = std::move(*decisions);
  auto validation = items.next_with(expecting, [&](const json::Value& e) { return read_validation(e, options); });
  if (!validation) return std::unexpected(std::move(validation.error()));
  input.validation = std::move(*validation);
  auto unresolved = items.next_with(expecting, texts);
  if (!unresolved) return std::unexpected(std::move(unresolved.error()));
  input.unresolved = std::move(*unresolved);
  auto next_actions = items.next_with(expecting, texts);
  if (!next_actions) return std::unexpected(std::move(next_actions.error()));
  input.next_actions = std::move(*next_actions);
  auto context = items.next<std::string>(expecting);
  if (!context) return std::unexpected(std::move(context.error()));
  input.context_for_next = std::move(*context);
  // With six values the array is at its end here and task_ids stays empty; a seventh is read as
  // the list. The finish call has to come after this, or it would run with the seventh value still
  // unread.
  if (!items.at_end()) {
    auto task_ids = items.next_with(expecting, texts);
    if (!task_ids) return std::unexpected(std::move(task_ids.error()));
    input.task_ids = std::move(*task_ids);
  }
  if (auto done = items.finish(); !done) return std::unexpected(std::move(done.error()));
  return input;
}

}  // namespace

// Picks the form by the JSON type. In the object form the fields are looked up by name and their
// errors surface at finish, so input is not valid until that check has passed.
Read<SessionFinishInput> read_finish_input(const json::Value& v, const json::ReadOptions& options) {
  if (v.is_array()) return read_finish_array(v, options);
  auto record = json::ObjectReader::open(v, "struct SessionFinishInput", options);
  if (!record) return std::unexpected(std::move(record.error()));
  auto texts = [&](const json::Value& e) { return read_texts(e, options); };
  SessionFinishInput input;
  input.completed = record->required_with("completed", texts);
  input.decisions = record->required_with("decisions", texts);
  input.validation =
      record->required_with("validation", [&](const json::Value& e) { return read_validation(e, options); });
  input.unresolved = record->required_with("unresolved", texts);
  input.next_actions = record->required_with("next_actions", texts);
  input.context_for_next = record->required<std::string>("context_for_next");
  // Absent means no task links; a null is as wrong here as anywhere else.
  if (v.find("task_ids") != nullptr) input.task_ids = record->required_with("task_ids", texts);
  if (auto done = record->finish(); !done) return std::unexpected(std::move(done.error()));
  return input;
}

namespace {

// The folder of the registered project, once the arguments are decoded.
std::expected<std::filesystem::path, std::string> project_folder(const workspace::WorkspaceState* state,
                                                                 std::string_view project_id) {
  // A missing state and a state without a store are refused with the same message, before the ID
  // is looked up.
  if (state == nullptr || !state->store) return std::unexpected(std::string(kRegistryUnavailable));
  const workspace::WorkspaceStore store = *state->store;
  return registered_project_path(store, project_id);
}

// Turns one session module result into an answer. write_json is called by its qualified name, so
// the overload for T has to be declared before this template.
template <class T>
Answer encode(const error::Result<T>& result) {
  if (!result) return failure(result.error().display());
  std::string out;
  json::Writer w(out);
  session::write_json(w, *result);
  return out;
}

// A macro because it must return from the calling command and leave folder in that command's
// scope. It expands to several statements, so it cannot be the body of an unbraced if, and it
// belongs after the failed check, once project_id is known to be decoded.
#define VORN_SESSION_FOLDER(state, project_id)      \
  auto folder = project_folder(state, project_id); \
  if (!folder) return failure(std::move(folder.error()))

Answer session_list(Call& call) {
  auto* state = call.state<workspace::WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  VORN_SESSION_FOLDER(state, project_id);
  auto sessions = session::list(*folder);
  if (!sessions) return failure(sessions.error().display());
  std::string out;
  json::Writer w(out);
  // encode writes a single value, so the list builds its array here; no sessions gives an empty
  // array, not a failure.
  w.begin_array();
  for (const session::SessionSummary& s : *sessions) session::write_json(w, s);
  w.end_array();
  return out;
}

Answer session_begin(Call& call) {
  auto* state = call.state<workspace::WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  auto goal = call.required<std::string>("goal");
  if (call.failed()) return call.rejection();
  VORN_SESSION_FOLDER(state, project_id);
  return encode(session::begin(*folder, goal));
}

Answer session_finish(Call& call) {
  auto* state = call.state<workspace::WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  // A malformed input is rejected together with the other arguments, before the project's folder
  // is looked up.
  auto input = call.required_with("input", read_finish_input);
  if (call.failed()) return call.rejection();
  VORN_SESSION_FOLDER(state, project_id);
  return encode(session::finish(*folder, input));
}

Answer session_resume(Call& call) {
  auto* state = call.state<workspace::WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  VORN_SESSION_FOLDER(state, project_id);
  return encode(session::resume(*folder));
}

Answer session_interrupt(Call& call) {
  auto* state = call.state<workspace::WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  VORN_SESSION_FOLDER(state, project_id);
  return encode(session::interrupt(*folder));
}

#undef VORN_SESSION_FOLDER

// On the shell's main thread: builds the session window, or brings the one
// that exists to the new address and to the front.
Answer show_session_window(shell::App& app, const std::string& url) {
  shell::Window* window = app.find_window(kSessionWindowLabel);
  if (window == nullptr) {
    auto made = app.create_window({.label = std::string(kSessionWindowLabel),
                                   .url = url,
                                   .title = std::string(kSessionWindowTitle),
                                   .width = kSessionWindowWidth,
                                   .height = kSessionWindowHeight});
    if (!made) return failure(fmt::format("无法打开会话窗口：{}", made.error().message));
    return no_value();
  }
  // An existing window gets the new address but keeps its title and size. It is restored and shown
  // before it is given focus, since it may be minimized or hidden.
  window->navigate(url);
  if (window->is_minimized()) window->unminimize();
  window->show();
  window->focus(GDK_CURRENT_TIME);
  return no_value();
}

Answer open_session_window(Call& call) {
  auto url = call.required<std::string>("url");
  if (call.failed()) return call.rejection();
  auto checked = check_http_url(url);
  if (!checked) return failure(std::move(checked.error()));
  const shell::AppHandle* shell = call.app().shell();
  if (shell == nullptr) return failure("无法打开会话窗口：the window shell is not running");
  // The window gets the address as the checker parsed it, not the raw argument, so what is opened
  // is what was checked.
  const std::string address = checked->serialize();
  // This failure stands unless the lambda replaces it, which covers a shell that stops before
  // running it. The lambda borrows answer and address, so the call below must not return while the
  // lambda could still run.
  Answer answer = failure("无法打开会话窗口：the window shell has stopped");
  shell->run_on_main_and_wait([&](shell::App& app) { answer = show_session_window(app, address); });
  return answer;
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.add("session_list", session_list);
  table.add("session_begin", session_begin);
  table.add("session_finish", session_finish);
  table.add("session_resume", session_resume);
  table.add("session_interrupt", session_interrupt);
  table.add("open_session_window", open_session_window);
}

}  // namespace vorn::desktop
