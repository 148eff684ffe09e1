// The window shell: GTK 3 windows with WebKitGTK web views, an app URL scheme
// serving the embedded front end, an asset scheme for local files, the IPC
// bridge, events to the pages, managed state and plug-ins.
//
// Start-up builds the shell on the main thread after shell::init():
//
//   shell::Builder builder;
//   builder.plugin(std::make_unique<shell::ClipboardPlugin>());   // ... in order
//   builder.manage<AppState>(std::make_shared<AppState>(...));
//   builder.command_handler(command_handler);
//   builder.setup([](shell::App& app) -> shell::Result<void> { ...; return {}; });
//   auto app = builder.build(desktop::build_app_context(assets));  // windows exist now
//   if (!app) ...;
//   auto done = (*app)->run();   // setup hook at the first idle, then the loop
//
// Threads: everything on App and Window runs on the main thread, except what
// AppHandle offers (emit, run_on_main, state lookup), which any thread may use.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/shell/app_config.hpp"
#include "desktop/shell/error.hpp"
#include "desktop/shell/gobject.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/plugin.hpp"
#include "desktop/shell/state.hpp"

namespace vorn::shell {

class App;

// Initialises GTK (and nothing else) on the calling thread, which becomes the
// main thread. Fails when no display can be opened. Idempotent.
Result<void> init();

// The name of the script message handler of the bridge.
inline constexpr std::string_view kBridgeHandler = "orlix";

struct ShellOptions {
  // Website data (local storage, caches): defaults to
  // $XDG_DATA_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  // The asset scheme's root; defaults to $HOME/<asset scope>. An empty path
  // serves nothing.
  std::optional<std::filesystem::path> asset_root;
  // Told about every navigation or new-window request the shell refuses
  // (window label, target URL). For diagnostics and tests.
  std::function<void(std::string_view label, std::string_view uri)> on_refused_navigation;
  // Told about every request to the app or asset scheme the shell refuses
  // (window label or "" when no window is known, URL, HTTP status).
  std::function<void(std::string_view label, std::string_view uri, int status)> on_refused_request;
};

// A window to build at run time from an external web address; it gets no
// bridge and runs in a web context of its own (shared by the external windows
// only, its website data kept apart from the app's), where the app and asset
// schemes refuse every request. Its page may go anywhere except to those two
// schemes.
struct ExternalWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  const std::string& label() const noexcept { return label_; }
  GtkWindow* gtk_window() const noexcept { return window_.get(); }
  WebKitWebView* web_view() const noexcept { return view_.get(); }
  bool has_bridge() const noexcept { return bridge_; }

  void show();
  void hide();
  // Raises the window and gives it the keyboard focus, with the time of the
  // user event that asked for it (GDK_CURRENT_TIME when there is none).
  void focus(std::uint32_t event_time);
  bool is_visible() const;
  bool is_decorated() const;
  bool is_always_on_top() const noexcept { return always_on_top_; }
  bool is_minimized() const;
  void unminimize();
  // The configured inner size until the window is shown, then its allocation.
  Size inner_size() const;
  std::string title() const;
  // The web view's current address ("" before the first load).
  std::string url() const;
  // Loads an address (the window's navigation rules apply).
  void navigate(const std::string& url);

 private:
  friend class App;
  Window(App& app, std::string label, bool bridge);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);

  App* app_;
  std::string label_;
  bool bridge_;
  // An app window's own page: the address of its first document without the
  // fragment. Its main frame goes nowhere else.
  std::string home_;
  bool always_on_top_ = false;
  Size configured_;
  GRef<WebKitUserContentManager> content_;
  GRef<GtkWindow> window_;
  GRef<WebKitWebView> view_;
  std::vector<SignalConnection> signals_;
};

class AppHandle;

namespace detail {
struct Core;
struct Internal;
}  // namespace detail

using SetupHook = std::function<Result<void>(App& app)>;

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Runs the setup hook at the first idle of the loop, then the loop until
  // quit(). Returns the setup hook's failure (the loop then stops at once).
  Result<void> run();
  // Runs the setup hook now, once; later calls return success and do nothing.
  // For embedders that drive the loop themselves (tests).
  Result<void> run_setup();
  void quit();

  AppHandle handle() const;
  const shell::AppConfig& config() const noexcept { return *context_.config; }
  const shell::AppContext& context() const noexcept { return context_; }

  Window* find_window(std::string_view label) const noexcept;
  std::vector<Window*> windows() const;
  // Builds a window from an external address; fails when the label is taken.
  Result<Window*> create_window(const ExternalWindowSpec& spec);
  // The same operations by label, failing when no window has that label.
  Result<void> show_window(std::string_view label);
  Result<void> hide_window(std::string_view label);
  Result<void> focus_window(std::string_view label, std::uint32_t event_time);

  // Sends an event to every window's page (see AppHandle::emit).
  void emit(std::string_view event, std::string payload_json) const;

  template <class T>
  T* state() const noexcept;
  template <class P>
  P* plugin() const noexcept {
    for (const auto& p : plugins_) {
      if (auto* typed = dynamic_cast<P*>(p.get())) return typed;
    }
    return nullptr;
  }
  Plugin* plugin_named(std::string_view name) const noexcept;

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  const std::string& asset_root() const noexcept { return asset_root_; }

 private:
  friend class Builder;
  friend class Window;
  friend struct detail::Internal;
  App() = default;

  Result<void> create_windows();
  Window& add_window(std::unique_ptr<Window> w);
  void remove_window(Window* w);
  void handle_page_message(Window& w, const std::string& text, Responder responder);
  void serve_app_request(WebKitURISchemeRequest* request);
  void serve_asset_request(WebKitURISchemeRequest* request);
  void refuse_request(WebKitURISchemeRequest* request, std::string_view label, int status);
  void refused_navigation(std::string_view label, std::string_view uri) const;
  bool is_app_url(std::string_view uri) const;
  // An address of the app or the asset scheme.
  bool is_shell_scheme(std::string_view uri) const;
  Result<WebKitWebContext*> external_context();
  bool bridge_label(std::string_view label) const;

  std::shared_ptr<detail::Core> core_;
  shell::AppContext context_;
  ShellOptions options_;
  std::filesystem::path data_dir_;
  std::string asset_root_;
  std::string app_origin_;
  std::string asset_origin_;
  GRef<WebKitWebContext> web_context_;
  GRef<WebKitWebContext> external_context_;  // made with the first external window
  std::filesystem::path cache_dir_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler command_handler_;
  SetupHook setup_;
  bool setup_done_ = false;
  GMainLoop* loop_ = nullptr;
  std::optional<Error> setup_error_;
};

// A cheap, copyable handle to the shell for other threads: events, work for
// the main thread and the managed states. It stays valid after the App is
// gone; events and work sent then are dropped.
class AppHandle {
 public:
  AppHandle() = default;

  // Sends `event` with a JSON payload to every window's page, in the order of
  // the calls. Never blocks on the main loop; a delivery that fails (no page,
  // a page without the bridge, the App gone) is dropped.
  void emit(std::string_view event, std::string payload_json) const;
  // Runs `work` on the main thread with the App (dropped when the App is gone).
  void run_on_main(std::function<void(App&)> work) const;
  // The same, waiting until it has run: at once when called on the main
  // thread. False when the App is gone before the work could run.
  bool run_on_main_and_wait(const std::function<void(App&)>& work) const;
  template <class T>
  T* state() const noexcept;
  explicit operator bool() const noexcept { return static_cast<bool>(core_); }

 private:
  friend class App;
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

namespace detail {
// What the App and its handles share: the managed states, the event queue and
// the pointer to the living App (main thread only).
struct Core {
  StateRegistry states;
  std::mutex events_mutex;
  struct Event {
    std::string name;
    std::string payload;
  };
  std::deque<Event> events;
  bool drain_scheduled = false;
  App* app = nullptr;  // read and written on the main thread only
};
}  // namespace detail

template <class T>
T* App::state() const noexcept {
  return core_->states.get<T>();
}

template <class T>
T* AppHandle::state() const noexcept {
  return core_ ? core_->states.get<T>() : nullptr;
}

class Builder {
 public:
  explicit Builder(ShellOptions options = {});
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder();

  // Registers a plug-in; the order of the calls is the order of attachment.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Places a managed state; false when one of that type is already placed.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return core_->states.manage(std::move(state));
  }
  template <class T, class... Args>
  bool emplace_state(Args&&... args) {
    return core_->states.template emplace<T>(std::forward<Args>(args)...);
  }
  Builder& command_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);

  // Builds the web context and the configured windows (loading their pages)
  // and attaches the plug-ins; the managed states are fixed from here on.
  // Main thread, after init(). A builder builds once.
  Result<std::unique_ptr<App>> build(shell::AppContext context);

 private:
  std::shared_ptr<detail::Core> core_;
  ShellOptions options_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  SetupHook setup_;
  bool built_ = false;
};

}  // namespace vorn::shell
