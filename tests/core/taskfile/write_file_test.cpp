/*
 * Checks how a task file is replaced on disk and how a write is refused once the file has changed
 * since it was read. The tests work on real files, each in a temporary folder of its own. A
 * document carries the path, modification time and hash seen at the read; the lock compares these
 * with the file as it is now, and only a match lets the write go ahead. Many tests end by listing
 * the folder, so that a temporary file left behind would show up.
 */
#include "core/taskfile/write_file.hpp"

#include <chrono>
#include <string>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/taskfile/parse.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vorn;
using vorn::testing::read_file;
using vorn::testing::TempDir;

// "first" is task 0 and "second" is task 1. The SetChecked changes below pick their task by this
// index.
constexpr std::string_view kBoard =
    "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: done\n    name: Done\n"
    "    type: done\n---\n## Todo\n- [ ] first <!--t:aaaaaa-->\n- [ ] second <!--t:bbbbbb-->\n";

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // directory_iterator gives entries in no fixed order, so the names are sorted to be comparable.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, so the result compares directly
  // with a value such as 0600.
  return st.st_mode & 07777;
}

mode_t current_umask() {
  // POSIX offers no call that only reads the umask: it has to be set to learn the old value. The
  // mask belongs to the whole process, so it is put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// A document as a reader saw the file right now: its bytes' hash and its mtime.
model::Document read_view(const std::filesystem::path& path) {
  // Fills in only the text and the source and does not parse, so any bytes will do, even text that
  // is not valid UTF-8. The task list stays empty.
  model::Document doc;
  doc.text = read_file(path);
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  doc.source = model::SourceInfo{
      path,
      model::FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
      text::fnv1a64(doc.text)};
  return doc;
}

void set_mtime(const std::filesystem::path& path, timespec when) {
  // The first entry is the access time and the second the modification time. Tests set times
  // explicitly because two quick writes could otherwise end up with the same timestamp.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec mtime_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(AtomicWrite, ReplacesTheTargetAndKeepsItsPermissionBits) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  vorn::testing::write_file(target, "old");
  // A mode unlike the usual default shows that the bits are carried over from the old file and not
  // newly chosen.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // A reader that has the old file open keeps reading the old bytes.
  const int reader = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(write::atomic_write(target, "new content\n"));
  EXPECT_EQ(read_file(target), "new content\n");
  EXPECT_EQ(mode_of(target), 0600u);
  char buf[8] = {};
  // The open descriptor still refers to the old file, because the name was moved to a new one. Had
  // the target been rewritten in place, these three bytes would not be "old".
  EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  ::close(reader);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"VORN.md"});
}

TEST(AtomicWrite, CreatesAMissingTargetWithTheDefaultMode) {
  TempDir dir;
  const auto target = dir / "fresh.md";
  // Empty content is a valid write and must still create the file.
  ASSERT_TRUE(write::atomic_write(target, ""));
  EXPECT_EQ(read_file(target), "");
  // With a umask of 022, for example, this is 0644.
  EXPECT_EQ(mode_of(target), 0666u & ~current_umask());
}

TEST(AtomicWrite, SkipsALeftoverTemporaryNameAndLeavesItAlone) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  const std::string pid = std::to_string(::getpid());
  // A temporary name is made of a dot, the target's name, the process ID and a counter that starts
  // at 0. Taking number 0 in advance forces the writer on to 1.
  const auto leftover = dir / (".VORN.md.vorn-tmp-" + pid + "-0");
  vorn::testing::write_file(leftover, "a crashed writer's bytes");

  // Watch the folder to see which temporary name is created and moved.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Non-blocking, so the read below returns at once instead of hanging if no event was raised.
  ASSERT_GE(watch, 0);
  // The leftover file was created before the watch, so its own creation is not among the events.
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_MOVED_FROM), 0);
  ASSERT_TRUE(write::atomic_write(target, "fresh"));
  std::vector<std::string> events;
  // The aligned buffer allows its bytes to be read as inotify_event structures.
  alignas(inotify_event) char buffer[4096];
  const ssize_t got = ::read(watch, buffer, sizeof buffer);
  for (ssize_t at = 0; at < got;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
    events.push_back(std::string((ev->mask & IN_CREATE) ? "create " : "move ") + ev->name);
    // Events vary in length: a fixed header is followed by len bytes holding the name and its
    // padding. A fixed step would land in the middle of an event.
    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  ::close(watch);

  const std::string used = ".VORN.md.vorn-tmp-" + pid + "-1";
  // Exactly two events mean that number 0 was neither created nor moved, and that the bytes
  // reached the target through a rename.
  EXPECT_EQ(events, (std::vector<std::string>{"create " + used, "move " + used}));
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_EQ(read_file(leftover), "a crashed writer's bytes");
}

TEST(AtomicWrite, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "board.md";
  // A regular file cannot be renamed over a directory, so the write gets as far as its last step
  // and then fails there.
  std::filesystem::create_directory(target);
  vorn::testing::write_file(target / "inside", "kept");

  auto written = write::atomic_write(target, "bytes");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), error::Kind::Io);
  // A failed rename is reported with the target's path, whereas a failed creation, as in the next
  // test, names the temporary file.
  EXPECT_EQ(written.error().path(), target);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"board.md"});
  EXPECT_EQ(read_file(target / "inside"), "kept");
}

TEST(AtomicWrite, MissingFolderNamesTheTemporaryPath) {
  TempDir dir;
  auto written = write::atomic_write(dir / "gone" / "VORN.md", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), error::Kind::Io);
  EXPECT_EQ(written.error().os_code(), ENOENT);
  // The counter starts at 0 again for this write, and a missing folder does not make it try
  // further numbers.
  EXPECT_EQ(written.error().path(),
            dir / "gone" / (".VORN.md.vorn-tmp-" + std::to_string(::getpid()) + "-0"));
}

TEST(AtomicWrite, BareFileNameWritesInTheCurrentDirectory) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto written = write::atomic_write("VORN.md", "here");
  // The working directory belongs to the whole process. It is restored before the first ASSERT,
  // which could leave the test early, and before the temporary folder goes away.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(read_file(dir / "VORN.md"), "here");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"VORN.md"});
}

TEST(OptimisticLock, PassesForAnUnchangedFileEvenIfNotUtf8) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  // Neither 0xFF nor 0xFE can occur in UTF-8. Validation must work on raw bytes and not decode
  // them.
  vorn::testing::write_file(target, "bytes \xff\xfe");
  const model::Document doc = read_view(target);
  EXPECT_TRUE(write::OptimisticLock(doc).validate());
}

TEST(OptimisticLock, RefusesWhenTheFileIsNotAsItWasRead) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  const std::string lock_text =
      "optimistic lock failed: file changed since it was read; rebase required";

  // Same bytes, written again with a new modification time.
  vorn::testing::write_file(target, kBoard);
  set_mtime(target, timespec{1'700'000'000, 5});
  model::Document doc = read_view(target);
  // One nanosecond later is enough to be refused, so the comparison must not round to seconds.
  set_mtime(target, timespec{1'700'000'000, 6});
  auto same_bytes = write::OptimisticLock(doc).validate();
  ASSERT_FALSE(same_bytes);
  EXPECT_EQ(same_bytes.error().display(), lock_text);

  // Other bytes, modification time put back as it was.
  doc = read_view(target);
  const timespec before = mtime_of(target);
  vorn::testing::write_file(target, std::string(kBoard) + "- [ ] sneaked in\n");
  // With the old time restored, only the content can reveal the change.
  set_mtime(target, before);
  auto same_time = write::OptimisticLock(doc).validate();
  ASSERT_FALSE(same_time);
  EXPECT_EQ(same_time.error().display(), lock_text);

  // A reader that recorded no modification time while the file has one.
  doc = read_view(target);
  // A missing time does not mean "skip this check": it counts as different from the time the file
  // has.
  doc.source->modified.reset();
  EXPECT_FALSE(write::OptimisticLock(doc).validate());

  // A document that was not read from a file.
  model::Document detached;
  auto no_source = write::OptimisticLock(detached).validate();
  ASSERT_FALSE(no_source);
  // Without a source there is nothing to compare with, and this is reported as a lock failure, not
  // as an I/O error.
  EXPECT_EQ(no_source.error().kind(), error::Kind::OptimisticLock);
}

TEST(OptimisticLock, VanishedFileIsAnIoError) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  vorn::testing::write_file(target, kBoard);
  const model::Document doc = read_view(target);
  std::filesystem::remove(target);
  auto checked = write::OptimisticLock(doc).validate();
  ASSERT_FALSE(checked);
  // A missing file is kept apart from a changed one, so a caller is not told to rebase on a file
  // that no longer exists.
  EXPECT_EQ(checked.error().kind(), error::Kind::Io);
  EXPECT_EQ(checked.error().path(), target);
}

TEST(OptimisticLockWrite, AppliesChangesAndReturnsTheFreshDocument) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  vorn::testing::write_file(target, kBoard);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto doc = parse::parse_file(target);
  ASSERT_TRUE(doc) << doc.error().display();

  auto written = write::OptimisticLock(*doc).write({write::change::SetChecked{1, true}});
  ASSERT_TRUE(written) << written.error().display();
  std::string expected(kBoard);
  // Replaces the five characters "- [ ]" of the second task. The rest must stay the same byte for
  // byte.
  expected.replace(expected.find("- [ ] second"), 5, "- [x]");
  EXPECT_EQ(read_file(target), expected);
  EXPECT_EQ(written->text, expected);
  EXPECT_TRUE(written->tasks.at(1).checked);
  EXPECT_EQ(mode_of(target), 0640u);
  // The fresh document carries the new source facts, so it can be written again.
  ASSERT_TRUE(written->source);
  EXPECT_EQ(written->source->hash, text::fnv1a64(expected));
  // Passes only if the returned document has the new file's modification time as well as its hash.
  EXPECT_TRUE(write::OptimisticLock(*written).validate());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"VORN.md"});
}

TEST(OptimisticLockWrite, StaleDocumentWritesNothing) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  vorn::testing::write_file(target, kBoard);
  auto doc = parse::parse_file(target);
  ASSERT_TRUE(doc) << doc.error().display();
  const std::string edited = std::string(kBoard) + "- [ ] by an editor\n";
  vorn::testing::write_file(target, edited);

  auto written = write::OptimisticLock(*doc).write({write::change::SetChecked{0, true}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), error::Kind::OptimisticLock);
  EXPECT_EQ(read_file(target), edited);

  // A change the writer refuses leaves the file as it was, too.
  auto fresh = parse::parse_file(target);
  ASSERT_TRUE(fresh);
  // The file has three tasks at this point, so index 99 names none of them.
  auto refused = write::OptimisticLock(*fresh).write({write::change::SetChecked{99, true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(target), edited);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"VORN.md"});
}

// A caller that still holds the bytes it read has them compared with the
// file before anything is hashed: the verdict must be the hash check's in
// every case, for the check alone and for the replace.
TEST(OptimisticLock, BytesOfTheReadGiveTheHashCheckVerdict) {
  struct Case {
    const char* name;
    std::string now;     // the file's bytes at the check
    bool same_time;      // its modification time put back as read
    bool passes;
  };
  const std::string board(kBoard);
  std::string one_byte_off = board;
  // Swapping one letter keeps the size the same, so comparing sizes alone would miss it.
  one_byte_off[one_byte_off.find("first")] = 'F';
  // The appended and the cut text share a common beginning with what was read. Comparing only the
  // shorter length would wrongly accept both.
  const std::vector<Case> cases = {
      {"unchanged", board, true, true},
      {"same bytes, new time", board, false, false},
      {"other bytes of the same size, time put back", one_byte_off, true, false},
      {"bytes appended, time put back", board + "- [ ] sneaked in\n", true, false},
      {"bytes cut, time put back", board.substr(0, board.size() - 1), true, false},
  };
  for (const Case& c : cases) {
    for (const bool replace : {false, true}) {
      // Each round gets a new folder, because a successful replace changes the file that the next
      // round would start from.
      TempDir dir;
      const auto target = dir / "VORN.md";
      vorn::testing::write_file(target, board);
      set_mtime(target, timespec{1'700'000'000, 5});
      const model::Document doc = read_view(target);
      // The file is rewritten even in the unchanged case, so its time moves and has to be set
      // again on the next line.
      vorn::testing::write_file(target, c.now);
      set_mtime(target, timespec{1'700'000'000, c.same_time ? 5 : 6});

      // Without the bytes of the read, the verdict rests on the recorded time and hash. It is the
      // reference for the two calls below that pass the bytes.
      const bool plain = static_cast<bool>(write::validate_read(*doc.source));
      EXPECT_EQ(plain, c.passes) << c.name;
      if (!replace) {
        EXPECT_EQ(static_cast<bool>(write::validate_read(*doc.source, doc.text)), c.passes) << c.name;
        continue;
      }
      auto replaced = write::replace_task_file(*doc.source, "replacement", doc.text);
      EXPECT_EQ(static_cast<bool>(replaced), c.passes) << c.name;
      if (!replaced) {
        EXPECT_EQ(replaced.error().kind(), error::Kind::OptimisticLock) << c.name;
      }
      // A refused replace must leave the bytes written by the other party, not those that were
      // read.
      EXPECT_EQ(read_file(target), c.passes ? "replacement" : c.now) << c.name;
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"VORN.md"}) << c.name;
    }
  }
}

TEST(ReplaceTaskFile, RefusesATextOverTheReadLimitBeforeWriting) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  vorn::testing::write_file(target, kBoard);
  const model::Document doc = read_view(target);

  // One byte over the limit is the smallest text that has to be refused.
  auto refused = write::replace_task_file(*doc.source, std::string(write::task_file_size_limit + 1, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "operation would create an invalid task line: source would exceed 2 MiB read limit");
  EXPECT_EQ(read_file(target), kBoard);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"VORN.md"});

  const std::string at_limit(write::task_file_size_limit, 'x');
  // A text of exactly the limit is accepted. The same source still matches because the refused
  // call left the file and its modification time alone.
  ASSERT_TRUE(write::replace_task_file(*doc.source, at_limit));
  EXPECT_EQ(read_file(target), at_limit);
}

}  // namespace
