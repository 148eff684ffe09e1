/*
 * Builds errors through the library's factory functions and compares the text of display() with
 * the full expected string. The main test runs one table of cases: each row adds its kind to a set
 * and, where it has a fixed text, is compared with it. The size of that set is then held against
 * kind_count, so the table serves both as the text check and as the coverage check. Texts that
 * come from the operating system are put together at run time with strerror. The last two tests
 * cover what the table leaves out: a path that is not valid UTF-8, and the system error text by
 * itself.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

namespace {

using vorn::error::Error;
using vorn::error::Kind;

// One row of the table. A null expected text means that no literal can be given; the row then
// counts only for coverage, and its text is checked after the loop.
struct DisplayCase {
  Error error;
  const char* expected;
};

TEST(ErrorDisplay, EveryVariantRendersItsTemplate) {
  // The wording of strerror belongs to the C library, so it is asked for here rather than written
  // out. The number after it is the Linux errno value, 2 for ENOENT.
  const std::string enoent = std::string(std::strerror(ENOENT)) + " (os error 2)";
  // The I/O error must stay the first row, because the last check of this test reads cases[0]. A
  // kind may have several rows: UnsupportedSpec appears with 2 and with '1', which shows that the
  // text goes into the message as given, quotes included.
  const std::vector<DisplayCase> cases = {
      {Error::io("/p/VORN.md", ENOENT), nullptr},
      {Error::simple(Kind::NotUtf8), "file is not valid UTF-8"},
      {Error::conflict_marker(1), "git conflict marker found on line 1; file is read-only"},
      {Error::simple(Kind::MissingFrontmatter),
       "not a VORN.md task file: missing frontmatter with vorn-spec: 1"},
      {Error::simple(Kind::NoProjectOpen), "no project is open"},
      {Error::with_text(Kind::UnsupportedSpec, "2"), "unsupported vorn-spec version 2; upgrade required"},
      {Error::with_text(Kind::UnsupportedSpec, "'1'"),
       "unsupported vorn-spec version '1'; upgrade required"},
      {vorn::error::invalid_frontmatter("x"), "invalid frontmatter: x"},
      {vorn::error::frontmatter_not_mapping(), "invalid frontmatter: frontmatter must be a mapping"},
      {Error::with_text(Kind::TaskNotFound, "abc123"), "task not found: abc123"},
      {Error::simple(Kind::NoStableId),
       "task has no stable ID; select it by index or assign an ID first"},
      {Error::with_text(Kind::ColumnNotFound, "doing"), "column not found: doing"},
      {Error::with_text(Kind::InvalidTaskId, "AB"),
       "invalid task ID `AB`; expected at least 6 lowercase base36 characters"},
      {Error::with_text(Kind::DuplicateTaskId, "abc123"), "duplicate task ID: abc123"},
      {Error::simple(Kind::EditOverlap), "edit ranges overlap"},
      {Error::simple(Kind::InvalidEditRange), "invalid edit range"},
      {Error::simple(Kind::OptimisticLock),
       "optimistic lock failed: file changed since it was read; rebase required"},
      {Error::write_validation({3, 4}, {3}),
       "write validation failed: changed lines [3, 4] exceeded expected lines [3]"},
      {Error::write_validation({}, {}),
       "write validation failed: changed lines [] exceeded expected lines []"},
      {vorn::error::invalid_task_line("multiple stable IDs on one task"),
       "operation would create an invalid task line: multiple stable IDs on one task"},
      {vorn::error::projection("UNIQUE constraint failed: tasks.id"),
       "SQLite projection error: UNIQUE constraint failed: tasks.id"},
      {Error::lock_timeout(2000, "/p/.VORN.md.lock"),
       "timed out after 2000ms waiting for advisory lock /p/.VORN.md.lock"},
      {Error::already_exists("/p/VORN.md"),
       "/p/VORN.md already exists; use `vorn init --adopt` to take over the existing list and "
       "backfill stable IDs (a restore point is created first)"},
      {Error::with_text(Kind::RandomSource, "OS Error: 5"),
       "operating system random source failed: OS Error: 5"},
      {Error::with_path_text(Kind::InvalidConfiguration, "/p/.orlix/project.yaml", "bad"),
       "invalid configuration /p/.orlix/project.yaml: bad"},
      {Error::with_path_text(Kind::CaptureInboxCorrupt, "/h/.vorn/inbox.md", "x"),
       "capture inbox /h/.vorn/inbox.md is corrupt: x"},
      {Error::simple(Kind::NoHomeDir), "could not resolve the current user's home directory"},
      {Error::history_version_not_found(7), "history version 7 not found"},
      {Error::with_text(Kind::HistoryEncode, "e"), "could not encode history entry: e"},
      {Error::with_text(Kind::InvalidAlignmentResponse, "r"), "invalid alignment response: r"},
      {Error::with_text(Kind::InvalidLlmConfiguration, "c"), "invalid LLM configuration: c"},
      {Error::with_text(Kind::InvalidAiFeedRecord, "f"), "invalid ai-feed record: f"},
      {Error::with_path_text(Kind::AiFeedCorrupt, "/h/s.json", "line 1"),
       "ai feed store /h/s.json is corrupt: line 1"},
      {Error::with_text(Kind::AiSessionNotFound, "k"), "ai session not found: k"},
      {Error::simple(Kind::DigestConfirmationRequired),
       "此记录需要参数摘要确认；先用 `vorn ai get` 查看最新参数，再用 --confirm-digest <摘要> 确认"},
      {Error::with_text(Kind::DigestMismatch, "d1"),
       "参数摘要不匹配（期望 d1）；记录参数已变化，旧审批失效，请查看最新参数后重新确认"},
      {Error::with_text(Kind::ReadingRecordNotFound, "r1"), "阅读记录不存在: r1"},
      {Error::with_text(Kind::InvalidLink, "只能添加 http/https 链接"), "只能添加 http/https 链接"},
      {Error::with_text(Kind::FetchFailed, "x"), "抓取失败: x"},
      {Error::with_text(Kind::NoReadableContent, "x"), "无法提取正文: x"},
      {Error::with_text(Kind::InvalidMarker, "x"), "标记无效: x"},
      {Error::with_text(Kind::InvalidInput, "随记内容为空"), "随记内容为空"},
      {Error::with_text(Kind::WorkspaceNotFound, "w"), "工作空间不存在: w"},
      {Error::with_text(Kind::RegisteredProjectNotFound, "p"), "注册项目不存在: p"},
      {Error::with_text(Kind::InvalidRegistry, "r"), "工作空间注册表无效: r"},
      {Error::with_text(Kind::PathAlreadyRegistered, "/p"), "路径已被其他项目注册: /p"},
  };
  // A set rather than the number of rows, since rows repeat kinds: the two UnsupportedSpec rows
  // add one entry between them.
  std::set<Kind> seen;
  for (const auto& c : cases) {
    seen.insert(c.error.kind());
    // This skip comes after the insert, so the row still counts as covered, and before the
    // comparison, because comparing a string with a null char pointer is undefined.
    if (c.expected == nullptr) continue;
    EXPECT_EQ(c.error.display(), c.expected) << static_cast<int>(c.error.kind());
  }
  // A kind that is counted in kind_count but has no row leaves the set too small and fails here,
  // so a new kind needs a row above.
  EXPECT_EQ(seen.size(), vorn::error::kind_count) << "every variant has a display case";
  EXPECT_EQ(cases[0].error.display(), "I/O error for /p/VORN.md: " + enoent);
}

TEST(ErrorDisplay, IoPathWithInvalidUtf8ShowsReplacementCharacter) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and the b of the file name is one.
  const Error e = Error::io(std::filesystem::path("/tmp/a\xff" "b.md"), EACCES);
  // EF BF BD is U+FFFD in UTF-8: the single bad byte becomes one replacement character and the
  // rest of the path stays as it was.
  const std::string expected = std::string("I/O error for /tmp/a\xEF\xBF\xBD" "b.md: ") +
                               std::strerror(EACCES) + " (os error 13)";
  EXPECT_EQ(e.display(), expected);
}

TEST(ErrorDisplay, OsErrorTextCarriesMessageAndNumber) {
  // The same message and number form that ends the I/O errors above, here without a path in front;
  // EEXIST is 17 on Linux.
  EXPECT_EQ(vorn::error::os_error_text(EEXIST),
            std::string(std::strerror(EEXIST)) + " (os error 17)");
}

}  // namespace
