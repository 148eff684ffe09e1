// The overview across registered projects, over real folders, session files
// and a real registry.
#include "core/workspace/overview.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/agents/session.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::workspace {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The fixed clocks make session times depend only on the argument: at(1000) reports 1000 as the
// next start and 1001 as now, so sessions order by the numbers a test passes.
session::Context at(std::int64_t ms) {
  session::Context c;
  c.next_start = [ms] { return ms; };
  c.now = [ms] { return ms + 1; };
  return c;
}

// Member order matters: tmp_ is built first because store_ takes its path from it, and it is
// destroyed last, after the store.
class Overview : public ::testing::Test {
 protected:
  Overview() : store_(tmp_ / "store") { workspace_ = store_.create_workspace("w", "")->id; }
  // The folder has to exist before registration. The generated id is returned because the profile
  // and knowledge calls are keyed by it.
  std::string add(std::string_view name) {
    const fs::path root = tmp_ / "projects" / name;
    fs::create_directories(root);
    auto r = store_.add_project(workspace_, root.string());
    EXPECT_TRUE(r.has_value());
    return r->project.id;
  }
  // A failed call is recorded and yields an empty summary, so the caller's later checks never
  // dereference an error result.
  OverviewSummary summary() {
    auto r = store_.overview();
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : OverviewSummary{};
  }
  TempDir tmp_;
  WorkspaceStore store_;
  std::string workspace_;
};

TEST_F(Overview, EmptyRegistry) {
  const OverviewSummary s = summary();
  EXPECT_TRUE(s.projects.empty());
  EXPECT_EQ(s.total_projects + s.missing_projects + s.active_sessions + s.unclassified_documents, 0u);
}

// Registration order fixes the indexes used below: active is 0, finished is 1, missing is 2.
TEST_F(Overview, SessionsProfilesDocumentsAndTotals) {
  const std::string active = add("active");
  const std::string finished = add("finished");
  const std::string missing = add("missing");
  const fs::path active_root = tmp_ / "projects/active";
  const fs::path finished_root = tmp_ / "projects/finished";

  // Latest session active with goal G.
  ASSERT_TRUE(session::begin(active_root, "G", at(1000)).has_value());
  // Latest finished with next actions A and B; an older one still marked active.
  ASSERT_TRUE(session::begin(finished_root, "old", at(1000)).has_value());
  // Interrupting "old" before "new" begins leaves no active session behind in this project, which
  // is why active_sessions is 1 at the end.
  ASSERT_TRUE(session::interrupt(finished_root, at(1500)).has_value());
  ASSERT_TRUE(session::begin(finished_root, "new", at(2000)).has_value());
  session::SessionFinishInput input;
  input.next_actions = {"A", "B"};
  ASSERT_TRUE(session::finish(finished_root, input, at(3000)).has_value());

  // Documents: a general one, a confirmed general one, a typed one, a tombstone.
  testing::write_file(finished_root / "notes.md", "n");
  testing::write_file(finished_root / "kept.md", "k");
  testing::write_file(finished_root / "README.md", "r");
  testing::write_file(finished_root / "gone.md", "g");
  // This scan must run while gone.md still exists. Deleting the file and scanning again then tests
  // a document that was known earlier, not one never seen.
  auto scanned = store_.knowledge_scan(finished);
  ASSERT_TRUE(scanned.has_value());
  ASSERT_TRUE(store_.knowledge_confirm(knowledge::document_id(finished, "kept.md"), "general").has_value());
  fs::remove(finished_root / "gone.md");
  ASSERT_TRUE(store_.knowledge_scan(finished).has_value());

  ProjectProfile profile;
  profile.lifecycle_status = "paused";
  profile.current_milestone = "m1";
  profile.next_action = "ship";
  profile.blockers = "none";
  ASSERT_TRUE(store_.set_project_profile(finished, profile).has_value());
  // The folder goes only after registration, so the project row outlives its path.
  fs::remove_all(tmp_ / "projects/missing");

  const OverviewSummary s = summary();
  ASSERT_EQ(s.projects.size(), 3u);
  const overview::ProjectOverview& a = s.projects[0];
  EXPECT_EQ(a.id, active);
  // The overview fills in "active" here, whereas reading an unsaved profile directly gives an
  // empty status.
  EXPECT_EQ(a.lifecycle_status, "active");  // never saved
  EXPECT_EQ(a.current_milestone, "");
  EXPECT_EQ(a.session_status, "active");
  EXPECT_EQ(a.session_goal, "G");
  // With no next actions recorded, the goal of the active session stands as the outstanding work.
  EXPECT_EQ(a.outstanding, std::vector<std::string>{"G"});

  const overview::ProjectOverview& f = s.projects[1];
  EXPECT_EQ(f.id, finished);
  EXPECT_EQ(f.lifecycle_status, "paused");
  EXPECT_EQ(f.next_action, "ship");
  EXPECT_EQ(f.blockers, "none");
  EXPECT_EQ(f.session_status, "completed");
  EXPECT_EQ(f.session_goal, "new");
  EXPECT_EQ(f.outstanding, (std::vector<std::string>{"A", "B"}));
  // Four files were scanned and gone.md no longer counts, leaving notes.md, kept.md and README.md.
  EXPECT_EQ(f.knowledge_documents, 3u);
  EXPECT_EQ(f.unclassified_documents, 1u);  // notes.md only

  const overview::ProjectOverview& m = s.projects[2];
  EXPECT_EQ(m.id, missing);
  EXPECT_EQ(m.path_status, "missing");
  // Session fields are absent for an unreachable folder, not empty strings, yet the project still
  // counts in total_projects.
  EXPECT_FALSE(m.session_status.has_value());
  EXPECT_FALSE(m.session_goal.has_value());
  EXPECT_TRUE(m.outstanding.empty());

  EXPECT_EQ(s.total_projects, 3u);
  EXPECT_EQ(s.missing_projects, 1u);
  EXPECT_EQ(s.active_sessions, 1u);
  EXPECT_EQ(s.unclassified_documents, 1u);
}

}  // namespace
}  // namespace vorn::workspace
