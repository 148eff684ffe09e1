// Work sessions against real project folders and real git repositories built in
// temporary folders.
#include "core/agents/session.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::session {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Git in this test process never finds a repository above the temporary folders.
[[maybe_unused]] const auto* const kEnvironment = testing::add_git_environment({.ceiling = true});

// The two values differ by 9000, so a start and a finish time that got swapped or copied into each
// other fail an exact comparison. Several tests spell the digits out in file names and expected
// text, such as "s-1700000000000.md", so a new value here means changing those literals too.
constexpr std::int64_t kStart = 1700000000000;
constexpr std::int64_t kFinish = 1700000009000;

// Start numbers and times fixed by the test.
Context fixed(std::int64_t start, std::int64_t now = kFinish) {
  // The returned context hands out the same start number at each call. It never steps past a
  // number that is already in use, so a test of clashing names exercises the stepping done by
  // begin and not by this helper.
  Context c;
  // Both lambdas capture by value because they run after this function has returned, when its
  // parameters no longer exist.
  c.next_start = [start] { return start; };
  c.now = [now] { return now; };
  return c;
}

// Expected text of the Evidence cell in the rows that finish adds on its own. Rows passed in by
// the caller keep their own evidence, so a test can tell the two kinds apart.
constexpr std::string_view kEvidence = "orlix 自动（确定性检查，非 agent 自报）";

// Two tasks share the ID aaaaaa and the ticked task bbbbbb sits in the column of type done. The
// expected finish output counts on this: one duplicate ID in the lint row and two findings in the
// reconcile row. Adding, ticking or renumbering a task here changes those counts and the linked
// tasks that resume reports.
constexpr std::string_view kTaskFile =
    "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: done\n    name: Done\n"
    "    type: done\n---\n"
    "## Todo\n"
    "- [ ] First <!--t:aaaaaa-->\n"
    "- [ ] Second <!--t:aaaaaa-->\n"
    "## Done\n"
    "- [x] Shipped <!--t:bbbbbb-->\n";

// A project folder; `root` lies one level below the temporary folder so that
// files outside the project can be placed next to it.
class Project {
 public:
  // Members are constructed before this body runs, so the temporary folder already has its path
  // when root() is built from it. One level is enough for create_directory, since the parent
  // exists.
  Project() { fs::create_directory(root()); }
  fs::path root() const { return tmp_ / "project"; }
  fs::path outside() const { return tmp_.path(); }
  // Gives the path without creating it. Tests of a project that has no sessions folder depend on
  // that; put_session or begin makes the folder.
  fs::path sessions() const { return root() / ".orlix" / "sessions"; }
  fs::path session(std::string_view name) const { return sessions() / name; }
  // Writes the text as given, with no check of its format, so tests can plant broken or
  // hand-written files. Creating the folders again on a later call does nothing.
  void put_session(std::string_view name, std::string_view text) const {
    fs::create_directories(sessions());
    write_file(session(name), text);
  }
  // A git repository with VORN.md and two files committed.
  void init_repo(std::string_view task_file = kTaskFile) const {
    // Naming the branch keeps the repository the same whatever default branch the user's git
    // settings hold.
    git(root(), {"init", "-q", "-b", "main"});
    write_file(root() / "VORN.md", task_file);
    write_file(root() / "tracked.txt", "one\n");
    write_file(root() / "old.txt", "old\n");
    // The commit gives later changes something to be compared with: moving old.txt shows as a
    // rename only because HEAD already holds it. Sessions are created after this point, so .orlix/
    // shows up as untracked.
    git(root(), {"add", "."});
    git(root(), {"commit", "-q", "-m", "init"});
  }

 private:
  TempDir tmp_;
};

// Turns a result into text in both cases. A test that expects a refusal but gets a success then
// fails with "<ok>" in its output instead of reading an error that is not there.
template <class T>
std::string display_error(const error::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

// Drops the value type of a result, so that errors from calls returning different types fit into
// one list and one loop.
template <class T>
std::optional<error::Error> error_of(const error::Result<T>& r) {
  // The second branch names the optional type because std::nullopt and a bare error have no common
  // type for the conditional operator.
  return r ? std::nullopt : std::optional<error::Error>(r.error());
}

// A session file in the format the module writes.
std::string closed_file(std::int64_t start, std::string_view status, std::string_view goal,
                        std::string_view next_actions) {
  // The start number fills session_id, started_at and finished_at alike, so a file made with 9
  // reads as started and finished at 9. The next actions go in as raw text: the caller writes the
  // "- " of each item, and an empty string leaves the section without items.
  return fmt::format(
      "---\nsession_id: \"{0}\"\nstatus: \"{1}\"\nstarted_at: \"{0}\"\nfinished_at: \"{0}\"\n---\n\n"
      "# Session Summary\n\n## Goal\n\n{2}\n\n## Next Actions\n\n{3}\n",
      start, status, goal, next_actions);
}

// ---- Text rules --------------------------------------------------------------------------

TEST(SessionText, FrontmatterValue) {
  // An empty expected value stands for a missing key as well as for a key with nothing after it,
  // since the function gives the same answer for both.
  struct Case {
    std::string text;
    std::string key;
    std::string expected;
  };
  // The second row shows that indentation, repeated outer quotes and the carriage return are
  // stripped and that the first match wins: "done", not "later". In the third, status:"x" has no
  // space after the colon and is passed over. Quotes inside a value stay, and "statuses" does not
  // match "status". The last row finds a key outside a frontmatter block, on a line with no break.
  const std::vector<Case> cases = {
      {"---\nstatus: \"active\"\n---\n", "status", "active"},
      {"  status:   \"\"done\"\"  \r\nstatus: \"later\"\n", "status", "done"},
      {"status:\"x\"\nstatus:\n", "status", ""},
      {"started_at: 12\nstatus: a \"quoted\" word\n", "status", "a \"quoted\" word"},
      {"statuses: \"x\"\n", "status", ""},
      {"", "status", ""},
      {"body line\nstatus: \"last line without break\"", "status", "last line without break"},
  };
  for (const Case& c : cases) EXPECT_EQ(frontmatter_value(c.text, c.key), c.expected) << c.text;
}

TEST(SessionText, SectionTextAndBullets) {
  // The sample packs the edge cases into one text: mixed line endings, headings with spaces around
  // them, a deeper heading inside a section, placeholders, an empty bullet, and lines that merely
  // resemble bullets. Changing one section can therefore affect the expectations for its
  // neighbours.
  const std::string text =
      "# Session Summary\r\n\r\n  ## Goal  \r\n\r\n  Ship it  \r\n\r\n"
      "## Next Actions\n\n- first\n  - nested item \n### Detail\n- after subheading\n"
      "- （未记录）\n- \n-no space\n* star\n ## indented heading stays\n## Task Links\n\n"
      "- （无 git 变更或非 git 仓库）\n## Empty\n\n   \n## Files Changed\n- last";
  EXPECT_EQ(section_text(text, "Goal"), "Ship it");
  EXPECT_EQ(section_text(text, "Missing"), std::nullopt);
  // A section holding nothing but white space reads the same as a section that is not there, so
  // callers need one check for both.
  EXPECT_EQ(section_text(text, "Empty"), std::nullopt);
  // "### Detail" does not end the section, so the bullet below it still counts. The placeholder,
  // the empty bullet, "-no space" and "* star" are left out, which leaves three items from the
  // eight lines that could pass for one at a glance.
  EXPECT_EQ(section_bullets(text, "Next Actions"),
            (std::vector<std::string>{"first", "nested item", "after subheading"}));
  EXPECT_TRUE(section_bullets(text, "Task Links").empty()) << "placeholders are not items";
  EXPECT_TRUE(section_bullets(text, "Missing").empty());
  // The last section has neither a heading after it nor a final line break, so the end of the text
  // has to close it.
  EXPECT_EQ(section_bullets(text, "Files Changed"), (std::vector<std::string>{"last"}));
}

TEST(SessionText, WriteSectionAndTableCells) {
  std::string out;
  // Items are trimmed, but a blank one still gets its line: "   " becomes "- ". The placeholder
  // appears for an empty list, not for a list of blank items. When read back, section_bullets
  // drops both forms.
  write_section(out, "Completed", std::vector<std::string>{"  one  ", "   ", "two"});
  write_section(out, "Decisions", std::vector<std::string>{});
  EXPECT_EQ(out, "## Completed\n\n- one\n- \n- two\n\n## Decisions\n\n- （未记录）\n\n");

  // A raw bar would start a new cell and a raw line break would end the row. Each character is
  // replaced on its own without merging, so two line breaks give two spaces.
  EXPECT_EQ(escape_table_cell("a|b\nc"), "a\\|b c");
  EXPECT_EQ(escape_table_cell("plain"), "plain");
  EXPECT_EQ(escape_table_cell("||\n\n"), "\\|\\|  ");
}

TEST(SessionText, PorcelainPaths) {
  // Each line carries two status characters and a space before the path. "MM", "A  " and "D " have
  // nothing after that and give no entry, while the padded line loses its spaces and carriage
  // return. A rename stays one entry with its arrow, and git's quotes around a name with a space
  // are kept.
  const std::string output =
      " M src/a.cpp\n?? new.txt\nR  old.txt -> moved.txt\n?? \"sp ace.txt\"\nMM\n"
      "A  \nD \n M  padded.txt  \r\n";
  EXPECT_EQ(porcelain_paths(output),
            (std::vector<std::string>{"src/a.cpp", "new.txt", "old.txt -> moved.txt",
                                      "\"sp ace.txt\"", "padded.txt"}));
  EXPECT_TRUE(porcelain_paths("").empty());
}

TEST(SessionText, SkeletonByteForByte) {
  // The fresh file differs from a closed one in three ways: session_id carries the "s-" prefix,
  // there is no finished_at, and the empty sections hold no placeholder. Tests of begin compare
  // the file on disk with this function, so this literal is what pins the layout itself.
  EXPECT_EQ(render_skeleton("s-1700000000000", 1700000000000, "Ship the parser"),
            "---\n"
            "session_id: \"s-1700000000000\"\n"
            "status: \"active\"\n"
            "started_at: \"1700000000000\"\n"
            "---\n"
            "\n"
            "# Session Summary\n"
            "\n"
            "## Goal\n"
            "\n"
            "Ship the parser\n"
            "\n"
            "## Completed\n"
            "\n"
            "## Files Changed\n"
            "\n"
            "## Decisions\n"
            "\n"
            "## Validation\n"
            "\n"
            "| Command | Result | Evidence |\n"
            "|---|---|---|\n"
            "\n"
            "## Unresolved\n"
            "\n"
            "## Next Actions\n"
            "\n"
            "## Task Links\n"
            "\n"
            "## Context for Next Session\n");
}

TEST(SessionText, ParseSummary) {
  // The ID comes from the file name without its extension: session_id says 42, yet the summary
  // holds "s-42". The goal is trimmed, and both bullet sections end up as lists.
  const SessionSummary full = parse_summary(
      "s-42.md",
      "---\nsession_id: \"42\"\nstatus: \"completed\"\nstarted_at: \"42\"\nfinished_at: \"99\"\n---\n\n"
      "## Goal\n\n  Do it \n\n## Next Actions\n\n- a\n- b\n\n## Task Links\n\n- abcdef\n");
  EXPECT_EQ(full, (SessionSummary{"s-42", "Do it", "completed", 42, 99, {"a", "b"}, {"abcdef"},
                                  "s-42.md"}));

  struct Case {
    std::string name;
    std::string text;
    std::string status;
    std::int64_t started_at;
    std::optional<std::int64_t> finished_at;
  };
  // Without a readable block the status falls back to active and the start to 0. That happens for
  // the CR LF row too, because "---\r\n" does not open a block. A number has to fill the whole
  // value: "7x" gives 0 as a start and no value as a finish, while signs are accepted, so "+8" is
  // 8 and "-3" is -3.
  const std::vector<Case> cases = {
      {"no frontmatter", "## Goal\n\nx\n", "active", 0, std::nullopt},
      {"CR LF frontmatter", "---\r\nstatus: \"completed\"\r\nstarted_at: \"5\"\r\n---\r\n", "active", 0,
       std::nullopt},
      {"null quoted", "---\nstarted_at: \"7\"\nfinished_at: \"null\"\n---\n", "active", 7, std::nullopt},
      {"null bare", "---\nstarted_at: 7\nfinished_at: null\n---\n", "active", 7, std::nullopt},
      {"not a number", "---\nstarted_at: \"7x\"\nfinished_at: \"12x\"\n---\n", "active", 0, std::nullopt},
      {"missing finished_at", "---\nstatus: \"interrupted\"\nstarted_at: \"-3\"\n---\n", "interrupted", -3,
       std::nullopt},
      {"plus sign", "---\nstarted_at: \"+8\"\nfinished_at: \"+9\"\n---\n", "active", 8, 9},
      {"keys after the block are not read", "---\nstarted_at: \"1\"\n---\nstatus: \"done\"\n", "active", 1,
       std::nullopt},
      {"block runs to the end", "---\nstatus: \"x\"\nstarted_at: \"4\"", "x", 4, std::nullopt},
  };
  for (const Case& c : cases) {
    const SessionSummary s = parse_summary("f.md", c.text);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.started_at, c.started_at) << c.name;
    EXPECT_EQ(s.finished_at, c.finished_at) << c.name;
    EXPECT_EQ(s.id, "f") << c.name;
  }
}

TEST(SessionText, JsonForms) {
  std::string out;
  json::Writer w(out);
  SessionResume r;
  // The missing finish time and the missing column have to come out as null instead of being left
  // out, so a reader finds the same keys in each object. The outstanding list is left unset to
  // show an empty array next to filled ones.
  r.latest = SessionSummary{"s-1", "g", "active", 1, std::nullopt, {}, {"abcdef"}, "s-1.md"};
  r.summary_markdown = "text";
  r.changed_files = {"a"};
  r.linked_tasks = {LinkedTask{"abcdef", false, false, std::nullopt, ""},
                    LinkedTask{"bcdefg", true, true, "done", "Body"}};
  write_json(w, r);
  EXPECT_EQ(out,
            "{\"latest\":{\"id\":\"s-1\",\"goal\":\"g\",\"status\":\"active\",\"started_at\":1,"
            "\"finished_at\":null,\"next_actions\":[],\"task_ids\":[\"abcdef\"],\"file_name\":\"s-1.md\"},"
            "\"summary_markdown\":\"text\",\"changed_files\":[\"a\"],\"outstanding\":[],\"linked_tasks\":["
            "{\"id\":\"abcdef\",\"found\":false,\"completed\":false,\"column\":null,\"body\":\"\"},"
            "{\"id\":\"bcdefg\",\"found\":true,\"completed\":true,\"column\":\"done\",\"body\":\"Body\"}]}");

  std::string empty;
  json::Writer e(empty);
  // With no session at all, latest is null and not an empty object, while the lists stay arrays.
  write_json(e, SessionResume{});
  EXPECT_EQ(empty,
            "{\"latest\":null,\"summary_markdown\":\"\",\"changed_files\":[],\"outstanding\":[],"
            "\"linked_tasks\":[]}");
}

// ---- Root checks and refusals -----------------------------------------------------------

TEST(SessionRoot, NotADirectoryIsRefusedByEveryOperation) {
  Project p;
  write_file(p.outside() / "file", "x");
  fs::create_symlink(p.root(), p.outside() / "link");
  // One path does not exist and the other is a plain file. Both have to give the same text from
  // each of the seven operations, which share one root check.
  for (const fs::path& root : {p.outside() / "missing", p.outside() / "file"}) {
    const std::string expected = fmt::format("工作空间注册表无效: {} 不是目录", root.string());
    EXPECT_EQ(display_error(sessions_dir(root)), expected);
    EXPECT_EQ(display_error(list(root)), expected);
    EXPECT_EQ(display_error(begin(root, "goal")), expected);
    EXPECT_EQ(display_error(finish(root, {})), expected);
    EXPECT_EQ(display_error(interrupt(root)), expected);
    EXPECT_EQ(display_error(resume(root)), expected);
    EXPECT_EQ(display_error(docs_validate(root)), expected);
  }
  // A begin that created folders before checking the root would have left this one behind.
  EXPECT_FALSE(fs::exists(p.outside() / "missing"));
  auto linked = sessions_dir(p.outside() / "link");
  ASSERT_TRUE(linked.has_value()) << "a symbolic link to a directory is followed";
  // The returned path keeps the link's own name and is not replaced by the folder it points to.
  EXPECT_EQ(*linked, p.outside() / "link" / ".orlix" / "sessions");
}

TEST(SessionRoot, RefusalTexts) {
  Project p;
  // The goal is checked before the root is looked at.
  EXPECT_EQ(display_error(begin(p.outside() / "missing", " \t\u3000 ")),
            "工作空间注册表无效: 会话目标不能为空");
  EXPECT_EQ(display_error(finish(p.root(), {})), "工作空间注册表无效: 没有进行中的会话");
  EXPECT_EQ(display_error(interrupt(p.root())), "工作空间注册表无效: 没有进行中的会话");
  // The second begin can be refused for the right reason only while this session is open, so its
  // success is asserted first.
  ASSERT_TRUE(begin(p.root(), "first", fixed(kStart)).has_value());
  EXPECT_EQ(display_error(begin(p.root(), "second", fixed(kStart + 1))),
            "工作空间注册表无效: 已有进行中的会话；先完成或中断它再开始新会话");
  EXPECT_EQ(list(p.root())->size(), 1u) << "a refused begin writes nothing";
}

TEST(SessionRoot, FolderThatCannotBeListedIsAnIoError) {
  Project p;
  // Only the parent is created, which leaves the name "sessions" free for a plain file. The root
  // itself is valid, so the failure comes from reading the folder and not from the root check.
  fs::create_directories(p.root() / ".orlix");
  write_file(p.sessions(), "not a folder");
  // The failure has to surface as an error. If it read as an empty folder, begin would take it for
  // a project with no active session.
  for (const std::optional<error::Error>& e :
       {error_of(list(p.root())), error_of(begin(p.root(), "goal")), error_of(docs_validate(p.root()))}) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), error::Kind::Io);
    EXPECT_EQ(e->path(), p.sessions());
  }
}

// ---- Begin --------------------------------------------------------------------------------

TEST(SessionBegin, WritesTheSkeletonAndReturnsTheSummary) {
  Project p;
  auto s = begin(p.root(), "  Ship the parser \n", fixed(kStart));
  ASSERT_TRUE(s.has_value()) << display_error(s);
  EXPECT_EQ(*s, (SessionSummary{"s-1700000000000", "Ship the parser", "active", kStart, std::nullopt,
                                {}, {}, "s-1700000000000.md"}));
  // The goal went in with spaces and a line break around it; both the summary and the file hold
  // the trimmed form.
  EXPECT_EQ(read_file(p.session("s-1700000000000.md")),
            render_skeleton("s-1700000000000", kStart, "Ship the parser"));

  auto listed = list(p.root());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *s);

  // The result has two layers: the outer one says whether the folder could be read, the inner one
  // whether an active session was found. Both are checked before the value is used.
  auto active = find_active(p.sessions());
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->file_name, "s-1700000000000.md");
  EXPECT_EQ((*active)->started_at, kStart);
  EXPECT_EQ((*active)->goal, "Ship the parser");
}

TEST(SessionBegin, ClashTakesTheNextNumberAndNeverOverwrites) {
  Project p;
  const std::string closed = closed_file(kStart, "completed", "old", "- keep me");
  // The file in the way is a completed session. An active one would make begin refuse before it
  // ever got to choosing a name.
  p.put_session("s-1700000000000.md", closed);
  // A dangling symbolic link holds the next name: it is neither followed nor replaced.
  fs::create_symlink(p.outside() / "planted.md", p.session("s-1700000000001.md"));

  // The number ending in 000 is taken by the closed file and 001 by the link, so the session gets
  // 002. The start time moves along with it, which keeps ID, file name and started_at in
  // agreement.
  auto s = begin(p.root(), "new work", fixed(kStart));
  ASSERT_TRUE(s.has_value()) << display_error(s);
  EXPECT_EQ(s->id, "s-1700000000002");
  EXPECT_EQ(s->started_at, kStart + 2);
  EXPECT_EQ(s->file_name, "s-1700000000002.md");
  EXPECT_EQ(read_file(p.session("s-1700000000002.md")),
            render_skeleton("s-1700000000002", kStart + 2, "new work"));
  EXPECT_EQ(read_file(p.session("s-1700000000000.md")), closed);
  EXPECT_FALSE(fs::exists(p.outside() / "planted.md"));
  EXPECT_TRUE(fs::is_symlink(p.session("s-1700000000001.md")));
}

TEST(SessionBegin, InterruptAllowsTheNextBegin) {
  Project p;
  ASSERT_TRUE(begin(p.root(), "first", fixed(kStart)).has_value());
  ASSERT_FALSE(begin(p.root(), "second", fixed(kStart + 5)).has_value());
  // The 0 is a filler. Closing a session uses the current time from the context and keeps the
  // start number the session already has, as the tests that compare started_at with kStart show.
  ASSERT_TRUE(interrupt(p.root(), fixed(0, kStart + 7)).has_value());
  auto second = begin(p.root(), "second", fixed(kStart + 10));
  ASSERT_TRUE(second.has_value()) << display_error(second);
  EXPECT_EQ(second->id, "s-1700000000010");
}

// ---- Finish -------------------------------------------------------------------------------

SessionFinishInput sample_input() {
  // Each field carries something that finish has to normalise: a blank item, a bar and a line
  // break in a table cell, and space around the context. Decisions are left unset so that their
  // section gets the placeholder.
  SessionFinishInput in;
  in.completed = {"  Parser written  ", "   "};
  in.validation = {ValidationEntry{"make test", "ok | 12 passed", "log line one\nline two"}};
  in.unresolved = {"edge case"};
  in.next_actions = {"  Write docs ", "Ship"};
  in.context_for_next = "\n  Look at parser.cpp first.  \n";
  // Trimming, dropping the blank and keeping the first of each duplicate turns five entries into
  // three: aaaaaa, bbbbbb, cccccc. The last has no task in kTaskFile, which lets resume show a
  // link that is not found.
  in.task_ids = {" aaaaaa ", "bbbbbb", "aaaaaa", "  ", "cccccc"};
  return in;
}

// One project goes through the whole cycle: begin, changes in the work tree, finish, then list,
// find_active and resume on the same file. The later blocks rely on the state left by the earlier
// ones, so their order matters.
TEST(SessionFinish, GitRepositoryWithTaskFile) {
  Project p;
  p.init_repo();
  ASSERT_TRUE(begin(p.root(), "Ship the parser", fixed(kStart)).has_value());
  // The changes cover a modified file, a staged rename, an untracked file and a name that git puts
  // in quotes. The expected list follows git's order, with changes to tracked files before
  // untracked ones.
  write_file(p.root() / "tracked.txt", "one\ntwo\n");
  git(p.root(), {"mv", "old.txt", "moved.txt"});
  write_file(p.root() / "new.txt", "n\n");
  write_file(p.root() / "sp ace.txt", "s\n");

  auto s = finish(p.root(), sample_input(), fixed(0, kFinish));
  ASSERT_TRUE(s.has_value()) << display_error(s);
  // The same id the begin and the list give the session.
  EXPECT_EQ(*s, (SessionSummary{"s-1700000000000", "Ship the parser", "completed", kStart, kFinish,
                                {"  Write docs ", "Ship"}, {"aaaaaa", "bbbbbb", "cccccc"},
                                "s-1700000000000.md"}));

  // Two findings: the second "aaaaaa" and the ticked task without an evidence range.
  const std::string expected = fmt::format(
      "---\n"
      "session_id: \"1700000000000\"\n"
      "status: \"completed\"\n"
      "started_at: \"1700000000000\"\n"
      "finished_at: \"1700000009000\"\n"
      "---\n"
      "\n"
      "# Session Summary\n"
      "\n"
      "## Goal\n"
      "\n"
      "Ship the parser\n"
      "\n"
      "## Completed\n"
      "\n"
      "- Parser written\n"
      "- \n"
      "\n"
      "## Files Changed\n"
      "\n"
      "- old.txt -> moved.txt\n"
      "- tracked.txt\n"
      "- .orlix/\n"
      "- new.txt\n"
      "- \"sp ace.txt\"\n"
      "\n"
      "## Decisions\n"
      "\n"
      "- （未记录）\n"
      "\n"
      "## Validation\n"
      "\n"
      "| Command | Result | Evidence |\n"
      "|---|---|---|\n"
      "| make test | ok \\| 12 passed | log line one line two |\n"
      "| vorn lint | 1 个重复稳定 ID | {0} |\n"
      "| vorn reconcile（结构层） | 2 findings, 0 项检查未运行 | {0} |\n"
      "| vorn docs validate | ok | {0} |\n"
      "\n"
      "## Unresolved\n"
      "\n"
      "- edge case\n"
      "\n"
      "## Next Actions\n"
      "\n"
      "- Write docs\n"
      "- Ship\n"
      "\n"
      "## Task Links\n"
      "\n"
      "- aaaaaa\n"
      "- bbbbbb\n"
      "- cccccc\n"
      "\n"
      "## Context for Next Session\n"
      "\n"
      "Look at parser.cpp first.\n",
      kEvidence);
  // The whole file is compared, so the row order counts as well: the caller's own validation row
  // comes first, then lint, reconcile and docs validate.
  EXPECT_EQ(read_file(p.session("s-1700000000000.md")), expected);

  // Listing reports the file name as the ID of the same session.
  auto listed = list(p.root());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // This summary is read back from the file, where items were written trimmed. It holds "Write
  // docs", while the value returned by finish still held "  Write docs " as it was passed in.
  EXPECT_EQ(listed->front(),
            (SessionSummary{"s-1700000000000", "Ship the parser", "completed", kStart, kFinish,
                            {"Write docs", "Ship"}, {"aaaaaa", "bbbbbb", "cccccc"},
                            "s-1700000000000.md"}));

  auto active = find_active(p.sessions());
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE(active->has_value());
  EXPECT_EQ(display_error(finish(p.root(), {})), "工作空间注册表无效: 没有进行中的会话");

  // The next session picks up where this one left off.
  auto r = resume(p.root());
  ASSERT_TRUE(r.has_value()) << display_error(r);
  EXPECT_EQ(r->latest, listed->front());
  EXPECT_EQ(r->summary_markdown, expected);
  // Nothing has been committed since the finish, so the same five entries come back. The untracked
  // session folder counts as the single entry ".orlix/".
  EXPECT_EQ(r->changed_files, (std::vector<std::string>{"old.txt -> moved.txt", "tracked.txt", ".orlix/",
                                                        "new.txt", "\"sp ace.txt\""}));
  EXPECT_EQ(r->outstanding, (std::vector<std::string>{"Write docs", "Ship"}));
  // For the duplicated ID the first task in the file is reported, "First" and not "Second". The
  // unknown ID keeps its place in the list with found set to false instead of being dropped.
  EXPECT_EQ(r->linked_tasks, (std::vector<LinkedTask>{
                                 LinkedTask{"aaaaaa", true, false, "todo", "First"},
                                 LinkedTask{"bbbbbb", true, true, "done", "Shipped"},
                                 LinkedTask{"cccccc", false, false, std::nullopt, ""},
                             }));
}

TEST(SessionFinish, OutsideGitWithoutTaskFile) {
  Project p;
  ASSERT_TRUE(begin(p.root(), "Explore", fixed(kStart)).has_value());
  SessionFinishInput in;
  // White space alone counts as no context, so the file gets the "not filled in" text instead of a
  // blank section.
  in.context_for_next = " \n ";
  auto s = finish(p.root(), in, fixed(0, kFinish));
  ASSERT_TRUE(s.has_value()) << display_error(s);
  EXPECT_TRUE(s->task_ids.empty());
  // Without a task file the lint row says it was skipped and there is no reconcile row at all, but
  // the docs row is still written. A folder without git gives a placeholder under Files Changed
  // and no error.
  EXPECT_EQ(read_file(p.session("s-1700000000000.md")),
            fmt::format("---\nsession_id: \"1700000000000\"\nstatus: \"completed\"\n"
                        "started_at: \"1700000000000\"\nfinished_at: \"1700000009000\"\n---\n\n"
                        "# Session Summary\n\n## Goal\n\nExplore\n\n"
                        "## Completed\n\n- （未记录）\n\n"
                        "## Files Changed\n\n- （无 git 变更或非 git 仓库）\n\n"
                        "## Decisions\n\n- （未记录）\n\n"
                        "## Validation\n\n| Command | Result | Evidence |\n|---|---|---|\n"
                        "| vorn lint | 跳过（根目录无 VORN.md） | {0} |\n"
                        "| vorn docs validate | ok | {0} |\n\n"
                        "## Unresolved\n\n- （未记录）\n\n"
                        "## Next Actions\n\n- （未记录）\n\n"
                        "## Task Links\n\n- （未记录）\n\n"
                        "## Context for Next Session\n\n（未填写）\n",
                        kEvidence));
}

// The last rows of the Validation table of a finished session.
std::vector<std::string> table_rows(const std::string& text) {
  std::vector<std::string> rows;
  std::size_t pos = 0;
  // The search includes the line break before the row, so the match sits one character ahead of
  // the text that is kept. Rows such as "make test" do not match, which leaves the rows finish
  // adds by itself.
  while ((pos = text.find("\n| vorn ", pos)) != std::string::npos) {
    const std::size_t end = text.find('\n', pos + 1);
    rows.push_back(text.substr(pos + 1, end - pos - 1));
    // Continuing at the closing line break, not after it, lets that same break open the next
    // match. Skipping past it would miss each second row of a table whose rows follow one another.
    pos = end;
  }
  return rows;
}

TEST(SessionFinish, DeterministicRowsFollowTheProjectState) {
  // The other sessions are written before begin runs, so none of them may count as active or begin
  // would refuse.
  struct Case {
    std::string name;
    std::string task_file;  // empty: none
    std::vector<std::pair<std::string, std::string>> other_sessions;
    std::vector<std::string> rows;
  };
  const std::string lint_ok = fmt::format("| vorn lint | ok | {} |", kEvidence);
  // A task file that cannot be parsed gets the same lint text as a missing one, and its reconcile
  // row disappears too. The second case has a session file without a status line: it does not
  // block begin, yet it makes the docs row report an error. The third has a well-formed file whose
  // only gap is its next actions, so the count is the same but the wording is milder.
  const std::vector<Case> cases = {
      {"invalid task file is skipped",
       "no frontmatter\n",
       {},
       {fmt::format("| vorn lint | 跳过（根目录无 VORN.md） | {} |", kEvidence),
        fmt::format("| vorn docs validate | ok | {} |", kEvidence)}},
      {"clean task file; a broken session file is an error finding",
       "---\nvorn-spec: 1\n---\n- [ ] Open <!--t:aaaaaa-->\n",
       {{"a-broken.md", "no frontmatter\n"}},
       {lint_ok, fmt::format("| vorn reconcile（结构层） | 0 findings, 0 项检查未运行 | {} |", kEvidence),
        fmt::format("| vorn docs validate | 1 findings（含 ERROR） | {} |", kEvidence)}},
      {"a completed session without next actions is a warning",
       "---\nvorn-spec: 1\n---\n- [ ] Open <!--t:aaaaaa-->\n",
       {{"s-5.md", closed_file(5, "completed", "old", "- （未记录）")}},
       {lint_ok, fmt::format("| vorn reconcile（结构层） | 0 findings, 0 项检查未运行 | {} |", kEvidence),
        fmt::format("| vorn docs validate | 1 findings（warning/info） | {} |", kEvidence)}},
  };
  for (const Case& c : cases) {
    // A new project for each case keeps the session files of one case out of the counts of the
    // next.
    Project p;
    p.init_repo(c.task_file);
    for (const auto& [name, text] : c.other_sessions) p.put_session(name, text);
    ASSERT_TRUE(begin(p.root(), "Work", fixed(kStart)).has_value()) << c.name;
    // The empty input leaves this session without next actions, which would earn a warning of its
    // own once it is completed. The first case still expects "ok", so the docs row does not count
    // the session being closed.
    ASSERT_TRUE(finish(p.root(), {}, fixed(0, kFinish)).has_value()) << c.name;
    EXPECT_EQ(table_rows(read_file(p.session("s-1700000000000.md"))), c.rows) << c.name;
  }
}

// ---- Interrupt and resume -----------------------------------------------------------------

TEST(SessionInterrupt, ClosesWithoutSummary) {
  Project p;
  ASSERT_TRUE(begin(p.root(), "Try an idea", fixed(kStart)).has_value());
  auto s = interrupt(p.root(), fixed(0, kFinish));
  ASSERT_TRUE(s.has_value()) << display_error(s);
  EXPECT_EQ(*s, (SessionSummary{"s-1700000000000", "Try an idea", "interrupted", kStart, kFinish, {}, {},
                                "s-1700000000000.md"}));
  // An interrupted file keeps the frontmatter and the goal but has a fixed sentence in place of
  // the other sections. Nothing can be read back from it as next actions or task links.
  EXPECT_EQ(read_file(p.session("s-1700000000000.md")),
            "---\nsession_id: \"1700000000000\"\nstatus: \"interrupted\"\n"
            "started_at: \"1700000000000\"\nfinished_at: \"1700000009000\"\n---\n\n"
            "# Session Summary\n\n## Goal\n\nTry an idea\n\n会话被中断，未产出总结。\n");
  EXPECT_EQ(display_error(interrupt(p.root())), "工作空间注册表无效: 没有进行中的会话");

  auto r = resume(p.root());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->latest.has_value());
  EXPECT_EQ(r->latest->status, "interrupted");
  // The goal is not offered as outstanding work here, unlike for a session that is still active.
  EXPECT_TRUE(r->outstanding.empty());
}

TEST(SessionResume, WithoutSessionsAndRightAfterBegin) {
  Project p;
  auto none = resume(p.root());
  ASSERT_TRUE(none.has_value()) << display_error(none);
  // Having no sessions is a success with a placeholder text, not an error, so a caller can show
  // the result as it is.
  EXPECT_EQ(*none, (SessionResume{std::nullopt, "（项目还没有会话记录）", {}, {}, {}}));

  ASSERT_TRUE(begin(p.root(), "Fresh start", fixed(kStart)).has_value());
  auto r = resume(p.root());
  ASSERT_TRUE(r.has_value()) << display_error(r);
  ASSERT_TRUE(r->latest.has_value());
  EXPECT_EQ(r->latest->status, "active");
  EXPECT_EQ(r->summary_markdown, render_skeleton("s-1700000000000", kStart, "Fresh start"));
  // The skeleton has no next actions yet, so the goal of the active session stands in as the
  // outstanding item.
  EXPECT_EQ(r->outstanding, (std::vector<std::string>{"Fresh start"}));
  EXPECT_TRUE(r->changed_files.empty());
  EXPECT_TRUE(r->linked_tasks.empty());
}

TEST(SessionResume, TaskLinksWithoutTaskFileAreNotFound) {
  Project p;
  // The helper ends its text after the next actions, so the extra section can be appended as it
  // is; the leading line break supplies the blank line before the heading.
  p.put_session("s-9.md", closed_file(9, "completed", "g", "- next") +
                              "\n## Task Links\n\n- abcdef\n");
  auto r = resume(p.root());
  ASSERT_TRUE(r.has_value()) << display_error(r);
  // A missing task file does not fail the resume. The link stays in the result, marked as not
  // found, with no column and an empty body.
  EXPECT_EQ(r->linked_tasks, (std::vector<LinkedTask>{LinkedTask{"abcdef", false, false, std::nullopt, ""}}));
  EXPECT_EQ(r->outstanding, (std::vector<std::string>{"next"}));
}

// ---- Listing and the active session -------------------------------------------------------

TEST(SessionList, NewestFirstAndUnreadableFilesSkipped) {
  Project p;
  EXPECT_TRUE(list(p.root())->empty()) << "no sessions folder";
  // The creation order differs from the expected order, so the result has to come from sorting by
  // start number. The entries that must be skipped carry higher numbers, such as 900, 800, 700 and
  // 1000, and would appear at the front if one of them slipped in.
  p.put_session("s-100.md", closed_file(100, "completed", "hundred", "- x"));
  p.put_session("s-300.md", closed_file(300, "interrupted", "three hundred", ""));
  p.put_session("notes.md", "## Goal\n\nhand-written\n");
  p.put_session("s-200.md", closed_file(200, "completed", "two hundred b", ""));
  p.put_session("a-200.md", closed_file(200, "completed", "two hundred a", ""));
  // The byte 0xff cannot occur in UTF-8, so the file is not valid text. The listing leaves it out
  // and still succeeds.
  p.put_session("bad.md", "---\nstatus: \"completed\"\xff\n---\n");
  p.put_session(".md", closed_file(900, "completed", "no extension", ""));
  p.put_session("readme.txt", closed_file(800, "completed", "not markdown", ""));
  p.put_session("upper.MD", closed_file(700, "completed", "upper case", ""));
  // Neither this folder nor the named pipe is a regular file, though both names end in .md. A
  // plain blocking read of a pipe with no writer would hang the test instead of failing it.
  fs::create_directory(p.session("folder.md"));
  ::mkfifo(p.session("fifo.md").c_str(), 0600);
  write_file(p.outside() / "outside.md", closed_file(1000, "completed", "outside", ""));
  fs::create_symlink(p.outside() / "outside.md", p.session("s-1000.md"));

  auto listed = list(p.root());
  ASSERT_TRUE(listed.has_value()) << display_error(listed);
  std::vector<std::string> ids;
  for (const SessionSummary& s : *listed) ids.push_back(s.id);
  // Starts run 300, 200, 200, 100, 0. The two files at 200 are ordered by name, so "a-200"
  // precedes "s-200", and the hand-written note comes last because it has no start number.
  EXPECT_EQ(ids, (std::vector<std::string>{"s-300", "a-200", "s-200", "s-100", "notes"}));
  EXPECT_EQ(listed->back().status, "active") << "no status line reads as active";
  EXPECT_EQ(listed->back().started_at, 0);
  EXPECT_EQ(listed->back().finished_at, std::nullopt);
}

TEST(SessionList, SymlinkedSessionFileIsNotFollowed) {
  Project p;
  // The planted text is that of an active session. If the link were followed, begin would refuse
  // and interrupt would have a file to write to.
  const std::string planted = render_skeleton("s-5", 5, "planted elsewhere");
  write_file(p.outside() / "planted.md", planted);
  fs::create_directories(p.sessions());
  fs::create_symlink(p.outside() / "planted.md", p.session("s-5.md"));

  EXPECT_TRUE(list(p.root())->empty());
  EXPECT_FALSE(find_active(p.sessions())->has_value());
  // No finding at all is expected: the folder exists, so the notice about a missing one does not
  // apply, and the link is not counted as a document.
  EXPECT_TRUE(docs_validate(p.root())->empty());
  EXPECT_EQ(resume(p.root())->latest, std::nullopt);
  EXPECT_EQ(display_error(interrupt(p.root())), "工作空间注册表无效: 没有进行中的会话");

  ASSERT_TRUE(begin(p.root(), "real", fixed(kStart)).has_value());
  ASSERT_TRUE(finish(p.root(), {}, fixed(0, kFinish)).has_value());
  // Both begin and finish have run by now, so this shows that writing leaves the link's target
  // alone as well as reading does.
  EXPECT_EQ(read_file(p.outside() / "planted.md"), planted);
  EXPECT_TRUE(fs::is_symlink(p.session("s-5.md")));
}

TEST(SessionActive, FoundByTheStatusLineOnly) {
  Project p;
  EXPECT_FALSE(find_active(p.sessions())->has_value()) << "no sessions folder";
  // No status line: lists as active but is not the active session.
  p.put_session("a.md", "## Goal\n\nhand-written\n");
  // A closed session that mentions the active status in its text stays closed.
  p.put_session("b.md", closed_file(7, "completed", "old", "- next") +
                            "\n## Decisions\n\n- never leave `status: \"active\"` behind\n");
  // Listing and this search differ on purpose of the checks above: a missing status defaults to
  // active in a summary, but the search wants the line itself. The begin that follows succeeds for
  // the same reason.
  EXPECT_FALSE(find_active(p.sessions())->has_value());
  auto s = begin(p.root(), "new", fixed(kStart));
  ASSERT_TRUE(s.has_value()) << display_error(s);

  // A file without a frontmatter block but with the status line is active; the
  // first one in name order wins, and its start number comes from its name.
  p.put_session("s-abc.md", "status: \"active\"\r\n## Goal\r\n\r\n  first \r\n");
  auto active = find_active(p.sessions());
  ASSERT_TRUE(active.has_value() && active->has_value());
  // Digits sort before letters, so "s-1700000000000.md" comes ahead of "s-abc.md". Removing it in
  // the next step makes the other file the first match.
  EXPECT_EQ((*active)->file_name, "s-1700000000000.md");
  fs::remove(p.session("s-1700000000000.md"));
  active = find_active(p.sessions());
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->file_name, "s-abc.md");
  // The part of the name after "s-" is not a number, so the start falls back to 0 instead of
  // failing the search.
  EXPECT_EQ((*active)->started_at, 0);
  EXPECT_EQ((*active)->goal, "first");

  // Closed, it answers the id the list gives it, not its start number 0.
  auto closed = interrupt(p.root(), fixed(0, kFinish));
  ASSERT_TRUE(closed.has_value()) << display_error(closed);
  EXPECT_EQ(closed->id, "s-abc");
  auto listed = list(p.root());
  ASSERT_TRUE(listed.has_value());
  // The check looks for the ID anywhere in the list, since a.md also has no start number and the
  // position is not the point here.
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const SessionSummary& s) { return s.id == "s-abc"; }));
}

// ---- Folder check -------------------------------------------------------------------------

TEST(SessionDocs, Findings) {
  // The message text is left out and has its own test. The path is empty for a finding about the
  // folder as a whole.
  struct Expected {
    std::string code;
    std::optional<std::string> path;
    DocsSeverity severity;
  };
  struct Case {
    std::string name;
    // No value and an empty list are different cases: a missing folder gives an Info finding,
    // while an existing empty folder gives none.
    std::optional<std::vector<std::pair<std::string, std::string>>> files;  // none: no folder
    std::vector<Expected> findings;
  };
  const std::string ok_active = render_skeleton("s-1", 1, "goal");
  // The hand-over check looks at the newest completed session: with 1 lacking next actions, 2
  // having them and 3 interrupted, there is no warning. In the last case the invalid UTF-8 file
  // d.md gives no finding, and the warning for b.md comes after the one for c.md because it is
  // added once the files have been gone through.
  const std::vector<Case> cases = {
      {"missing folder", std::nullopt, {{"ODS004", std::nullopt, DocsSeverity::Info}}},
      {"empty folder", std::vector<std::pair<std::string, std::string>>{}, {}},
      {"healthy active session", {{{"s-1.md", ok_active}}}, {}},
      {"CR LF frontmatter",
       {{{"s-1.md", "---\r\nstatus: \"active\"\r\n---\r\n\r\n## Goal\r\n\r\nx\r\n"}}},
       {{"ODS001", "s-1.md", DocsSeverity::Error}}},
      {"too short and no status",
       {{{"a.md", "---"}, {"b.md", "---\nstarted_at: \"1\"\n---\n## Goal\n\nx\n"}}},
       {{"ODS001", "a.md", DocsSeverity::Error}, {"ODS001", "b.md", DocsSeverity::Error}}},
      {"status key only in the body, no goal",
       {{{"s-1.md", "---\nsession_id: \"s-1\"\n---\n\nnote: status: \"x\"\n"}}},
       {{"ODS002", "s-1.md", DocsSeverity::Error}}},
      {"active goal of white space",
       {{{"s-1.md", render_skeleton("s-1", 1, "  \u3000 ")}}},
       {{"ODS002", "s-1.md", DocsSeverity::Error}}},
      {"newest completed has next actions, an older one has none",
       {{{"s-1.md", closed_file(1, "completed", "g", "")},
         {"s-2.md", closed_file(2, "completed", "g", "- go on")},
         {"s-3.md", closed_file(3, "interrupted", "g", "")}}},
       {}},
      {"newest completed holds only the placeholder",
       {{{"s-1.md", closed_file(1, "completed", "g", "- go on")},
         {"s-2.md", closed_file(2, "completed", "g", "- （未记录）")}}},
       {{"ODS003", "s-2.md", DocsSeverity::Warning}}},
      {"listing order first, the hand-over warning last",
       {{{"a.md", render_skeleton("s-5", 5, "")},
         {"b.md", closed_file(3, "completed", "g", "")},
         {"c.md", "plain notes\n"},
         {"d.md", "---\xff\nstatus: \"active\"\n---\n"}}},
       {{"ODS002", "a.md", DocsSeverity::Error},
        {"ODS001", "c.md", DocsSeverity::Error},
        {"ODS003", "b.md", DocsSeverity::Warning}}},
  };
  for (const Case& c : cases) {
    Project p;
    if (c.files) {
      // The folder is made here and not left to put_session, which would never run for an empty
      // list.
      fs::create_directories(p.sessions());
      for (const auto& [name, text] : *c.files) p.put_session(name, text);
    }
    auto findings = docs_validate(p.root());
    ASSERT_TRUE(findings.has_value()) << c.name << ": " << display_error(findings);
    // The sizes must match before the loop indexes both lists, so a difference stops the test
    // here.
    ASSERT_EQ(findings->size(), c.findings.size()) << c.name;
    for (std::size_t i = 0; i < c.findings.size(); ++i) {
      EXPECT_EQ((*findings)[i].code, c.findings[i].code) << c.name << " #" << i;
      EXPECT_EQ((*findings)[i].path, c.findings[i].path) << c.name << " #" << i;
      EXPECT_EQ((*findings)[i].severity, c.findings[i].severity) << c.name << " #" << i;
    }
  }
}

TEST(SessionDocs, Messages) {
  Project p;
  EXPECT_EQ(docs_validate(p.root())->front().message,
            "项目还没有会话记录；`vorn session begin --goal \"…\"` 开始第一个会话");
  p.put_session("a.md", "x");
  // This file starts at 2 and a.md has no start number, yet the finding for a.md is expected
  // first. The findings follow the file names and not the newest-first order of list.
  p.put_session("b.md", render_skeleton("s-2", 2, ""));
  // This is the only completed session, so it is also the newest one and gets the hand-over
  // warning, which comes after the findings for single files.
  p.put_session("c.md", closed_file(1, "completed", "g", ""));
  auto findings = docs_validate(p.root());
  ASSERT_TRUE(findings.has_value());
  ASSERT_EQ(findings->size(), 3u);
  EXPECT_EQ((*findings)[0].message,
            "会话文件缺少可解析的 frontmatter `status` 字段；resume 无法判断生命周期");
  EXPECT_EQ((*findings)[1].message,
            "进行中的会话缺少目标（Goal 为空）；`session finish` / `resume` 会产出空上下文");
  EXPECT_EQ((*findings)[2].message, "最近完成的会话没有 Next Actions；下次会话没有可续接的入口");
}

}  // namespace
}  // namespace vorn::session
