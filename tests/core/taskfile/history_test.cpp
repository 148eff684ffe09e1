/*
 * Exercises the restore-point history kept beside a task file, and the line diff that compares two
 * texts. The history tests build a temporary folder, take restore points or write the index and
 * blobs by hand, and then check what the history reads from it. A restore point is a numbered blob
 * with the file's exact bytes plus one JSON line in the index, and a number counts as used when
 * either of the two carries it. The diff tests need no folder: they use small examples, size
 * limits, and a plain full-table diff that random texts are checked against.
 */
#include "core/taskfile/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vorn;
using history::DiffHunk;
using history::DiffKind;
using history::History;
using history::HistoryEntry;
using vorn::testing::read_file;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// Sets TZ for one test and puts the previous value back.
class LocalZone {
 public:
  // The old value is copied into a string before setenv runs, because setenv may overwrite the
  // storage that getenv points to. tzset makes the C library read TZ again.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set before is removed, since an empty TZ is not the same as no TZ.
  ~LocalZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> previous_;
};

// Builds an index line by hand with a fixed time, operation and size. Nothing is escaped, and
// extra goes in just before the closing brace, so it has to start with a comma.
std::string index_line(std::uint64_t version, std::string_view file, std::string_view blob,
                       std::string_view extra = "") {
  return fmt::format(R"({{"version":{},"at":"2024-05-01T10:00:00+08:00","file":"{}","op":"board-edit","bytes":1,"blob":"{}"{}}})",
                     version, file, blob, extra);
}

std::vector<std::uint64_t> versions_of(const std::vector<HistoryEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.version);
  return out;
}

// "YYYY-MM-DDTHH:MM:SS", then no fraction or one of 3, 6 or 9 digits, then `offset`.
bool is_local_time(std::string_view at, std::string_view offset) {
  // A '0' in the shape stands for any digit; the other characters must match exactly.
  constexpr std::string_view shape = "0000-00-00T00:00:00";
  // Checked first so that the loop stays inside the string and the length computed for the
  // fraction cannot wrap below zero.
  if (at.size() < shape.size() + offset.size() || !at.ends_with(offset)) return false;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    // isdigit is undefined for negative values, which a plain char can hold for bytes above 127.
    if (shape[k] == '0' ? !std::isdigit(static_cast<unsigned char>(at[k])) : at[k] != shape[k]) return false;
  }
  // What lies between the 19 characters of the shape and the offset: for
  // "2023-11-15T06:13:20.500+08:00" this is ".500".
  std::string_view fraction = at.substr(shape.size(), at.size() - shape.size() - offset.size());
  if (fraction.empty()) return true;
  if (fraction[0] != '.') return false;
  fraction.remove_prefix(1);
  return (fraction.size() == 3 || fraction.size() == 6 || fraction.size() == 9) &&
         fraction.find_first_not_of("0123456789") == std::string_view::npos;
}

// Takes a restore point that is expected to exist. An error or an empty result is recorded as a
// failure and gives a default entry, so the caller's own checks still run. The message after << is
// evaluated only when the expectation fails, so error() is not called on a success.
HistoryEntry take(const History& h, const std::filesystem::path& file, std::string_view op) {
  auto taken = history::snapshot(h, file, op);
  EXPECT_TRUE(taken) << taken.error().display();
  EXPECT_TRUE(taken && taken->has_value());
  return taken && *taken ? **taken : HistoryEntry{};
}

TEST(HistorySnapshot, FirstRestorePointCreatesTheLayoutAndOneExactIndexLine) {
  // POSIX zone strings count westward, so CST-8 is eight hours east of UTC and prints as +08:00.
  LocalZone zone("CST-8");
  TempDir dir;
  const auto file = dir / "VORN.md";
  write_file(file, "---\nvorn-spec: 1\n---\n- [ ] 任务 \"quoted\"\n");
  const History h{history::history_dir(file)};
  EXPECT_EQ(h.dir, dir / ".vorn" / "history");

  const HistoryEntry e = take(h, file, "board-add");
  EXPECT_EQ(e.version, 1u);
  EXPECT_EQ(e.file, "VORN.md");
  EXPECT_EQ(e.op, "board-add");
  // Bytes, not characters: the lines take 4, 13, 4 and 22 bytes, and the two Chinese characters
  // count three each.
  EXPECT_EQ(e.bytes, 43u);
  EXPECT_EQ(e.blob, "v000001.snap");
  EXPECT_TRUE(is_local_time(e.at, "+08:00")) << e.at;

  // The single * makes git ignore everything in the folder, this file included.
  EXPECT_EQ(read_file(dir / ".vorn" / ".gitignore"), "*\n");
  EXPECT_EQ(read_file(h.dir / "v000001.snap"), read_file(file));
  // The time differs from run to run, so it is taken from the returned entry; the rest of the
  // line, field order included, is fixed.
  EXPECT_EQ(read_file(h.dir / "index.jsonl"),
            R"({"version":1,"at":")" + e.at +
                R"(","file":"VORN.md","op":"board-add","bytes":43,"blob":"v000001.snap"})" "\n");
  // The lock file stays in place after the snapshot has finished.
  EXPECT_TRUE(std::filesystem::exists(h.dir / ".index.jsonl.lock"));
  EXPECT_EQ(h.entries(), std::vector<HistoryEntry>{e});
  auto back = h.read(1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, read_file(file));
}

TEST(HistorySnapshot, MissingTaskFileGivesNothingAndCreatesNothing) {
  TempDir dir;
  const auto file = dir / "VORN.md";
  auto taken = history::snapshot(History{history::history_dir(file)}, file, "board-add");
  // The outer result is a success and the optional inside it is empty: a missing file is nothing
  // to save, not an error.
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / ".vorn"));
}

TEST(HistorySnapshot, ExistingGitignoreIsLeftAsItIs) {
  TempDir dir;
  const auto file = dir / "VORN.md";
  write_file(file, "x");
  std::filesystem::create_directories(dir / ".vorn");
  write_file(dir / ".vorn" / ".gitignore", "history/\n");
  take(History{history::history_dir(file)}, file, "adopt");
  EXPECT_EQ(read_file(dir / ".vorn" / ".gitignore"), "history/\n");
}

TEST(HistorySnapshot, TaskFilesOfOneFolderShareOneSequence) {
  TempDir dir;
  const auto a = dir / "VORN.md";
  const auto b = dir / "notes.md";
  const History h{history::history_dir(a)};
  write_file(a, "a1");
  write_file(b, "b1");
  take(h, a, "board-add");
  take(h, b, "configure-columns");
  write_file(a, "a2");
  take(h, a, "board-done");

  auto for_a = h.entries_for(a);
  ASSERT_TRUE(for_a);
  // The three restore points are numbered 1, 2 and 3 across both files, so this file owns 1 and 3
  // and the other one owns 2.
  EXPECT_EQ(versions_of(*for_a), (std::vector<std::uint64_t>{1, 3}));
  auto for_b = h.entries_for(b);
  ASSERT_TRUE(for_b);
  EXPECT_EQ(versions_of(*for_b), (std::vector<std::uint64_t>{2}));

  EXPECT_EQ(h.read_for(a, 3).value_or("?"), "a2");
  EXPECT_EQ(h.read_for(b, 2).value_or("?"), "b1");
  // Version 2 exists but belongs to notes.md. Asking for it through the wrong file gives the same
  // message as a version that does not exist.
  auto foreign = h.read_for(a, 2);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "history version 2 not found");
  auto missing = h.entry(4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "history version 4 not found");
}

TEST(HistorySnapshot, PerFileOperationsNeedAUsableFileName) {
  TempDir dir;
  const History h{dir / ".vorn" / "history"};
  // A path ending in "..", one with no file name, and one whose name holds a byte that is not
  // UTF-8.
  for (const std::filesystem::path& p : {std::filesystem::path(dir / ".."),
                                         std::filesystem::path("/"),
                                         std::filesystem::path(dir / "\xff.md")}) {
    auto listed = h.entries_for(p);
    ASSERT_FALSE(listed) << p;
    EXPECT_EQ(listed.error().kind(), error::Kind::MissingFrontmatter);
    auto read = h.read_for(p, 1);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), error::Kind::MissingFrontmatter);
  }
}

TEST(HistoryIndex, BadLinesAreSkippedAndEntriesSortedByVersion) {
  TempDir dir;
  const History h{dir / "history"};
  std::filesystem::create_directories(h.dir);
  // Three of these lines are entries: version 5 and the two of version 3, where an unknown extra
  // field and a trailing carriage return are accepted. The others fail on a repeated key, a
  // version given as a string or a fraction, a negative size, a missing blob, text after the
  // object, or an array in place of an object.
  const std::string lines[] = {
      "",
      "   \t",
      "{not json",
      index_line(5, "VORN.md", "v000005.snap"),
      R"({"version":4,"version":4,"at":"t","file":"VORN.md","op":"o","bytes":1,"blob":"v000004.snap"})",
      R"({"version":"6","at":"t","file":"VORN.md","op":"o","bytes":1,"blob":"v000006.snap"})",
      R"({"version":7.0,"at":"t","file":"VORN.md","op":"o","bytes":1,"blob":"v000007.snap"})",
      R"({"version":8,"at":"t","file":"VORN.md","op":"o","bytes":-1,"blob":"v000008.snap"})",
      R"({"version":9,"at":"t","file":"VORN.md","op":"o","bytes":1})",
      index_line(10, "VORN.md", "v000010.snap") + " trailing",
      R"([11,"t","VORN.md","o",1,"v000011.snap"])",
      index_line(3, "VORN.md", "v000003.snap", R"(,"by":"agent")") + "\r",
      index_line(3, "VORN.md", "v000003.snap", R"(,"op2":1)"),
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  write_file(h.index_path(), text);

  EXPECT_EQ(versions_of(h.entries()), (std::vector<std::uint64_t>{3, 3, 5}));
  // The rejected lines naming versions 6 to 11 do not count, so the number after 5 is 6.
  EXPECT_EQ(h.next_version().value_or(0), 6u);
  // Equal versions keep their order in the file; the first one is the entry.
  EXPECT_EQ(h.entry(3).value().blob, "v000003.snap");
  EXPECT_EQ(h.entries()[0], h.entry(3).value());
}

TEST(HistoryIndex, MissingIndexIsAnEmptyHistory) {
  TempDir dir;
  const History h{dir / "history"};
  EXPECT_TRUE(h.entries().empty());
  EXPECT_EQ(h.next_version().value_or(0), 1u);
}

TEST(HistoryIndex, LineTornInsideACharacterHidesOnlyItself) {
  TempDir dir;
  const History h{dir / "history"};
  std::filesystem::create_directories(h.dir);
  const std::string whole = index_line(2, "任务.md", "v000002.snap");
  // Cuts one byte into a three-byte character, so the line ends in a lone lead byte and has no
  // closing brace.
  const std::string torn = whole.substr(0, whole.find("任") + 1);
  ASSERT_FALSE(vorn::text::is_valid_utf8(torn));
  write_file(h.index_path(), index_line(1, "任务.md", "v000001.snap") + "\n" + torn + "\n" +
                                 index_line(3, "任务.md", "v000003.snap") + "\n");
  // The invalid byte costs its own line and no other, although it makes the file as a whole
  // invalid UTF-8.
  EXPECT_EQ(versions_of(h.entries()), (std::vector<std::uint64_t>{1, 3}));
}

TEST(HistoryIndex, TornLastLineDoesNotSwallowTheNextEntry) {
  TempDir dir;
  const auto file = dir / "VORN.md";
  write_file(file, "x");
  const History h{history::history_dir(file)};
  take(h, file, "board-add");
  // A writer killed in the middle of its line.
  {
    std::string index = read_file(h.index_path());
    // The half line has no newline. The next entry has to start on a line of its own, or it would
    // be glued to this piece and both would be unreadable.
    write_file(h.index_path(), index + R"({"version":2,"at":"2024-)");
  }
  const HistoryEntry e = take(h, file, "board-edit");
  // The torn line is no entry and no blob carries the number 2, so 2 is still free.
  EXPECT_EQ(e.version, 2u);
  EXPECT_EQ(versions_of(h.entries()), (std::vector<std::uint64_t>{1, 2}));
}

TEST(HistoryNextVersion, NeverReusesANumberABlobAlreadyHas) {
  TempDir dir;
  const auto file = dir / "VORN.md";
  const History h{history::history_dir(file)};
  std::filesystem::create_directories(h.dir);
  // Blobs without index lines (an index line lost, or a copied folder).
  write_file(h.dir / "v000007.snap", "older");
  // Names that are no version's blob.
  for (const char* name : {"v0000012.snap", "v12.snap", "v000013.snap.bak", "x000014.snap",
                           ".v000015.snap.vorn-tmp-1-0", "v99999999999999999999999.snap"}) {
    // These names have too many or too few digits, something after the suffix, another first
    // letter, the form of a temporary file, or a number too large for 64 bits. Counting any of
    // them would push the next version past 8.
    write_file(h.dir / name, "noise");
  }
  // There is no index yet, so the blob v000007.snap alone decides: 7 + 1 = 8.
  EXPECT_EQ(h.next_version().value_or(0), 8u);
  write_file(h.index_path(), index_line(3, "VORN.md", "v000003.snap") + "\n");
  // The larger of the two sources counts: the index ends at 3 but a blob has 7, so 8 stays the
  // answer. Once the index names 9, it leads and gives 10.
  EXPECT_EQ(h.next_version().value_or(0), 8u);
  write_file(h.index_path(), index_line(9, "VORN.md", "v000009.snap") + "\n");
  EXPECT_EQ(h.next_version().value_or(0), 10u);

  write_file(file, "now");
  EXPECT_EQ(take(h, file, "board-add").version, 10u);
  EXPECT_EQ(read_file(h.dir / "v000007.snap"), "older");
  EXPECT_EQ(read_file(h.dir / "v000010.snap"), "now");
}

TEST(HistoryNextVersion, ExhaustedNumbersAreRefusedNotReused) {
  TempDir dir;
  const auto file = dir / "VORN.md";
  write_file(file, "x");
  const History h{history::history_dir(file)};
  std::filesystem::create_directories(h.dir);
  // The largest 64-bit number; adding one would wrap to 0 and start the numbering again.
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  write_file(h.index_path(), index_line(last, "VORN.md", history::blob_name(last)) + "\n");
  write_file(h.dir / history::blob_name(last), "the last one");

  auto taken = history::snapshot(h, file, "board-add");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), error::Kind::HistoryEncode);
  // The refusal leaves the existing blob as it was.
  EXPECT_EQ(read_file(h.dir / history::blob_name(last)), "the last one");
}

TEST(HistoryRead, BlobNamesOtherThanTheVersionsOwnAreNotFound) {
  TempDir dir;
  const History h{dir / ".vorn" / "history"};
  std::filesystem::create_directories(h.dir);
  write_file(dir / ".vorn" / "x", "not a blob");
  write_file(h.dir / "v000002.snap", "version two's blob");
  // A blob name has to be exactly the one its version gives. "../x" and "v000002.snap" do exist,
  // yet version 1 must not lead out of the folder and version 3 must not return the text of
  // version 2; "v4.snap" lacks the leading zeros.
  write_file(h.index_path(), index_line(1, "VORN.md", "../x") + "\n" +
                                 index_line(2, "VORN.md", "/etc/passwd") + "\n" +
                                 index_line(3, "VORN.md", "v000002.snap") + "\n" +
                                 index_line(4, "VORN.md", "v4.snap") + "\n");
  for (std::uint64_t v : {1, 2, 3, 4}) {
    auto read = h.read(v);
    ASSERT_FALSE(read) << v;
    EXPECT_EQ(read.error().display(), fmt::format("history version {} not found", v));
  }
}

TEST(HistoryRead, BlobsAreStoredExactlyAndReadBackOnlyAsUtf8) {
  TempDir dir;
  const auto file = dir / "VORN.md";
  const History h{history::history_dir(file)};
  std::string big(3 * 1024 * 1024, 'a');
  big[12345] = '\n';
  write_file(file, big);
  take(h, file, "scan-import");
  // The byte \xe9 is é in Latin-1 but is not valid UTF-8 here. The snapshot still stores it byte
  // for byte, and the refusal comes when the text is read back.
  write_file(file, "caf\xe9\n");
  take(h, file, "restore");

  EXPECT_EQ(h.read(1).value_or("?"), big);
  EXPECT_EQ(read_file(h.dir / "v000002.snap"), "caf\xe9\n");
  auto latin1 = h.read(2);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().display(), "file is not valid UTF-8");

  std::filesystem::remove(h.dir / "v000001.snap");
  auto gone = h.read(1);
  ASSERT_FALSE(gone);
  // The index line is still there, so the version is known; the missing blob is reported as a file
  // error with its path, not as an unknown version.
  EXPECT_EQ(gone.error().kind(), error::Kind::Io);
  EXPECT_EQ(gone.error().path(), h.dir / "v000001.snap");
}

TEST(HistoryEntryJson, IndexLinesAreCompactEscapedJson) {
  HistoryEntry e{12, "2024-05-01T10:00:00.5+08:00", "任务.md", "say \"hi\"\n", 7, "v000012.snap"};
  EXPECT_EQ(history::to_json(e).value_or("?"),
            R"({"version":12,"at":"2024-05-01T10:00:00.5+08:00","file":"任务.md","op":"say \"hi\"\n","bytes":7,"blob":"v000012.snap"})");
  EXPECT_EQ(history::parse_entry(history::to_json(e).value()), e);
  // JSON text has to be valid UTF-8, so an operation with a stray byte is refused instead of being
  // written to the index.
  e.op = "bad \xff";
  auto refused = history::to_json(e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::HistoryEncode);
}

// The fraction takes the fewest of 0, 3, 6 or 9 digits that lose nothing: 120,000,000 ns is
// ".120", and 1,000 ns needs six digits, ".000001".
TEST(HistoryLocalTime, ShortestExactFractionAndNumericOffset) {
  struct Case {
    const char* tz;
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* at;
  };
  const Case cases[] = {
      {"CST-8", 0, 0, "1970-01-01T08:00:00+08:00"},
      {"CST-8", 1'700'000'000, 500'000'000, "2023-11-15T06:13:20.500+08:00"},
      {"CST-8", 1'700'000'000, 120'000'000, "2023-11-15T06:13:20.120+08:00"},
      {"CST-8", 1'700'000'000, 123'456'000, "2023-11-15T06:13:20.123456+08:00"},
      {"CST-8", 1'700'000'000, 1'000, "2023-11-15T06:13:20.000001+08:00"},
      {"CST-8", 1'700'000'000, 1, "2023-11-15T06:13:20.000000001+08:00"},
      {"CST-8", 1'700'000'000, 999'999'999, "2023-11-15T06:13:20.999999999+08:00"},
      {"UTC0", 1'700'000'000, 0, "2023-11-14T22:13:20+00:00"},
      {"<-0330>3:30", 1'700'000'000, 0, "2023-11-14T18:43:20-03:30"},
      {"<+0545>-5:45", 1'700'000'000, 0, "2023-11-15T03:58:20+05:45"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so the previous zone is put back before the next one is set.
    LocalZone zone(c.tz);
    EXPECT_EQ(history::format_local_time(c.seconds, c.nanos), c.at) << c.tz;
  }
}

// ---- line diff ----

DiffHunk ctx(std::uint64_t l, std::uint64_t r, std::string t) { return {l, r, DiffKind::Context, std::move(t)}; }
// An added line has no left number and a removed line no right number; the numbers count from 1.
DiffHunk add(std::uint64_t r, std::string t) { return {std::nullopt, r, DiffKind::Added, std::move(t)}; }
DiffHunk rem(std::uint64_t l, std::string t) { return {l, std::nullopt, DiffKind::Removed, std::move(t)}; }

std::vector<DiffHunk> diff(std::string_view left, std::string_view right) {
  auto hunks = history::diff_lines(left, right);
  EXPECT_TRUE(hunks) << hunks.error().display();
  return hunks ? *hunks : std::vector<DiffHunk>{};
}

TEST(DiffLines, Examples) {
  struct Case {
    std::string left;
    std::string right;
    std::vector<DiffHunk> hunks;
  };
  // A final newline and a carriage return before a newline make no difference, but a carriage
  // return inside a line does. The empty text has no lines, while a lone newline is one empty
  // line. Text replaced in place shows as a removal followed by an addition.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", "a\nc\nd", {ctx(1, 1, "a"), rem(2, "b"), ctx(3, 2, "c"), add(3, "d")}},
      {"x\n", "y", {rem(1, "x"), add(1, "y")}},
      {"x", "y\n", {rem(1, "x"), add(1, "y")}},
      {"a\nb\n", "a\nb\n", {ctx(1, 1, "a"), ctx(2, 2, "b")}},
      {"", "p\nq\n", {add(1, "p"), add(2, "q")}},
      {"p\nq", "", {rem(1, "p"), rem(2, "q")}},
      {"", "", {}},
      {"\n", "", {rem(1, "")}},
      {"a\r\nb\r\n", "a\nb", {ctx(1, 1, "a"), ctx(2, 2, "b")}},
      {"a\rb\n", "a\n", {rem(1, "a\rb"), add(1, "a")}},
      // Ties take the removal first, also where the common tail lies.
      {"x\na\n", "a\ny\na\n", {rem(1, "x"), ctx(2, 1, "a"), add(2, "y"), add(3, "a")}},
  };
  for (const Case& c : cases) EXPECT_EQ(diff(c.left, c.right), c.hunks) << c.left << " | " << c.right;
}

TEST(DiffLines, CountsAndJson) {
  const auto hunks = diff("a\nb\nc\n", "a\nc\nd \"q\"");
  EXPECT_EQ(history::diff_counts(hunks), (history::DiffCounts{1, 1}));
  // A side that has no line is written as null, and the key is still present.
  EXPECT_EQ(history::to_json(hunks),
            R"([{"left_line":1,"right_line":1,"kind":"context","text":"a"},)"
            R"({"left_line":2,"right_line":null,"kind":"removed","text":"b"},)"
            R"({"left_line":3,"right_line":2,"kind":"context","text":"c"},)"
            R"({"left_line":null,"right_line":3,"kind":"added","text":"d \"q\""}])");
  EXPECT_EQ(history::to_json(std::vector<DiffHunk>{}), "[]");
}

// Texts made with different tags have no line in common, which leaves nothing to trim between
// them.
std::string numbered_lines(std::size_t count, std::string_view tag) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("{} line {}\n", tag, i);
  return text;
}

TEST(DiffLines, LargeTextsWithFewChangesAreCompared) {
  // 40,000 lines each: a full table would take over 6 GB.
  std::string left = numbered_lines(40'000, "same");
  std::string right = left;
  right.replace(right.find("same line 20000\n"), 16, "changed line\n");
  right.insert(right.find("same line 20100\n"), "inserted\n");
  auto hunks = history::diff_lines(left, right);
  ASSERT_TRUE(hunks) << hunks.error().display();
  // 39,999 lines in common, one removed and two added.
  EXPECT_EQ(hunks->size(), 40'002u);
  // The first count is the additions: the changed line and the inserted one, against one removal.
  EXPECT_EQ(history::diff_counts(*hunks), (history::DiffCounts{2, 1}));
  EXPECT_EQ((*hunks)[20'000], rem(20'001, "same line 20000"));
  EXPECT_EQ((*hunks)[20'001], add(20'001, "changed line"));
  EXPECT_EQ((*hunks)[20'101], add(20'101, "inserted"));
  EXPECT_EQ(hunks->back(), ctx(40'000, 40'001, "same line 39999"));
}

TEST(DiffLines, TooDifferentTextsAreRefusedWithinTheBudget) {
  const std::string left = "head\n" + numbered_lines(5'000, "left") + "tail\n";
  const std::string right = "head\n" + numbered_lines(5'000, "right") + "tail\n";
  auto hunks = history::diff_lines(left, right);
  ASSERT_FALSE(hunks);
  // The shared head and tail are trimmed before the size is judged, so the message says 5000 and
  // not 5002. The table would need 5,001 x 5,001 x 4 bytes, about 100 MB.
  EXPECT_EQ(hunks.error().kind(), error::Kind::InvalidInput);
  EXPECT_EQ(hunks.error().display(),
            "texts are too different to compare line by line (5000 x 5000 lines)");
  // Just inside the budget: (4095 + 1) x (4095 + 1) four-byte counts are 64 MiB.
  auto fits = history::diff_lines(numbered_lines(4'095, "left"), numbered_lines(4'095, "right"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(history::diff_counts(*fits), (history::DiffCounts{4'095, 4'095}));
  // One more line on the left makes it 4,097 x 4,096 x 4 bytes, 16 KiB over the budget.
  EXPECT_FALSE(history::diff_lines(numbered_lines(4'096, "left"), numbered_lines(4'095, "right")));
}

// The plain full-table diff, as the reference the trimmed one must match.
std::vector<DiffHunk> reference_diff(std::string_view left_text, std::string_view right_text) {
  const auto left = history::split_lines(left_text);
  const auto right = history::split_lines(right_text);
  const std::size_t n = left.size();
  const std::size_t m = right.size();
  // t[i][j] is the length of the longest common run of lines, gaps allowed, between left from i on
  // and right from j on. The extra row and column stay 0 and stand for a side that is used up.
  std::vector<std::vector<std::uint32_t>> t(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  // Filled from the end, because a cell needs the row below it and the cell to its right. The i--
  // > 0 form stops at 0 without taking an unsigned index below it.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      t[i][j] = left[i] == right[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  std::vector<DiffHunk> out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    // An equal pair is taken at once. Otherwise the walk drops the line whose loss keeps the
    // longer match, and a tie removes from the left. For left x, a and right a, y, a, both choices
    // keep 1 at the start, so x is removed and the first a is matched, not the last one.
    if (left[i] == right[j]) {
      out.push_back(ctx(i + 1, j + 1, std::string(left[i])));
      ++i;
      ++j;
    } else if (t[i + 1][j] < t[i][j + 1]) {
      out.push_back(add(j + 1, std::string(right[j])));
      ++j;
    } else {
      out.push_back(rem(i + 1, std::string(left[i])));
      ++i;
    }
  }
  // One side is used up here, so at most one of these two loops does anything.
  for (; i < n; ++i) out.push_back(rem(i + 1, std::string(left[i])));
  for (; j < m; ++j) out.push_back(add(j + 1, std::string(right[j])));
  return out;
}

TEST(DiffLines, TrimmedTableGivesExactlyTheFullTablesHunks) {
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937_64 random(20240501);
  // So few different lines make repeats and ties common. The empty line and "a\r" also bring in
  // blank lines and carriage returns at line ends.
  const std::string_view alphabet[] = {"a", "b", "c", "", "a\r"};
  auto random_text = [&](std::size_t max_lines, std::size_t letters) {
    std::string text;
    const std::size_t lines = random() % (max_lines + 1);
    for (std::size_t k = 0; k < lines; ++k) {
      text += alphabet[random() % letters];
      // The last line gets its newline in about half of the cases, so both endings are met.
      if (k + 1 < lines || random() % 2 == 0) text += '\n';
    }
    return text;
  };
  for (int round = 0; round < 20'000; ++round) {
    // Cycles through 2, 3, 4 and 5 letters; the carriage return joins in only with 5.
    const std::size_t letters = 2 + round % 4;
    std::string left = random_text(9, letters);
    std::string right = random_text(9, letters);
    // Share a head and a tail often, where the trimming matters.
    if (round % 3 == 0) {
      const std::string head = random_text(4, letters) + "\n";
      // The newline in front keeps the tail from running into the last line of the middle part, as
      // the one after the head does at the other end.
      const std::string tail = "\n" + random_text(4, letters);
      left = head + left + tail;
      right = head + right + tail;
    }
    ASSERT_EQ(diff(left, right), reference_diff(left, right)) << "left:\n" << left << "\nright:\n" << right;
  }
}

}  // namespace

// A restore point follows from the last one this process took only while the
// folder reads as that write left it: lines appended by another writer, blobs
// added without a line, and an index replaced by another file all count.
TEST(HistoryNextVersion, FollowsWhatOthersWroteSinceTheLastRestorePoint) {
  TempDir dir;
  const auto file = dir / "VORN.md";
  write_file(file, "a");
  const History h{history::history_dir(file)};
  // Two restore points come first, so the process has a last write of its own to follow on from.
  EXPECT_EQ(take(h, file, "board-add").version, 1u);
  EXPECT_EQ(take(h, file, "board-add").version, 2u);

  // Another writer's line.
  write_file(h.index_path(), read_file(h.index_path()) + index_line(7, "VORN.md", "v000007.snap") + "\n");
  EXPECT_EQ(take(h, file, "board-edit").version, 8u);

  // A blob without a line, copied in later (the folder's time moves on).
  write_file(h.dir / "v000020.snap", "copied");
  // The first entry leaves the access time alone; the second moves the folder's modification time
  // five seconds ahead, so it differs even when the clock of the file system is coarse.
  const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, h.dir.c_str(), later, 0), 0);
  EXPECT_EQ(take(h, file, "board-edit").version, 21u);
  EXPECT_EQ(read_file(h.dir / "v000020.snap"), "copied");

  // The index swapped for another file of the same size, naming a larger version.
  std::string index = read_file(h.index_path());
  const auto at = index.find("\"version\":21,");
  ASSERT_NE(at, std::string::npos);
  // Both replacements keep the length, 13 characters here and 12 for the blob name, so the size of
  // the index cannot give the swap away.
  index.replace(at, 13, "\"version\":40,");
  const auto blob = index.find("v000021.snap");
  ASSERT_NE(blob, std::string::npos);
  index.replace(blob, 12, "v000040.snap");
  write_file(dir / "swap", index);
  // The rename puts a different file under the index's name instead of rewriting the old one.
  std::filesystem::rename(dir / "swap", h.index_path());
  EXPECT_EQ(take(h, file, "board-edit").version, 41u);
  // Version 20 had a blob but never a line, and the line of 21 now says 40, so neither number is
  // listed.
  EXPECT_EQ(versions_of(h.entries()), (std::vector<std::uint64_t>{1, 2, 7, 8, 40, 41}));
}
