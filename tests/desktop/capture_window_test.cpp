// The capture flow end to end on a private display: the application's shell
// with its real front end, its commands and its setup step; the global
// shortcut raises the capture window, typed text and Ctrl+Enter store a note
// (as capture_list answers it), and the sorting view of the main window turns
// it into a task of the open project's VORN.md. Pictures of both windows are
// saved beside the test binary.
#include <gtest/gtest.h>

#include <cairo.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/app_state.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/config.hpp"
#include "desktop/lib.hpp"
#include "desktop/reading/capture.hpp"
#include "desktop/reading/state.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/global_shortcut.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::read_file;
using vorn::testing::run_js;
using vorn::testing::send_keys;
using vorn::testing::TempDir;
using vorn::testing::type_text;
using vorn::testing::write_file;

const std::string kTaskFile =
    "---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: done, name: Done, type: done}\n---\n"
    "\n## Todo\n\n- [ ] existing task <!--t:aaaaaa-->\n\n## Done\n";

// Saves what a web view shows as a PNG; whether it worked.
bool picture(WebKitWebView* view, const fs::path& out,
             WebKitSnapshotRegion region = WEBKIT_SNAPSHOT_REGION_VISIBLE) {
  struct Slot {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } slot;
  webkit_web_view_get_snapshot(
      view, region, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        auto* s = static_cast<Slot*>(p);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        s->done = true;
      },
      &slot);
  if (!pump_until([&] { return slot.done; }) || slot.surface == nullptr) return false;
  const bool ok = cairo_surface_write_to_png(slot.surface, out.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(slot.surface);
  return ok;
}

// Waits (in the page) until `predicate` holds, then runs `action`; both are
// JavaScript expressions.
std::string when(std::string_view predicate, std::string_view action) {
  return fmt::format(
      "for (let i = 0; i < 300; i++) {{ if ({}) {{ {}; return true; }} await new Promise((r) => setTimeout(r, 50)); }}"
      "return false;",
      predicate, action);
}

constexpr std::string_view kButtons = "[...document.querySelectorAll('button')]";

class CaptureWindow : public GuiTest {
 protected:
  void SetUp() override {
    project = fs::canonical(dir.path()) / "board";
    fs::create_directories(project);
    write_file(project / "VORN.md", kTaskFile);
    reading = std::make_shared<reading::ReadingState>(reading::ReadingStore(dir.path() / "reading"));
    state = std::make_shared<AppState>(default_project_backend(), std::nullopt, std::nullopt);
    // Opened on its task file, so that source is the selected one.
    auto opened = ops::DesktopOps(*state).open_project((project / "VORN.md").string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    h.build(shell::AssetTable::from_embedded(embedded_frontend()), [&](shell::Builder& b) {
      b.plugin(std::make_unique<shell::GlobalShortcutPlugin>(&show_capture_window));
      b.manage<reading::ReadingState>(reading);
      b.manage<AppState>(state);
      b.command_handler(&command_handler);
    });
    ASSERT_TRUE(setup_app(h.app(), SetupContext{std::chrono::steady_clock::now(), std::nullopt}).has_value());
  }

  std::vector<reading::CaptureNote> captures() {
    auto list = reading::capture_notes(*reading);
    return list ? *list : std::vector<reading::CaptureNote>{};
  }

  TempDir dir;
  fs::path project;
  std::shared_ptr<reading::ReadingState> reading;
  std::shared_ptr<AppState> state;
  vorn::testing::ShellHarness h;
};

TEST_F(CaptureWindow, TheShortcutTypingAndCtrlEnterStoreANoteThatTheSortingViewTurnsIntoATask) {
  const fs::path pictures = fs::current_path();
  shell::Window* capture = h.app().find_window("capture");
  ASSERT_NE(capture, nullptr);
  ASSERT_FALSE(capture->is_visible());

  // The shortcut raises the sheet with the focus in its text area.
  ASSERT_TRUE(send_keys("super+shift+space"));
  ASSERT_TRUE(pump_until([&] { return capture->is_visible(); }));
  ASSERT_TRUE(pump_until([&] {
    return run_js(capture->web_view(), "return document.activeElement?.id ?? null;") == "\"capture-window-text\"";
  }));
  ASSERT_TRUE(type_text("call the printer people"));
  ASSERT_TRUE(pump_until([&] {
    return run_js(capture->web_view(), "return document.getElementById('capture-window-text').value;") ==
           "\"call the printer people\"";
  }));
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_TRUE(picture(capture->web_view(), pictures / "capture-window.png"));

  // Ctrl+Enter stores it and hides the window.
  ASSERT_TRUE(send_keys("ctrl+Return"));
  ASSERT_TRUE(pump_until([&] { return !captures().empty(); }));
  ASSERT_TRUE(pump_until([&] { return !capture->is_visible(); }));
  const auto stored = captures();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "call the printer people");

  // Sorting needs one source: the user picks the task file on the board first.
  WebKitWebView* main = h.view("main");
  auto goal = run_js(main, when(fmt::format("{}.some((b) => b.textContent.includes('目标'))", kButtons),
                                fmt::format("{}.find((b) => b.textContent.includes('目标')).click()", kButtons)));
  ASSERT_EQ(goal, "true") << (goal ? *goal : goal.error());
  auto chosen = run_js(main, when("document.querySelector('.source-strip select option[value=\"VORN.md\"]')",
                                  "const select = document.querySelector('.source-strip select');"
                                  "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'VORN.md');"
                                  "select.dispatchEvent(new Event('change', { bubbles: true }))"));
  ASSERT_EQ(chosen, "true") << (chosen ? *chosen : chosen.error());
  auto selected = run_js(main, when("document.querySelector('.source-strip select')?.value === 'VORN.md' && "
                                    "!document.querySelector('.source-strip select').disabled",
                                    "undefined"));
  ASSERT_EQ(selected, "true") << (selected ? *selected : selected.error());

  // The sorting view, reached from the inbox, sorts it into the board.
  auto inbox = run_js(main, when(fmt::format("{}.some((b) => b.textContent.includes('收件箱'))", kButtons),
                                 fmt::format("{}.find((b) => b.textContent.includes('收件箱')).click()", kButtons)));
  ASSERT_EQ(inbox, "true") << (inbox ? *inbox : inbox.error());
  auto sorting = run_js(main, when(fmt::format("{}.some((b) => b.textContent.includes('随记分拣'))", kButtons),
                                   fmt::format("{}.find((b) => b.textContent.includes('随记分拣')).click()", kButtons)));
  ASSERT_EQ(sorting, "true") << (sorting ? *sorting : sorting.error());
  auto listed = run_js(main, when("document.querySelector('.capture-item__text')?.textContent === 'call the printer people'",
                                  "undefined"));
  ASSERT_EQ(listed, "true") << (listed ? *listed : listed.error());
  // The list slides in; let it settle before the picture.
  pump_until([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_TRUE(picture(main, pictures / "capture-sorting.png"));
  auto triaged = run_js(main, when(fmt::format("{}.some((b) => b.textContent === '分拣为任务' && !b.disabled)", kButtons),
                                   fmt::format("{}.find((b) => b.textContent === '分拣为任务').click()", kButtons)));
  ASSERT_EQ(triaged, "true") << (triaged ? *triaged : triaged.error());

  ASSERT_TRUE(pump_until([&] { return read_file(project / "VORN.md").find("- [ ] call the printer people <!--t:") != std::string::npos; }))
      << read_file(project / "VORN.md");
  const std::string file = read_file(project / "VORN.md");
  EXPECT_LT(file.find("call the printer people"), file.find("## Done")) << file;
  ASSERT_TRUE(pump_until([&] { return captures().empty(); }));
  auto emptied = run_js(main, when("document.body.textContent.includes('随记已经清空')", "undefined"));
  EXPECT_EQ(emptied, "true");
  EXPECT_TRUE(picture(main, pictures / "capture-sorted.png"));
}

}  // namespace
}  // namespace vorn::desktop
