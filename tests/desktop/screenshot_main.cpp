// Saves a picture of the main window showing the embedded placeholder page:
//   vorn_desktop_screenshot OUT.png
// Uses the display in DISPLAY when there is one (scripts/gui-test-env), else
// starts a private Xvfb and D-Bus session of its own.
//
// Or saves a picture of a window of another program on the display in
// DISPLAY (an X window ID as xdotool prints it), the way the application's
// own screenshot hook reads its window from the X server:
//   vorn_desktop_screenshot --window XID OUT.png
#include <cairo.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/config.hpp"
#include "desktop/shell/app.hpp"
#include "tests/desktop/gui_env.hpp"

// Last: the X headers define names (None, Status) that others use.
#include <gdk/gdkx.h>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "screenshot: %s\n", what.c_str());
  return 1;
}

int save_window(const char* xid_text, const char* out) {
  if (auto ok = vorn::shell::init(); !ok) return fail(ok.error().message);
  char* end = nullptr;
  unsigned long xid = std::strtoul(xid_text, &end, 0);
  if (end == xid_text || *end != '\0' || xid == 0) return fail(std::string("not a window ID: ") + xid_text);
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return fail("not an X display");
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, xid);
  if (window == nullptr) return fail(std::string("no such window: ") + xid_text);
  gdk_display_sync(display);
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  g_object_unref(window);
  if (pixbuf == nullptr) return fail("the window could not be read");
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, out, "png", &error, nullptr) != 0;
  std::printf("screenshot: %s (%dx%d)\n", out, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return fail(text);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace shell = vorn::shell;
  namespace vt = vorn::testing;
  if (argc > 1 && std::string(argv[1]) == "--window") {
    if (argc != 4) return fail("usage: vorn_desktop_screenshot --window XID OUT.png");
    return save_window(argv[2], argv[3]);
  }
  std::string out = argc > 1 ? argv[1] : "desktop-screenshot.png";
  const char* display = std::getenv("DISPLAY");
  std::filesystem::path data;
  if (display == nullptr || *display == '\0') {
    data = vt::GuiEnvironment::get().root() / "webdata";
  } else {
    if (auto ok = shell::init(); !ok) return fail(ok.error().message);
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-shot-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp failed");
    data = tmpl;
  }

  shell::ShellOptions options;
  options.data_dir = data;
  shell::Builder builder(std::move(options));
  auto app = builder.build(vorn::desktop::build_app_context(
      shell::AssetTable::from_embedded(vorn::desktop::placeholder_frontend())));
  if (!app) return fail(app.error().message);
  shell::Window* main = (*app)->find_window("main");
  if (main == nullptr || !vt::wait_loaded(main->web_view())) return fail("the main window did not load");
  // The page registers its listener while it starts; an event sent before
  // that is not seen, so it is sent again until the page shows it.
  bool shown = false;
  for (int attempt = 0; attempt < 15 && !shown; ++attempt) {
    (*app)->emit("desktop://ready", "1834");
    shown = vt::pump_until(
        [&] {
          return vt::run_js(main->web_view(), "return document.getElementById('startup').textContent;") ==
                 "\"1834 毫秒\"";
        },
        std::chrono::seconds(2));
  }
  if (!shown) return fail("the page did not show the ready event");

  cairo_surface_t* surface = nullptr;
  bool done = false;
  std::string error;
  struct Slot {
    cairo_surface_t** surface;
    bool* done;
    std::string* error;
  } slot{&surface, &done, &error};
  webkit_web_view_get_snapshot(
      main->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        auto* s = static_cast<Slot*>(p);
        GError* e = nullptr;
        *s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &e);
        if (e != nullptr) {
          *s->error = e->message;
          g_error_free(e);
        }
        *s->done = true;
      },
      &slot);
  if (!vt::pump_until([&] { return done; }) || surface == nullptr) return fail("no snapshot: " + error);
  cairo_status_t st = cairo_surface_write_to_png(surface, out.c_str());
  std::printf("screenshot: %s (%dx%d)\n", out.c_str(), cairo_image_surface_get_width(surface),
              cairo_image_surface_get_height(surface));
  cairo_surface_destroy(surface);
  app->reset();
  if (display != nullptr && *display != '\0') {
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }
  return st == CAIRO_STATUS_SUCCESS ? 0 : fail(cairo_status_to_string(st));
}
