// Adoption and column setup on real project folders: the backfilled IDs, the
// previews, the writes with their restore points, and the base-hash check
// that refuses a file changed since its preview without writing anything.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/board/project.hpp"
#include "core/taskfile/history.hpp"
#include "core/taskfile/parse.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::project {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using column_setup::ColumnSetupSelection;
using testing::read_file;

[[maybe_unused]] const auto* const kEnvironment = testing::add_git_environment({.identity = false});

std::string refusal(std::string_view message) {
  return fmt::format("operation would create an invalid task line: {}", message);
}

std::string marker(std::string_view seed_text, std::size_t offset, int counter = 0) {
  return fmt::format(" <!--t:{}-->", content_revision(fmt::format("{}:{}:{}", content_revision(seed_text), offset, counter)));
}

class FixedClock final : public desktop::Clock {
 public:
  std::string debug() const override { return "FixedClock"; }
  desktop::Date local_today() const override { return kToday; }
  desktop::Instant now_utc() const override { return std::chrono::sys_days{kToday}; }

 private:
  static constexpr desktop::Date kToday{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{10}};
};

// ---- backfill_ids ---------------------------------------------------------------------

TEST(BackfillIds, AddsFrontmatterAndIds) {
  EXPECT_EQ(backfill_ids("", false).value(), "---\nvorn-spec: 1\n---\n");

  const std::string two = "# List\n- [ ] a\n- [x] b\r\n- [ ] c <!--t:abcdef-->\n";
  const std::string adopted = backfill_ids(two, false).value();
  // Offsets are those of the adopted text (after the 24-byte frontmatter, CR
  // LF like the text's one CR LF); the CR LF line gets its marker before the CR.
  EXPECT_EQ(adopted, "---\r\nvorn-spec: 1\r\n---\r\n# List\n- [ ] a" + marker(two, 31) + "\n- [x] b" + marker(two, 39) +
                         "\r\n- [ ] c <!--t:abcdef-->\n");
  EXPECT_NE(marker(two, 31), marker(two, 39));
  EXPECT_EQ(backfill_ids(two, false).value(), adopted);  // deterministic

  auto parsed = parse::parse_inner(adopted);
  ASSERT_TRUE(parsed.has_value());
  for (const model::Task& task : parsed->tasks) EXPECT_TRUE(task.id.has_value());

  // Loose: plain bullets become tasks first; the seed is the text as given.
  const std::string loose = "- one\n- two\n";
  EXPECT_EQ(backfill_ids(loose, true).value(),
            "---\nvorn-spec: 1\n---\n- [ ] one" + marker(loose, 21) + "\n- [ ] two" + marker(loose, 31) + "\n");
}

TEST(BackfillIds, Refusals) {
  EXPECT_EQ(backfill_ids("---\nvorn-spec: 1\n---\n- [ ] a <!--t:abcdef-->\n", false).error().display(),
            refusal("source is already managed"));
  EXPECT_EQ(backfill_ids("- [ ] a <!--t:abcdef-->\n- [ ] b <!--t:abcdef-->\n- [ ] c\n", false).error().display(),
            "duplicate task ID: abcdef");
  EXPECT_EQ(backfill_ids("---\ntitle: [\n---\n", false).error().kind(), error::Kind::InvalidFrontmatter);
}

// ---- the backend ----------------------------------------------------------------------

class SourceSetupTest : public ::testing::Test {
 protected:
  SourceSetupTest() : root_(fs::canonical(dir_.path())) {
    project_ = ProjectBackend::from_backend(desktop::DesktopBackend::with_clock(2s, std::make_shared<FixedClock>()));
    project_.root = root_;
  }

  fs::path put(const std::string& relative, std::string_view content) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    testing::write_file(path, content);
    return path;
  }
  std::string text(const std::string& relative) const { return read_file(root_ / relative); }
  std::vector<history::HistoryEntry> entries(const std::string& relative) const {
    const fs::path path = root_ / relative;
    return history::History{history::history_dir(path)}.entries_for(path).value();
  }

  testing::TempDir dir_;
  fs::path root_;
  ProjectBackend project_;
};

TEST_F(SourceSetupTest, AdoptPreviewThenApply) {
  const std::string list = "# Todo\n- [ ] write docs\n- [ ] ship\n";
  put("notes/VORN.md", list);
  put("VORN.md", "---\nvorn-spec: 1\n---\n- [ ] kept <!--t:aaaaaa-->\n");

  auto preview = project_.preview_adopt_with("notes/VORN.md", false);
  ASSERT_TRUE(preview.has_value()) << preview.error().display();
  EXPECT_EQ(preview->source_path, "notes/VORN.md");
  EXPECT_EQ(preview->base_hash, content_revision(list));
  EXPECT_EQ(preview->proposed, backfill_ids(list, false).value());
  EXPECT_EQ(history::diff_counts(preview->diff), (history::DiffCounts{5, 2}));
  EXPECT_EQ(text("notes/VORN.md"), list);  // the preview writes nothing

  // A stale base hash: refused, nothing written, no restore point.
  EXPECT_EQ(project_.apply_adopt_with("notes/VORN.md", content_revision("other"), false).error().kind(),
            error::Kind::OptimisticLock);
  EXPECT_EQ(text("notes/VORN.md"), list);
  EXPECT_TRUE(entries("notes/VORN.md").empty());

  auto board = project_.apply_adopt_with("notes/VORN.md", preview->base_hash, false);
  ASSERT_TRUE(board.has_value()) << board.error().display();
  EXPECT_EQ(text("notes/VORN.md"), preview->proposed);
  const auto written = entries("notes/VORN.md");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].op, "adopt");
  EXPECT_EQ(history::History{history::history_dir(root_ / "notes/VORN.md")}.read(written[0].version).value(), list);
  const auto adopted = std::find_if(board->sources.begin(), board->sources.end(),
                                    [](const TaskSource& s) { return s.path == "notes/VORN.md"; });
  ASSERT_NE(adopted, board->sources.end());
  EXPECT_EQ(adopted->status, SourceStatus::Managed);
  EXPECT_TRUE(adopted->writable);

  // Now managed: both operations refuse it.
  EXPECT_EQ(project_.preview_adopt_with("notes/VORN.md", false).error().display(),
            refusal("only an unmanaged valid source can be adopted"));
  EXPECT_EQ(project_.preview_adopt_with("missing.md", false).error().display(),
            refusal("source is not in the discovered project"));
}

TEST_F(SourceSetupTest, LooseAdoptionConvertsPlainItems) {
  const std::string plain = "Ideas\n\n- first\n- second\n";
  put("ideas/VORN.md", plain);
  // Without the loose flag there is no task to adopt, yet the source is unmanaged.
  auto strict = project_.preview_adopt_with("ideas/VORN.md", false);
  ASSERT_TRUE(strict.has_value()) << strict.error().display();
  EXPECT_EQ(strict->proposed, "---\nvorn-spec: 1\n---\n" + plain);

  auto loose = project_.preview_adopt_with("ideas/VORN.md", true);
  ASSERT_TRUE(loose.has_value()) << loose.error().display();
  EXPECT_EQ(loose->proposed, backfill_ids(plain, true).value());
  // The apply must use the same flag: it writes the loose rewrite.
  ASSERT_TRUE(project_.apply_adopt_with("ideas/VORN.md", loose->base_hash, true).has_value());
  EXPECT_EQ(text("ideas/VORN.md"), loose->proposed);
}

// A large managed file with one hand-added task line has to be adopted again
// to be written; only the line diff's own table limit bounds adoption.
TEST_F(SourceSetupTest, LargeSourcesAreAdoptedWithinTheDiffLimit) {
  std::string managed = "---\nvorn-spec: 1\n---\n";
  for (int i = 0; i < 2100; ++i) managed += fmt::format("- [ ] task {} <!--t:t{:05}-->\n", i, i);
  managed += "- [ ] added by hand\n";
  put("big/VORN.md", managed);
  auto preview = project_.preview_adopt_with("big/VORN.md", false);
  ASSERT_TRUE(preview.has_value()) << preview.error().display();
  EXPECT_EQ(history::diff_counts(preview->diff), (history::DiffCounts{1, 1}));
  auto board = project_.apply_adopt_with("big/VORN.md", preview->base_hash, false);
  ASSERT_TRUE(board.has_value()) << board.error().display();
  EXPECT_EQ(text("big/VORN.md"), preview->proposed);
  ASSERT_EQ(board->sources.size(), 1u);
  EXPECT_EQ(board->sources[0].status, SourceStatus::Managed);
  EXPECT_TRUE(board->sources[0].writable);
  EXPECT_EQ(board->tasks.size(), 2101u);

  // Every line of an unmanaged list changes: 2,100 of them still fit.
  std::string list;
  for (int i = 0; i < 2100; ++i) list += "- [ ] x\n";
  put("list/VORN.md", list);
  auto listed = project_.preview_adopt_with("list/VORN.md", false);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(history::diff_counts(listed->diff), (history::DiffCounts{2103, 2100}));

  // Past the table the diff may build (about 4,000 changed lines on each
  // side) both are refused with a message the user can act on; nothing is written.
  std::string huge;
  for (int i = 0; i < 4200; ++i) huge += "- [ ] x\n";
  put("huge/VORN.md", huge);
  const std::string refused = refusal("当前文件超过安全差异预览预算，请先缩小来源文件后重试。");
  EXPECT_EQ(project_.preview_adopt_with("huge/VORN.md", false).error().display(), refused);
  EXPECT_EQ(project_.apply_adopt_with("huge/VORN.md", content_revision(huge), false).error().display(), refused);
  EXPECT_EQ(text("huge/VORN.md"), huge);
  EXPECT_TRUE(entries("huge/VORN.md").empty());
}

TEST_F(SourceSetupTest, ColumnsOptionsPreviewApply) {
  const std::string file = "---\nvorn-spec: 1\n---\n## Now\n- [ ] a <!--t:aaaaaa-->\n## Later\n";
  put("VORN.md", file);

  auto options = project_.column_setup_options("VORN.md");
  ASSERT_TRUE(options.has_value()) << options.error().display();
  EXPECT_EQ(options->base_hash, content_revision(file));
  EXPECT_FALSE(options->configured);
  ASSERT_EQ(options->headings.size(), 2u);
  EXPECT_EQ(options->headings[1].name, "Later");
  EXPECT_EQ(options->headings[1].line, 6u);

  const ColumnSetupSelection selection{ColumnSetupSelection::Mode::Existing, {}, {{"Now", false}, {"Later", true}}};
  auto preview = project_.preview_columns("VORN.md", selection);
  ASSERT_TRUE(preview.has_value()) << preview.error().display();
  EXPECT_EQ(text("VORN.md"), file);

  // Changed on disk since the preview: refused, nothing written, no restore point.
  const std::string edited = file + "- [ ] late <!--t:bbbbbb-->\n";
  put("VORN.md", edited);
  EXPECT_EQ(project_.apply_columns("VORN.md", preview->base_hash, selection).error().display(),
            "optimistic lock failed: file changed since it was read; rebase required");
  EXPECT_EQ(text("VORN.md"), edited);
  EXPECT_TRUE(entries("VORN.md").empty());

  put("VORN.md", file);
  auto board = project_.apply_columns("VORN.md", preview->base_hash, selection);
  ASSERT_TRUE(board.has_value()) << board.error().display();
  EXPECT_EQ(text("VORN.md"), preview->proposed);
  ASSERT_EQ(board->columns.size(), 2u);
  EXPECT_EQ(board->columns[1].name, "Later");
  const auto written = entries("VORN.md");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].op, "configure-columns");

  EXPECT_TRUE(project_.column_setup_options("VORN.md")->configured);
  EXPECT_EQ(project_.preview_columns("VORN.md", selection).error().display(),
            refusal("当前来源已有列定义；此入口只初始化任务列，不覆盖已有配置。"));
}

TEST_F(SourceSetupTest, ColumnsRefuseUnmanagedAndOversizedSources) {
  put("list/VORN.md", "- [ ] a\n");
  EXPECT_EQ(project_.column_setup_options("list/VORN.md").error().display(),
            refusal("source must be managed before configuring columns"));
  // A proposed text past 2 MiB is refused by the preview.
  std::string big = "---\nvorn-spec: 1\n---\n";
  big += std::string(2 * 1024 * 1024 - big.size() - 10, 'x') + "\n";
  put("VORN.md", big);
  EXPECT_EQ(project_.preview_columns("VORN.md", {}).error().display(), refusal("source would exceed 2 MiB read limit"));
}

}  // namespace
}  // namespace vorn::project
