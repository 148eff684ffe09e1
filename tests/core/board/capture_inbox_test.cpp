// The strict reader of the legacy capture inbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/board/capture_inbox.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vorn;
namespace fs = std::filesystem;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// Twelve bytes: ten for the heading and two line feeds. Every valid inbox in these tests begins
// with it, and the reader's byte offsets count from the start of the file, so stray text right
// after it is reported at byte 12.
constexpr std::string_view kPreamble = "# Captures\n\n";

// Builds one well-formed record: header, LF, payload, LF, closing marker and a blank line. The
// length is taken from text.size(), which counts bytes and not characters, so it agrees with the
// payload. Cases that need a wrong or malformed length therefore write their header out by hand.
std::string record(std::string_view id, std::string_view at, std::string_view text) {
  return fmt::format("<!--capture:{} {} bytes={}-->\n{}\n<!--/capture-->\n\n", id, at, text.size(), text);
}

// The second payload holds both "-->" and a full closing marker, so a reader that searched for the
// marker would cut it short. Only its declared length, 39 bytes, finds the true end. The third
// record shows that a payload of zero bytes is valid and still yields an item.
TEST(CaptureInbox, ReadsRecordsByTheirLength) {
  TempDir dir;
  const std::string payload = "line one\n--> not an end\n<!--/capture-->";
  const std::string text = std::string(kPreamble) + record("abc123", "2025-01-31T08:05:09+08:00", "first") +
                           record("zz9999", "2025-01-31T00:05:09.250+00:00", payload) +
                           record("empty0", "2024-02-29T23:59:59.123456-05:30", "");
  write_file(dir / "inbox.md", text);
  auto items = desktop::read_capture_items(dir / "inbox.md");
  ASSERT_TRUE(items.has_value()) << items.error().display();
  // Items come back in file order with the timestamp text unchanged: offsets are not converted to
  // UTC and fractions keep their three or six digits. 2024-02-29 is a real leap day, the
  // counterpart of the refused 2025-02-29 below.
  const std::vector<desktop::Capture> expected = {
      {"abc123", "2025-01-31T08:05:09+08:00", "first"},
      {"zz9999", "2025-01-31T00:05:09.250+00:00", payload},
      {"empty0", "2024-02-29T23:59:59.123456-05:30", ""},
  };
  EXPECT_EQ(*items, expected);
}

// An absent file means that nothing was captured, so it gives an empty list and not an error. A
// file that exists must at least hold the whole preamble.
TEST(CaptureInbox, MissingFileAndBarePreambleGiveNothing) {
  TempDir dir;
  EXPECT_EQ(desktop::read_capture_items(dir / "none.md").value(), std::vector<desktop::Capture>{});
  write_file(dir / "inbox.md", kPreamble);
  EXPECT_EQ(desktop::read_capture_items(dir / "inbox.md").value(), std::vector<desktop::Capture>{});
}

TEST(CaptureInbox, TheFirstFaultIsReportedWithThePath) {
  const std::string ok = record("abc123", "2025-01-31T08:05:09+08:00", "x");
  const std::string pre(kPreamble);
  // The message is just the tail of the error text; the loop adds the common prefix with the path.
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Reading stops at the first fault, and records are numbered from 1. The order of checks shows
  // where a case has two faults: a bad ID is named before a bad time, and 65537 is refused by the
  // limit although no payload follows. In the trailing LF case the preamble takes 12 bytes and the
  // record 75, so the extra LF is reported at byte 87. The character in the split-payload case
  // takes three bytes in UTF-8, so a length of 1 ends inside it.
  const std::vector<Case> cases = {
      {"not UTF-8", pre + "\xff", "file is not valid UTF-8"},
      {"preamble without its second LF", "# Captures\n", "missing '# Captures' preamble"},
      {"trailing LF", pre + ok + "\n", fmt::format("unexpected content at byte {}", pre.size() + ok.size())},
      {"stray text first", pre + "hello", "unexpected content at byte 12"},
      {"unclosed header", pre + "<!--capture:abc123 2025-01-31T08:05:09+08:00 bytes=1--", "record 1 has an unclosed header"},
      {"two pieces", pre + "<!--capture:abc123 bytes=1-->\nx\n<!--/capture-->\n\n", "record 1 has an invalid header"},
      {"short ID", pre + record("abc12", "2025-01-31T08:05:09+08:00", "x"), "record 1 has invalid ID 'abc12'"},
      {"upper-case ID, bad time too", pre + record("ABC123", "yesterday", "x"), "record 1 has invalid ID 'ABC123'"},
      {"Z offset", pre + record("abc123", "2025-01-31T08:05:09Z", "x"), "record 1 has an invalid RFC3339 timestamp"},
      {"one-digit fraction", pre + record("abc123", "2025-01-31T08:05:09.5+00:00", "x"),
       "record 1 has an invalid RFC3339 timestamp"},
      {"zero fraction", pre + record("abc123", "2025-01-31T08:05:09.000+00:00", "x"),
       "record 1 has an invalid RFC3339 timestamp"},
      {"fraction longer than needed", pre + record("abc123", "2025-01-31T08:05:09.500000+00:00", "x"),
       "record 1 has an invalid RFC3339 timestamp"},
      {"minus zero offset", pre + record("abc123", "2025-01-31T08:05:09-00:00", "x"),
       "record 1 has an invalid RFC3339 timestamp"},
      {"no such day", pre + record("abc123", "2025-02-29T08:05:09+00:00", "x"),
       "record 1 has an invalid RFC3339 timestamp"},
      {"lower-case t", pre + record("abc123", "2025-01-31t08:05:09+00:00", "x"),
       "record 1 has an invalid RFC3339 timestamp"},
      {"lone sign", pre + "<!--capture:abc123 2025-01-31T08:05:09+08:00 bytes=+-->\n\n<!--/capture-->\n\n",
       "record 1 has an invalid byte length"},
      {"negative", pre + "<!--capture:abc123 2025-01-31T08:05:09+08:00 bytes=-1-->\nx\n<!--/capture-->\n\n",
       "record 1 has an invalid byte length"},
      {"beyond 64 bits", pre + "<!--capture:abc123 2025-01-31T08:05:09+08:00 bytes=99999999999999999999-->\n",
       "record 1 has an invalid byte length"},
      {"over the limit", pre + "<!--capture:abc123 2025-01-31T08:05:09+08:00 bytes=65537-->\n",
       "record 1 exceeds 65536 bytes"},
      {"runs past the end", pre + "<!--capture:abc123 2025-01-31T08:05:09+08:00 bytes=10-->\nabc",
       "record 1 has a truncated UTF-8 payload"},
      {"ends inside a character", pre + "<!--capture:abc123 2025-01-31T08:05:09+08:00 bytes=1-->\n随\n<!--/capture-->\n\n",
       "record 1 has a truncated UTF-8 payload"},
      {"length too short", pre + "<!--capture:abc123 2025-01-31T08:05:09+08:00 bytes=1-->\nxy\n<!--/capture-->\n\n",
       "record 1 byte length does not end at its closing marker"},
      {"repeated ID", pre + ok + ok, "record 2 repeats capture ID 'abc123'"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the same file, so no records carry over from the one before.
    write_file(dir / "inbox.md", c.text);
    auto items = desktop::read_capture_items(dir / "inbox.md");
    ASSERT_FALSE(items.has_value());
    // The kind is checked apart from the text because a corrupt inbox must stay distinct from an
    // I/O error, which the directory test below expects.
    EXPECT_EQ(items.error().kind(), error::Kind::CaptureInboxCorrupt);
    EXPECT_EQ(items.error().display(),
              fmt::format("capture inbox {} is corrupt: {}", (dir / "inbox.md").string(), c.message));
  }
}

// Pairs with the 65537 case above: the limit is inclusive, so a payload of exactly
// capture_payload_limit bytes is read whole.
TEST(CaptureInbox, TheLengthLimitItselfIsAccepted) {
  TempDir dir;
  const std::string payload(desktop::capture_payload_limit, 'a');
  write_file(dir / "inbox.md", std::string(kPreamble) + record("abc123", "2025-01-31T08:05:09+00:00", payload));
  auto items = desktop::read_capture_items(dir / "inbox.md");
  ASSERT_TRUE(items.has_value()) << items.error().display();
  EXPECT_EQ(items->at(0).text.size(), desktop::capture_payload_limit);
}

TEST(CaptureInbox, UnreadableFileIsAnIoError) {
  TempDir dir;
  // A directory exists at the path but cannot be read as a file. It is reported as an I/O error,
  // unlike the FIFO and the device below, which count as a corrupt inbox.
  fs::create_directory(dir / "inbox.md");
  auto items = desktop::read_capture_items(dir / "inbox.md");
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().kind(), error::Kind::Io);
}

// Only a regular file is read, and only up to the limit: the inbox is a
// file of the user's home that anything may have replaced.
TEST(CaptureInbox, AFifoIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  const fs::path fifo = dir / "inbox.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer opens it. The read runs on its own
  // thread so that a blocked reader shows up as a timeout and does not hang the whole test
  // program.
  auto reading = std::async(std::launch::async, [&] { return desktop::read_capture_items(fifo); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader waits for a writer";
    // Let the reader go: a writer that closes at once ends its read.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  // get() waits for the reader without a time limit, which is why the branch above must first
  // release a reader that is stuck.
  auto items = reading.get();
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().display(), fmt::format("capture inbox {} is corrupt: not a regular file", fifo.string()));
}

TEST(CaptureInbox, AnEndlessDeviceBehindALinkIsNotRead) {
  TempDir dir;
  // /dev/zero never reports an end of file, so a reader that simply read to the end would not
  // return. The refusal has to come from the file's type.
  fs::create_symlink("/dev/zero", dir / "inbox.md");
  auto items = desktop::read_capture_items(dir / "inbox.md");
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().display(),
            fmt::format("capture inbox {} is corrupt: not a regular file", (dir / "inbox.md").string()));
}

// Sparse files: a size on record, no bytes on disk.
TEST(CaptureInbox, AFileOverTheLimitIsRefusedUnread) {
  TempDir dir;
  const fs::path inbox = dir / "inbox.md";
  const std::string too_large =
      fmt::format("capture inbox {} is corrupt: larger than {} bytes", inbox.string(), desktop::capture_inbox_limit);
  // The first size is 3 GiB, or 3221225472 bytes, which does not fit a 32-bit int, hence the shift
  // on std::uintmax_t. The second is the smallest size that must be refused.
  for (const std::uintmax_t size : {std::uintmax_t{3} << 30, desktop::capture_inbox_limit + 1}) {
    // The file is emptied before it is resized, so the new length is made of a hole and not of
    // written data.
    write_file(inbox, "");
    fs::resize_file(inbox, size);
    auto items = desktop::read_capture_items(inbox);
    ASSERT_FALSE(items.has_value()) << size;
    EXPECT_EQ(items.error().display(), too_large) << size;
  }
  // The limit itself is read (and its zero bytes are no inbox).
  fs::resize_file(inbox, desktop::capture_inbox_limit);
  // The complaint changes from the size to the preamble, which shows that the content was examined
  // this time. Zero bytes are valid UTF-8, so the encoding check does not stop them earlier.
  auto items = desktop::read_capture_items(inbox);
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().display(),
            fmt::format("capture inbox {} is corrupt: missing '# Captures' preamble", inbox.string()));
}

TEST(CaptureInbox, GlobalPathIsUnderHome) {
  const char* old = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable. HOME belongs to the whole process, so it is put back at the end for later tests.
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(desktop::global_capture_path().value(), fs::path("/home/someone/.vorn/inbox.md"));
  ::setenv("HOME", "", 1);
  // An empty HOME counts as having no home directory; otherwise the result would be a path that
  // does not start at a home.
  EXPECT_EQ(desktop::global_capture_path().error().kind(), error::Kind::NoHomeDir);
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
