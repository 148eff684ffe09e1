// The floor of the start-up benchmark: the least a WebKitGTK program does to
// show a page. One window with one web view loading a blank page; once the page
// has loaded it prints one line and exits:
//   {"idle_at_ns":<first idle of the loop>,"loaded_at_ns":<page loaded>}
// Both are CLOCK_MONOTONIC readings, comparable with the ones orlix prints
// under VORN_TEST_EXIT_AFTER_READY.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t idle_at = 0;

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("{\"idle_at_ns\":%lld,\"loaded_at_ns\":%lld}\n", static_cast<long long>(idle_at),
              static_cast<long long>(monotonic_ns()));
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "webkit_floor: cannot open the display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", nullptr);
  gtk_widget_show_all(window);
  g_idle_add(
      [](gpointer) -> gboolean {
        idle_at = monotonic_ns();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
