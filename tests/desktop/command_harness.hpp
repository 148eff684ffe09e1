// Calling commands in process, as the shell does: a real StateRegistry with an
// AppState, an AppLink that records events, a private runtime, and answers
// delivered through shell::Responder on a GLib main loop of the test's own.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/app_state.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/reading/state.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/state.hpp"

namespace vorn::desktop::testing {

// Runs the default main context on a thread while it lives: Responder answers
// are delivered there.
class AnswerLoop {
 public:
  AnswerLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~AnswerLoop() {
    // Quit from inside the loop so a quit before the loop starts is not lost.
    g_idle_add_full(
        G_PRIORITY_LOW, [](gpointer p) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(p));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  AnswerLoop(const AnswerLoop&) = delete;
  AnswerLoop& operator=(const AnswerLoop&) = delete;

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

struct Reply {
  bool ok = false;
  std::string text;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// How a failed expectation shows a reply.
inline void PrintTo(const Reply& reply, std::ostream* os) { *os << (reply.ok ? "ok: " : "rejected: ") << reply.text; }

inline Reply ok(std::string text) { return {true, std::move(text)}; }
inline Reply rejected(std::string text) { return {false, std::move(text)}; }

// Collects answers in the order they are delivered. Answers may arrive after
// the collector is gone (a responder dropped unanswered still answers): they
// land in state the responders share.
class Replies {
 public:
  // A responder whose answer is recorded under `tag`.
  shell::Responder responder(std::string tag = {}) {
    return shell::Responder([inner = inner_, tag](bool ok, std::string text) {
      std::lock_guard lock(inner->mutex);
      inner->tags.push_back(tag);
      inner->replies.push_back({ok, std::move(text)});
      inner->cv.notify_all();
    });
  }
  // Waits until `n` answers have arrived (at most 30 s) and returns them all.
  std::vector<Reply> wait(std::size_t n) {
    std::unique_lock lock(inner_->mutex);
    inner_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return inner_->replies.size() >= n; });
    return inner_->replies;
  }
  std::vector<std::string> tags(std::size_t n) {
    std::unique_lock lock(inner_->mutex);
    inner_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return inner_->tags.size() >= n; });
    return inner_->tags;
  }

 private:
  struct Inner {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Reply> replies;
    std::vector<std::string> tags;
  };
  std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

struct Emitted {
  std::string event;
  std::string payload;
};

// Events sent through the AppLink.
class EventLog {
 public:
  AppLink link() {
    return AppLink([this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload)});
    });
  }
  std::vector<Emitted> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Emitted> events_;
};

// The states and the runtime of the in-process calls.
class Harness {
 public:
  // With `reading`, the reading state is placed too.
  explicit Harness(std::optional<std::filesystem::path> preferences = std::nullopt, bool manage_state = true,
                   std::optional<ai::AiStore> ai_store = std::nullopt,
                   std::optional<reading::ReadingState> reading = std::nullopt) {
    if (manage_state) {
      registry_.emplace<AppState>(default_project_backend(), std::move(ai_store), std::move(preferences));
    }
    if (reading) registry_.emplace<reading::ReadingState>(std::move(*reading));
    registry_.freeze();
    runtime::Runtime::Options options;
    options.keep_alive = std::chrono::milliseconds(200);
    runtime_ = std::make_unique<runtime::Runtime>(options);
    env_ = CommandEnv::from_registry(registry_, events_.link(), runtime_.get());
  }

  AppState& state() { return *registry_.get<AppState>(); }
  const CommandEnv& env() const { return env_; }
  runtime::Runtime& runtime() { return *runtime_; }
  EventLog& events() { return events_; }

  // Dispatches through `table` and waits for the one answer. Unknown names
  // answer as the shell does.
  Reply call(const CommandTable& table, std::string_view name, Payload payload) {
    Replies replies;
    shell::Responder r = replies.responder();
    if (!table.dispatch(env_, name, std::move(payload), r)) r.reject(command_not_found(name));
    return replies.wait(1).at(0);
  }
  Reply call(std::string_view name, std::string_view args_json) {
    return call(commands(), name, Payload::parse(args_json));
  }

 private:
  AnswerLoop loop_;
  EventLog events_;  // outlives the states: a watcher in them emits here
  shell::StateRegistry registry_;
  std::unique_ptr<runtime::Runtime> runtime_;
  CommandEnv env_;
};

}  // namespace vorn::desktop::testing
