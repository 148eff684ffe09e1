/*
 * Runs a GTK and WebKit application: a builder assembles the app, its windows and its plug-ins,
 * and a GLib main loop then drives them. Pages load through two custom URI schemes, one for
 * bundled files and one for files on disk, and call back through a script message bridge whose
 * messages are routed to a command handler or a plug-in. Other threads reach the app through a
 * shared core that holds a pointer to it; the pointer is cleared when the app goes, and work
 * arriving later finds null. Initialisation must come first, then the build, then the run.
 */
#include "desktop/shell/app.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "desktop/shell/asset_scope.hpp"
#include "desktop/shell/assets.hpp"
#include "platform/json.hpp"

namespace vorn::shell {
namespace {

// An owned reference to a script message reply (a boxed type, not a GObject).
class ReplyRef {
 public:
  // Takes a reference of its own, because the reply has to outlive the signal handler when a
  // command answers later.
  explicit ReplyRef(WebKitScriptMessageReply* r) noexcept : r_(webkit_script_message_reply_ref(r)) {}
  // Copying is needed because the reference is captured by a lambda that may be stored in a
  // copyable function object; each copy holds its own count and gives it back in the destructor.
  ReplyRef(const ReplyRef& o) noexcept : r_(webkit_script_message_reply_ref(o.r_)) {}
  ReplyRef& operator=(const ReplyRef&) = delete;
  ~ReplyRef() { webkit_script_message_reply_unref(r_); }
  WebKitScriptMessageReply* get() const noexcept { return r_; }

 private:
  WebKitScriptMessageReply* r_;
};

// The path below a folder of the XDG base directories, read from the
// environment at the time of the call (GLib caches its own answers).
std::filesystem::path xdg_folder(const char* variable, const char* below_home, const char* glib_fallback) {
  const char* v = std::getenv(variable);
  // A relative value is ignored as if the variable were unset. With the variable at /srv/data the
  // result is /srv/data; with it unset, HOME at /home/u and .local/share below, it is
  // /home/u/.local/share. The GLib answer is used when HOME is missing or empty too.
  if (v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / below_home;
  return glib_fallback;
}

// Finishes the request, so a caller must reach this once per request. The body is streamed from
// memory and its size is announced up front; the string views are copied into temporary strings
// because the C calls need a terminating zero.
void respond(WebKitURISchemeRequest* request, int status, std::string_view reason, GBytes* body,
             std::string_view content_type, const std::vector<std::pair<std::string, std::string>>& headers) {
  GRef<GInputStream> stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
  GRef<WebKitURISchemeResponse> response = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), std::string(reason).c_str());
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  // The headers given here replace the response's own, the content type included.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// An error answer. The app's pages may read its status across the two schemes.
void respond_status(WebKitURISchemeRequest* request, int status, std::string_view reason,
                    std::string_view app_origin = {}) {
  // The reason doubles as the body text, copied by g_bytes_new, so the view need not outlive this
  // call. An empty app_origin leaves the cross-origin header out.
  GBytesPtr body(g_bytes_new(reason.data(), reason.size()));
  std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"}};
  if (!app_origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", std::string(app_origin));
  respond(request, status, reason, body.get(), "text/plain; charset=utf-8", headers);
}

std::string_view reason_for(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Error";
  }
}

// The part of a URL after "<origin>/", without query and fragment; nothing
// when the URL is not below the origin.
std::optional<std::string_view> path_below(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.starts_with('/')) return std::nullopt;
  std::size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rest;
}

// Without a # the search gives npos and the whole URL comes back. The result is a view into the
// argument.
std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// Data of one scheme registration, freed by the destroy callback passed with it. The weak pointer
// means that a web context does not keep the core alive.
struct SchemeTarget {
  std::weak_ptr<detail::Core> core;
  bool asset;
  // In the external windows' context: every request is refused.
  bool refuse_all = false;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data);

bool init_done = false;
// The thread that called init(). run_on_main_and_wait compares against it to decide between
// running the work directly and queueing it.
std::thread::id main_thread;

}  // namespace

namespace detail {
// The free callback functions in this file go through this struct to reach the request methods of
// App.
struct Internal {
  static void serve(App& app, WebKitURISchemeRequest* request, bool asset) {
    if (asset) {
      app.serve_asset_request(request);
    } else {
      app.serve_app_request(request);
    }
  }
  static void refuse(App& app, WebKitURISchemeRequest* request, std::string_view label, int status) {
    app.refuse_request(request, label, status);
  }
  // Finds the label by comparing web views, so that the refusal hook can say which window asked.
  // The label stays empty when the request has no view or the view belongs to no listed window.
  static void refuse_external(App& app, WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::string label;
    for (Window* w : app.windows()) {
      if (view != nullptr && w->web_view() == view) label = w->label();
    }
    app.refuse_request(request, label, 403);
  }
};
}  // namespace detail

namespace {
// Entry point for both schemes in both web contexts; the target given at registration tells them
// apart. Locking the core keeps it alive for the call. After the app is gone the answer is a plain
// 404, without the refusal hook. The refuse_all test comes before the asset flag, so that flag has
// no effect in the external context.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* target = static_cast<SchemeTarget*>(user_data);
  auto core = target->core.lock();
  if (!core || core->app == nullptr) {
    respond_status(request, 404, "Not Found");
    return;
  }
  if (target->refuse_all) {
    detail::Internal::refuse_external(*core->app, request);
    return;
  }
  detail::Internal::serve(*core->app, request, target->asset);
}
}  // namespace

// Repeated calls succeed without doing anything. A failed attempt leaves init_done false, so a
// later call tries again and build() keeps refusing until one succeeds.
Result<void> init() {
  if (init_done) return {};
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  init_done = true;
  main_thread = std::this_thread::get_id();
  return {};
}

// The default refuses whatever a page asks for, so a plug-in exposes operations to pages by
// overriding this.
void Plugin::page_call(App&, Window&, std::string_view op, const json::Value&, Responder responder) {
  responder.reject(fmt::format("operation {} of plug-in {} is not allowed", op, name()));
}

// ---- Window -------------------------------------------------------------------

Window::Window(App& app, std::string label, bool bridge)
    : app_(&app), label_(std::move(label)), bridge_(bridge) {}

Window::~Window() {
  // The handlers go first: destroying the widget emits "destroy", and on_destroy would otherwise
  // call remove_window for an object already being deleted.
  signals_.clear();
  // The pointer is empty when remove_window has already let go of the widget, or when setup
  // stopped before the widget was made.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
}

void Window::show() { gtk_widget_show(GTK_WIDGET(window_.get())); }

void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_.get())); }

// The time of the user's event lets the window manager tell a requested focus change from an
// unasked one.
void Window::focus(std::uint32_t event_time) { gtk_window_present_with_time(window_.get(), event_time); }

bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_.get())) != FALSE; }

bool Window::is_decorated() const { return gtk_window_get_decorated(window_.get()) != FALSE; }

bool Window::is_minimized() const {
  // There is no GdkWindow before the widget is realized; such a window counts as not minimized.
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  return g != nullptr && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void Window::unminimize() { gtk_window_deiconify(window_.get()); }

Size Window::inner_size() const {
  GtkWidget* v = GTK_WIDGET(view_.get());
  // An unmapped view has no meaningful allocation, so the size asked for at creation is reported
  // until the view is on screen.
  if (gtk_widget_get_mapped(v)) {
    return Size{gtk_widget_get_allocated_width(v), gtk_widget_get_allocated_height(v)};
  }
  return configured_;
}

std::string Window::title() const {
  const char* t = gtk_window_get_title(window_.get());
  return t != nullptr ? t : "";
}

std::string Window::url() const {
  const char* u = webkit_web_view_get_uri(view_.get());
  return u != nullptr ? u : "";
}

void Window::navigate(const std::string& url) { webkit_web_view_load_uri(view_.get(), url.c_str()); }

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer user_data) {
  auto* self = static_cast<Window*>(user_data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
  std::string target = uri != nullptr ? uri : "";
  // New windows go nowhere, from any window. The bridge windows stay on their
  // own page (reloads and moves within the document only: a relative link of
  // a rendered document would otherwise replace the app by an error page);
  // the external windows never reach the app's or the asset scheme.
  const bool allowed =
      self->bridge_ ? without_fragment(target) == self->home_ : !self->app_->is_shell_scheme(target);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !allowed) {
    webkit_policy_decision_ignore(decision);
    self->app_->refused_navigation(self->label_, target);
    return TRUE;
  }
  return FALSE;
}

// Returning TRUE stops GTK's default reaction to the close button, which is to destroy the window.
// For main the windows therefore stay until the App is destroyed, after the loop has ended.
gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* self = static_cast<Window*>(user_data);
  if (self->label_ == "main") {
    // Closing the main window ends the application.
    self->app_->quit();
    return TRUE;
  }
  if (self->bridge_) {
    // The other app windows (the capture window) are shown again later: hide them.
    self->hide();
    return TRUE;
  }
  return FALSE;  // windows of external pages are destroyed
}

// Reached when the widget is destroyed from outside ~Window, for instance after on_delete returned
// FALSE.
void Window::on_destroy(GtkWidget*, gpointer user_data) {
  auto* self = static_cast<Window*>(user_data);
  self->app_->remove_window(self);
}

// TRUE tells WebKit that the message is handled and that the reply may come later, after this
// function has returned. The responder is built before the checks, so refusals travel in the same
// envelope as results.
gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer user_data) {
  auto* self = static_cast<Window*>(user_data);
  ReplyRef keep(reply);
  // The context is kept together with the reply because the answer string has to be created in it,
  // possibly long after this call.
  GRef<JSCContext> context = GRef<JSCContext>::retain(jsc_value_get_context(value));
  Responder responder([keep, context](bool ok, std::string text) {
    std::string envelope = reply_envelope(ok, text);
    GRef<JSCValue> v = GRef<JSCValue>::adopt(jsc_value_new_string(context.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(keep.get(), v.get());
  });
  // The page's address is tested per message and not just at creation, since the bridge belongs to
  // the window while the right to call depends on what is loaded in it now.
  if (!self->bridge_ || !self->app_->is_app_url(self->url())) {
    responder.reject("calls from this page are refused");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    responder.reject("malformed bridge message");
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  self->app_->handle_page_message(*self, text ? std::string(text.get()) : std::string(), std::move(responder));
  return TRUE;
}

// ---- App ----------------------------------------------------------------------

App::~App() {
  // Cleared before anything is torn down, so queued jobs and scheme requests that run from now on
  // see that there is no app. The web contexts go last, after the windows whose views use them.
  core_->app = nullptr;
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  // Plug-ins may hold windows' resources (shortcut grabs, dialogs): drop them first.
  plugins_.clear();
  windows_.clear();
  external_context_.reset();
  web_context_.reset();
}

Result<void> App::run() {
  if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
  // Setup runs from inside the loop, not before it: a quit() before g_main_loop_run would be lost,
  // whereas here a failing hook can stop the loop. The error is parked in setup_error_ and
  // returned once the loop has ended.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<App*>(p);
        if (auto done = self->run_setup(); !done) {
          self->setup_error_ = done.error();
          self->quit();
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  if (setup_error_) return std::unexpected(*setup_error_);
  return {};
}

Result<void> App::run_setup() {
  if (setup_done_) return {};
  // Set before the hook is called, so the hook runs at most once even if it fails or re-enters the
  // main loop.
  setup_done_ = true;
  if (!setup_) return {};
  try {
    return setup_(*this);
  } catch (const std::exception& e) {
    // The caller is a GLib callback, and an exception must not unwind through C frames; it becomes
    // an ordinary error instead.
    return fail(e.what());
  }
}

void App::quit() {
  // Has no effect before run() has created the loop. It only asks the loop to return; windows and
  // plug-ins remain until the destructor.
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

AppHandle App::handle() const { return AppHandle(core_); }

Window* App::find_window(std::string_view label) const noexcept {
  for (const auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

// Returns a copy of the list, so a caller can walk it while windows are added or removed. The
// pointers do not own their windows.
std::vector<Window*> App::windows() const {
  std::vector<Window*> out;
  out.reserve(windows_.size());
  for (const auto& w : windows_) out.push_back(w.get());
  return out;
}

Result<void> App::show_window(std::string_view label) {
  Window* w = find_window(label);
  if (w == nullptr) return fail(fmt::format("window {} not found", label));
  w->show();
  return {};
}

Result<void> App::hide_window(std::string_view label) {
  Window* w = find_window(label);
  if (w == nullptr) return fail(fmt::format("window {} not found", label));
  w->hide();
  return {};
}

Result<void> App::focus_window(std::string_view label, std::uint32_t event_time) {
  Window* w = find_window(label);
  if (w == nullptr) return fail(fmt::format("window {} not found", label));
  w->focus(event_time);
  return {};
}

void App::emit(std::string_view event, std::string payload_json) const {
  // Goes through the queue even on the main thread, so the pages receive the event on a later turn
  // of the loop.
  handle().emit(event, std::move(payload_json));
}

Plugin* App::plugin_named(std::string_view name) const noexcept {
  for (const auto& p : plugins_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

bool App::is_app_url(std::string_view uri) const { return path_below(uri, app_origin_).has_value(); }

bool App::is_shell_scheme(std::string_view uri) const {
  // Schemes compare without regard to ASCII case.
  auto has_scheme = [uri](std::string_view scheme) {
    // The length test must come first, because the next operand indexes the character after the
    // scheme. For the scheme app, APP:x matches, while apple:x has an l where the colon should be
    // and does not.
    if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
    return g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0;
  };
  return has_scheme(context_.config->app_scheme) || has_scheme(context_.config->asset_scheme);
}

// Created on first use and then shared by the external windows. Its data and cache live in
// external subfolders, which keeps cookies and storage of foreign pages apart from the app's. On
// failure nothing is stored, so the next call tries again.
Result<WebKitWebContext*> App::external_context() {
  if (external_context_) return external_context_.get();
  std::filesystem::path data_dir = data_dir_ / "external";
  std::filesystem::path cache_dir = cache_dir_ / "external";
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  GRef<WebKitWebsiteDataManager> data = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  GRef<WebKitWebContext> ctx =
      GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  if (!ctx) return fail("cannot create a web context for external pages");
  // The app's schemes are known here only to be refused.
  auto destroy_target = [](gpointer p) { delete static_cast<SchemeTarget*>(p); };
  for (bool asset : {false, true}) {
    std::string scheme(asset ? context_.config->asset_scheme : context_.config->app_scheme);
    webkit_web_context_register_uri_scheme(ctx.get(), scheme.c_str(), on_scheme_request,
                                           new SchemeTarget{core_, asset, true}, destroy_target);
  }
  external_context_ = std::move(ctx);
  return external_context_.get();
}

bool App::bridge_label(std::string_view label) const {
  const auto& labels = context_.config->bridge_windows;
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

void App::refused_navigation(std::string_view label, std::string_view uri) const {
  if (options_.on_refused_navigation) options_.on_refused_navigation(label, uri);
}

// The list holds pointers to the windows, so the returned reference stays valid when the vector
// grows. The window is listed before its widgets exist, and code that walks the list has to allow
// for that.
Window& App::add_window(std::unique_ptr<Window> w) {
  windows_.push_back(std::move(w));
  return *windows_.back();
}

void App::remove_window(Window* w) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [w](const auto& p) { return p.get() == w; });
  if (it == windows_.end()) return;
  // Destroyed from inside its own "destroy" signal: let the emission finish first.
  Window* raw = it->release();
  windows_.erase(it);
  raw->signals_.clear();
  raw->window_.reset();  // the widget is being destroyed already
  // The idle function does nothing; the window is deleted by the destroy callback, which GLib also
  // calls if the source is removed before it ever ran.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, raw,
      [](gpointer p) { delete static_cast<Window*>(p); });
}

namespace {

struct WindowSetup {
  std::string label;
  std::string title;
  std::string url;
  int width;
  int height;
  bool visible;
  bool decorated;
  bool always_on_top;
  bool resizable;
  bool shell_takes_drops;
  bool bridge;
};

}  // namespace

// Opens a page from outside the app, without a bridge and in the separate context. The label must
// be non-empty, unused, and not one of those that grant a bridge, since windows are looked up and
// reported by label. The checks come before anything is created, so a rejected spec leaves no
// trace in the window list.
Result<Window*> App::create_window(const ExternalWindowSpec& spec) {
  if (spec.label.empty()) return fail("a window needs a label");
  if (find_window(spec.label) != nullptr) return fail(fmt::format("a window labelled {} already exists", spec.label));
  if (bridge_label(spec.label)) return fail(fmt::format("the label {} is reserved", spec.label));
  auto context = external_context();
  if (!context) return std::unexpected(context.error());
  auto w = std::unique_ptr<Window>(new Window(*this, spec.label, false));
  Window& win = add_window(std::move(w));
  win.content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  win.view_ = GRef<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                                       *context, "user-content-manager",
                                                                       win.content_.get(), nullptr)));
  win.window_ = GRef<GtkWindow>::retain(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  // Reported by inner_size until the view is mapped.
  win.configured_ = Size{spec.width, spec.height};
  gtk_window_set_title(win.window_.get(), spec.title.c_str());
  gtk_window_set_default_size(win.window_.get(), spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(win.window_.get()), GTK_WIDGET(win.view_.get()));
  // Showing a toplevel does not show its children, so the view is made visible here and the window
  // later by show().
  gtk_widget_show(GTK_WIDGET(win.view_.get()));
  // Connected before the load below, so that the first navigation is checked as well.
  win.signals_.emplace_back(win.view_.get(), g_signal_connect(win.view_.get(), "decide-policy",
                                                               G_CALLBACK(&Window::on_decide_policy), &win));
  win.signals_.emplace_back(win.window_.get(), g_signal_connect(win.window_.get(), "delete-event",
                                                                 G_CALLBACK(&Window::on_delete), &win));
  win.signals_.emplace_back(win.window_.get(), g_signal_connect(win.window_.get(), "destroy",
                                                                 G_CALLBACK(&Window::on_destroy), &win));
  webkit_web_view_load_uri(win.view_.get(), spec.url.c_str());
  win.show();
  return &win;
}

// Builds the configured windows in the app's own web context. A failure stops the loop at that
// window; build() then drops the App, whose destructor releases the windows made so far.
Result<void> App::create_windows() {
  for (const shell::WindowConfig& c : context_.config->windows) {
    bool bridge = bridge_label(c.label);
    auto owned = std::unique_ptr<Window>(new Window(*this, std::string(c.label), bridge));
    Window& win = add_window(std::move(owned));
    // A content manager per window keeps the bridge script and message handler of one window out
    // of the others, and lets on_message receive its own window as user data.
    win.content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (bridge) {
      std::string source = bridge_script(c.label, kBridgeHandler, asset_origin_);
      std::string allowed = app_origin_ + "/*";
      // The list ends with a null pointer, as WebKit expects. The pattern limits the injected
      // script to pages below the app's origin, and injection at document start puts it there
      // before the page's own scripts run.
      const char* allow_list[] = {allowed.c_str(), nullptr};
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(win.content_.get(), script);
      webkit_user_script_unref(script);
      if (!webkit_user_content_manager_register_script_message_handler_with_reply(
              win.content_.get(), std::string(kBridgeHandler).c_str(), nullptr)) {
        return fail("cannot register the bridge's message handler");
      }
      // The part after the double colon is a signal detail: it selects messages sent to the
      // handler of that name.
      std::string signal = fmt::format("script-message-with-reply-received::{}", kBridgeHandler);
      win.signals_.emplace_back(win.content_.get(), g_signal_connect(win.content_.get(), signal.c_str(),
                                                                      G_CALLBACK(&Window::on_message), &win));
    }
    win.view_ = GRef<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                                         web_context_.get(), "user-content-manager",
                                                                         win.content_.get(), nullptr)));
    win.window_ = GRef<GtkWindow>::retain(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    win.configured_ = Size{c.width, c.height};
    win.always_on_top_ = c.always_on_top;
    GtkWindow* gw = win.window_.get();
    gtk_window_set_title(gw, std::string(c.title).c_str());
    gtk_window_set_default_size(gw, c.width, c.height);
    gtk_window_set_decorated(gw, c.decorated ? TRUE : FALSE);
    gtk_window_set_keep_above(gw, c.always_on_top ? TRUE : FALSE);
    gtk_window_set_resizable(gw, c.resizable ? TRUE : FALSE);
    if (c.drag_drop) {
      // The shell takes file drops itself: the page never sees them.
      gtk_drag_dest_unset(GTK_WIDGET(win.view_.get()));
    }
    gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(win.view_.get()));
    gtk_widget_show(GTK_WIDGET(win.view_.get()));
    win.signals_.emplace_back(win.view_.get(), g_signal_connect(win.view_.get(), "decide-policy",
                                                                 G_CALLBACK(&Window::on_decide_policy), &win));
    win.signals_.emplace_back(gw, g_signal_connect(gw, "delete-event", G_CALLBACK(&Window::on_delete), &win));
    win.signals_.emplace_back(gw, g_signal_connect(gw, "destroy", G_CALLBACK(&Window::on_destroy), &win));
    std::string page = shell::app_url(*context_.config, c.page);
    win.home_ = std::string(without_fragment(page));
    webkit_web_view_load_uri(win.view_.get(), page.c_str());
    if (c.visible) win.show();
  }
  return {};
}

// Expects a JSON object whose kind is invoke, hide or plugin. An invoke looks like
// {"kind":"invoke","cmd":"open","args":{}}; a plugin call names plugin and op instead of cmd.
// Wrong types, missing names and unknown kinds are rejected, so the page's promise is settled in
// those cases as well.
void App::handle_page_message(Window& w, const std::string& text, Responder responder) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) {
    responder.reject("malformed bridge message");
    return;
  }
  const json::Value* kind = doc->find("kind");
  const std::string* k = kind != nullptr ? kind->as_string() : nullptr;
  if (k == nullptr) {
    responder.reject("malformed bridge message");
    return;
  }
  if (*k == "invoke") {
    const json::Value* cmd = doc->find("cmd");
    const std::string* name = cmd != nullptr ? cmd->as_string() : nullptr;
    if (name == nullptr) {
      responder.reject("malformed bridge message");
      return;
    }
    if (!command_handler_) {
      responder.reject(fmt::format("command {} not found", *name));
      return;
    }
    const json::Value* args = doc->find("args");
    // The arguments are written back to JSON text for the handler; a message without args yields
    // an empty object.
    Invocation call{w.label(), *name, args != nullptr ? json::write(*args) : std::string("{}")};
    try {
      // The responder is passed without a move because the catch block still needs it. The catch
      // also keeps the exception from leaving through WebKit's C callback.
      command_handler_(*this, call, responder);
    } catch (const std::exception& e) {
      responder.reject(e.what());
    }
    return;
  }
  if (*k == "hide") {
    w.hide();
    // The result is JSON text, so a call without a value answers with the literal null.
    responder.resolve("null");
    return;
  }
  if (*k == "plugin") {
    const json::Value* name = doc->find("plugin");
    const json::Value* op = doc->find("op");
    const std::string* n = name != nullptr ? name->as_string() : nullptr;
    const std::string* o = op != nullptr ? op->as_string() : nullptr;
    if (n == nullptr || o == nullptr) {
      responder.reject("malformed bridge message");
      return;
    }
    Plugin* p = plugin_named(*n);
    if (p == nullptr) {
      responder.reject(fmt::format("plug-in {} is not registered", *n));
      return;
    }
    // Static, so the reference handed to the plug-in does not point at a temporary; a call without
    // args thus looks like one with an empty object.
    static const json::Value empty = json::Value::object();
    const json::Value* args = doc->find("args");
    try {
      p->page_call(*this, w, *o, args != nullptr ? *args : empty, responder);
    } catch (const std::exception& e) {
      responder.reject(e.what());
    }
    return;
  }
  responder.reject("malformed bridge message");
}

// The common exit for refused requests: the hook is told first, then the request is finished. The
// app's origin goes along so that a page can read the status of a failed asset request.
void App::refuse_request(WebKitURISchemeRequest* request, std::string_view label, int status) {
  if (options_.on_refused_request) {
    options_.on_refused_request(label, webkit_uri_scheme_request_get_uri(request), status);
  }
  respond_status(request, status, reason_for(status), app_origin_);
}

namespace {

// A request without a view, or from a view that is not listed, gives null; both callers turn that
// into a 403.
Window* window_of(const std::vector<Window*>& windows, WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  for (Window* w : windows) {
    if (w->web_view() == view) return w;
  }
  return nullptr;
}

}  // namespace

void App::serve_app_request(WebKitURISchemeRequest* request) {
  Window* w = window_of(windows(), webkit_uri_scheme_request_get_web_view(request));
  std::string label = w != nullptr ? w->label() : std::string();
  if (w == nullptr || !w->has_bridge()) return refuse_request(request, label, 403);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  auto path = path_below(uri, app_origin_);
  if (!path) return refuse_request(request, label, 404);
  std::string file(*path);
  if (file == "/") file = "/index.html";
  GBytesPtr bytes(context_.assets.find(file));
  if (!bytes) return refuse_request(request, label, 404);
  respond(request, 200, "OK", bytes.get(), mime_type_for(file),
          {{"Content-Security-Policy", std::string(context_.config->content_security_policy)},
           {"X-Content-Type-Options", "nosniff"},
           {"Cache-Control", "no-cache"}});
}

namespace {

// What a file read needs on another thread, copied so that the worker does not touch the App. The
// request reference keeps the request open until it is answered, and the weak core lets the app go
// away in the meantime.
struct AssetJob {
  GRef<WebKitURISchemeRequest> request;
  std::weak_ptr<detail::Core> core;
  std::string label;
  std::string root;
  std::string requested;
  std::string app_origin;
  std::expected<AssetFile, AssetStatus> result = std::unexpected(AssetStatus::NotFound);
};

// Runs on a GLib worker thread, so it must stay clear of GTK, WebKit and the App. The outcome is
// left in the job; the boolean just marks the task as finished, which brings asset_done back to
// the main context.
void asset_worker(GTask* task, gpointer, gpointer task_data, GCancellable*) {
  auto* job = static_cast<AssetJob*>(task_data);
  job->result = read_asset(job->root, job->requested);
  g_task_return_boolean(task, TRUE);
}

void asset_done(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
  WebKitURISchemeRequest* request = job->request.get();
  if (!job->result) {
    // The values of AssetStatus serve directly as HTTP status codes.
    int status = static_cast<int>(job->result.error());
    auto core = job->core.lock();
    if (core && core->app != nullptr) {
      detail::Internal::refuse(*core->app, request, job->label, status);
    } else {
      // With the app gone there is no hook to tell, but the request still has to be finished.
      respond_status(request, status, asset_status_text(job->result.error()));
    }
    return;
  }
  AssetFile& file = *job->result;
  // The file's bytes move into a heap string that the GBytes owns, which spares a copy of large
  // files. The string is deleted with the last reference to the bytes, after the response stream
  // has let go of them.
  auto* owned = new std::string(std::move(file.bytes));
  GBytesPtr body(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
  respond(request, 200, "OK", body.get(), mime_type_for(file.path),
          {{"Access-Control-Allow-Origin", job->app_origin}, {"Cache-Control", "no-cache"}});
}

}  // namespace

// Checks what can be checked without the disk and leaves the reading to a worker, so a slow file
// does not stall the interface. The order is window, origin, decoding of the path, then the root;
// an app without an asset root answers 404.
void App::serve_asset_request(WebKitURISchemeRequest* request) {
  Window* w = window_of(windows(), webkit_uri_scheme_request_get_web_view(request));
  std::string label = w != nullptr ? w->label() : std::string();
  if (w == nullptr || !w->has_bridge()) return refuse_request(request, label, 403);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  auto path = path_below(uri, asset_origin_);
  if (!path) return refuse_request(request, label, 404);
  auto requested = decode_asset_path(*path);
  if (!requested) return refuse_request(request, label, static_cast<int>(requested.error()));
  if (asset_root_.empty()) return refuse_request(request, label, 404);
  auto* job = new AssetJob{GRef<WebKitURISchemeRequest>::retain(request), core_, label, asset_root_,
                           std::move(*requested), app_origin_};
  GTask* task = g_task_new(nullptr, nullptr, asset_done, nullptr);
  // The task owns the job from here on and deletes it when the task itself is released.
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<AssetJob*>(p); });
  g_task_run_in_thread(task, asset_worker);
  // GLib holds its own reference while the task runs, so the creator's can be dropped at once.
  g_object_unref(task);
}

// ---- AppHandle ----------------------------------------------------------------

namespace {

// Runs on the main thread and delivers what emit() queued. Three events emitted before it runs
// cost one idle callback and reach each bridge window as three scripts, in the order they were
// queued. Without an app the batch is discarded.
gboolean drain_events(gpointer p) {
  auto& core = *static_cast<std::shared_ptr<detail::Core>*>(p);
  std::deque<detail::Core::Event> batch;
  {
    std::lock_guard lock(core->events_mutex);
    // Taking the queue and clearing the flag happen under one lock: an event added afterwards
    // finds the flag false and schedules a new drain, so none is left behind. The scripts run
    // after the lock is released, so emitters do not wait for WebKit.
    batch.swap(core->events);
    core->drain_scheduled = false;
  }
  App* app = core->app;
  if (app == nullptr) return G_SOURCE_REMOVE;
  std::vector<Window*> targets;
  for (Window* w : app->windows()) {
    // Only the app's own pages hear events; pages of other origins never do.
    if (w->has_bridge()) targets.push_back(w);
  }
  for (const auto& e : batch) {
    std::string script = event_script(e.name, e.payload);
    for (Window* w : targets) {
      webkit_web_view_evaluate_javascript(w->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// May be called from any thread: the queue is guarded by the mutex, and GLib allows idle sources
// to be added from other threads. A handle without a core ignores the event.
void AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!core_) return;
  {
    std::lock_guard lock(core_->events_mutex);
    core_->events.push_back({std::string(event), std::move(payload_json)});
    // A drain is already pending and will pick this event up, so a burst does not flood the main
    // loop with callbacks.
    if (core_->drain_scheduled) return;
    core_->drain_scheduled = true;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_events, new std::shared_ptr<detail::Core>(core_),
                  [](gpointer p) { delete static_cast<std::shared_ptr<detail::Core>*>(p); });
}

// Queues the work even when called on the main thread, so it does not run before this returns. If
// the app is gone by then, the work is dropped without notice; its captures are released with the
// Job.
void AppHandle::run_on_main(std::function<void(App&)> work) const {
  if (!core_ || !work) return;
  struct Job {
    std::shared_ptr<detail::Core> core;
    std::function<void(App&)> work;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        if (j->core->app != nullptr) j->work(*j->core->app);
        return G_SOURCE_REMOVE;
      },
      new Job{core_, std::move(work)}, [](gpointer p) { delete static_cast<Job*>(p); });
}

// Blocks the calling thread until the work has run or its job was dropped, so the main loop has to
// be turning. True means that the work ran; false means that there was no core, work or app.
bool AppHandle::run_on_main_and_wait(const std::function<void(App&)>& work) const {
  if (!core_ || !work) return false;
  // Waiting here on the main thread would block the very loop that has to run the job, so the work
  // is called directly.
  if (std::this_thread::get_id() == main_thread) {
    if (core_->app == nullptr) return false;
    work(*core_->app);
    return true;
  }
  // The job answers from its destructor when it was dropped without running.
  struct Job {
    std::shared_ptr<detail::Core> core;
    // A plain pointer is enough, because the caller stays blocked in this function, with its
    // function object alive, until the promise is answered.
    const std::function<void(App&)>* work;
    std::promise<bool> done;
    bool answered = false;
    ~Job() {
      if (!answered) done.set_value(false);
    }
  };
  auto* job = new Job{core_, &work, {}, false};
  // The future must be taken before the job is queued: the main thread may run and delete the job
  // as soon as it has been added.
  std::future<bool> ran = job->done.get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        if (j->core->app != nullptr) {
          (*j->work)(*j->core->app);
          j->answered = true;
          j->done.set_value(true);
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
  return ran.get();
}

// ---- Builder ------------------------------------------------------------------

Builder::Builder(ShellOptions options)
    : core_(std::make_shared<detail::Core>()), options_(std::move(options)) {}

Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // A null plug-in is ignored, so the later loops can use the pointers without a test.
  if (plugin) plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// Can succeed once, since it moves the hooks, options and plug-ins out of the builder. The three
// checks come before built_ is set, so a build refused for lack of a configuration or of init()
// can be tried again; a failure further down is final for this builder.
Result<std::unique_ptr<App>> Builder::build(shell::AppContext context) {
  if (built_) return fail("the shell has been built already");
  if (context.config == nullptr) return fail("the application context has no configuration");
  if (!init_done) return fail("the window toolkit is not initialised");
  built_ = true;
  // Refers to the object behind the pointer, so it stays valid when the context is moved into the
  // app below.
  const shell::AppConfig& config = *context.config;

  std::unique_ptr<App> app(new App());
  app->core_ = core_;
  app->context_ = std::move(context);
  app->options_ = std::move(options_);
  app->command_handler_ = std::move(handler_);
  app->setup_ = std::move(setup_);
  app->app_origin_ = shell::app_origin(config);
  app->asset_origin_ = shell::asset_origin(config);
  // A folder given in the options is used as it is; the identifier is appended only to the XDG
  // folder. With HOME at /home/u, no XDG_DATA_HOME and the identifier demo, the result is
  // /home/u/.local/share/demo.
  app->data_dir_ = app->options_.data_dir.value_or(
      xdg_folder("XDG_DATA_HOME", ".local/share", g_get_user_data_dir()) / config.identifier);
  std::filesystem::path cache_dir = app->options_.cache_dir.value_or(
      xdg_folder("XDG_CACHE_HOME", ".cache", g_get_user_cache_dir()) / config.identifier);
  // The option wins over the configuration. When neither gives a root, the string stays empty and
  // asset requests answer 404.
  if (app->options_.asset_root) {
    app->asset_root_ = app->options_.asset_root->string();
  } else if (auto root = shell::asset_root(config)) {
    app->asset_root_ = root->string();
  }
  app->cache_dir_ = cache_dir;
  core_->states.freeze();
  // From here on, handles made from this core reach the app. If a later step fails, the App's
  // destructor sets the pointer back to null.
  core_->app = app.get();

  std::error_code ec;
  std::filesystem::create_directories(app->data_dir_, ec);
  GRef<WebKitWebsiteDataManager> data = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", app->data_dir_.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  app->web_context_ =
      GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* ctx = app->web_context_.get();

  std::string app_scheme(config.app_scheme);
  std::string asset_scheme(config.asset_scheme);
  auto destroy_target = [](gpointer p) { delete static_cast<SchemeTarget*>(p); };
  // Both schemes must be known to the context before create_windows, which starts loading pages
  // from them.
  webkit_web_context_register_uri_scheme(ctx, app_scheme.c_str(), on_scheme_request,
                                         new SchemeTarget{core_, false}, destroy_target);
  webkit_web_context_register_uri_scheme(ctx, asset_scheme.c_str(), on_scheme_request,
                                         new SchemeTarget{core_, true}, destroy_target);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  for (const std::string& scheme : {app_scheme, asset_scheme}) {
    // Secure means that WebKit treats pages of the scheme like https ones, for example for mixed
    // content. The CORS registration lets app pages fetch from the asset scheme, where the
    // Access-Control-Allow-Origin header of the answers then counts.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  if (auto made = app->create_windows(); !made) return std::unexpected(made.error());
  // The plug-ins belong to the app before the first one is attached, so attach() can find the
  // windows and the other plug-ins through it. The first failure ends the build, and the App's
  // destructor drops the plug-ins, including those already attached.
  app->plugins_ = std::move(plugins_);
  for (const auto& p : app->plugins_) {
    if (auto attached = p->attach(*app); !attached) {
      return fail(fmt::format("plug-in {}: {}", p->name(), attached.error().message));
    }
  }
  return app;
}

}  // namespace vorn::shell
