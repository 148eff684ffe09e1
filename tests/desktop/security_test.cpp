/*
 * Opens real web views on a freshly built shell and checks what each window's page can load and
 * where it can go. A test first calls build(), which hands the shell a scratch folder as its asset
 * root, then runs small scripts in a page through run_js and compares the JSON text that comes
 * back. Two helpers write the scripts that request an address, one by fetch and one as an image.
 * Where the page can't tell a refusal from another failure, the harness's lists of refused
 * requests and navigations are read instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "desktop/shell/app.hpp"
#include "desktop/shell/asset_scope.hpp"
#include "platform/json.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;
using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::run_js;
using vorn::testing::ShellHarness;
using vorn::testing::TempDir;
using vorn::testing::wait_loaded;
using vorn::testing::write_file;

// A 1x1 PNG.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// The argument is pasted in as a JavaScript expression, so a literal address must bring its own
// quotes. Doubled braces are fmt's way to write single ones. An answered request gives a pair such
// as [200,"image/png"], even for an error status; a fetch that throws gives a string, so a test
// that looks for a status fails on it.
std::string fetch_status(std::string_view url_js) {
  return fmt::format(
      "try {{ const r = await fetch({}); return [r.status, r.headers.get('content-type')]; }} catch (e) {{ return "
      "String(e); }}",
      url_js);
}

// An image element may load from another origin without the permission that fetch needs to read a
// reply. Both events settle the promise, so the script ends either way: a one pixel wide picture
// gives "loaded 1", and a refusal, a missing file or a body that is no image gives "error".
std::string image_loads(std::string_view url_js) {
  return fmt::format(
      "return await new Promise((done) => {{ const i = new Image(); i.onload = () => done('loaded ' + "
      "i.naturalWidth); i.onerror = () => done('error'); i.src = {}; }});",
      url_js);
}

class Security : public GuiTest {
 protected:
  // The picture outside the root has the same bytes as the one inside. As the inner one loads, a
  // failure of the outer one can't be put down to a bad image. The link has an ordinary name below
  // the root but leads out of it.
  void SetUp() override {
    root_ = dir_.path() / "reading";
    fs::create_directories(root_ / "images");
    write_file(root_ / "images" / "cover.png", kPng);
    write_file(dir_.path() / "outside.png", kPng);
    fs::create_symlink(dir_.path() / "outside.png", root_ / "images" / "escape.png");
  }
  void build() {
    ShellOptions options;
    options.asset_root = root_;
    h.build(vorn::testing::test_assets(), {}, std::move(options));
  }
  // The slashes of the path are encoded too, so the whole path is one segment of the URL. A ".."
  // in it is therefore not folded by the web view's URL parser and reaches the shell as written.
  std::string file_url(const fs::path& p) { return asset_url("orlix-asset://localhost", p.string()); }
  // Matches label, address and status exactly, and asks the harness again at each call, so it can
  // be used as a pump_until condition.
  bool refused(std::string_view label, std::string_view uri, int status) {
    auto all = h.refused_requests();
    return std::any_of(all.begin(), all.end(), [&](const auto& r) {
      return r.label == label && r.uri == uri && r.status == status;
    });
  }

  // Members are destroyed in reverse order, so the shell goes before the folder it serves from.
  // Keep the harness last.
  TempDir dir_;
  fs::path root_;
  ShellHarness h;
};

TEST_F(Security, AppSchemeServesTheEmbeddedFilesWithTheirTypesAndPolicy) {
  build();
  WebKitWebView* main = h.view("main");
  EXPECT_EQ(run_js(main, fetch_status("'/test.js'")), R"([200,"text/javascript; charset=utf-8"])");
  EXPECT_EQ(run_js(main, fetch_status("'/test.css'")), R"([200,"text/css; charset=utf-8"])");
  EXPECT_EQ(run_js(main, fetch_status("'/'")), R"([200,"text/html; charset=utf-8"])");
  // A missing file is a proper 404 reply with a type of its own, not a failed fetch.
  EXPECT_EQ(run_js(main, fetch_status("'/missing.js'")), R"([404,"text/plain; charset=utf-8"])");
  // The policy is wrapped in plain quotes to look like run_js output. This holds as long as the
  // policy has no character that JSON would escape, such as a double quote.
  EXPECT_EQ(run_js(main, "const r = await fetch('/index.html'); return r.headers.get('content-security-policy');"),
            fmt::format("\"{}\"", desktop::app_config().content_security_policy));
  // The policy is in force: the page's external script and style ran, its
  // inline script did not.
  EXPECT_EQ(run_js(main, "return [window.__inline, getComputedStyle(document.body).backgroundColor];"),
            R"x([false,"rgb(255, 255, 255)"])x");
}

TEST_F(Security, AssetSchemeServesTheScopeToTheAppWindowsOnly) {
  build();
  WebKitWebView* main = h.view("main");
  // Adds the JavaScript quotes. asset_url leaves a single quote as it is, so the paths used here
  // must not contain one.
  auto js_url = [&](const fs::path& p) { return fmt::format("'{}'", file_url(p)); };
  EXPECT_EQ(run_js(main, fetch_status(js_url(root_ / "images" / "cover.png"))), R"([200,"image/png"])");
  EXPECT_EQ(run_js(main, image_loads(js_url(root_ / "images" / "cover.png"))), "\"loaded 1\"");
  EXPECT_EQ(run_js(h.view("capture"), image_loads(js_url(root_ / "images" / "cover.png"))), "\"loaded 1\"");
  // The page-side conversion gives the same URL.
  EXPECT_EQ(run_js(main, image_loads("window.__ORLIX__.convertFileSrc(" +
                                         json::write(json::Value::string((root_ / "images/cover.png").string())) +
                                         ")")),
            "\"loaded 1\"");

  struct Case {
    std::string url;
    int status;
  };
  // An existing file out of scope, a link or a folder gives 403, and a missing name inside the
  // root gives 404. A path that can't be used at all gives 400: "relative.png" has no leading
  // slash once decoded, and "/a%00b.png" holds a null byte.
  const Case cases[] = {
      {file_url(dir_.path() / "outside.png"), 403},
      {file_url(root_ / "images" / ".." / ".." / "outside.png"), 403},
      {file_url(root_ / "images" / "escape.png"), 403},
      {file_url(root_ / "images"), 403},
      {file_url(root_ / "images" / "missing.png"), 404},
      {"orlix-asset://localhost/%2Fetc%2Fpasswd", 403},
      {"orlix-asset://localhost/relative.png", 400},
      {"orlix-asset://localhost/%2Fa%00b.png", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = run_js(main, fetch_status("'" + c.url + "'"));
    ASSERT_TRUE(got.has_value());
    // Only the start, such as "[403,", is compared, which leaves the content type free but still
    // demands a real status.
    EXPECT_TRUE(got->starts_with(fmt::format("[{},", c.status))) << *got;
    EXPECT_EQ(run_js(main, image_loads("'" + c.url + "'")), "\"error\"");
  }
}

TEST_F(Security, AThirdWindowGetsNoBridgeAndNoAppOrAssetContent) {
  build();
  auto made = h.app().create_window({.label = "zeb-session", .url = "about:blank", .title = "ZEB 会话",
                                     .width = 1280, .height = 860});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  Window* third = *made;
  ASSERT_TRUE(wait_loaded(third->web_view()));
  EXPECT_FALSE(third->has_bridge());
  EXPECT_EQ(third->title(), "ZEB 会话");
  EXPECT_EQ(third->inner_size(), (Size{1280, 860}));
  EXPECT_EQ(run_js(third->web_view(), "return [typeof window.__ORLIX__, typeof window.__ORLIX_DISPATCH__, "
                                      "typeof (window.webkit && window.webkit.messageHandlers.orlix)];"),
            R"(["undefined","undefined","undefined"])");

  std::string cover = file_url(root_ / "images" / "cover.png");
  EXPECT_EQ(run_js(third->web_view(), image_loads("'" + cover + "'")), "\"error\"");
  // The page sees the same "error" as for a missing picture; the harness's record shows that the
  // request was refused with 403, and for which window.
  EXPECT_TRUE(pump_until([&] { return refused("zeb-session", cover, 403); }));
  EXPECT_EQ(run_js(third->web_view(), image_loads("'orlix-app://localhost/index.html'")), "\"error\"");
  EXPECT_TRUE(pump_until([&] { return refused("zeb-session", "orlix-app://localhost/index.html", 403); }));

  // Even when it is sent to the app's own address it gets nothing.
  third->navigate("orlix-app://localhost/index.html");
  EXPECT_TRUE(pump_until([&] { return refused("zeb-session", "orlix-app://localhost/index.html", 403) &&
                                      !webkit_web_view_is_loading(third->web_view()); }));
  EXPECT_EQ(run_js(third->web_view(), "return typeof window.__ORLIX__;"), "\"undefined\"");

  // Labels are unique, and the app windows' labels are not for external pages.
  EXPECT_FALSE(h.app().create_window({.label = "zeb-session", .url = "about:blank", .title = "", .width = 100, .height = 100}).has_value());
  EXPECT_FALSE(h.app().create_window({.label = "capture", .url = "about:blank", .title = "", .width = 100, .height = 100}).has_value());
}

TEST_F(Security, TheAppWindowsStayOnTheApp) {
  build();
  WebKitWebView* main = h.view("main");
  // Setting the address only starts a navigation, so the script still runs to its end and returns
  // 1. The refusal is recorded later, hence the wait below.
  ASSERT_EQ(run_js(main, "location.href = 'https://example.invalid/elsewhere'; return 1;"), "1");
  ASSERT_TRUE(pump_until([&] {
    auto n = h.refused_navigations();
    return std::count(n.begin(), n.end(), std::pair<std::string, std::string>("main", "https://example.invalid/elsewhere")) == 1;
  }));
  // The std::string on the right makes this compare the text; two plain C strings would compare
  // pointers.
  EXPECT_EQ(webkit_web_view_get_uri(main), std::string("orlix-app://localhost/index.html"));
  // The bridge still answers, so the refused navigation did not replace the page.
  EXPECT_EQ(run_js(main, "return window.__ORLIX__.label;"), "\"main\"");

  // The asset scheme serves this window's images, yet the window itself may not navigate to it.
  ASSERT_EQ(run_js(h.view("capture"), "location.href = 'orlix-asset://localhost/%2Fetc%2Fpasswd'; return 1;"), "1");
  ASSERT_TRUE(pump_until([&] {
    auto n = h.refused_navigations();
    return std::count(n.begin(), n.end(),
                      std::pair<std::string, std::string>("capture", "orlix-asset://localhost/%2Fetc%2Fpasswd")) == 1;
  }));
  // The popup is refused in the page, which gets null, and no window is added to the two built at
  // the start.
  EXPECT_EQ(run_js(main, "return window.open('https://example.invalid/popup') === null;"), "true");
  EXPECT_EQ(h.app().windows().size(), 2u);

  // Moving within the page is allowed (other app addresses: tests/desktop/shell/navigation_test.cpp).
  ASSERT_EQ(run_js(main, "location.hash = 'again'; return location.href;"),
            "\"orlix-app://localhost/index.html#again\"");
  EXPECT_EQ(run_js(main, "return window.__ORLIX__.label;"), "\"main\"");
}

}  // namespace
}  // namespace vorn::shell
