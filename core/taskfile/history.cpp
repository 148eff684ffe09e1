#include "core/taskfile/history.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/write_file.hpp"
#include "platform/json.hpp"

namespace vorn::history {

namespace {

constexpr std::chrono::seconds index_lock_timeout{2};

// The task file's own name for the per-file operations: a normal, UTF-8 last component.
std::optional<std::string> usable_file_name(const std::filesystem::path& task_file) {
  std::string name = task_file.filename().native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return std::nullopt;
  }
  return name;
}

// The largest version among the canonical blob names in `dir`, if any.
std::optional<std::uint64_t> largest_blob_version(const std::filesystem::path& dir) {
  const fsio::Dir stream(::opendir(dir.c_str()));
  if (!stream) return std::nullopt;
  std::optional<std::uint64_t> largest;
  while (const dirent* item = ::readdir(stream.get())) {
    if (auto version = blob_version(item->d_name)) {
      largest = std::max(largest.value_or(0), *version);
    }
  }
  return largest;
}

// What a folder's index and blob names read as when a restore point of this
// process last wrote to it: the file identities, sizes and times then, and the
// version it took. As long as both still read the same, nothing was added to
// either since (every writer appends under the index lock, and a new blob or
// rename changes the folder's time), and the next version follows from it
// without reading the whole index, which grows by a line with every write.
struct Seen {
  dev_t index_dev = 0;
  ino_t index_ino = 0;
  off_t index_size = 0;
  timespec index_mtime{};
  dev_t dir_dev = 0;
  ino_t dir_ino = 0;
  timespec dir_mtime{};
  std::uint64_t version = 0;

  bool same(const struct stat& index, const struct stat& folder) const {
    return index.st_dev == index_dev && index.st_ino == index_ino && index.st_size == index_size &&
           index.st_mtim.tv_sec == index_mtime.tv_sec && index.st_mtim.tv_nsec == index_mtime.tv_nsec &&
           folder.st_dev == dir_dev && folder.st_ino == dir_ino && folder.st_mtim.tv_sec == dir_mtime.tv_sec &&
           folder.st_mtim.tv_nsec == dir_mtime.tv_nsec;
  }
};

class LastWrites {
 public:
  static LastWrites& instance() {
    static LastWrites memo;
    return memo;
  }

  std::optional<std::uint64_t> version(const History& history) {
    struct stat index{};
    struct stat folder{};
    if (!read(history, index, folder)) return std::nullopt;
    const std::lock_guard lock(mutex_);
    const auto found = seen_.find(history.dir.native());
    if (found == seen_.end() || !found->second.same(index, folder)) return std::nullopt;
    return found->second.version;
  }

  void remember(const History& history, std::uint64_t version) {
    struct stat index{};
    struct stat folder{};
    const bool known = read(history, index, folder);
    const std::lock_guard lock(mutex_);
    if (!known) {
      seen_.erase(history.dir.native());
      return;
    }
    if (seen_.size() >= kFolders && !seen_.contains(history.dir.native())) seen_.clear();
    seen_[history.dir.native()] = Seen{index.st_dev, index.st_ino, index.st_size, index.st_mtim,
                                       folder.st_dev, folder.st_ino, folder.st_mtim, version};
  }

 private:
  // The index's and the folder's facts as they are now.
  static bool read(const History& history, struct stat& index, struct stat& folder) {
    return ::stat(history.index_path().c_str(), &index) == 0 && ::stat(history.dir.c_str(), &folder) == 0;
  }

  static constexpr std::size_t kFolders = 64;
  std::mutex mutex_;
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace

void write_json(json::Writer& writer, const HistoryEntry& entry) {
  writer.begin_object()
      .field("version", entry.version)
      .field("at", entry.at)
      .field("file", entry.file)
      .field("op", entry.op)
      .field("bytes", entry.bytes)
      .field("blob", entry.blob)
      .end_object();
}

error::Result<std::string> to_json(const HistoryEntry& entry) {
  // The JSON writer would quietly replace invalid UTF-8; an index line must say
  // exactly what was stored, so such a word is refused instead.
  for (std::string_view field : {std::string_view(entry.at), std::string_view(entry.file),
                                 std::string_view(entry.op), std::string_view(entry.blob)}) {
    if (!text::is_valid_utf8(field)) {
      return error::fail(error::Error::with_text(
          error::Kind::HistoryEncode,
          fmt::format("text is not valid UTF-8: {}", text::utf8_lossy(field))));
    }
  }
  std::string out;
  json::Writer w(out);
  write_json(w, entry);
  return out;
}

std::optional<HistoryEntry> parse_entry(std::string_view line) {
  auto value = json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto reader = json::ObjectReader::open(*value, "struct HistoryEntry");
  if (!reader) return std::nullopt;
  HistoryEntry entry;
  entry.version = reader->required<std::uint64_t>("version");
  entry.at = reader->required<std::string>("at");
  entry.file = reader->required<std::string>("file");
  entry.op = reader->required<std::string>("op");
  entry.bytes = reader->required<std::uint64_t>("bytes");
  entry.blob = reader->required<std::string>("blob");
  if (!reader->finish()) return std::nullopt;
  // The index may come from anywhere (agents, clones): a blob name other than the
  // version's own could point outside the folder, so such a line does not count.
  if (blob_version(entry.blob) != entry.version) return std::nullopt;
  return entry;
}

std::string to_json(const DiffHunk& hunk) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("left_line");
  hunk.left_line ? w.unsigned_integer(*hunk.left_line) : w.null();
  w.key("right_line");
  hunk.right_line ? w.unsigned_integer(*hunk.right_line) : w.null();
  w.field("kind", to_string(hunk.kind)).field("text", hunk.text).end_object();
  return out;
}

std::string to_json(const std::vector<DiffHunk>& hunks) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const DiffHunk& hunk : hunks) w.raw(to_json(hunk));
  w.end_array();
  return out;
}

std::string blob_name(std::uint64_t version) { return fmt::format("v{:06}.snap", version); }

std::optional<std::uint64_t> blob_version(std::string_view name) {
  constexpr std::string_view prefix = "v";
  constexpr std::string_view suffix = ".snap";
  if (name.size() < prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Only the exact spelling of a version counts ("v0000001.snap" is not version 1's).
  if (blob_name(value) != name) return std::nullopt;
  return value;
}

std::string format_local_time(std::int64_t seconds, std::uint32_t nanoseconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) {
    ::gmtime_r(&t, &local);
    local.tm_gmtoff = 0;
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  if (nanoseconds != 0) {
    if (nanoseconds % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanoseconds / 1'000'000);
    } else if (nanoseconds % 1'000 == 0) {
      out += fmt::format(".{:06}", nanoseconds / 1'000);
    } else {
      out += fmt::format(".{:09}", nanoseconds);
    }
  }
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                     (magnitude % 3600) / 60);
  return out;
}

std::string local_time_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return format_local_time(static_cast<std::int64_t>(now.tv_sec),
                           static_cast<std::uint32_t>(now.tv_nsec));
}

std::filesystem::path history_dir(const std::filesystem::path& task_file) {
  std::filesystem::path root = task_file.parent_path();
  if (root.empty()) root = ".";
  return root / ".vorn" / "history";
}

error::Status History::ensure_layout() const {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec) return error::fail(error::Error::io(dir, ec.value()));
  std::filesystem::path vorn = dir.parent_path();
  if (vorn.empty()) vorn = ".";
  if (created) {
    // New folders are durable once their parents are flushed: the first
    // restore point must not vanish with a history folder lost in a crash.
    base::sync_dir(vorn);
    const std::filesystem::path root = vorn.parent_path();
    base::sync_dir(root.empty() ? std::filesystem::path(".") : root);
  }
  const std::filesystem::path gitignore = vorn / ".gitignore";
  struct stat st{};
  if (::stat(gitignore.c_str(), &st) != 0) return write::atomic_write(gitignore, "*\n");
  return {};
}

error::Result<std::uint64_t> History::next_version() const {
  std::optional<std::uint64_t> largest = LastWrites::instance().version(*this);
  if (!largest) {
    largest = largest_blob_version(dir);
    for (const HistoryEntry& e : entries()) largest = std::max(largest.value_or(0), e.version);
  }
  if (!largest) return 1;
  if (*largest == std::numeric_limits<std::uint64_t>::max()) {
    return error::fail(error::Error::with_text(
        error::Kind::HistoryEncode, fmt::format("no version number is left after {}", *largest)));
  }
  return *largest + 1;
}

error::Status History::append_index(const HistoryEntry& entry) const {
  auto json = to_json(entry);
  if (!json) return error::fail(std::move(json.error()));
  const std::filesystem::path index = index_path();
  const fsio::Fd file(fsio::open_retry(index, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return error::fail(error::Error::io(index, errno));
  const int fd = file.get();

  // A writer killed in the middle of its line leaves a torn last line; start on a
  // fresh line so the torn piece stays alone (and skipped) instead of swallowing
  // this entry.
  std::string line;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return error::fail(error::Error::io(index, errno));
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t got = 0;
    do {
      got = ::pread(fd, &last, 1, st.st_size - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return error::fail(error::Error::io(index, errno));
    if (got == 1 && last != '\n') line += '\n';
  }
  line += *json;
  line += '\n';
  if (const int code = fsio::write_all(fd, line)) return error::fail(error::Error::io(index, code));
  if (const int code = fsio::sync_retry(fd)) return error::fail(error::Error::io(index, code));
  // A new index is durable under its name once the folder is flushed.
  if (st.st_size == 0) base::sync_dir(dir);
  return {};
}

std::vector<HistoryEntry> History::entries() const {
  std::vector<HistoryEntry> out;
  auto bytes = fsio::read_whole(index_path());
  if (!bytes) return out;
  // UTF-8 is checked per line: a line torn inside a character by a killed writer
  // must not hide every other entry.
  for (std::string_view line : split_lines(*bytes)) {
    if (!text::is_valid_utf8(line) || text::trim_white_space(line).empty()) continue;
    if (auto e = parse_entry(line)) out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    return a.version < b.version;
  });
  return out;
}

error::Result<HistoryEntry> History::entry(std::uint64_t version) const {
  for (HistoryEntry& e : entries()) {
    if (e.version == version) return std::move(e);
  }
  return error::fail(error::Error::history_version_not_found(version));
}

error::Result<std::string> History::read(std::uint64_t version) const {
  auto found = entry(version);
  if (!found) return error::fail(std::move(found.error()));
  // The index is outside input: only the version's own blob name is ever opened.
  if (blob_version(found->blob) != version) {
    return error::fail(error::Error::history_version_not_found(version));
  }
  const std::filesystem::path path = dir / found->blob;
  auto bytes = fsio::read_whole(path);
  if (!bytes) return error::fail(error::Error::io(path, bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return error::fail(error::Error::simple(error::Kind::NotUtf8));
  return std::move(*bytes);
}

error::Result<std::vector<HistoryEntry>> History::entries_for(
    const std::filesystem::path& task_file) const {
  auto name = usable_file_name(task_file);
  if (!name) return error::fail(error::Error::simple(error::Kind::MissingFrontmatter));
  std::vector<HistoryEntry> out = entries();
  std::erase_if(out, [&](const HistoryEntry& e) { return e.file != *name; });
  return out;
}

error::Result<std::string> History::read_for(const std::filesystem::path& task_file,
                                             std::uint64_t version) const {
  auto name = usable_file_name(task_file);
  if (!name) return error::fail(error::Error::simple(error::Kind::MissingFrontmatter));
  auto found = entry(version);
  if (!found) return error::fail(std::move(found.error()));
  if (found->file != *name) return error::fail(error::Error::history_version_not_found(version));
  return read(version);
}

error::Result<std::optional<HistoryEntry>> snapshot(const History& history,
                                                    const std::filesystem::path& task_file,
                                                    std::string_view op) {
  auto bytes = fsio::read_whole(task_file);
  if (!bytes) return std::optional<HistoryEntry>();
  if (auto layout = history.ensure_layout(); !layout) return error::fail(std::move(layout.error()));

  auto guard = lock::LockedWriter(history.index_path(), index_lock_timeout).lock();
  if (!guard) return error::fail(std::move(guard.error()));
  auto version = history.next_version();
  if (!version) return error::fail(std::move(version.error()));

  HistoryEntry entry;
  entry.version = *version;
  entry.blob = blob_name(*version);
  // The blob, its name included, is durable before the index line that
  // names it is written.
  if (auto written = write::atomic_write(history.dir / entry.blob, *bytes); !written) {
    return error::fail(std::move(written.error()));
  }
  entry.at = local_time_now();
  entry.file = lock::sibling_base_name(task_file);
  entry.op = std::string(op);
  entry.bytes = bytes->size();
  if (auto appended = history.append_index(entry); !appended) {
    return error::fail(std::move(appended.error()));
  }
  // Still under the index lock: what the folder reads as now includes this
  // write and nothing after it.
  LastWrites::instance().remember(history, entry.version);
  return std::optional<HistoryEntry>(std::move(entry));
}

// ---- line diff ----

std::string_view to_string(DiffKind kind) noexcept {
  switch (kind) {
    case DiffKind::Context:
      return "context";
    case DiffKind::Added:
      return "added";
    case DiffKind::Removed:
      return "removed";
  }
  return "context";
}

DiffCounts diff_counts(const std::vector<DiffHunk>& hunks) noexcept {
  DiffCounts counts;
  for (const DiffHunk& h : hunks) {
    if (h.kind == DiffKind::Added) ++counts.added;
    if (h.kind == DiffKind::Removed) ++counts.removed;
  }
  return counts;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// The walk below is the plain longest-common-subsequence walk over the full table
// T[i][j] = LCS(left[i..], right[j..]); only the table is cheaper. With a common
// head, a common tail of s lines, and a middle of `rows` left and `cols` right
// lines in between, the full table's values are known without storing them all:
// - inside the middle, T = (middle table) + s, because appending the same line to
//   both texts lengthens their LCS by exactly one;
// - past the middle on either side, let a and b count how far each side has gone
//   into the common tail (negative while still in the middle). The rest of the
//   side that is further in is a tail of the other side's rest, so
//   T = s - max(a, b).
// The walk never looks at the head's values: equal lines are matched first.
// Output, tie-breaking included, is therefore that of the full table.
error::Result<std::vector<DiffHunk>> diff_lines(std::string_view left_text,
                                                std::string_view right_text) {
  const std::vector<std::string_view> left = split_lines(left_text);
  const std::vector<std::string_view> right = split_lines(right_text);
  const std::size_t n = left.size();
  const std::size_t m = right.size();

  std::size_t head = 0;
  while (head < n && head < m && left[head] == right[head]) ++head;
  std::size_t tail = 0;
  while (tail < n - head && tail < m - head && left[n - 1 - tail] == right[m - 1 - tail]) ++tail;
  const std::size_t rows = n - head - tail;
  const std::size_t cols = m - head - tail;

  constexpr std::uint64_t max_cells = diff_table_budget / sizeof(std::uint32_t);
  if (rows + 1 > max_cells / (cols + 1)) {
    return error::fail(error::Error::with_text(
        error::Kind::InvalidInput,
        fmt::format("texts are too different to compare line by line ({} x {} lines)", rows,
                    cols)));
  }
  const std::size_t cells = (rows + 1) * (cols + 1);

  // Lines of the middle as small numbers, so the table compares integers.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto id_of = [&](std::string_view line) {
    return ids.emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  std::vector<std::uint32_t> left_ids(rows);
  std::vector<std::uint32_t> right_ids(cols);
  for (std::size_t i = 0; i < rows; ++i) left_ids[i] = id_of(left[head + i]);
  for (std::size_t j = 0; j < cols; ++j) right_ids[j] = id_of(right[head + j]);

  const std::size_t width = cols + 1;
  std::vector<std::uint32_t> table(cells, 0);
  for (std::size_t i = rows; i-- > 0;) {
    std::uint32_t* row = table.data() + i * width;
    const std::uint32_t* below = row + width;
    for (std::size_t j = cols; j-- > 0;) {
      row[j] = left_ids[i] == right_ids[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
    }
  }

  // T at full-text positions i >= head, j >= head.
  const auto s = static_cast<std::int64_t>(tail);
  auto lcs = [&](std::size_t i, std::size_t j) -> std::int64_t {
    const std::size_t li = i - head;
    const std::size_t lj = j - head;
    const std::int64_t a = static_cast<std::int64_t>(li) - static_cast<std::int64_t>(rows);
    const std::int64_t b = static_cast<std::int64_t>(lj) - static_cast<std::int64_t>(cols);
    if (a <= 0 && b <= 0) return static_cast<std::int64_t>(table[li * width + lj]) + s;
    return s - std::max(a, b);
  };

  std::vector<DiffHunk> hunks;
  hunks.reserve(std::max(n, m));
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    if (left[i] == right[j]) {
      hunks.push_back({i + 1, j + 1, DiffKind::Context, std::string(left[i])});
      ++i;
      ++j;
    } else if (lcs(i + 1, j) < lcs(i, j + 1)) {
      hunks.push_back({std::nullopt, j + 1, DiffKind::Added, std::string(right[j])});
      ++j;
    } else {
      hunks.push_back({i + 1, std::nullopt, DiffKind::Removed, std::string(left[i])});
      ++i;
    }
  }
  for (; i < n; ++i) {
    hunks.push_back({i + 1, std::nullopt, DiffKind::Removed, std::string(left[i])});
  }
  for (; j < m; ++j) {
    hunks.push_back({std::nullopt, j + 1, DiffKind::Added, std::string(right[j])});
  }
  return hunks;
}

}  // namespace vorn::history
