/*
 * Loads a text file of length-prefixed records in a single forward pass and gives up on the whole
 * file at the first deviation. The reader opens the file, bounds its size and checks its encoding
 * before it looks at any record. It then walks by byte offset: a header is split into three
 * pieces, a helper checks each piece, and the stated length, not a search for the closing marker,
 * decides where the payload ends. The helpers keep no state between calls.
 */
#include "core/board/capture_inbox.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"

namespace vorn::desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPreamble = "# Captures\n\n";
constexpr std::string_view kHeaderOpen = "<!--capture:";
constexpr std::string_view kHeaderClose = "-->\n";
constexpr std::string_view kClosingMarker = "\n<!--/capture-->\n\n";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// `count` decimal digits at `pos`, or nothing.
std::optional<unsigned> digits(std::string_view s, std::size_t pos, std::size_t count) {
  // Too short a text gives nothing, so callers may ask for a field without testing the size first.
  // They ask for two or four digits, which cannot overflow `value`.
  if (pos + count > s.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return value;
}

bool is_leap(unsigned year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must already be 1 to 12, because it indexes the table. The caller's `||` chain tests
  // the month before it calls this.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Whether `s` is an RFC 3339 date-time written exactly as its canonical
// rendering: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits only when
// it is not zero (and then as short as it can be), and a numeric offset
// "+HH:MM" / "-HH:MM" ("-00:00" renders as "+00:00", "Z" is never written).
bool is_canonical_timestamp(std::string_view s) {
  // The shortest form is 19 characters of date and time plus 6 of offset. This test also keeps the
  // fixed indexes below, up to s[19], within the text.
  if (s.size() < 25) return false;
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return false;
  // Second 60 is refused, so a leap second is not accepted.
  if (*hour > 23 || *minute > 59 || *second > 59) return false;

  std::size_t pos = 19;
  if (s[pos] == '.') {
    std::size_t end = pos + 1;
    while (end < s.size() && is_digit(s[end])) ++end;
    const std::size_t count = end - pos - 1;
    if (count != 3 && count != 6 && count != 9) return false;
    // At most nine digits are added up, and 999999999 fits even a 32-bit unsigned long.
    unsigned long nanos = 0;
    for (std::size_t i = pos + 1; i < end; ++i) nanos = nanos * 10 + static_cast<unsigned long>(s[i] - '0');
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    // ".120" scales to 120000000 nanoseconds, whose shortest form has 3 digits, so it passes.
    // ".120000" scales to the same value but has 6 digits and is refused, and ".000" is refused
    // because a zero fraction must be left out.
    const std::size_t canonical = nanos == 0 ? 0 : nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    if (canonical != count) return false;
    pos = end;
  }
  // Exactly six characters must remain, which rules out trailing text and makes s[pos + 3] a valid
  // index.
  if (s.size() - pos != 6) return false;
  const char sign = s[pos];
  const auto offset_hours = digits(s, pos + 1, 2);
  const auto offset_minutes = digits(s, pos + 4, 2);
  if ((sign != '+' && sign != '-') || s[pos + 3] != ':' || !offset_hours || !offset_minutes) return false;
  if (*offset_hours > 23 || *offset_minutes > 59) return false;
  if (sign == '-' && *offset_hours == 0 && *offset_minutes == 0) return false;
  return true;
}

bool is_capture_id(std::string_view id) noexcept {
  if (id.size() < 6) return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || is_digit(c))) return false;
  }
  return true;
}

// The header's pieces, split at Unicode white space.
std::vector<std::string_view> header_pieces(std::string_view header) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < header.size()) {
    pos = text::skip_white_space(header, pos, header.size());
    if (pos >= header.size()) break;
    std::size_t end = pos;
    // A byte that does not decode counts as part of the piece and moves `end` by one, so the loop
    // still advances.
    while (end < header.size()) {
      const auto decoded = text::decode_utf8(header, end);
      if (decoded && text::is_white_space(decoded->code_point)) break;
      end += decoded ? decoded->length : 1;
    }
    pieces.push_back(header.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

enum class LengthFault : std::uint8_t { Invalid, TooLarge };

std::expected<std::uint64_t, LengthFault> payload_length(std::string_view piece) {
  // Seven characters are the prefix plus at least one more.
  if (piece.size() < 7 || !piece.starts_with("bytes=")) return std::unexpected(LengthFault::Invalid);
  std::string_view number = piece.substr(6);
  // One leading plus is tolerated: "bytes=+12" means 12, while "bytes=+" leaves nothing and is
  // invalid.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::unexpected(LengthFault::Invalid);
  std::uint64_t value = 0;
  for (const char c : number) {
    if (!is_digit(c)) return std::unexpected(LengthFault::Invalid);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication because unsigned arithmetic would wrap silently. A
    // number beyond 64 bits is therefore Invalid, whereas 65537, which fits but passes the limit,
    // is TooLarge.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(LengthFault::Invalid);
    value = value * 10 + digit;
  }
  if (value > capture_payload_limit) return std::unexpected(LengthFault::TooLarge);
  return value;
}

}  // namespace

error::Result<fs::path> global_capture_path() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated as missing; otherwise the result would be a path relative to the
  // working directory.
  if (home == nullptr || *home == '\0') return error::fail(error::Error::simple(error::Kind::NoHomeDir));
  return fs::path(home) / ".vorn" / "inbox.md";
}

error::Result<std::vector<Capture>> read_capture_items(const fs::path& path) {
  auto corrupt = [&](std::string message) {
    return error::fail(error::Error::with_path_text(error::Kind::CaptureInboxCorrupt, path, std::move(message)));
  };
  // Non-blocking, so that a FIFO in the file's place is not waited on: only
  // a regular file is read, and no more of it than the limit.
  const fsio::Fd fd(fsio::open_retry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::vector<Capture>{};
    return error::fail(error::Error::io(path, errno));
  }
  // The checks use the open descriptor, not the path, so they describe the same file that is read
  // afterwards.
  struct stat meta{};
  if (::fstat(fd.get(), &meta) != 0) return error::fail(error::Error::io(path, errno));
  if (S_ISDIR(meta.st_mode)) return error::fail(error::Error::io(path, EISDIR));
  if (!S_ISREG(meta.st_mode)) return corrupt("not a regular file");
  const auto too_large = [&] { return corrupt(fmt::format("larger than {} bytes", capture_inbox_limit)); };
  if (static_cast<std::uint64_t>(meta.st_size) > capture_inbox_limit) return too_large();
  // The file may grow after fstat. Asking for one byte more than the limit lets the next size test
  // tell a file of exactly the limit from a larger one.
  auto bytes = fsio::read_at_most(fd.get(), capture_inbox_limit + 1, static_cast<std::size_t>(meta.st_size));
  if (!bytes) return error::fail(error::Error::io(path, bytes.error()));
  if (bytes->size() > capture_inbox_limit) return too_large();
  // `text`, the header pieces and the keys in `seen` are views into `bytes`, which must stay alive
  // and unchanged until the loop ends. The records hold copies.
  const std::string_view text = *bytes;
  if (!text::is_valid_utf8(text)) return corrupt("file is not valid UTF-8");
  if (!text.starts_with(kPreamble)) return corrupt("missing '# Captures' preamble");

  std::vector<Capture> records;
  std::unordered_set<std::string_view> seen;
  std::size_t pos = kPreamble.size();
  std::uint64_t number = 1;
  while (pos < text.size()) {
    if (text.size() - pos < kHeaderOpen.size() || !text.substr(pos).starts_with(kHeaderOpen)) {
      return corrupt(fmt::format("unexpected content at byte {}", pos));
    }
    // The header ends at the first "-->" directly followed by a line feed, even on a later line,
    // since a line break merely separates pieces.
    const std::size_t close = text.find(kHeaderClose, pos);
    if (close == std::string_view::npos) return corrupt(fmt::format("record {} has an unclosed header", number));
    const std::vector<std::string_view> pieces =
        header_pieces(text.substr(pos + kHeaderOpen.size(), close - pos - kHeaderOpen.size()));
    if (pieces.size() != 3) return corrupt(fmt::format("record {} has an invalid header", number));
    const std::string_view id = pieces[0];
    if (!is_capture_id(id)) return corrupt(fmt::format("record {} has invalid ID '{}'", number, id));
    if (!is_canonical_timestamp(pieces[1])) {
      return corrupt(fmt::format("record {} has an invalid RFC3339 timestamp", number));
    }
    const auto length = payload_length(pieces[2]);
    if (!length) {
      if (length.error() == LengthFault::TooLarge) {
        return corrupt(fmt::format("record {} exceeds {} bytes", number, capture_payload_limit));
      }
      return corrupt(fmt::format("record {} has an invalid byte length", number));
    }
    const std::size_t start = close + kHeaderClose.size();
    // The length is at most 65536 here, so this only guards the addition below against wrapping.
    if (*length > SIZE_MAX - start) return corrupt(fmt::format("record {} byte length overflowed", number));
    const std::size_t end = start + static_cast<std::size_t>(*length);
    // The range test comes first so that the boundary test gets an offset within the text.
    if (end > text.size() || !text::is_char_boundary(text, end)) {
      return corrupt(fmt::format("record {} has a truncated UTF-8 payload", number));
    }
    // The marker is expected at `end` and nowhere else, so a payload may itself contain the marker
    // text. With a payload of 5 bytes starting at 80, `end` is 85, and the 18-byte marker puts the
    // next record at 103.
    if (text.size() - end < kClosingMarker.size() || !text.substr(end).starts_with(kClosingMarker)) {
      return corrupt(fmt::format("record {} byte length does not end at its closing marker", number));
    }
    if (!seen.insert(id).second) return corrupt(fmt::format("record {} repeats capture ID '{}'", number, id));
    records.push_back(Capture{std::string(id), std::string(pieces[1]), std::string(text.substr(start, end - start))});
    pos = end + kClosingMarker.size();
    ++number;
  }
  return records;
}

}  // namespace vorn::desktop
