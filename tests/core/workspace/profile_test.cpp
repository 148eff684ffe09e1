// Project profiles and the environment record's state table, on a real
// registry file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/workspace/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::workspace {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Each test starts with one registered project and no profile or environment row. The tests reach
// the same database both through the store and through raw SQL.
class Profiles : public ::testing::Test {
 protected:
  Profiles() : store_(tmp_ / "store") {
    const fs::path dir = tmp_ / "project";
    fs::create_directories(dir);
    auto w = store_.create_workspace("W", "");
    auto r = store_.add_project(w->id, dir.string());
    id_ = r->project.id;
  }
  // Opens its own connection to plant column values directly, bypassing the store's writers. It
  // must return void because ASSERT_TRUE expands to a bare return.
  void exec(std::string_view sql) {
    auto db = sqlite::Connection::open(store_.database_path());
    ASSERT_TRUE(db->exec(sql));
  }

  TempDir tmp_;
  WorkspaceStore store_;
  std::string id_;
};

// A registered project without a saved profile is not an error: it reads as a default-constructed
// value. The default status "active" is applied on saving, so it does not appear here.
TEST_F(Profiles, NeverProfiledReadsEmpty) {
  auto p = store_.project_profile(id_);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, ProjectProfile{});
  EXPECT_EQ(p->lifecycle_status, "");
}

TEST_F(Profiles, SaveNormalisesLifecycleAndStampsTheTime) {
  const std::int64_t before = now_ms();
  struct Case {
    std::string sent;
    std::string stored;
  };
  // Every pass saves over the same project, so passes after the first replace an existing profile.
  // "  \t" trims to nothing and therefore becomes "active", just as "" does.
  for (const Case& c : {Case{" paused ", "paused"}, Case{"", "active"}, Case{"  \t", "active"},
                        Case{"maintenance", "maintenance"}}) {
    ProjectProfile in;
    in.description = "  goal with spaces  ";
    in.lifecycle_status = c.sent;
    in.tech_stack = {"C++", "React", ""};
    in.progress_summary = "half";
    // The caller's timestamp must be ignored. If 42 were stored, the comparison with before would
    // fail.
    in.updated_at = 42;
    auto saved = store_.set_project_profile(id_, in);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->lifecycle_status, c.stored);
    // Only the status is trimmed; the description keeps its outer spaces.
    EXPECT_EQ(saved->description, "  goal with spaces  ");
    EXPECT_GE(saved->updated_at, before);
    auto read = store_.project_profile(id_);
    // Comparing whole values shows that the returned profile is what was stored, including the
    // empty entry in tech_stack.
    EXPECT_EQ(*read, *saved);
  }
}

TEST_F(Profiles, UnreadableTechStackReadsEmpty) {
  // The row has to exist first, because the UPDATE below would otherwise match nothing.
  ASSERT_TRUE(store_.set_project_profile(id_, ProjectProfile{}).has_value());
  // The outer single quotes belong to SQL. The stored texts are plain words, an array of numbers,
  // an object and an array cut short; each must read as an empty list without failing the whole
  // profile.
  for (std::string_view stored : {"'not json'", "'[1,2]'", "'{\"a\":1}'", "'[\"ok\"'"}) {
    exec(fmt::format("UPDATE project_profiles SET tech_stack = {}", stored));
    auto p = store_.project_profile(id_);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->tech_stack.empty()) << stored;
  }
  // The counterpart case: a well-formed array of strings written the same way is read, so the
  // empty results above come from the content.
  exec("UPDATE project_profiles SET tech_stack = '[\"a\",\"b\"]'");
  EXPECT_EQ(store_.project_profile(id_)->tech_stack, (std::vector<std::string>{"a", "b"}));
}

// Walks one row through its transitions in sequence, each step relying on the row left by the one
// before. Scanning and declaring each update their own half, while status names whichever happened
// last.
TEST_F(Profiles, EnvironmentStateTable) {
  auto fresh = store_.environment_profile(id_);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, EnvironmentProfile{});

  profile::ObservedEnvironment first;
  first.package_manager = "npm";
  first.commands = {{"build", "package.json"}};
  first.source_files = {"package.json"};

  // unscanned -> scanned: a row with the empty declaration.
  auto scanned = store_.record_environment_scan(id_, first);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->status, "scanned");
  EXPECT_EQ(scanned->declared_json, "{}");
  EXPECT_EQ(scanned->observed, first);
  EXPECT_TRUE(scanned->scanned_at.has_value());
  EXPECT_EQ(scanned->confirmed_at, std::nullopt);

  // scanned -> confirmed: the observation stays.
  auto confirmed = store_.set_declared_environment(id_, " [1, \"two\"] ");
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(confirmed->status, "confirmed");
  // The declaration is checked as JSON but kept as the exact text sent, spaces included.
  EXPECT_EQ(confirmed->declared_json, " [1, \"two\"] ");
  EXPECT_EQ(confirmed->observed, first);
  EXPECT_EQ(confirmed->scanned_at, scanned->scanned_at);
  EXPECT_TRUE(confirmed->confirmed_at.has_value());

  // confirmed -> scanned: the declaration and its time stay.
  profile::ObservedEnvironment second;
  second.runtimes = {"go"};
  auto rescanned = store_.record_environment_scan(id_, second);
  ASSERT_TRUE(rescanned.has_value());
  // Status drops back to "scanned" although confirmed_at is still set, so the timestamp alone does
  // not tell whether the record is currently confirmed.
  EXPECT_EQ(rescanned->status, "scanned");
  EXPECT_EQ(rescanned->declared_json, " [1, \"two\"] ");
  EXPECT_EQ(rescanned->confirmed_at, confirmed->confirmed_at);
  EXPECT_EQ(rescanned->observed, second);

  // confirmed -> confirmed.
  ASSERT_TRUE(store_.set_declared_environment(id_, "null").has_value());
  auto again = store_.set_declared_environment(id_, "\"text\"");
  EXPECT_EQ(again->declared_json, "\"text\"");
  EXPECT_EQ(again->observed, second);
}

// Declaring first creates the row by itself. The observation is then absent, which differs from a
// scan that found nothing.
TEST_F(Profiles, DeclarationOnAFreshProjectHasNoObservation) {
  auto d = store_.set_declared_environment(id_, "{\"node\":\"20\"}");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->status, "confirmed");
  EXPECT_EQ(d->observed, std::nullopt);
  EXPECT_EQ(d->scanned_at, std::nullopt);
}

TEST_F(Profiles, StoredObservationForms) {
  // Scanning with an empty observation creates the row that the updates below rewrite.
  ASSERT_TRUE(store_.record_environment_scan(id_, {}).has_value());
  // The other fields stay valid and constant, so only the commands value decides whether the
  // record can be read.
  const std::string rest = R"("services":[],"ports":[],"env_var_names":[],"source_files":[])";
  struct Case {
    std::string commands;
    bool readable;
  };
  // An object with an unknown extra key and a positional [name, source] pair are both readable. A
  // missing source, a repeated name key, a one-element pair and a plain string are not.
  for (const Case& c : {Case{R"([{"name":"a","source":"Makefile","extra":1}])", true},
                        Case{R"([["a","Makefile"]])", true},
                        Case{R"([{"name":"a"}])", false},
                        Case{R"([{"name":"a","source":"x","name":"b"}])", false},
                        Case{R"([["a"]])", false},
                        Case{R"("nope")", false}}) {
    const std::string observed =
        R"({"package_manager":null,"runtimes":[],"commands":)" + c.commands + "," + rest + "}";
    // The JSON sits inside a single-quoted SQL literal, so the case texts must not contain a
    // single quote.
    exec(fmt::format("UPDATE environment_profiles SET observed_json = '{}'", observed));
    auto env = store_.environment_profile(id_);
    // An unreadable observation does not fail the call; it only leaves observed empty.
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->observed.has_value(), c.readable) << c.commands;
    if (c.readable) {
      // Both readable spellings decode to the same command.
      EXPECT_EQ(env->observed->commands, (std::vector<profile::ObservedCommand>{{"a", "Makefile"}}));
    }
  }
  exec("UPDATE environment_profiles SET observed_json = NULL");
  EXPECT_EQ(store_.environment_profile(id_)->observed, std::nullopt);
}

TEST_F(Profiles, ErrorsAndNothingWritten) {
  const WorkspaceStore never(tmp_ / "never");
  // The id is unregistered too, yet the JSON error is the one reported, so validation runs before
  // any lookup. The list includes near misses such as a trailing comma and the leading zero in 01.
  for (std::string_view bad : {"", "{", "  ", "{'a':1}", "[1,]", "01"}) {
    auto d = never.set_declared_environment("unregistered", bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error().display(), "工作空间注册表无效: 声明环境必须是合法 JSON") << bad;
  }
  // The rejected calls did not even create the store folder.
  EXPECT_FALSE(fs::exists(tmp_ / "never"));

  const std::string absent = "注册项目不存在: nope";
  EXPECT_EQ(store_.project_profile("nope").error().display(), absent);
  EXPECT_EQ(store_.set_project_profile("nope", {}).error().display(), absent);
  EXPECT_EQ(store_.environment_profile("nope").error().display(), absent);
  EXPECT_EQ(store_.record_environment_scan("nope", {}).error().display(), absent);
  EXPECT_EQ(store_.set_declared_environment("nope", "{}").error().display(), absent);
  // Counting both tables in a single sum proves that the failed writes left no rows. Nothing was
  // saved for id_ either, so the expected total is exactly 0.
  auto db = sqlite::Connection::open(store_.database_path());
  auto q = db->prepare("SELECT (SELECT count(*) FROM project_profiles) + (SELECT count(*) FROM environment_profiles)");
  (void)q->step();
  EXPECT_EQ(*q->column_int(0), 0);
}

}  // namespace
}  // namespace vorn::workspace
