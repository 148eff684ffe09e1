/*
 * Sends key strokes to the test's X display and checks what the global shortcut plug-in makes of
 * them. Building the shell hands the plug-in to the app while the fixture keeps a plain pointer to
 * it, and each test then registers the shortcut itself. A press travels from the plug-in to the
 * handler, which counts it and shows the capture window. Tests pump the loop until a count is
 * reached, then settle it to prove that nothing more arrives.
 */
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <atomic>
#include <string>
#include <thread>

#include "desktop/shell/app.hpp"
#include "desktop/shell/global_shortcut.hpp"
#include "platform/process.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"

namespace vorn::shell {
namespace {

using vorn::testing::GuiEnvironment;
using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::send_keys;
using vorn::testing::ShellHarness;

// What start-up gives the plug-in: show and focus the capture window on a press.
struct CaptureShortcut {
  int presses = 0;
  int shows = 0;
  std::string last_error;
  // The handler holds this, so the struct must outlive the plug-in that keeps the handler.
  ShortcutHandler handler() {
    return [this](App& app, const ShortcutEvent& e) {
      // Releases reach the handler too; without this line one key stroke would count twice.
      if (e.state != ShortcutState::Pressed) return;
      ++presses;
      Window* capture = app.find_window("capture");
      if (capture == nullptr) {
        last_error = "capture window is unavailable";
        return;
      }
      // Must come before show(), which makes the window visible. It counts changes from hidden to
      // shown, not presses.
      if (!capture->is_visible()) ++shows;
      capture->show();
      // Passes on the time of the key event, since window managers may refuse focus to a request
      // without a recent user action.
      capture->focus(e.time);
    };
  }
};

class GlobalShortcut : public GuiTest {
 protected:
  // Declared before h, so it is destroyed after the app whose plug-in calls into it.
  CaptureShortcut capture;
  GlobalShortcutPlugin* plugin = nullptr;
  ShellHarness h;
  void build() {
    h.build(vorn::testing::test_assets(), [&](Builder& b) {
      auto p = std::make_unique<GlobalShortcutPlugin>(capture.handler());
      plugin = p.get();
      b.plugin(std::move(p));
    });
    ASSERT_EQ(h.app().plugin<GlobalShortcutPlugin>(), plugin);
  }
  // A round trip to the X server: every event it sent before is in our queue
  // and dispatched once the loop has nothing left to do.
  void settle() {
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

TEST_F(GlobalShortcut, SuperShiftSpaceShowsTheCaptureWindowOnce) {
  build();
  auto registered = plugin->register_shortcut(kCaptureShortcut);
  ASSERT_TRUE(registered.has_value()) << registered.error().message;
  EXPECT_TRUE(plugin->is_registered(kCaptureShortcut));
  Window* window = h.app().find_window("capture");
  ASSERT_FALSE(window->is_visible());

  ASSERT_TRUE(send_keys("super+shift+space"));
  ASSERT_TRUE(pump_until([&] { return capture.presses == 1; }));
  // pump_until stops at the first press, so the queue is emptied before checking that no second
  // one follows.
  settle();
  EXPECT_EQ(capture.presses, 1) << "the release must not count as a press";
  EXPECT_EQ(capture.shows, 1);
  EXPECT_TRUE(window->is_visible());

  // Other combinations do nothing; a second press only focuses again.
  ASSERT_TRUE(send_keys("shift+space"));
  // Each of these two strokes lacks one of the modifiers, so neither may match.
  ASSERT_TRUE(send_keys("super+space"));
  settle();
  EXPECT_EQ(capture.presses, 1);
  ASSERT_TRUE(send_keys("super+shift+space"));
  ASSERT_TRUE(pump_until([&] { return capture.presses == 2; }));
  EXPECT_EQ(capture.shows, 1);
  EXPECT_TRUE(capture.last_error.empty());

  // Registering twice is refused; after unregistering the keys do nothing.
  auto again = plugin->register_shortcut(kCaptureShortcut);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "<Super><Shift>space is registered already");
  plugin->unregister_shortcut(kCaptureShortcut);
  ASSERT_TRUE(send_keys("super+shift+space"));
  settle();
  EXPECT_EQ(capture.presses, 2);
}

TEST_F(GlobalShortcut, ACombinationHeldByAnotherProgramReportsTheError) {
  // Another X client grabs Super+Shift+Space first.
  Display* other = XOpenDisplay(GuiEnvironment::get().display().c_str());
  ASSERT_NE(other, nullptr);
  KeyCode space = XKeysymToKeycode(other, XK_space);
  // X lets one client hold a given key and modifier combination, so the plug-in's own grab will
  // fail while this one stands.
  XGrabKey(other, space, ShiftMask | Mod4Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  // Makes sure the server has handled the grab before the plug-in tries.
  XSync(other, False);

  build();
  auto registered = plugin->register_shortcut(kCaptureShortcut);
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().message, "<Super><Shift>space is grabbed by another program");
  EXPECT_FALSE(plugin->is_registered(kCaptureShortcut));

  // Once the other program lets go, registering works.
  XCloseDisplay(other);
  // Closing the connection dropped its grabs. Success here also shows that the failed attempt left
  // nothing behind.
  auto retry = plugin->register_shortcut(kCaptureShortcut);
  EXPECT_TRUE(retry.has_value()) << retry.error().message;
}

TEST_F(GlobalShortcut, InvalidShortcutTextIsRefused) {
  build();
  auto bad = plugin->register_shortcut("<Super><Shift>notakey");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "<Super><Shift>notakey is not a valid shortcut");
}

}  // namespace
}  // namespace vorn::shell
