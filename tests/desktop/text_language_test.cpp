// The embedded front end's style sheet in the web engine the application
// runs on (headless Chromium sets these marks narrow either way): text the
// page marks as written in Latin letters takes its quotation marks from a
// Latin face, while the page's own Chinese keeps the full-width forms of its
// CJK face.
#include <gtest/gtest.h>

#include <string>

#include "desktop/config.hpp"
#include "desktop/shell/app.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"

namespace vorn::desktop {
namespace {

using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::run_js;
using vorn::testing::ShellHarness;

class TextLanguage : public GuiTest {
 protected:
  void SetUp() override {
    h.build(shell::AssetTable::from_embedded(embedded_frontend()));
    // The style sheet is in once the page has rendered its root.
    ASSERT_TRUE(pump_until([&] {
      return run_js(h.view("main"), "return document.styleSheets.length > 0 && !!document.querySelector('#root > *');") ==
             "true";
    }));
  }

  // The width, in ems, of the first character of `text` set in a paragraph
  // with the given attributes (and weight).
  double width(const std::string& attributes, const std::string& text, int weight = 400) {
    auto w = run_js(h.view("main"), "await document.fonts.ready;"
                                    "const p = document.createElement('p');" +
                                        attributes +
                                        "p.style.fontWeight = '" + std::to_string(weight) +
                                        "';"
                                        "p.textContent = '" +
                                        text +
                                        "'; document.body.append(p);"
                                        "const r = document.createRange(); r.setStart(p.firstChild, 0);"
                                        "r.setEnd(p.firstChild, 1); const w = r.getBoundingClientRect().width;"
                                        "const size = parseFloat(getComputedStyle(p).fontSize); p.remove(); return w / size;");
    EXPECT_TRUE(w.has_value()) << w.error();
    return w ? std::stod(*w) : -1;
  }

  ShellHarness h;
};

TEST_F(TextLanguage, LatinTextTakesLatinPunctuationAndChineseKeepsItsOwn) {
  const std::string latin = "p.lang = 'en'; p.dataset.script = 'latin';";
  const std::string chinese = "p.lang = 'zh-CN'; p.dataset.script = 'cjk';";
  for (const char* mark : {"“We said”", "” he said", "‘it’s’", "’s"}) {
    SCOPED_TRACE(mark);
    for (int weight : {400, 600}) {
      EXPECT_LT(width(latin, mark, weight), 0.75) << weight;
      EXPECT_GT(width(chinese, mark, weight), 0.9) << weight;
    }
  }
  // The letters keep the page's faces: a Latin word sets alike either way.
  EXPECT_DOUBLE_EQ(width(latin, "Wide"), width("", "Wide"));
}

}  // namespace
}  // namespace vorn::desktop
