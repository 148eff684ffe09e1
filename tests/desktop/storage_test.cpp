// Local storage survives a restart: two processes in turn use one data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/shell/app.hpp"
#include "platform/process.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::shell {
namespace {

using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::run_js;
using vorn::testing::ShellHarness;

// Checks that a localStorage value written by one process is read back by a later one.
// PersistsAcrossTwoRuns starts this same executable twice, filtered to StorageRun.Phase, and hands
// it the phase and the data folder through the two environment variables named here. The write run
// has to come first, as the read run just looks for what it left behind.
constexpr const char* kPhase = "VORN_STORAGE_TEST_PHASE";
constexpr const char* kData = "VORN_STORAGE_TEST_DATA";

// One run of the application, started by PersistsAcrossTwoRuns below.
class StorageRun : public GuiTest {};

TEST_F(StorageRun, Phase) {
  const char* phase = std::getenv(kPhase);
  const char* data = std::getenv(kData);
  if (phase == nullptr || data == nullptr) GTEST_SKIP() << "started by PersistsAcrossTwoRuns only";
  ShellOptions options;
  options.data_dir = std::filesystem::path(data);
  ShellHarness h;
  h.build(vorn::testing::test_assets(), {}, std::move(options));
  if (std::string(phase) == "write") {
    // run_js gives the result as JSON text, so the stored string comes back in quotes with its
    // inner quotes escaped.
    ASSERT_EQ(run_js(h.view("main"), "localStorage.setItem('vorn.settings.v1', '{\"theme\":\"dark\",\"名\":1}');"
                                     "return localStorage.getItem('vorn.settings.v1');"),
              R"("{\"theme\":\"dark\",\"名\":1}")");
    // The capture window shares the origin and sees the value too.
    EXPECT_TRUE(pump_until([&] {
      return run_js(h.view("capture"), "return localStorage.getItem('vorn.settings.v1');") ==
             R"("{\"theme\":\"dark\",\"名\":1}")";
    }));
  } else {
    EXPECT_EQ(run_js(h.view("main"), "return localStorage.getItem('vorn.settings.v1');"),
              R"("{\"theme\":\"dark\",\"名\":1}")");
  }
  h.reset();  // an orderly shutdown, as when the user quits
}

TEST(Storage, PersistsAcrossTwoRuns) {
  // Declared outside the loop so that both runs get the same folder.
  vorn::testing::TempDir dir;
  for (const char* phase : {"write", "read"}) {
    SCOPED_TRACE(phase);
    process::Options o;
    o.env_set = {{kPhase, phase}, {kData, (dir.path() / "webdata").string()}};
    o.timeout = std::chrono::seconds(120);
    auto run = process::run({"/proc/self/exe", "--gtest_filter=StorageRun.Phase"}, o);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_TRUE(run->status.success()) << run->out << run->err;
    // The exit status alone proves little: a skipped test also exits with 0. The output must show
    // that the one test really ran.
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("SKIPPED"), std::string::npos) << run->out;
  }
}

}  // namespace
}  // namespace vorn::shell
