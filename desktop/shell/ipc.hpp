// The IPC channel between the pages and the native side.
//
// A page calls window.__ORLIX__.invoke(cmd, args); the shell hands the call to
// the application's command handler with a Responder. The handler answers
// through the Responder, at once or later, from any thread:
//
//   app.set_command_handler([](shell::App& app, const shell::Invocation& call, shell::Responder r) {
//     if (call.command == "ping") return r.resolve("\"pong\"");      // JSON value
//     pool.submit([r] { r.reject("磁盘已满"); });                     // bare error text
//   });
//
// The page's promise resolves with the parsed JSON value or rejects with the
// error text itself (a string, not an Error object). A Responder answers once:
// later answers are ignored, and when the last copy is dropped unanswered the
// call is rejected with kUnansweredText, so a page never waits forever. The
// answer is marshalled to the main loop; no thread ever waits for it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::shell {

class App;

inline constexpr std::string_view kUnansweredText = "the command ended without an answer";

// One call from a page.
struct Invocation {
  std::string window;     // label of the calling window
  std::string command;    // the command name
  std::string args_json;  // the arguments as JSON text ("{}" when none were given)
};

class Responder {
 public:
  // Delivers the answer on the main thread: ok with JSON text, or not ok with
  // the error text. Called exactly once.
  using Deliver = std::function<void(bool ok, std::string text)>;

  explicit Responder(Deliver deliver);
  Responder(const Responder&) = default;
  Responder& operator=(const Responder&) = default;
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  ~Responder() = default;

  // Answers with a JSON value (text that must be valid JSON). Any thread.
  void resolve(std::string json) const;
  // Answers with an error text. Any thread.
  void reject(std::string message) const;
  // True once one of the copies has answered.
  bool answered() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using CommandHandler = std::function<void(App& app, const Invocation& call, Responder responder)>;

// The envelope the bridge script reads: {"ok":true,"value":<json>} or
// {"ok":false,"error":"<text>"}.
std::string reply_envelope(bool ok, std::string_view text);

// The script injected at document start into the bridge windows. It defines
// window.__ORLIX__ = { label, invoke, listen, unlisten, hideWindow, openDialog,
// convertFileSrc } and the shell's private event entry point.
std::string bridge_script(std::string_view label, std::string_view handler_name,
                          std::string_view asset_origin);

// The script that delivers one event to a page's listeners. The name and the
// payload travel as string literals and the payload is parsed by the page, so
// no text of an event can run as code.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace vorn::shell
