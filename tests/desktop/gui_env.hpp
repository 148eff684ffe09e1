// A private desktop for GUI tests: one Xvfb server and one D-Bus session bus
// per test process, HOME and the XDG folders in a private temporary folder,
// and GTK initialised on the main thread. ctest runs every test in its own
// process, so tests running in parallel never share a display, a bus or a
// home folder.
#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vorn::testing {

class GuiEnvironment {
 public:
  // Starts everything once; later calls return the same environment. A
  // failure to start aborts the test run with a message.
  static GuiEnvironment& get();

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& home() const noexcept { return home_; }
  const std::string& display() const noexcept { return display_; }

  GuiEnvironment(const GuiEnvironment&) = delete;
  GuiEnvironment& operator=(const GuiEnvironment&) = delete;
  ~GuiEnvironment();

 private:
  GuiEnvironment();
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::string display_;
  int xvfb_pid_ = -1;
  int dbus_pid_ = -1;
};

// Fixture of every GUI test: brings the environment up before the suite.
class GuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
};

// Runs the main loop until `done()` holds or the time is up; returns done().
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Sends keys to the X display as a person would (xdotool key), from a thread
// while the main loop runs; whether xdotool succeeded.
bool send_keys(const std::string& keys);
// Types text into the focused window as a person would (xdotool type).
bool type_text(const std::string& text);

// Waits until the web view has finished loading a page with a document.
bool wait_loaded(WebKitWebView* view, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs the body of an async JavaScript function in the page's main world and
// returns JSON.stringify of what it returns (or awaits), or the error text.
std::expected<std::string, std::string> run_js(WebKitWebView* view, const std::string& body,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace vorn::testing
