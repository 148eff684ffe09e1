/*
 * Checks the windows of a shell made from the app's own configuration, from their sizes and flags
 * to the setup hook and what closing each one does. The fixture holds a harness that is not built
 * yet: every test on it calls build() itself, because some must hand over a setup hook before the
 * app exists. Tests that call run() need the hook or a closed main window to end the loop, while
 * the others turn the loop with pump_until. The last two tests use no window and check the
 * embedded files and the fixed configuration values.
 */
#include <gtest/gtest.h>

#include "desktop/config.hpp"
#include "desktop/shell/app.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::shell {
namespace {

using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::run_js;
using vorn::testing::ShellHarness;

class Windows : public GuiTest {
 protected:
  ShellHarness h;
};

TEST_F(Windows, ConfiguredWindowsExistWithTheirSizesAndFlags) {
  h.build();
  std::vector<std::string> labels;
  for (Window* w : h.app().windows()) labels.push_back(w->label());
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "capture"}));

  Window* main = h.app().find_window("main");
  Window* capture = h.app().find_window("capture");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(capture, nullptr);
  // Polled, because a window's size can settle only after the loop has handled events from the
  // window system.
  EXPECT_TRUE(pump_until([&] { return main->inner_size() == Size{1180, 780}; }))
      << main->inner_size().width << "x" << main->inner_size().height;
  EXPECT_TRUE(main->is_visible());
  EXPECT_TRUE(main->is_decorated());
  EXPECT_FALSE(main->is_always_on_top());
  EXPECT_EQ(main->title(), "Pemtor Orlix");
  EXPECT_EQ(main->url(), "orlix-app://localhost/index.html");

  EXPECT_FALSE(capture->is_visible());
  EXPECT_FALSE(capture->is_decorated());
  EXPECT_TRUE(capture->is_always_on_top());
  EXPECT_EQ(capture->title(), "Orlix 速记");
  // The window starts hidden, so it is shown before its size is measured.
  capture->show();
  EXPECT_TRUE(pump_until([&] { return capture->inner_size() == Size{520, 180}; }))
      << capture->inner_size().width << "x" << capture->inner_size().height;
  EXPECT_TRUE(capture->is_visible());

  // Each page knows its window.
  EXPECT_EQ(run_js(main->web_view(), "return window.__ORLIX__.label;"), "\"main\"");
  EXPECT_EQ(run_js(capture->web_view(), "return window.__ORLIX__.label;"), "\"capture\"");
}

TEST_F(Windows, SetupRunsOnceInsideTheLoopAfterTheWindowsExist) {
  int calls = 0;
  std::vector<std::string> seen;
  // The hook holds calls and seen by reference, so both must outlive run().
  h.build(vorn::testing::test_assets(), [&](Builder& b) {
    b.setup([&](App& app) -> Result<void> {
      ++calls;
      for (Window* w : app.windows()) seen.push_back(w->label());
      app.quit();  // the loop ends when the hook has run
      return {};
    });
  });
  auto ran = h.app().run();
  EXPECT_TRUE(ran.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"main", "capture"}));
  // A second request succeeds but does not call the hook again: calls stays at 1.
  EXPECT_TRUE(h.app().run_setup().has_value());
  EXPECT_EQ(calls, 1);
}

TEST_F(Windows, AFailingSetupStopsTheLoopWithItsText) {
  h.build(vorn::testing::test_assets(),
          [](Builder& b) { b.setup([](App&) -> Result<void> { return fail("desktop status lock is poisoned"); }); });
  // The hook's error ends run() and comes back as its result, with the message unchanged.
  auto ran = h.app().run();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message, "desktop status lock is poisoned");
}

TEST_F(Windows, ClosingTheMainWindowEndsTheLoopAndTheCaptureWindowOnlyHides) {
  h.build(vorn::testing::test_assets(), [&](Builder& b) {
    b.setup([&](App& app) -> Result<void> {
      // Closed from inside the hook, so that the loop is already running when the close asks it to
      // quit.
      gtk_window_close(app.find_window("main")->gtk_window());
      return {};
    });
  });
  Window* capture = h.app().find_window("capture");
  capture->show();
  gtk_window_close(capture->gtk_window());
  EXPECT_TRUE(pump_until([&] { return !capture->is_visible(); }));
  // The same object is still registered, so pointers to the capture window stay usable after a
  // close.
  EXPECT_EQ(h.app().find_window("capture"), capture);
  EXPECT_TRUE(h.app().run().has_value());  // returns: closing main quit the loop
  EXPECT_NE(h.app().find_window("main"), nullptr);
}

TEST_F(Windows, ClosingAnExternalWindowForgetsIt) {
  h.build();
  auto made = h.app().create_window(
      {.label = "zeb-session", .url = "about:blank", .title = "ZEB 会话", .width = 1280, .height = 860});
  ASSERT_TRUE(made.has_value());
  Window* w = *made;
  EXPECT_TRUE(w->is_visible());
  ASSERT_TRUE(vorn::testing::wait_loaded(w->web_view()));
  gtk_window_close(w->gtk_window());
  // From here the window is looked up by label and w is no longer used, since the close takes it
  // out of the app's list.
  EXPECT_TRUE(pump_until([&] { return h.app().find_window("zeb-session") == nullptr; }));
  EXPECT_EQ(h.app().windows().size(), 2u);
  // The label is free again.
  auto again = h.app().create_window(
      {.label = "zeb-session", .url = "about:blank", .title = "ZEB 会话", .width = 1280, .height = 860});
  EXPECT_TRUE(again.has_value());
}

TEST_F(Windows, WindowOperationsByLabel) {
  h.build();
  EXPECT_TRUE(h.app().show_window("capture").has_value());
  EXPECT_TRUE(h.app().find_window("capture")->is_visible());
  EXPECT_TRUE(h.app().focus_window("capture", GDK_CURRENT_TIME).has_value());
  EXPECT_TRUE(h.app().hide_window("capture").has_value());
  EXPECT_FALSE(h.app().find_window("capture")->is_visible());
  // No window has this label in this test; the operation returns an error that names the label.
  auto missing = h.app().show_window("zeb-session");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "window zeb-session not found");
}

TEST(Placeholder, EmbeddedFilesMatchTheFrontEndFolder) {
  AssetTable table = AssetTable::from_embedded(desktop::placeholder_frontend());
  // The order of the paths is checked as well as their names.
  EXPECT_EQ(table.paths(), (std::vector<std::string>{"/index.html", "/app.js", "/app.css"}));
  for (const std::string& path : table.paths()) {
    SCOPED_TRACE(path);
    GBytesPtr bytes(table.find(path));
    ASSERT_TRUE(bytes);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // Built from pointer and length, because GBytes data has no terminator and may contain zero
    // bytes.
    EXPECT_EQ(std::string(data, size),
              vorn::testing::read_file(std::string(VORN_SOURCE_DIR) + "/frontend/placeholder" + path));
  }
  EXPECT_EQ(table.find("/missing.js"), nullptr);
  EXPECT_EQ(mime_type_for("/assets/index-BKwssN5A.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("/manifest.webmanifest"), "application/manifest+json");
  // The extension is matched without regard to case, and a path with no extension gets the generic
  // binary type.
  EXPECT_EQ(mime_type_for("/ICON.PNG"), "image/png");
  EXPECT_EQ(mime_type_for("/noext"), "application/octet-stream");
}

TEST(Configuration, FixedValues) {
  const desktop::AppConfig& c = desktop::app_config();
  EXPECT_EQ(c.product_name, "Pemtor Orlix");
  EXPECT_EQ(c.version, "0.1.2");
  EXPECT_EQ(desktop::keychain_service(c), "com.pemtor.orlix.auth");
  // The file name is appended to scheme and host, giving the same address that the main window
  // reports as its url().
  EXPECT_EQ(desktop::app_url(c, "index.html"), "orlix-app://localhost/index.html");
  ASSERT_EQ(c.deep_link_schemes.size(), 1u);
  EXPECT_EQ(c.deep_link_schemes[0], "orlix");
  // The pictures of the asset scheme are allowed by the page policy.
  EXPECT_NE(c.content_security_policy.find(std::string(c.asset_scheme) + ":"), std::string_view::npos);
}

}  // namespace
}  // namespace vorn::shell
