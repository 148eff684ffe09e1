// An app window keeps its own page: a link or a script that would take the
// main frame elsewhere inside the app (another embedded file, a query, a
// relative link of a rendered document) is refused like a link off the app,
// while reloads and moves within the page (fragments, history entries) work.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "desktop/shell/app.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"

namespace vorn::shell {
namespace {

using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::run_js;
using vorn::testing::ShellHarness;
using vorn::testing::wait_loaded;

constexpr std::string_view kPage = "orlix-app://localhost/index.html";

class Navigation : public GuiTest {
 protected:
  void SetUp() override {
    shell::AssetTable assets = vorn::testing::test_assets();
    assets.add("/other.html", "<!doctype html><title>other</title><p>other page</p>");
    assets.add("/docs/other.md", "# other");
    h.build(std::move(assets));
  }

  bool refused(std::string_view label, std::string_view uri) {
    auto n = h.refused_navigations();
    return std::count(n.begin(), n.end(), std::pair<std::string, std::string>(label, uri)) > 0;
  }

  // Marks the page's document, so that a new document is told from the same one.
  void mark(WebKitWebView* view) { ASSERT_EQ(run_js(view, "window.__mark = 'kept'; return 1;"), "1"); }
  std::string marked(WebKitWebView* view) { return run_js(view, "return window.__mark || null;").value_or("error"); }

  ShellHarness h;
};

TEST_F(Navigation, AppWindowsRefuseEveryOtherDocumentOfTheApp) {
  struct Case {
    const char* label;
    const char* how;  // script that starts the navigation
    std::string target;
  };
  const Case cases[] = {
      // A relative link clicked in a rendered document.
      {"main",
       "const a = document.createElement('a'); a.href = 'docs/other.md'; a.textContent = 'x'; "
       "document.body.append(a); a.click(); return 1;",
       "orlix-app://localhost/docs/other.md"},
      {"main", "location.href = '/other.html'; return 1;", "orlix-app://localhost/other.html"},
      {"main", "location.href = '/index.html?again'; return 1;", "orlix-app://localhost/index.html?again"},
      {"capture", "location.assign('/other.html#top'); return 1;", "orlix-app://localhost/other.html#top"},
      {"capture", "location.replace('../index.html?window=main'); return 1;",
       "orlix-app://localhost/index.html?window=main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.label, c.target));
    WebKitWebView* view = h.view(c.label);
    mark(view);
    ASSERT_EQ(run_js(view, c.how), "1");
    ASSERT_TRUE(pump_until([&] { return refused(c.label, c.target); }));
    EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_EQ(webkit_web_view_get_uri(view), std::string(kPage));
    EXPECT_EQ(marked(view), "\"kept\"");
    EXPECT_EQ(run_js(view, "return window.__ORLIX__.label;"), fmt::format("\"{}\"", c.label));
  }
}

TEST_F(Navigation, FragmentsHistoryAndReloadsStayAllowed) {
  WebKitWebView* main = h.view("main");
  mark(main);
  // Same-document moves keep the document.
  ASSERT_EQ(run_js(main, "location.hash = 'notes'; history.pushState({}, '', '#later'); return location.href;"),
            "\"orlix-app://localhost/index.html#later\"");
  ASSERT_EQ(run_js(main,
                   "const a = document.createElement('a'); a.href = '#p'; document.body.append(a); a.click(); "
                   "return location.hash;"),
            "\"#p\"");
  EXPECT_EQ(marked(main), "\"kept\"");

  // A reload from the page (with its fragment) and one from the shell load the page again.
  ASSERT_EQ(run_js(main, "setTimeout(() => location.reload(), 0); return 1;"), "1");
  ASSERT_TRUE(pump_until([&] { return marked(main) == "null"; }));
  ASSERT_TRUE(wait_loaded(main));
  mark(main);
  webkit_web_view_reload(main);
  ASSERT_TRUE(pump_until([&] { return marked(main) == "null"; }));
  ASSERT_TRUE(wait_loaded(main));
  EXPECT_EQ(run_js(main, "return window.__ORLIX__.label;"), "\"main\"");

  // The shell itself loading the page's own address again is a reload too.
  h.app().find_window("capture")->navigate(std::string(kPage) + "#top");
  ASSERT_TRUE(pump_until([&] {
    return webkit_web_view_get_uri(h.view("capture")) == std::string(kPage) + "#top" &&
           !webkit_web_view_is_loading(h.view("capture"));
  }));
  auto n = h.refused_navigations();
  EXPECT_TRUE(n.empty()) << n.front().second;
}

}  // namespace
}  // namespace vorn::shell
