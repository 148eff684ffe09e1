/*
 * Bridges GTK's callback-style clipboard request to a std::function and, for worker threads, to a
 * future. read_text_from_worker queues an idle callback that runs read_text on the main loop, so
 * GTK is not called from the worker. A clipboard without text arrives as an error, not as an empty
 * string.
 */
#include "desktop/shell/clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

namespace vorn::shell {

void ClipboardPlugin::read_text(std::function<void(Result<std::string>)> done) {
  // The callback outlives this call, so it moves to the heap; the GTK callback takes it back into
  // a unique_ptr and frees it after one use.
  auto* slot = new std::function<void(Result<std::string>)>(std::move(done));
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer p) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(p));
        if (text == nullptr) {
          (*cb)(fail(std::string(kClipboardNoText)));
        } else {
          (*cb)(std::string(text));
        }
      },
      slot);
}

std::future<Result<std::string>> ClipboardPlugin::read_text_from_worker() {
  // The promise is shared because std::function needs a copyable callable and the clipboard's
  // answer comes after the idle source, with its own pointer, is gone.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto promise = *static_cast<std::shared_ptr<std::promise<Result<std::string>>>*>(p);
        read_text([promise](Result<std::string> r) { promise->set_value(std::move(r)); });
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<std::promise<Result<std::string>>>(promise),
      [](gpointer p) { delete static_cast<std::shared_ptr<std::promise<Result<std::string>>>*>(p); });
  return future;
}

void ClipboardPlugin::write_text(std::string_view text) {
  // The length is passed because a string_view need not end in a NUL.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
}

}  // namespace vorn::shell
