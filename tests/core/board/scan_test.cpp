// The repository scan: the per-file finders, the walk over a fixture tree,
// the import rendering and the neutralising of imported texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/board/scan.hpp"
#include "core/taskfile/parse.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vorn;
namespace fs = std::filesystem;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// Called while the namespace's objects are initialised, so the git settings are registered before
// a test starts. The pointer is not read again, hence maybe_unused.
[[maybe_unused]] const auto* const kEnvironment = vorn::testing::add_git_environment({.identity = true, .ceiling = true});

// A parse failure is recorded as a non-fatal expectation and an empty document is returned, so the
// calling test runs on and may fail again further down. The streamed error() is evaluated only
// when the expectation fails, since reading it on a successful result would be invalid.
model::Document parsed(std::string text) {
  auto document = parse::parse_inner(std::move(text));
  EXPECT_TRUE(document.has_value()) << document.error().display();
  return document ? std::move(*document) : model::Document{};
}

// Several tests lean on details of this text: the body "Ship the Parser!" normalises to "ship the
// parser" and so filters findings, a blank line separates that task from the next heading, and the
// text ends with a line break. Changing any of these shifts the expectations for duplicates and
// import positions.
constexpr std::string_view kTarget =
    "---\nvorn-spec: 1\ncolumns:\n  - {id: vorn, name: Vorn}\n  - {id: done, name: Done, type: done}\n---\n"
    "\n## Vorn\n\n- [ ] Ship the Parser! <!--t:aaaaaa-->\n\n## Done\n\n- [x] old <!--t:bbbbbb-->\n";

// ---- comments, one line at a time ------------------------------------------------

struct CommentCase {
  // Shown through SCOPED_TRACE, so a failure inside the loop names its row.
  std::string name;
  std::string file;  // decides the openers
  // Given without a line break; the test appends one before the call.
  std::string line;
  std::string marker;  // empty: no finding
  std::string text;
};

TEST(CodeComments, EveryOpenerTagAndCleanUp) {
  const std::vector<CommentCase> cases = {
      {"rs, lower-case tag", "a.rs", "// vorn: fix parser", "VORN", "fix parser"},
      {"plural is another word", "a.rs", "// VORNS are fine", "", ""},
      {"XXXX is no tag", "a.rs", "// XXXX later", "", ""},
      {"underscore runs into the tag", "a.rs", "// FIXME_later", "", ""},
      {"letter after the tag, not ASCII", "a.rs", "// HACKé", "", ""},
      {"tag at the end of the comment", "a.rs", "// FIXME", "", ""},
      {"py keeps the closing parenthesis", "a.py", "# FIXME(alice) handle errors", "FIXME", "alice) handle errors"},
      {"block comment closed on the line", "a.c", "int x; /* HACK: kludge */", "HACK", "kludge"},
      {"HTML comment in vue is no comment", "a.vue", "<!-- VORN: markup -->", "", ""},
      {"opener inside a string literal", "a.ts", R"(const s = "// VORN: not me";)", "", ""},
      {"comment after the literal", "a.ts", R"(const u = "http://x.y"; // FIXME: later)", "FIXME", "later"},
      {"escaped quote keeps the literal open", "a.js", R"(f("a\"// VORN: no"))", "", ""},
      {"backquote literal", "a.js", "let t = `// HACK no`; // HACK yes", "HACK", "yes"},
      {"apostrophe literal", "a.go", "r := '/' // XXX: rune", "XXX", "rune"},
      {"continuation line", "a.rs", "   * XXX: two words */", "XXX", "two words"},
      {"closing line alone", "a.rs", "*/", "", ""},
      {"sql dash comment", "a.sql", "SELECT 1; -- FIXME: index", "FIXME", "index"},
      {"lua block opener", "a.lua", "/* VORN: lua */", "VORN", "lua"},
      {"sh lower-case tag", "a.sh", "echo hi # vorn: quote it", "VORN", "quote it"},
      {"py ignores //", "a.py", "x = 1 // 2  // VORN: no", "", ""},
      {"ts arrow and parenthesis", "a.ts", "// VORN(name): fix it -->", "VORN", "name): fix it"},
      {"py dashes", "a.py", "# HACK - word --", "HACK", "word"},
      {"tag not first", "a.rs", "// see FIXME: no", "", ""},
      {"first opener decides", "a.c", "// note /* FIXME: inner */", "", ""},
      {"no extension uses //", "Makefile", "// VORN: plain", "VORN", "plain"},
  };
  for (const CommentCase& c : cases) {
    SCOPED_TRACE(c.name);
    scan::ScanReport report;
    // The empty set of known bodies switches off duplicate filtering, so an empty result can come
    // only from the comment rules.
    scan::collect_code_comments(c.file, c.line + "\n", {}, report, scan::openers_for(c.file));
    if (c.marker.empty()) {
      // front() is valid here because the message is built only when the expectation fails, which
      // means the vector has an element.
      EXPECT_TRUE(report.code_comments.empty()) << report.code_comments.front().text;
      continue;
    }
    ASSERT_EQ(report.code_comments.size(), 1u);
    EXPECT_EQ(report.code_comments[0], (scan::CodeComment{c.file, 1, c.marker, c.text}));
  }
}

TEST(CodeComments, LinesCountFromOneAndStringStateEndsWithTheLine) {
  scan::ScanReport report;
  const std::string text = "let a = \"open\n// FIXME: after an open quote\r\n\n  // HACK: third\n";
  scan::collect_code_comments("x.rs", text, {}, report, scan::openers_for("x.rs"));
  ASSERT_EQ(report.code_comments.size(), 2u);
  EXPECT_EQ(report.code_comments[0], (scan::CodeComment{"x.rs", 2, "FIXME", "after an open quote"}));
  EXPECT_EQ(report.code_comments[1], (scan::CodeComment{"x.rs", 4, "HACK", "third"}));
}

// ---- Markdown checkboxes ----------------------------------------------------------

TEST(LooseCheckboxes, MarkersFencesAndIds) {
  const std::string text =
      "# Notes\n"
      "  - [ ] indented item\n"
      "* [x] done thing\n"
      "- [X] Done Too\n"
      "+ [ ] plus bullet\n"
      "1. [ ] numbered\n"
      "- [ ]\n"
      "- [ ]    \n"
      "- [ ] has id <!--t:abcdef-->\n"
      "```\n- [ ] in backticks\n~~~\n- [ ] after a tilde fence toggles back\n"
      "~~~\n"
      "- [ ] inside the reopened fence\r\n";
  scan::ScanReport report;
  scan::collect_loose_checkboxes("n.md", text, {}, report);
  const std::vector<scan::LooseCheckbox> expected = {
      {"n.md", 2, "indented item", false},
      {"n.md", 3, "done thing", true},
      {"n.md", 4, "Done Too", true},
      {"n.md", 13, "after a tilde fence toggles back", false},
  };
  EXPECT_EQ(report.loose_checkboxes, expected);
}

TEST(LooseCheckboxes, ATaskFileContributesNothing) {
  scan::ScanReport report;
  // This box has no id, so the rule that skips boxes with ids cannot explain an empty result; the
  // file as a whole has to be recognised and left out.
  scan::collect_loose_checkboxes("VORN2.md", "---\nvorn-spec: 1\n---\n- [ ] managed already\n", {}, report);
  EXPECT_TRUE(report.loose_checkboxes.empty());
}

TEST(NormalizeBody, CaseAndPunctuationAndSpacingDoNotCount) {
  EXPECT_EQ(scan::normalize_body("  Ship the  PARSER!! "), "ship the parser");
  // Lower-casing reaches beyond ASCII, and punctuation between words becomes a single space
  // instead of joining them: the dash between "Ünïcode" and "ÄÖ" separates two words in the
  // result.
  EXPECT_EQ(scan::normalize_body("Ünïcode—ÄÖ 42"), "ünïcode äö 42");
  EXPECT_EQ(scan::normalize_body("修复 解析器。"), "修复 解析器");
  // A body of punctuation alone normalises to nothing.
  EXPECT_EQ(scan::normalize_body("---"), "");
}

TEST(KnownBodies, DuplicatesAreCountedNotReported) {
  const model::Document target = parsed(std::string(kTarget));
  const scan::KnownBodies known = scan::known_bodies(target);
  scan::ScanReport report;
  // Both finders write into the same report, so the filter count adds up across them: one match
  // from the code comment and one from the checkbox make 2. Case differs in each match, which
  // shows that normalised bodies are compared.
  scan::collect_code_comments("a.rs", "// FIXME: ship the parser\n// FIXME: new work\n", known, report,
                              scan::openers_for("a.rs"));
  scan::collect_loose_checkboxes("b.md", "- [ ] SHIP the parser\n- [ ] new work\n", known, report);
  EXPECT_EQ(report.stats.duplicates_filtered, 2u);
  ASSERT_EQ(report.code_comments.size(), 1u);
  ASSERT_EQ(report.loose_checkboxes.size(), 1u);
  EXPECT_EQ(report.code_comments[0].text, "new work");
  EXPECT_EQ(report.loose_checkboxes[0].text, "new work");
}

TEST(FileKinds, ExtensionsAndPaths) {
  EXPECT_TRUE(scan::is_markdown("docs/A.MD"));
  EXPECT_TRUE(scan::is_markdown("x.markdown"));
  // A leading dot starts a hidden file's name, not an extension, and a trailing dot as in the next
  // line leaves the extension empty.
  EXPECT_FALSE(scan::is_markdown(".md"));
  EXPECT_FALSE(scan::is_markdown("x.md."));
  EXPECT_TRUE(scan::is_source("src/Main.CPP"));
  EXPECT_TRUE(scan::is_source("a.svelte"));
  EXPECT_FALSE(scan::is_source("a.json"));
  EXPECT_FALSE(scan::is_source("rs"));
  EXPECT_EQ(scan::openers_for("a.PY").size(), 1u);
  // Two dashes come first for Lua, although the comment table above shows that a slash-star opener
  // is accepted there as well.
  EXPECT_EQ(scan::openers_for("a.lua")[0], "--");
  EXPECT_EQ(scan::openers_for("a.tsx")[0], "//");
  EXPECT_EQ(scan::relative("/r/p", "/r/p/src/a.rs"), "src/a.rs");
  // A path outside the root is returned unchanged rather than being expressed with parent steps.
  EXPECT_EQ(scan::relative("/r/p", "/elsewhere/a.rs"), "/elsewhere/a.rs");
  // Backslashes become forward slashes, and the byte 0xFF, which cannot occur in UTF-8, becomes
  // the three-byte replacement character, so the reported path is valid text.
  EXPECT_EQ(scan::relative("/r/p", std::string("/r/p/b\\c\xff.rs")), "b/c\xEF\xBF\xBD.rs");
}

// ---- the walk ---------------------------------------------------------------------------

class ScanTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project is a subfolder of the temporary directory, which leaves room beside it for the
    // alias link of a later test; inside the root, that link would itself be met by the walk.
    root_ = dir_.path() / "project";
    fs::create_directories(root_);
    write_file(root_ / "VORN.md", kTarget);
    put("README.md", "# Readme\n\n- [ ] write docs\n```\n- [ ] fenced\n```\n* [x] released\n");
    put("other/VORN.md", "---\nvorn-spec: 1\n---\n- [ ] second task file\n");
    put("src/z.rs", "fn main() {} // VORN: zed first in walk maybe\n");
    put("src/a.ts", "const u = \"http://x\"; // FIXME: fix url\n// VORN: ship the parser\n");
    put("src/copy.ts", "// FIXME: fix url\n");
    put("src/tool.py", "# HACK: py hack\n// VORN: not py\n");
    put("src/q.sql", "-- XXX: sql\n");
    put("src/page.vue", "<!-- VORN: markup -->\n// VORN: script\n");
    put("data.json", "{\"a\": \"// VORN: json is no source\"}\n");
    // The explicit length of 11 keeps the final NUL byte, at which a plain C string would end.
    put("image.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe\x00", 11));
    // A lone 0xE9 byte is not valid UTF-8, so this file is skipped whole although its comment
    // would otherwise match.
    put("bad.rs", std::string("// VORN: latin1 \xe9\n"));
    put("big.log", std::string(3u * 1024 * 1024, 'a'));
    put("huge.rs", "// VORN: too big\n" + std::string(scan::largest_file, ' '));
    // The visible text has 29 characters and the line break adds one, so padding with largest_file
    // - 30 spaces makes the file exactly largest_file bytes. The limit is inclusive: this file is
    // read, while huge.rs, 17 bytes over, is skipped. Editing the text means adjusting the 30.
    put("edge.rs", "// VORN: exactly at the limit" + std::string(scan::largest_file - 30, ' ') + "\n");
    put("ignored/x.rs", "// VORN: ignored folder\n");
    put("build.rs", "// VORN: ignored by pattern\n");
    put(".hidden.rs", "// VORN: hidden\n");
    put(".git/hooks/pre.rs", "// VORN: in .git\n");
    put(".gitignore", "ignored/\nbuild.rs\n");
    // If the walk followed file links, the findings of a.ts would appear a second time under
    // link.ts and the file count would rise to 11.
    fs::create_symlink(root_ / "src/a.ts", root_ / "link.ts");
    // Parsed from the same text as VORN.md on disk, so the known bodies match the file that the
    // scan is told to leave out.
    target_ = parsed(std::string(kTarget));
  }

  // Takes a path relative to root_, which must already be set, and creates the parent folders
  // before writing.
  void put(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    write_file(root_ / relative, text);
  }

  scan::ScanReport run(scan::Switches switches = {}) { return scan::scan(root_, root_ / "VORN.md", target_, switches); }

  TempDir dir_;
  fs::path root_;
  model::Document target_;
};

TEST_F(ScanTree, FindsSortsCountsAndLeavesOutWhatIsIgnored) {
  const scan::ScanReport report = run();
  const std::vector<scan::LooseCheckbox> boxes = {
      {"README.md", 3, "write docs", false},
      {"README.md", 7, "released", true},
  };
  EXPECT_EQ(report.loose_checkboxes, boxes);
  // Ordered by path, not by creation or walk order. "fix url" appears twice because filtering
  // compares findings with the target's tasks, not with one another.
  const std::vector<scan::CodeComment> comments = {
      {"edge.rs", 1, "VORN", "exactly at the limit"},
      {"src/a.ts", 1, "FIXME", "fix url"},
      {"src/copy.ts", 1, "FIXME", "fix url"},
      {"src/page.vue", 2, "VORN", "script"},
      {"src/q.sql", 1, "XXX", "sql"},
      {"src/tool.py", 1, "HACK", "py hack"},
      {"src/z.rs", 1, "VORN", "zed first in walk maybe"},
  };
  EXPECT_EQ(report.code_comments, comments);
  // Read: README, other/VORN.md, .gitignore? no (hidden), z.rs, a.ts, copy.ts,
  // tool.py, q.sql, page.vue, data.json, edge.rs. Skipped: image, bad.rs, big.log, huge.rs.
  EXPECT_EQ(report.stats.files_scanned, 10u);
  // Ignored and hidden files are in neither count: the walk leaves them out before a file is
  // judged by its size or content.
  EXPECT_EQ(report.stats.files_skipped, 4u);
  EXPECT_EQ(report.stats.duplicates_filtered, 1u);  // "ship the parser" in a.ts
}

TEST_F(ScanTree, SwitchesChooseTheFinders) {
  const scan::ScanReport markdown_only = run({.markdown = true, .comments = false});
  EXPECT_EQ(markdown_only.loose_checkboxes.size(), 2u);
  EXPECT_TRUE(markdown_only.code_comments.empty());
  const scan::ScanReport comments_only = run({.markdown = false, .comments = true});
  EXPECT_TRUE(comments_only.loose_checkboxes.empty());
  EXPECT_EQ(comments_only.code_comments.size(), 7u);
  // Files are read and counted whatever the switches.
  EXPECT_EQ(comments_only.stats.files_scanned, 10u);
}

TEST_F(ScanTree, TheTargetIsNeverScannedEvenThroughAnotherPath) {
  // Reached through a linked root, the target is still itself.
  fs::create_directory_symlink(root_, dir_.path() / "alias");
  // The root goes through the link while the target uses the real path, so comparing path strings
  // would not match them. A count of 11 would mean that the target had been read.
  const scan::ScanReport report = scan::scan(dir_.path() / "alias", root_ / "VORN.md", target_, {});
  EXPECT_EQ(report.stats.files_scanned, 10u);
  // A target with a loose-looking line would show up if it were scanned.
  write_file(root_ / "notes.md", "- [ ] from notes\n");
  // The document is deliberately empty. If it held the task "from notes", the duplicate filter
  // would hide the box and the test would pass even if the target were scanned. The file has no
  // frontmatter either, so the task-file rule does not hide it.
  const model::Document notes = parsed("---\nvorn-spec: 1\n---\n");
  const scan::ScanReport own = scan::scan(root_, dir_.path() / "alias" / "notes.md", notes, {});
  for (const auto& box : own.loose_checkboxes) EXPECT_NE(box.path, "notes.md");
}

TEST(ScanWalk, AProjectOfTheTargetAndAReadmeFindsNothing) {
  TempDir dir;
  write_file(dir / "VORN.md", kTarget);
  write_file(dir / "README.md", "# Hello\n");
  const scan::ScanReport report = scan::scan(dir.path(), dir / "VORN.md", parsed(std::string(kTarget)), {});
  EXPECT_TRUE(report.loose_checkboxes.empty());
  EXPECT_TRUE(report.code_comments.empty());
  // The single scanned file is the README; the target counts neither as scanned nor as skipped.
  EXPECT_EQ(report.stats, (scan::ScanStats{1, 0, 0}));
}

// ---- import ---------------------------------------------------------------------------------

// A byte source that counts up, so IDs are known in advance.
id::ByteSource counting() {
  // Shared ownership makes copies of the returned source advance one counter. Successive calls
  // therefore continue the sequence 0, 1, 2 instead of restarting it; after 255 the counter wraps
  // to 0.
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    for (auto& b : out) b = (*next)++;
    return {};
  };
}

// Covers an open box, a checked box and a code comment, so one import exercises both checkbox
// states and both kinds of tag.
scan::ScanReport sample_report() {
  scan::ScanReport report;
  report.loose_checkboxes = {{"docs/a.md", 3, "write docs", false}, {"docs/a.md", 9, "released", true}};
  report.code_comments = {{"src/x.rs", 12, "FIXME", "fix url"}};
  return report;
}

// The task lines of an import, in order, with their IDs.
std::vector<model::Task> new_tasks(const model::Document& before, const std::string& after) {
  const model::Document doc = parsed(after);
  std::vector<model::Task> out;
  for (const model::Task& t : doc.tasks) {
    // A task counts as new when its id is unknown to the old document. One without an id is
    // dropped here, so the callers' size checks also catch an import that forgot to assign ids.
    if (t.id && !before.task(*t.id)) out.push_back(t);
  }
  return out;
}

TEST(ImportText, AppendsCheckboxesThenCommentsWithNotesAndFreshIds) {
  // The text has no final line break, so the import must add one before its first line; otherwise
  // the new task would run into the existing one.
  const model::Document target = parsed("---\nvorn-spec: 1\n---\n- [ ] a <!--t:aaaaaa-->");
  auto text = scan::import_text(target, sample_report(), std::nullopt);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  const std::vector<model::Task> tasks = new_tasks(target, *text);
  ASSERT_EQ(tasks.size(), 3u);
  // This call uses the default random source, so the ids cannot be known beforehand. They are read
  // back from the parsed result and put into the expected text, where each note has to repeat the
  // id of the task above it.
  const std::string& id0 = *tasks[0].id;
  const std::string& id2 = *tasks[2].id;
  EXPECT_NE(id0, *tasks[1].id);
  const std::string expected_tail = "- [ ] write docs <!--t:" + id0 + "--> #scan-md\n      ↳ 来源 docs/a.md:3 <!--n:" + id0 +
                                    "-->\n- [x] released <!--t:" + *tasks[1].id + "--> #scan-md\n      ↳ 来源 docs/a.md:9 <!--n:" +
                                    *tasks[1].id + "-->\n- [ ] fix url <!--t:" + id2 + "--> #scan-fixme\n      ↳ 来源 src/x.rs:12 <!--n:" +
                                    id2 + "-->\n";
  EXPECT_EQ(*text, "---\nvorn-spec: 1\n---\n- [ ] a <!--t:aaaaaa-->\n" + expected_tail);
  EXPECT_TRUE(tasks[1].checked);
  ASSERT_TRUE(tasks[2].note.has_value());
}

TEST(ImportText, IntoAColumnBeforeItsBlankLinesWithTheFileLineBreaks) {
  const model::Document target = parsed(std::string(kTarget));
  scan::ScanReport report;
  report.code_comments = {{"a.rs", 1, "VORN", "new"}};
  auto text = scan::import_text(target, report, std::string("vorn"), counting());
  ASSERT_TRUE(text.has_value());
  const std::size_t inserted = text->find("- [ ] new <!--t:");
  ASSERT_NE(inserted, std::string::npos);
  // The existing task line is 39 bytes long including its line break. Finding it exactly 39 bytes
  // before the insertion shows that the new task follows it directly, ahead of the blank line that
  // closes the column.
  EXPECT_EQ(text->rfind("- [ ] Ship the Parser! <!--t:aaaaaa-->\n", inserted) + 39, inserted);
  EXPECT_LT(inserted, text->find("## Done"));
  const model::Document after = parsed(*text);
  // The position in the text is not enough: parsing again confirms that the task belongs to the
  // column.
  EXPECT_EQ(after.task(*new_tasks(target, *text)[0].id)->column, std::optional<std::string>("vorn"));

  // No such column: at the end. CR LF files get CR LF lines.
  std::string crlf;
  for (char c : kTarget) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  const model::Document crlf_target = parsed(crlf);
  auto appended = scan::import_text(crlf_target, report, std::string("nope"), counting());
  ASSERT_TRUE(appended.has_value());
  // The original is kept byte for byte as a prefix, so the tail can be cut off by length and
  // checked alone.
  EXPECT_TRUE(appended->starts_with(crlf));
  const std::string tail = appended->substr(crlf.size());
  EXPECT_TRUE(tail.starts_with("- [ ] new <!--t:"));
  EXPECT_TRUE(tail.ends_with("-->\r\n"));
  EXPECT_NE(tail.find("#scan-vorn\r\n      ↳ 来源 a.rs:1"), std::string::npos);
  // The first line feed before a note must sit one byte after a carriage return, so a bare LF
  // there would fail.
  EXPECT_EQ(tail.find("\n      ↳"), tail.find("\r\n      ↳") + 1);
}

TEST(ImportText, EqualFindingsBecomeTwoTasksAndNothingToImportKeepsTheText) {
  const model::Document target = parsed(std::string(kTarget));
  scan::ScanReport report;
  // The two findings differ only in path. Nothing merges them, and each must receive its own id.
  report.code_comments = {{"a.rs", 1, "FIXME", "same"}, {"b.rs", 1, "FIXME", "same"}};
  auto text = scan::import_text(target, report, std::nullopt);
  ASSERT_TRUE(text.has_value());
  const std::vector<model::Task> tasks = new_tasks(target, *text);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_NE(*tasks[0].id, *tasks[1].id);
  // With nothing to import, the result is the source text itself, not a fresh rendering of the
  // document.
  EXPECT_EQ(scan::import_text(target, scan::ScanReport{}, std::nullopt).value(), target.text);
}

TEST(ImportText, ARandomSourceFailureGivesNoText) {
  const model::Document target = parsed(std::string(kTarget));
  // Fails on its first call without filling the buffer. The sample report is not empty, so an id
  // is needed and the failure has to surface as an error, not as a partly written text.
  const id::ByteSource broken = [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no entropy"));
  };
  auto text = scan::import_text(target, sample_report(), std::nullopt, broken);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), error::Kind::RandomSource);
}

// ---- neutralising --------------------------------------------------------------------------

TEST(Neutralize, NoMarkerAndNoSecondLineSurvives) {
  // Removing a marker can join its neighbours into a new one, so removal has to repeat until none
  // is left. In the third row, taking out the inner opener leaves another opener, and taking out
  // the inner closer leaves another closer; only after both are gone does "t:x" remain. Control
  // characters become spaces instead of vanishing, which keeps words apart.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a <!--t:abcdef--> b", "a t:abcdef b"},
      {"<<!--!--t:x---->>", "t:x"},
      {"<!-<!---->-", "<!--"},  // checked below: nothing is left
      {"---->", "--"},
      {"tab\there", "tab here"},
      {"lone\rCR", "lone CR"},
      {std::string("nul\0x", 5), "nul x"},
      {"esc\x1b[0m", "esc [0m"},
      {"ok ↳ 来源", "ok ↳ 来源"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const std::string out = scan::neutralize(input);
    EXPECT_EQ(out.find("<!--"), std::string::npos);
    EXPECT_EQ(out.find("-->"), std::string::npos);
    // The cast is needed where char is signed: the bytes of the arrow and the Chinese text would
    // be negative and fall below 0x20.
    for (const char c : out) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    // The row whose expected value is the bare opener uses it as a flag: only the general checks
    // above apply to it, not the exact comparison.
    if (expected != "<!--") {
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(Neutralize, AScannedCommentCannotPlantAnIdOrASecondLine) {
  TempDir dir;
  write_file(dir / "VORN.md", kTarget);
  // The first comment nests its markers so that a single removal pass would leave a working id.
  // The second holds a lone CR, which must neither end the comment nor start a new line in the
  // import.
  write_file(dir / "evil.rs",
             "// FIXME: take <<!--!--t:zzzzzz---->> over\r\n"
             "// HACK: split\rline <!--n:aaaaaa-->\n");
  // The file name carries markers as well, because the path is written into the note and needs the
  // same treatment as the text.
  write_file(dir / "ev<!--il-->.md", "- [ ] box <!--n:bbbbbb-->\n");
  const model::Document target = parsed(std::string(kTarget));
  const scan::ScanReport report = scan::scan(dir.path(), dir / "VORN.md", target, {});
  ASSERT_EQ(report.code_comments.size(), 2u);
  ASSERT_EQ(report.loose_checkboxes.size(), 1u);
  auto text = scan::import_text(target, report, std::nullopt);
  ASSERT_TRUE(text.has_value());
  const model::Document after = parsed(*text);
  // Exactly three more tasks: a planted second line that parsed as a task would raise the count.
  ASSERT_EQ(after.tasks.size(), target.tasks.size() + 3);
  EXPECT_EQ(after.task("zzzzzz"), nullptr);
  EXPECT_EQ(after.duplicate_ids(), std::vector<std::string>{});
  // Every new task keeps its own note; the old ones are untouched.
  for (std::size_t i = target.tasks.size(); i < after.tasks.size(); ++i) {
    ASSERT_TRUE(after.tasks[i].note.has_value());
  }
  // One scanned comment names aaaaaa in a note marker, so an unchanged note shows that the import
  // attached nothing to that existing task.
  EXPECT_EQ(after.task("aaaaaa")->note, target.task("aaaaaa")->note);
  EXPECT_NE(text->find("take t:zzzzzz over"), std::string::npos);
  EXPECT_NE(text->find("来源 evil.md:1"), std::string::npos);
}

}  // namespace
