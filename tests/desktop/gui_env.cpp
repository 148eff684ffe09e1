#include "tests/desktop/gui_env.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/app.hpp"
#include "platform/process.hpp"
#include "tests/support/read_line.hpp"

extern char** environ;

namespace vorn::testing {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "gui test environment: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// Starts argv with `report_fd` (the write end of a pipe) as its descriptor 3,
// nothing else inherited but 0-2 (stdout and stderr to /dev/null).
pid_t start_reporting(const std::vector<std::string>& argv, int report_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, report_fd, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// A pipe whose ends lie above descriptor 3 (so dup2 onto 3 never is a no-op
// that would keep close-on-exec).
std::pair<int, int> high_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  int r = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  int w = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[0]);
  ::close(fds[1]);
  return {r, w};
}

std::string start_and_read(const std::vector<std::string>& argv, pid_t* pid) {
  auto [r, w] = high_pipe();
  *pid = start_reporting(argv, w);
  ::close(w);
  auto line = read_line_until(r, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ::close(r);
  if (!line || line->empty()) die(argv[0] + " did not report in time");
  return *line;
}

void stop(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The session bus's configuration: the system's session services except the
// keyring's. A keyring started on demand would answer the credential store
// with its unlock prompt, which nobody answers here; suites that want a
// keyring start their own (tests/support/keyring.hpp).
std::filesystem::path bus_config(const std::filesystem::path& root) {
  const std::filesystem::path services = root / "dbus-services";
  std::filesystem::create_directories(services);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/dbus-1/services", ec)) {
    const std::string name = entry.path().filename().string();
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("secret") != std::string::npos || lower.find("keyring") != std::string::npos) continue;
    std::filesystem::create_symlink(entry.path(), services / name, ec);
  }
  const std::filesystem::path config = root / "session-bus.conf";
  const std::string text =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:dir=" + root.string() + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <servicedir>" + services.string() + "</servicedir>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  FILE* f = std::fopen(config.c_str(), "w");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    die("cannot write the session bus configuration");
  }
  return config;
}

}  // namespace

GuiEnvironment& GuiEnvironment::get() {
  static GuiEnvironment env;
  return env;
}

GuiEnvironment::GuiEnvironment() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-gui-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  root_ = tmpl;
  home_ = root_ / "home";
  for (const char* sub : {"home", "data", "config", "cache", "run"}) {
    std::filesystem::create_directories(root_ / sub);
  }
  ::chmod((root_ / "run").c_str(), 0700);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("LANG", "C.UTF-8", 0);

  pid_t pid = -1;
  std::string number = start_and_read(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset"}, &pid);
  xvfb_pid_ = pid;
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);

  // The first key the XTEST device sends makes the server switch the core
  // keyboard over to that device, and every client then sees its keymap
  // change. The global shortcut's grabs are renewed on such a change, so a
  // shortcut typed by a test as the first key of the session could reach the
  // server between the release and the renewal of its grab, and be lost.
  // Make that switch now, before any client of ours is connected.
  {
    process::Options o;
    o.timeout = std::chrono::seconds(30);
    auto r = process::run({"xdotool", "key", "shift"}, o);
    if (!r || !r->status.success()) die("xdotool could not type on the test display");
  }

  std::string address = start_and_read(
      {"dbus-daemon", "--config-file=" + bus_config(root_).string(), "--nofork", "--nopidfile", "--print-address=3"},
      &pid);
  dbus_pid_ = pid;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  if (auto ok = shell::init(); !ok) die(ok.error().message);
}

GuiEnvironment::~GuiEnvironment() {
  // The process is ending: stop the bus and the server without taking the
  // process down with them (GLib ends a process whose session bus closes,
  // GDK one whose display goes away).
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
  stop(dbus_pid_);
  stop(xvfb_pid_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void GuiTest::SetUpTestSuite() { GuiEnvironment::get(); }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  GMainContext* ctx = g_main_context_default();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Wake at least every 20 ms so the deadline is honoured while idle.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(ctx, TRUE);
    if (GSource* s = g_main_context_find_source_by_id(ctx, tick)) g_source_destroy(s);
  }
  return true;
}

namespace {

// Runs xdotool from a thread while the main loop runs; whether it succeeded.
bool run_xdotool(std::vector<std::string> args) {
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread t([&] {
    process::Options o;
    o.timeout = std::chrono::seconds(30);
    args.insert(args.begin(), "xdotool");
    auto r = process::run(args, o);
    ok = r.has_value() && r->status.success();
    done = true;
  });
  pump_until([&] { return done.load(); }, std::chrono::seconds(60));
  t.join();
  return ok;
}

}  // namespace

bool send_keys(const std::string& keys) { return run_xdotool({"key", keys}); }

bool type_text(const std::string& text) { return run_xdotool({"type", "--delay", "20", text}); }

bool wait_loaded(WebKitWebView* view, std::chrono::milliseconds timeout) {
  return pump_until(
      [view] {
        return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr &&
               webkit_web_view_get_estimated_load_progress(view) >= 1.0;
      },
      timeout);
}

std::expected<std::string, std::string> run_js(WebKitWebView* view, const std::string& body,
                                               std::chrono::milliseconds timeout) {
  struct Outcome {
    bool done = false;
    std::expected<std::string, std::string> value = std::unexpected(std::string("timed out"));
  };
  auto outcome = std::make_shared<Outcome>();
  std::string wrapped = "const __r = await (async () => {" + body + "})(); return JSON.stringify(__r === undefined ? null : __r);";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        auto* keep = static_cast<std::shared_ptr<Outcome>*>(p);
        std::shared_ptr<Outcome> o = *keep;
        delete keep;
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v == nullptr) {
          o->value = std::unexpected(std::string(error != nullptr ? error->message : "failed"));
          if (error != nullptr) g_error_free(error);
        } else {
          char* s = jsc_value_to_string(v);
          o->value = std::string(s != nullptr ? s : "");
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  pump_until([&] { return outcome->done; }, timeout);
  return outcome->value;
}

}  // namespace vorn::testing
