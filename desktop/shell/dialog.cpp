/*
 * Turns a page's JSON options into an asynchronous GTK file chooser and its answer back into JSON.
 * page_call parses the options, open configures and shows the dialog and returns at once, and
 * on_response later delivers the path through the stored callback. A heap-allocated Pending
 * carries the dialog and callback between these two moments.
 */
#include "desktop/shell/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "desktop/shell/app.hpp"
#include "desktop/shell/gobject.hpp"
#include "platform/json.hpp"

namespace vorn::shell {
namespace {

// Holds the reference that keeps the native dialog alive while it is on screen. The "response"
// handler's user data is the only pointer to it, so on_response must free it.
struct Pending {
  GRef<GtkFileChooserNative> dialog;
  std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog* native, gint response, gpointer p) {
  // Taking ownership first frees the dialog and callback on leaving, after `done` has run.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native)));
    // GTK gives no filename when the selection has no local path; the caller then gets an empty
    // optional, just as for a cancelled dialog.
    if (file) chosen = std::string(file.get());
  }
  // `p` is about to be freed, so the handler is disconnected to keep a second response from
  // reaching it.
  g_signal_handlers_disconnect_by_data(native, p);
  if (pending->done) pending->done(std::move(chosen));
}

}  // namespace

// Missing keys and explicit nulls leave the defaults in place, while a value of the wrong type
// stops parsing with an error naming the option. No partly filled options are returned.
Result<OpenDialogOptions> parse_open_dialog_options(const json::Value& args) {
  if (!args.is_object()) return fail("dialog options must be an object");
  OpenDialogOptions o;
  if (const json::Value* v = args.find("directory"); v != nullptr && !v->is_null()) {
    auto b = v->as_bool();
    if (!b) return fail("dialog option directory must be a boolean");
    o.directory = *b;
  }
  if (const json::Value* v = args.find("multiple"); v != nullptr && !v->is_null()) {
    auto b = v->as_bool();
    if (!b) return fail("dialog option multiple must be a boolean");
    // `multiple: false` is accepted as a harmless default, but true is refused, since the result
    // can carry one path only.
    if (*b) return fail("the open dialog picks one entry only");
  }
  if (const json::Value* v = args.find("title"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return fail("dialog option title must be a string");
    o.title = *v->as_string();
  }
  if (const json::Value* v = args.find("defaultPath"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return fail("dialog option defaultPath must be a string");
    o.default_path = *v->as_string();
  }
  if (const json::Value* v = args.find("filters"); v != nullptr && !v->is_null()) {
    const json::Array* list = v->as_array();
    if (list == nullptr) return fail("dialog option filters must be an array");
    for (const json::Value& f : *list) {
      const json::Value* name = f.find("name");
      const json::Value* exts = f.find("extensions");
      if (name == nullptr || !name->is_string() || exts == nullptr || !exts->is_array()) {
        return fail("a dialog filter needs a name and a list of extensions");
      }
      FileFilter filter{*name->as_string(), {}};
      for (const json::Value& e : *exts->as_array()) {
        if (!e.is_string()) return fail("a dialog filter's extensions must be strings");
        // Leading dots are dropped because open puts "*." in front: ".md" becomes "md" and then
        // "*.md", and ".tar.gz" keeps its inner dot as "tar.gz".
        std::string ext = *e.as_string();
        while (!ext.empty() && ext.front() == '.') ext.erase(ext.begin());
        filter.extensions.push_back(std::move(ext));
      }
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

void DialogPlugin::open(Window* parent, const OpenDialogOptions& options,
                        std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  // An empty title counts as not given and falls back to a built-in text that fits the mode.
  std::string title = options.title.empty() ? std::string(options.directory ? "选择文件夹" : "选择文件")
                                            : options.title;
  // The new dialog's reference is adopted, not added to, so destroying Pending releases the one
  // that creation returned.
  auto* pending = new Pending{
      GRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
          title.c_str(), parent != nullptr ? parent->gtk_window() : nullptr, action, nullptr, nullptr)),
      std::move(done)};
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  // Filters describe files, so they are ignored when a folder is picked.
  if (!options.directory) {
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, fmt::format("*.{}", ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  if (options.default_path) gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog.get()), parent != nullptr);
  // Connected before the dialog is shown so that no response can be missed; from here on_response
  // is responsible for `pending`.
  g_signal_connect(pending->dialog.get(), "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog.get()));
}

void DialogPlugin::page_call(App& app, Window& window, std::string_view op, const json::Value& args,
                             Responder responder) {
  if (op != "open") return Plugin::page_call(app, window, op, args, std::move(responder));
  auto options = parse_open_dialog_options(args);
  if (!options) return responder.reject(options.error().message);
  // The responder is captured by value because the answer arrives after page_call has returned.
  // `options` is used only during the call to open and may be a local.
  open(&window, *options, [responder](std::optional<std::string> chosen) {
    if (!chosen) return responder.resolve("null");
    std::string out;
    // The reply must be JSON text, so the path is quoted and escaped: /tmp/a"b becomes
    // "/tmp/a\"b". A cancelled dialog resolves with null and is not a rejection.
    json::append_quoted(out, *chosen);
    responder.resolve(std::move(out));
  });
}

}  // namespace vorn::shell
