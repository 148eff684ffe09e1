// vorn_test_transport: the real command dispatcher and managed states served
// over HTTP on 127.0.0.1, so that tests outside the process can drive the
// application's commands without a window. Test builds only; never part of
// the application.
//
// Start-up mirrors the application's: the stores come from VORN_AI_STORE (or
// $HOME/.vorn/ai/sessions.json) and $HOME/.vorn/desktop.json, the project
// backend starts with no project open, and opening a project starts the real
// task-file watcher. The chosen port is printed on standard output as the
// first line ("PORT\n"); `--port N` asks for a fixed one.
//
// Endpoints (loopback peers only; requests with an Origin header, or with a
// Host that is not 127.0.0.1 / localhost, are refused with 403):
//
//   POST /invoke         Content-Type: application/json
//                        {"cmd": NAME, "args": VALUE}   ("args" absent = {})
//     200  the command's JSON value, byte for byte what the webview receives
//     (every answer carries "Server-Timing: dispatch;dur=MS", the time from
//     the command's dispatch to its answer, so a caller can tell the
//     command's share from the transport's)
//     400  the command's rejection text, as one JSON string
//     404  "Command NAME not found", as one JSON string
//     422  a request body that is not such an object, as one JSON string
//   POST /invoke/NAME    Content-Type: application/octet-stream
//     the same, with the body passed as a raw byte payload
//   GET  /events[?since=N]
//     text/event-stream: every event the commands and watchers emit, from
//     the (N+1)th on (default: all since start-up, the last 4096 kept):
//       id: SEQ\nevent: NAME\ndata: PAYLOAD-JSON\n\n
//   GET  /commands       the names the dispatcher registers, as a JSON list
//   POST /shutdown       ends the process (so does SIGTERM or SIGINT)
//
// The credential commands keep their secrets in memory here, never in the
// machine's keyring; so does the sign-in state its device key.
//
// VORN_TEST_ACCOUNT_SERVICE=double serves the account service from a loopback
// stand-in inside this process and points the sign-in state at it; the
// browser is then a stand-in too, which opens the stand-in's login page and
// follows its redirect to the sign-in's loopback listener.
//
// Outgoing requests of the reading library may be pointed at loopback doubles:
// VORN_TEST_RESOLVE maps names ("host:port:127.0.0.1", several separated by
// commas), VORN_TEST_ALLOW_LOOPBACK=1 lets the connect-time address guard
// pass loopback peers and VORN_TEST_PUBLIC_IMAGE_PROXY replaces the public
// image proxy. The application itself has none of them.
#include <httplib.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <glib.h>

#include "core/auth/refresh.hpp"
#include "core/auth/state.hpp"
#include "desktop/allocator.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/external.hpp"
#include "desktop/commands/credential.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/workspace.hpp"
#include "desktop/preferences.hpp"
#include "desktop/reading/state.hpp"
#include "desktop/reading/sync_watch.hpp"
#include "desktop/shell/credentials.hpp"
#include "desktop/shell/state.hpp"
#include "desktop/watch.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#if VORN_TRANSPORT_ACCOUNT_DOUBLE
#include "tests/support/account_service.hpp"
#endif

namespace {

using namespace vorn;

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Every emitted event, numbered from 1; the newest `kKept` are kept for
// streams that connect later. Emitting only appends under a short lock.
class EventHub {
 public:
  static constexpr std::size_t kKept = 4096;

  void emit(std::string_view event, std::string payload) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({++last_, std::string(event), std::move(payload)});
      if (events_.size() > kKept) events_.pop_front();
    }
    cv_.notify_all();
  }

  struct Event {
    std::uint64_t seq;
    std::string name;
    std::string payload;
  };

  // Events after `after`, waiting up to `wait` for one to arrive.
  std::vector<Event> after(std::uint64_t after, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return last_ > after || stopping_; });
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.seq > after) out.push_back(e);
    }
    return out;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::uint64_t last_ = 0;
  bool stopping_ = false;
};

bool loopback_address(const std::string& address) { return address.starts_with("127.") || address == "::1"; }

bool loopback_host(const std::string& host) {
  std::string name = host.substr(0, host.rfind(':'));
  return name == "127.0.0.1" || name == "localhost";
}

// One SSE record; a payload with line breaks becomes several data lines.
std::string sse(const EventHub::Event& e) {
  std::string out = fmt::format("id: {}\nevent: {}\n", e.seq, e.name);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = e.payload.find('\n', start);
    out += "data: ";
    out.append(e.payload, start, end == std::string::npos ? std::string::npos : end - start);
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

struct Answer {
  bool handled = false;
  bool ok = false;
  std::string text;
  std::chrono::steady_clock::duration took{};
};

// Dispatches one call and waits for its answer, which the Responder delivers
// on the GLib loop thread.
Answer invoke(const desktop::CommandEnv& env, const std::string& name, desktop::Payload payload) {
  const auto started = std::chrono::steady_clock::now();
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  std::optional<vorn::shell::Responder> responder(
      std::in_place, [promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
  Answer answer;
  answer.handled = desktop::commands().dispatch(env, name, std::move(payload), *responder);
  if (!answer.handled) return answer;
  // Only the command's copies remain: one it drops unanswered still answers.
  responder.reset();
  auto [ok, text] = future.get();
  answer.ok = ok;
  answer.text = std::move(text);
  answer.took = std::chrono::steady_clock::now() - started;
  return answer;
}

void reply_with(httplib::Response& res, const Answer& answer, const std::string& name) {
  res.set_header("Server-Timing",
                 fmt::format("dispatch;dur={:.3f}",
                             std::chrono::duration<double, std::milli>(answer.took).count()));
  if (!answer.handled) {
    res.status = 404;
    res.set_content(json_string(desktop::command_not_found(name)), "application/json");
  } else if (answer.ok) {
    res.status = 200;
    res.set_content(answer.text, "application/json");
  } else {
    res.status = 400;
    res.set_content(json_string(answer.text), "application/json");
  }
}

}  // namespace

namespace {

// The HTTP layer's test network settings from the environment (see above).
void apply_test_network() {
  vorn::http::TestNetwork network;
  if (const char* resolve = std::getenv("VORN_TEST_RESOLVE")) {
    std::string_view rest = resolve;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (comma != 0) network.resolve.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const char* allow = std::getenv("VORN_TEST_ALLOW_LOOPBACK");
  network.allow_loopback = allow != nullptr && std::string_view(allow) == "1";
  vorn::http::set_test_network(std::move(network));
}

// The reading store as start-up finds it; VORN_TEST_PUBLIC_IMAGE_PROXY points
// the public image proxy, tried after a picture's own address fails, at a
// loopback double (no pauses between attempts then).
std::optional<vorn::reading::ReadingStore> reading_store_for_tests() {
  auto store = vorn::reading::runtime_reading_store();
  const char* proxy = std::getenv("VORN_TEST_PUBLIC_IMAGE_PROXY");
  if (store && proxy != nullptr && *proxy != '\0') {
    vorn::reading::ImageFetchSettings fetch;
    fetch.public_proxy = proxy;
    fetch.sleep = [](std::chrono::milliseconds) {};
    store->set_image_fetch(std::move(fetch));
  }
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  // The heap settings the application starts with, so that what a test
  // measures through this transport is what the application does.
  vorn::desktop::tune_allocator();
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }

  // SIGTERM and SIGINT are taken by one thread that stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  apply_test_network();

  // The states, as start-up places them.
  std::optional<ai::AiStore> ai_store;
  std::optional<std::filesystem::path> ai_path;
  if (auto path = desktop::ai_store_path()) {
    ai_path = *path;
    ai_store.emplace(*path, ai::AiStore::default_lock_timeout);
  } else {
    std::fprintf(stderr, "AI feed store unavailable: %s\n", path.error().display().c_str());
  }
  vorn::shell::StateRegistry registry;
  // The reading store from VORN_READING_STORE, so tests keep it in a temporary folder.
  registry.emplace<vorn::reading::ReadingState>(reading_store_for_tests());
  // The registry from VORN_WORKSPACE_STORE, so tests keep it in a temporary folder.
  registry.emplace<vorn::workspace::WorkspaceState>(desktop::startup_workspace_state());
  // The live sync link starts idle, as in the application.
  registry.emplace<vorn::sync_watch::SyncWatchState>();
  registry.emplace<desktop::AppState>(desktop::default_project_backend(), std::move(ai_store),
                                      desktop::preferences_path());
  registry.emplace<desktop::CredentialState>(std::make_shared<vorn::shell::MemoryCredentialStore>(),
                                             "com.pemtor.orlix");
  // The sign-in state, with the account service's stand-in when asked for.
  vorn::auth::AuthSettings auth_settings;
#if VORN_TRANSPORT_ACCOUNT_DOUBLE
  std::unique_ptr<vorn::testing::AccountService> account_double;
  if (const char* account = std::getenv("VORN_TEST_ACCOUNT_SERVICE"); account != nullptr &&
                                                                      std::string_view(account) == "double") {
    account_double = std::make_unique<vorn::testing::AccountService>();
    auth_settings.service_base = account_double->base();
    const std::string base = account_double->base();
    registry.emplace<desktop::ExternalOpener>(desktop::ExternalOpener{
        [base](const std::string& url) -> std::expected<void, std::string> {
          if (!url.starts_with(base + "/")) return {};
          std::thread([base, path = url.substr(base.size())] {
            httplib::Client browser(base);
            browser.set_follow_location(true);
            (void)browser.Get(path);
          }).detach();
          return {};
        }});
  }
#endif
  registry.manage<vorn::auth::AuthState>(std::make_shared<vorn::auth::AuthState>(
      desktop::auth_folder(desktop::preferences_path()), std::make_shared<vorn::auth::MemorySecretStore>(),
      std::move(auth_settings)));
  registry.freeze();

  EventHub hub;
  desktop::AppLink link([&hub](std::string_view event, std::string payload) { hub.emit(event, std::move(payload)); });
  const desktop::CommandEnv env = desktop::CommandEnv::from_registry(registry, link);
  watch::start_ai_watcher(link, *registry.get<desktop::AppState>(), ai_path);
  vorn::auth::spawn_refresh_loop(
      desktop::auth_host(link, *registry.get<vorn::auth::AuthState>(), desktop::default_browser_launcher()));

  // Answers travel through the GLib main loop, as in the application.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread loop_thread([loop] { g_main_loop_run(loop); });

  httplib::Server server;
  // An answer goes out as headers and body in separate writes; with Nagle's
  // algorithm the body waited for the peer's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!loopback_address(req.remote_addr) || req.has_header("Origin") ||
        !loopback_host(req.get_header_value("Host"))) {
      res.status = 403;
      res.set_content(json_string("refused: loopback callers without an Origin only"), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post("/invoke", [&env](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      res.status = 415;
      res.set_content(json_string("Content-Type must be application/json"), "application/json");
      return;
    }
    auto body = json::parse(req.body);
    const json::Value* cmd = body ? body->find("cmd") : nullptr;
    if (!body || !body->is_object() || cmd == nullptr || !cmd->is_string()) {
      res.status = 422;
      res.set_content(json_string(R"(expected {"cmd": NAME, "args": VALUE})"), "application/json");
      return;
    }
    const std::string name = *cmd->as_string();
    const json::Value* args = body->find("args");
    reply_with(res, invoke(env, name, desktop::Payload::json(args ? *args : json::Value::object())), name);
  });

  server.Post(R"(/invoke/(.+))", [&env](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type") != "application/octet-stream") {
      res.status = 415;
      res.set_content(json_string("Content-Type must be application/octet-stream"), "application/json");
      return;
    }
    const std::string name = req.matches[1];
    reply_with(res, invoke(env, name, desktop::Payload::bytes(req.body)), name);
  });

  server.Get("/events", [&hub](const httplib::Request& req, httplib::Response& res) {
    std::uint64_t since = 0;
    if (req.has_param("since")) since = std::strtoull(req.get_param_value("since").c_str(), nullptr, 10);
    auto cursor = std::make_shared<std::uint64_t>(since);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [&hub, cursor](std::size_t, httplib::DataSink& sink) {
      if (hub.stopping()) {
        sink.done();
        return true;
      }
      std::string chunk;
      for (const EventHub::Event& e : hub.after(*cursor, std::chrono::milliseconds(250))) {
        chunk += sse(e);
        *cursor = e.seq;
      }
      // A comment line keeps idle streams moving so a closed peer is noticed.
      if (chunk.empty()) chunk = ":\n";
      return sink.is_writable() && sink.write(chunk.data(), chunk.size());
    });
  });

  server.Get("/commands", [](const httplib::Request&, httplib::Response& res) {
    std::string out = "[";
    for (std::string_view name : desktop::commands().names()) {
      if (out.size() > 1) out += ',';
      json::append_quoted(out, name);
    }
    out += ']';
    res.set_content(out, "application/json");
  });

  server.Post("/shutdown", [&server, &hub](const httplib::Request&, httplib::Response& res) {
    res.set_content("null", "application/json");
    hub.stop();
    std::thread([&server] { server.stop(); }).detach();
  });

  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::cout << bound << std::endl;

  std::thread signals([&server, &hub, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    hub.stop();
    server.stop();
  });
  signals.detach();

  server.listen_after_bind();
  hub.stop();

  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer p) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(p));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  loop_thread.join();
  g_main_loop_unref(loop);
  // Watchers and pool threads end with the process.
  std::_Exit(0);
}
