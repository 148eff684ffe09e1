#include "desktop/lib.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "base/text.hpp"
#include "core/agents/ai.hpp"
#include "core/auth/refresh.hpp"
#include "core/board/board.hpp"
#include "core/board/project.hpp"
#include "core/reading/shutdown.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/commands/credential.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/workspace.hpp"
#include "desktop/config.hpp"
#include "desktop/payload/board_snapshot.hpp"
#include "desktop/preferences.hpp"
#include "desktop/reading/parse.hpp"
#include "desktop/reading/state.hpp"
#include "desktop/reading/sync_watch.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/clipboard.hpp"
#include "desktop/shell/credentials.hpp"
#include "desktop/shell/deep_link.hpp"
#include "desktop/shell/dialog.hpp"
#include "desktop/shell/global_shortcut.hpp"
#include "desktop/shell/opener.hpp"
#include "desktop/watch.hpp"
#include "platform/json.hpp"

namespace vorn::desktop {
namespace {

using Steady = std::chrono::steady_clock;

// How long a write of a task file or of the AI feed waits for its advisory lock.
constexpr std::chrono::seconds kLockTimeout{2};
// The stack of the thread that builds the application context.
constexpr std::size_t kContextStack = 8u * 1024 * 1024;

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

// ---- The application context, built on its own thread ------------------------------

struct ContextJob {
  std::optional<AppContext> context;
  std::string error;
};

void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->context = build_app_context(shell::AssetTable::from_embedded(embedded_frontend()));
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it. The
// failures end the process the way the shell's embedding does: a notice on
// standard error and the status 101.
std::expected<AppContext, int> build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fmt::print(stderr, "unable to create thread with 8MiB stack: {} (os error {})\n", std::strerror(rc), rc);
    return std::unexpected(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    fmt::print(stderr, "failed to build the application context: {}\n", job.error);
    return std::unexpected(101);
  }
  return std::move(*job.context);
}

// ---- Test hooks (see lib.hpp) ---------------------------------------------------------

struct ReadyHook {
  shell::App* app = nullptr;
  bool exit_after = false;
  std::optional<std::string> screenshot_path;
  std::uint64_t startup_ms = 0;
  std::int64_t ready_at_ns = 0;
  std::int64_t loaded_at_ns = 0;
  std::int64_t draw_deadline_ns = 0;
  bool loaded = false;
  bool reported = false;
  std::string last_text;  // screenshot: what the page showed at the last probe
  int stable_probes = 0;
};

// Runs `work` on the main loop after `ms` milliseconds.
void after(guint ms, std::function<void()> work) {
  using Work = std::function<void()>;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        (*static_cast<Work*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer p) { delete static_cast<Work*>(p); });
}

// A PNG of the main window as the X server shows it.
std::optional<std::string> save_screenshot(shell::App& app, const std::string& path) {
  shell::Window* main = app.find_window("main");
  if (main == nullptr) return "no main window";
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main->gtk_window()));
  if (gdk == nullptr) return "the main window is not realised";
  gdk_display_sync(gdk_window_get_display(gdk));
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (pixbuf == nullptr) return "the window could not be read";
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != 0;
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return text;
  }
  return std::nullopt;
}

void report(const std::shared_ptr<ReadyHook>& hook) {
  if (hook->reported) return;
  hook->reported = true;
  std::optional<std::string> shot;
  if (hook->screenshot_path) {
    auto failed = save_screenshot(*hook->app, *hook->screenshot_path);
    shot = failed ? *failed : std::string("saved");
  }
  std::string line = ready_report(*hook->app, hook->startup_ms, hook->ready_at_ns, hook->loaded_at_ns, shot);
  line.push_back('\n');
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  if (hook->exit_after) hook->app->quit();
}

// For a screenshot: waits (at most 15 s) until the page shows text that has
// stayed the same over three probes 300 ms apart, each after two drawn frames.
void wait_drawn(const std::shared_ptr<ReadyHook>& hook) {
  shell::Window* main = hook->app->find_window("main");
  if (main == nullptr) return report(hook);
  constexpr const char* probe =
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "return document.body ? document.body.innerText : '';";
  webkit_web_view_call_async_javascript_function(
      main->web_view(), probe, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::shared_ptr<ReadyHook>> held(static_cast<std::shared_ptr<ReadyHook>*>(p));
        std::shared_ptr<ReadyHook> hook = *held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value != nullptr && jsc_value_is_string(value)) {
          char* raw = jsc_value_to_string(value);
          text = raw != nullptr ? raw : "";
          g_free(raw);
        }
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        hook->stable_probes = !text.empty() && text == hook->last_text ? hook->stable_probes + 1 : 0;
        hook->last_text = std::move(text);
        if (hook->stable_probes >= 2 || monotonic_ns() > hook->draw_deadline_ns) {
          report(hook);
        } else {
          after(300, [hook] { wait_drawn(hook); });
        }
      },
      new std::shared_ptr<ReadyHook>(hook));
}

void on_main_loaded(const std::shared_ptr<ReadyHook>& hook) {
  if (hook->loaded) return;
  hook->loaded = true;
  hook->loaded_at_ns = monotonic_ns();
  if (hook->screenshot_path) {
    hook->draw_deadline_ns = hook->loaded_at_ns + 15'000'000'000;
    wait_drawn(hook);
  } else {
    report(hook);
  }
}

// Reports once the main page has loaded (at once when it already has).
void arm_ready_hook(const std::shared_ptr<ReadyHook>& hook) {
  shell::Window* main = hook->app->find_window("main");
  if (main == nullptr) return on_main_loaded(hook);
  WebKitWebView* view = main->web_view();
  if (!webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr &&
      webkit_web_view_get_estimated_load_progress(view) >= 1.0) {
    return on_main_loaded(hook);
  }
  using Held = std::shared_ptr<ReadyHook>;
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        if (event == WEBKIT_LOAD_FINISHED) on_main_loaded(*static_cast<Held*>(p));
      }),
      new Held(hook), [](gpointer p, GClosure*) { delete static_cast<Held*>(p); }, GConnectFlags{});
}

}  // namespace

// ---- Setup step ---------------------------------------------------------------------------

std::string shortcut_error_message(std::string_view reason) {
  return fmt::format("全局快捷键 {} 注册失败，可能已被其他应用占用：{}", capture_shortcut_label, reason);
}

std::uint64_t elapsed_ms(Steady::time_point start, Steady::time_point now) {
  if (now <= start) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  auto ms = static_cast<std::uint64_t>(ns) / 1'000'000u;
  return std::min<std::uint64_t>(ms, std::numeric_limits<std::uint64_t>::max());
}

shell::Result<void> setup_app(shell::App& app, const SetupContext& context) {
  AppState* state = app.state<AppState>();
  if (state == nullptr) return shell::fail("the desktop state is not managed");
  AppLink link = AppLink::from_shell(app.handle());

  // 1. The global capture shortcut.
  ShortcutStatus shortcut = ShortcutStatus::registered();
  auto* shortcuts = app.plugin<shell::GlobalShortcutPlugin>();
  shell::Result<void> registered = shortcuts != nullptr ? shortcuts->register_shortcut(shell::kCaptureShortcut)
                                                        : shell::fail("the global-shortcut plug-in is missing");
  if (!registered) {
    std::string message = shortcut_error_message(registered.error().message);
    link.emit(shortcut_error_event, json_string(message));
    shortcut = ShortcutStatus::error(std::move(message));
  }

  // 2-3. The start-up time and the shortcut's state.
  std::uint64_t startup_ms = elapsed_ms(context.started, Steady::now());
  {
    auto status = state->status.lock();
    if (!status) return shell::fail(std::string(ops::kStatusPoisoned));
    (*status)->startup_ms = startup_ms;
    (*status)->shortcut_status = std::move(shortcut);
  }

  // 4. Reopen the last project; any failure leaves things as they are, silently
  // (reopening never writes desktop.json).
  if (state->preferences_path) {
    DesktopPreferences prefs = load_preferences(*state->preferences_path);
    if (prefs.last_project) {
      const std::string& text = prefs.last_project->native();
      if (text::is_valid_utf8(text)) {
        auto opened = ops::DesktopOps(*state).open_project(text);
        if (opened) (void)watch::start_watcher(link, *state, opened->project_path);
      }
    }
  }

  // 5. Watch the AI feed (its failures print their own lines).
  if (context.ai_path) watch::start_ai_watcher(link, *state, context.ai_path);

  // 6. The sign-in token refresh loop.
  if (auth::AuthState* auth_state = app.state<auth::AuthState>()) {
    auth::spawn_refresh_loop(auth_host(link, *auth_state, default_browser_launcher()));
  }

  // 7. Ready.
  link.emit(ready_event, fmt::format("{}", startup_ms));
  return {};
}

void show_capture_window(shell::App& app, const shell::ShortcutEvent& event) {
  if (event.state != shell::ShortcutState::Pressed) return;
  std::string error;
  if (app.find_window("capture") == nullptr) {
    error = "capture window is unavailable";
  } else if (auto shown = app.show_window("capture"); !shown) {
    error = shown.error().message;
  } else if (auto focused = app.focus_window("capture", event.time); !focused) {
    error = focused.error().message;
  } else {
    return;
  }
  app.emit(shortcut_error_event, json_string(error));
}

std::string ready_report(shell::App& app, std::uint64_t startup_ms, std::int64_t ready_at_ns,
                         std::int64_t loaded_at_ns, const std::optional<std::string>& screenshot) {
  std::string status = "null";
  std::string project = "null";
  bool watching = false;
  bool ai_watching = false;
  if (AppState* state = app.state<AppState>()) {
    if (auto s = ops::desktop_status(*state)) status = encode_desktop_status(*s);
    if (auto backend = state->project->lock(); backend && (*backend)->root) {
      project = json_string((*backend)->root->string());
    }
    if (auto slot = state->watcher.lock()) watching = static_cast<bool>(**slot);
    if (auto slot = state->ai_watcher.lock()) ai_watching = static_cast<bool>(**slot);
  }
  auto window = [&](std::string_view label) -> std::string {
    shell::Window* w = app.find_window(label);
    if (w == nullptr) return "null";
    return fmt::format(R"({{"visible":{},"url":{}}})", w->is_visible(), json_string(w->url()));
  };
  return fmt::format(
      R"({{"ready":{},"status":{},"project":{},"watching":{},"ai_watching":{},"windows":{{"main":{},"capture":{}}},"ready_at_ns":{},"loaded_at_ns":{},"screenshot":{}}})",
      startup_ms, status, project, watching, ai_watching, window("main"), window("capture"), ready_at_ns,
      loaded_at_ns, screenshot ? json_string(*screenshot) : std::string("null"));
}

// ---- Start-up -------------------------------------------------------------------------------

int run() {
  // 1. The zero point of startup_ms.
  const Steady::time_point started = Steady::now();

  // 2-3. The AI feed store.
  auto clock = std::make_shared<const SystemClock>();
  std::optional<ai::AiStore> ai_store;
  std::optional<std::filesystem::path> ai_path;
  if (auto path = ai_store_path()) {
    ai_path = *path;
    ai_store.emplace(std::move(*path), kLockTimeout, [clock] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now_utc().time_since_epoch()).count();
    });
  } else {
    fmt::print(stderr, "AI feed store unavailable: {}\n", path.error().display());
  }

  // 4. The board backend and the project backend over it.
  project::ProjectBackend project = project::ProjectBackend::from_backend(DesktopBackend::with_clock(kLockTimeout, clock));

  // 5. The shell and its plug-ins, in this order.
  shell::Builder builder;
  builder.plugin(std::make_unique<shell::ClipboardPlugin>());
  builder.plugin(std::make_unique<shell::DialogPlugin>());
  builder.plugin(std::make_unique<shell::DeepLinkPlugin>());
  builder.plugin(std::make_unique<shell::OpenerPlugin>());
  builder.plugin(std::make_unique<shell::GlobalShortcutPlugin>(&show_capture_window));

  // 6-9. The managed states that come before AppState, each placed once and in
  // this order: the reading state, the workspace state, the sync-watch state
  // and the sign-in state.

  // 6. The reading library: VORN_READING_STORE, else ~/.vorn/reading.
  const std::optional<reading::ReadingStore> reading_store = reading::runtime_reading_store();
  builder.manage<reading::ReadingState>(std::make_shared<reading::ReadingState>(reading_store));

  // 7. The workspace registry: VORN_WORKSPACE_STORE, else ~/.vorn/workspace.
  builder.manage<workspace::WorkspaceState>(std::make_shared<workspace::WorkspaceState>(startup_workspace_state()));

  // 8. The live link to the reading sync server: idle until the front end starts it.
  builder.manage<sync_watch::SyncWatchState>(std::make_shared<sync_watch::SyncWatchState>());

  // 9. The sign-in state: auth.json beside desktop.json (else in orlix-auth in
  // the temporary folder), the device key in the desktop keyring.
  builder.manage<auth::AuthState>(std::make_shared<auth::AuthState>(
      auth_folder(preferences_path()),
      std::make_shared<auth::KeyringSecretStore>(shell::keychain_service(app_config()), std::string(auth::kKeyAccount))));

  // The credential store of the front end's two secrets, under the
  // application identifier.
  builder.manage<CredentialState>(std::make_shared<CredentialState>(
      std::make_shared<shell::SecretServiceStore>("Pemtor Orlix"), std::string(app_config().identifier)));

  // 10. AppState.
  auto state = std::make_shared<AppState>(std::move(project), std::move(ai_store), preferences_path());
  state->start_watcher = &watch::start_watcher;
  builder.manage<AppState>(std::move(state));

  // 11-12. The command handler and the setup step.
  builder.command_handler(&command_handler);
  auto hook = std::make_shared<ReadyHook>();
  hook->exit_after = env_flag("VORN_TEST_EXIT_AFTER_READY");
  bool report = hook->exit_after || env_flag("VORN_TEST_READY_REPORT");
  if (const char* shot = std::getenv("VORN_TEST_SCREENSHOT"); shot != nullptr && *shot != '\0') {
    hook->screenshot_path = shot;
  }
  SetupContext setup{started, ai_path};
  builder.setup([setup, hook, report](shell::App& app) -> shell::Result<void> {
    auto done = setup_app(app, setup);
    if (done && report) {
      hook->app = &app;
      hook->ready_at_ns = monotonic_ns();
      if (AppState* s = app.state<AppState>()) {
        if (auto status = ops::desktop_status(*s); status && status->startup_ms) hook->startup_ms = *status->startup_ms;
      }
      arm_ready_hook(hook);
    }
    return done;
  });

  // 13. The application context.
  auto context = build_context_on_thread();
  if (!context) return context.error();

  // 14. The shell, then its event loop until the user quits.
  if (auto ok = shell::init(); !ok) {
    fmt::print(stderr, "desktop runtime failed: {}\n", ok.error().message);
    return 1;
  }
  auto app = builder.build(std::move(*context));
  if (!app) {
    fmt::print(stderr, "desktop runtime failed: {}\n", app.error().message);
    return 1;
  }
  // What saves cut short by a killed process left among the reading store's
  // pictures is settled off the main thread.
  if (reading_store) {
    runtime::Runtime::global().spawn_blocking<bool>(
        [store = *reading_store] { return store.sweep_unfinished_saves().has_value(); },
        [](const runtime::TaskResult<bool>&) {});
  }
  const auto ran = (*app)->run();
  if (!ran) fmt::print(stderr, "desktop setup failed: {}\n", ran.error().message);
  const int status = ran ? 0 : 1;
  // Nothing the background work uses may go while it runs.
  if (!stop_background_work(kExitWait)) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

bool stop_background_work(std::chrono::milliseconds wait) {
  const Steady::time_point deadline = Steady::now() + wait;
  reading::stop_for_exit();
  const bool syncs = sync_watch::shut_down(deadline);
  const bool parses = reading::ParseQueue::global().stop(deadline);
  const bool pools = runtime::Runtime::global().stop(deadline);
  return syncs && parses && pools;
}

}  // namespace vorn::desktop
