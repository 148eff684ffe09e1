/*
 * Keeps a project's working sessions as Markdown files under `.orlix/sessions`, one file per
 * session, named from its start number. Beginning a session writes a skeleton marked active;
 * finishing or interrupting finds that file, builds the closed text in memory and replaces the
 * file; listing and resuming read the files back. Nothing is remembered between calls: which
 * session is open is worked out anew from the status lines on disk. Writers and readers therefore
 * share one text form, so a heading, quote or field name changed on one side must change on the
 * other. Finishing also records the git changes and the results of the project checks, gathered
 * before the file is replaced.
 */
#include "core/agents/session.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/agents/reconcile.hpp"
#include "core/taskfile/model.hpp"
#include "core/taskfile/parse.hpp"
#include "core/taskfile/write_file.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace vorn::session {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Descriptors

using fsio::Dir;
using fsio::Fd;
using fsio::open_retry;
using fsio::write_all;

// Reads a session file: never through a symbolic link, only a regular file, and
// only valid UTF-8. The OS error code on failure.
std::expected<std::string, int> read_session_file(const fs::path& path) {
  // O_NONBLOCK keeps a FIFO planted in the folder from blocking the open; it
  // has no effect on reading a regular file.
  const int raw = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return std::unexpected(errno);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // The type is checked on the open descriptor rather than on the path, so the check and the read
  // concern the same file. A directory called "x.md" opens read-only without error and is turned
  // away here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  auto bytes = fsio::read_all(fd.get());
  if (!bytes) return std::unexpected(bytes.error());
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(EILSEQ);
  return bytes;
}

// ---------------------------------------------------------------------------
// Text rules

std::string_view trim(std::string_view s) noexcept { return text::trim_white_space(s); }

// Lines cut at LF; a CR right before the break is dropped; a last line without
// a break counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller's buffer must outlive them. "a\r\nb" gives "a" and
  // "b"; "a\n" gives one line, not a second empty one; empty text gives none.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// Takes off whole runs of quotes at either end, paired or not, so `"1700"` becomes `1700` and a
// lone `"` becomes empty. Quotes inside the value stay.
std::string_view strip_quotes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A signed decimal integer as a whole: an optional sign and at least one digit.
std::optional<std::int64_t> parse_i64(std::string_view s) noexcept {
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off by hand. The
  // second test keeps "+-5" from passing as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up: "12x" and " 12" are refused, as is a number too large for 64
  // bits, which from_chars reports through `ec`.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// The frontmatter block of a session file: after a leading "---\n" up to the
// first "\n---" (or the end); empty without that leading line.
std::string_view frontmatter_block(std::string_view text) noexcept {
  if (text.size() < 4 || !text.starts_with("---\n")) return {};
  const std::string_view rest = text.substr(4);
  // The search starts after the opening line, so that line's own dashes cannot end the block.
  // "---\nstatus: \"active\"\n---\n\n# ..." gives just `status: "active"`, without the line break
  // before the closing dashes.
  const std::size_t end = rest.find("\n---");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// Tells an open session, which has no finish time, from a closed one. The first matching line
// decides, even when its value does not parse; later ones are not tried.
std::optional<std::int64_t> parse_finished_at(std::string_view block) {
  static constexpr std::string_view prefix = "finished_at: ";
  for (const std::string_view line : lines_of(block)) {
    const std::string_view t = trim(line);
    if (!t.starts_with(prefix)) continue;
    const std::string_view value = strip_quotes(trim(t.substr(prefix.size())));
    // Reached for `finished_at: ""`. A line with nothing after the colon loses its trailing blank
    // to the trim, no longer matches the prefix and is passed over above.
    if (value.empty() || value == "null") return std::nullopt;
    return parse_i64(value);
  }
  return std::nullopt;
}

// "s-{n}.md" -> n; 0 when the rest does not parse.
std::int64_t start_number(std::string_view file_name) noexcept {
  // "s-1700.md" gives 1700. A name of another form, such as "notes.md", fails to parse and gives 0
  // rather than an error.
  std::string_view s = file_name;
  if (s.ends_with(".md")) s.remove_suffix(3);
  if (s.starts_with("s-")) s.remove_prefix(2);
  return parse_i64(s).value_or(0);
}

// The session ID is the file name without its extension: "s-1700.md" gives "s-1700".
std::string id_of(std::string_view file_name) {
  std::string_view s = file_name;
  if (s.ends_with(".md")) s.remove_suffix(3);
  return std::string(s);
}

// Values are put in quotes as they are, with no escaping. The readers strip the quotes again, and
// docs_validate looks for the opening quote after `status: `.
void frontmatter_line(std::string& out, std::string_view key, std::string_view value) {
  out += fmt::format("{}: \"{}\"\n", key, value);
}

// ---------------------------------------------------------------------------
// The sessions folder

struct Entry {
  std::string file_name;  // as text, invalid UTF-8 replaced
  fs::path path;          // the entry itself
};

// A name with the extension "md": ends in ".md" with something before the dot.
bool is_session_name(std::string_view name) noexcept {
  return name.size() > 3 && name.ends_with(".md");
}

// The session files of the folder sorted by name; nothing when the folder does
// not exist.
error::Result<std::optional<std::vector<Entry>>> list_entries(const fs::path& dir) {
  const int raw = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    // A project that has never begun a session has no folder yet, which is a normal state; other
    // failures, such as a plain file in the folder's place, are errors.
    if (errno == ENOENT) return std::optional<std::vector<Entry>>();
    return error::fail(error::Error::io(dir, errno));
  }
  // On success the stream takes over the descriptor and closes it; only when fdopendir fails must
  // it be closed by hand. errno is saved first, because close may overwrite it.
  Dir stream(::fdopendir(raw));
  if (stream.get() == nullptr) {
    const int code = errno;
    (void)::close(raw);
    return error::fail(error::Error::io(dir, code));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before the call is what lets the test below tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return error::fail(error::Error::io(dir, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    // The name is copied because the next readdir call may reuse the entry's buffer.
    if (is_session_name(name)) names.emplace_back(name);
  }
  // The order is by bytes, not by number: "s-10.md" comes before "s-9.md". It fixes which file
  // find_active meets first and how sessions with equal start times are ordered, since readdir
  // promises no order.
  std::sort(names.begin(), names.end());
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    std::string shown = text::utf8_lossy(name);
    // The path is built from the raw name, not the shown one. A name with invalid UTF-8 has its
    // bytes replaced in `shown`, and a path made from that would not open.
    entries.push_back(Entry{std::move(shown), dir / name});
  }
  return std::optional<std::vector<Entry>>(std::move(entries));
}

// Keeps the path beside the summary so that resume can open the file again; the summary's file
// name may have replaced bytes and cannot stand in for it.
struct Loaded {
  SessionSummary summary;
  fs::path path;
};

// Every readable session file as its summary, newest first (stable).
error::Result<std::vector<Loaded>> load_sessions(const fs::path& dir) {
  auto entries = list_entries(dir);
  if (!entries) return error::fail(std::move(entries.error()));
  std::vector<Loaded> loaded;
  if (!*entries) return loaded;
  for (Entry& entry : **entries) {
    auto text = read_session_file(entry.path);
    // One unreadable file, symbolic link or file with invalid UTF-8 is left out instead of failing
    // the whole listing.
    if (!text) continue;
    loaded.push_back(Loaded{parse_summary(entry.file_name, *text), std::move(entry.path)});
  }
  // Start times of 5, 9 and 5 come out as 9, 5, 5, with the two fives still in name order. resume
  // depends on this sort when it takes the first element as the latest session.
  std::stable_sort(loaded.begin(), loaded.end(), [](const Loaded& a, const Loaded& b) {
    return a.summary.started_at > b.summary.started_at;
  });
  return loaded;
}

// Whether a session file's text says it is the active session: its first
// "status: " line (the frontmatter's, when it has one) holds "active". A closed
// session that merely mentions `status: "active"` further down stays closed.
bool reads_as_active(std::string_view text) {
  return frontmatter_value(text, "status") == status_active;
}

// Gives the refusals of this module one error kind, apart from the I/O errors that carry a path
// and an OS code.
error::Error refusal(std::string_view text) {
  return error::Error::with_text(error::Kind::InvalidRegistry, std::string(text));
}

// A caller may supply its own clock through the context; the system clock is used only when none
// is set.
std::int64_t now_of(const Context& context) {
  return context.now ? context.now() : system_time_ms();
}

// The start number has its own source. Without one it follows now_of, so a context that sets only
// `now` fixes the start number as well.
std::int64_t next_start_of(const Context& context) {
  return context.next_start ? context.next_start() : now_of(context);
}

// Rewrites a session file through a temporary sibling; errors name the file.
error::Status rewrite(const fs::path& path, std::string_view bytes) {
  auto written = write::atomic_write(path, bytes);
  // The failed path may be that of the temporary file, so the error is rebuilt with the session
  // file's path and the same OS code. Errors of another kind pass through unchanged.
  if (!written && written.error().kind() == error::Kind::Io) {
    return error::fail(error::Error::io(path, written.error().os_code()));
  }
  return written;
}

// Creates "s-{n}.md" exclusively, taking the next number while the name is
// taken, and writes the skeleton into it. Returns the start number used.
error::Result<std::int64_t> create_session_file(const fs::path& dir, std::int64_t start,
                                                std::string_view goal) {
  // O_EXCL makes the test for a free name and the creation one step, so an existing file is not
  // overwritten. With s-1700.md and s-1701.md present, a start of 1700 ends as 1702.
  for (;;) {
    const std::string id = fmt::format("s-{}", start);
    const fs::path path = dir / fmt::format("{}.md", id);
    const int raw =
        open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (raw < 0) {
      const int code = errno;
      // The bound stops the increment from overflowing; at the largest number a taken name is
      // reported as an error.
      if (code == EEXIST && start < std::numeric_limits<std::int64_t>::max()) {
        ++start;
        continue;
      }
      return error::fail(error::Error::io(path, code));
    }
    Fd fd(raw);
    // Each step runs only if the one before it succeeded, so `code` holds the first failure. Close
    // is checked too, because some file systems report a failed write only then.
    int code = write_all(fd.get(), render_skeleton(id, start, goal));
    if (code == 0) code = fsio::sync_retry(fd.get());
    if (code == 0) code = fd.close();
    if (code != 0) {
      // The partial file is removed so that a failed begin does not leave a skeleton that
      // find_active would take for an open session, refusing the next begin.
      fd.close();
      (void)::unlink(path.c_str());
      return error::fail(error::Error::io(path, code));
    }
    return start;
  }
}

// ---------------------------------------------------------------------------
// Finishing

std::vector<std::string> git_changed_files(const fs::path& root) {
  process::Options options;
  // Inherited variables like GIT_DIR would override the repository found from `-C root`, for
  // instance when this runs inside a git hook, so they are removed.
  options.env_remove = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                        "GIT_COMMON_DIR"};
  // git must not stop to ask for credentials, and status must not take the optional index lock,
  // which could get in the way of another git command running in the project.
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  options.err = process::Sink::Discard;
  // Porcelain output is never coloured, so status needs no colour switch.
  auto out = process::run(
      {"git", "-c", "core.fsmonitor=false", "-C", root.string(), "status", "--porcelain"},
      options);
  // A missing git, a folder outside a repository and a clean work tree all give the same empty
  // list. The file list is extra information and does not stop a session from finishing.
  if (!out || !out->status.success()) return {};
  return porcelain_paths(text::utf8_lossy(out->out));
}

// Trimmed, empty ones dropped, later repeats dropped, order kept.
std::vector<std::string> task_links(const std::vector<std::string>& ids) {
  // " T1 ", "", "T1", "T2" gives "T1", "T2". Trimming comes before the duplicate test, so IDs that
  // differ only in outer blanks count as one.
  std::vector<std::string> links;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id(trim(raw));
    if (id.empty() || !seen.insert(id).second) continue;
    links.push_back(std::move(id));
  }
  return links;
}

// Fills the evidence column with a fixed text that marks the row as computed here, unlike the rows
// a caller passes in.
ValidationEntry deterministic_row(std::string command, std::string result) {
  return ValidationEntry{std::move(command), std::move(result), std::string(deterministic_evidence)};
}

// Runs the checks in-process and turns their results into table rows instead of errors, so
// findings do not block finishing. finish calls this before its rewrite, so the folder check still
// sees the current session as active, and its look at the latest completed session concerns an
// earlier one.
std::vector<ValidationEntry> deterministic_rows(const fs::path& root) {
  std::vector<ValidationEntry> rows;
  auto document = parse::parse_file(root / "VORN.md");
  if (!document) {
    rows.push_back(deterministic_row("vorn lint", "跳过（根目录无 VORN.md）"));
  } else {
    const std::size_t duplicates = document->duplicate_ids().size();
    rows.push_back(deterministic_row(
        "vorn lint", duplicates == 0 ? std::string("ok") : fmt::format("{} 个重复稳定 ID", duplicates)));
    // No judge is supplied and the semantic option is off, so only the structural and git checks
    // run. Only the counts are kept; the proposed fixes are not applied.
    reconcile::Reconciler reconciler{root, nullptr};
    auto report = reconciler.reconcile(*document, reconcile::ReconcileOptions{false});
    rows.push_back(deterministic_row(
        "vorn reconcile（结构层）",
        report ? fmt::format("{} findings, {} 项检查未运行",
                             report->errors.size() + report->warnings.size(), report->skipped.size())
               : std::string("未运行（对账器错误）")));
  }
  std::string docs = "ok";
  if (auto findings = docs_validate(root); findings && !findings->empty()) {
    // The highest severity picks the wording: two findings with one Error give "2 findings（含
    // ERROR）", two warnings give "2 findings（warning/info）".
    const bool has_error = std::any_of(findings->begin(), findings->end(), [](const DocsFinding& f) {
      return f.severity == DocsSeverity::Error;
    });
    docs = has_error ? fmt::format("{} findings（含 ERROR）", findings->size())
                     : fmt::format("{} findings（warning/info）", findings->size());
  }
  rows.push_back(deterministic_row("vorn docs validate", std::move(docs)));
  return rows;
}

// Builds the header anew for a closed session, shared by finish and interrupt. Unlike the
// skeleton's header it has a finished_at line, which parse_finished_at reads back.
std::string closed_frontmatter(std::int64_t started_at, std::string_view status,
                               std::int64_t finished_at) {
  std::string out = "---\n";
  const std::string start = std::to_string(started_at);
  frontmatter_line(out, "session_id", start);
  frontmatter_line(out, "status", status);
  frontmatter_line(out, "started_at", start);
  frontmatter_line(out, "finished_at", std::to_string(finished_at));
  out += "---\n\n";
  return out;
}

// The active session of the project, or the refusal "没有进行中的会话".
error::Result<ActiveSession> require_active(const fs::path& root) {
  auto dir = sessions_dir(root);
  if (!dir) return error::fail(std::move(dir.error()));
  auto active = find_active(*dir);
  if (!active) return error::fail(std::move(active.error()));
  // For find_active an absent session is a valid answer; for the operations that close one it is a
  // refusal.
  if (!*active) return error::fail(refusal(refusal_no_active));
  return std::move(**active);
}

// An empty list is still written as an empty array, so the key is present either way.
void write_strings(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const std::string& item : items) w.string(item);
  w.end_array();
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock

std::int64_t system_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 would give a negative count; it is held at 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// ---------------------------------------------------------------------------
// Session files

error::Result<fs::path> sessions_dir(const fs::path& root) {
  std::error_code ec;
  // Only the project root has to exist. The sessions folder itself may be missing: readers treat
  // that as no sessions, and begin creates it.
  if (!fs::is_directory(root, ec)) {
    return error::fail(refusal(fmt::format("{} 不是目录", error::display_path(root))));
  }
  return root / ".orlix" / "sessions";
}

// Returns the first matching line's value in whatever text it is given, so the caller sets the
// scope: parse_summary passes only the frontmatter block, reads_as_active the whole file. A
// missing key and an empty value both give an empty string.
std::string frontmatter_value(std::string_view text, std::string_view key) {
  const std::string prefix = fmt::format("{}: ", key);
  for (const std::string_view line : lines_of(text)) {
    const std::string_view t = trim(line);
    if (t.starts_with(prefix)) return std::string(strip_quotes(trim(t.substr(prefix.size()))));
  }
  return {};
}

// Finds the first heading with exactly this name and collects up to the next line that starts with
// "## ". A "### " line stays in the section, and so does an indented "## " line. A heading with
// only blank lines under it gives the same result as no heading.
std::optional<std::string> section_text(std::string_view text, std::string_view name) {
  const std::string heading = fmt::format("## {}", name);
  const std::vector<std::string_view> lines = lines_of(text);
  auto it = std::find_if(lines.begin(), lines.end(),
                         [&](std::string_view line) { return trim(line) == heading; });
  if (it == lines.end()) return std::nullopt;
  std::string collected;
  for (++it; it != lines.end() && !it->starts_with("## "); ++it) {
    collected.append(*it);
    collected.push_back('\n');
  }
  const std::string_view body = trim(collected);
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

// Lines are trimmed first, so indented bullets count, while text that is not a "- " bullet is
// ignored.
std::vector<std::string> section_bullets(std::string_view text, std::string_view name) {
  std::vector<std::string> items;
  const auto section = section_text(text, name);
  if (!section) return items;
  for (const std::string_view line : lines_of(*section)) {
    const std::string_view t = trim(line);
    if (!t.starts_with("- ")) continue;
    const std::string_view item = t.substr(2);
    // A bullet that opens with a full-width parenthesis is not returned as an item, so real
    // entries written that way do not come back either.
    if (item.starts_with("（")) continue;
    items.emplace_back(item);
  }
  return items;
}

void write_section(std::string& out, std::string_view name, std::span<const std::string> items) {
  out += fmt::format("## {}\n\n", name);
  // An empty list gets a placeholder bullet, so a closed file always shows the section with
  // something under it.
  if (items.empty()) {
    out += fmt::format("- {}\n\n", placeholder_nothing_recorded);
    return;
  }
  for (const std::string& item : items) out += fmt::format("- {}\n", trim(item));
  out += '\n';
}

// Keeps a cell inside its column and its row on one line: a bar would start a new column and a
// line break would end the row. "a|b\nc" becomes "a\|b c".
std::string escape_table_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> porcelain_paths(std::string_view output) {
  std::vector<std::string> paths;
  for (const std::string_view line : lines_of(output)) {
    // A porcelain line holds two status characters, a blank and then the path, so " M src/a.cpp"
    // gives "src/a.cpp". Anything shorter than four characters has no room for a path.
    if (line.size() < 4) continue;
    const std::string_view path = trim(line.substr(3));
    if (!path.empty()) paths.emplace_back(path);
  }
  return paths;
}

// Header fields come only from the frontmatter block, so a similar line in the body cannot supply
// them; goal and bullets come from the section headings. Missing fields get defaults, so this
// never fails.
SessionSummary parse_summary(std::string_view file_name, std::string_view text) {
  const std::string_view block = frontmatter_block(text);
  SessionSummary s;
  s.id = id_of(file_name);
  s.goal = section_text(text, "Goal").value_or(std::string());
  s.status = frontmatter_value(block, "status");
  // A file without a status counts as active here. find_active does not use this default and needs
  // the status to be written out.
  if (s.status.empty()) s.status = status_active;
  s.started_at = parse_i64(frontmatter_value(block, "started_at")).value_or(0);
  s.finished_at = parse_finished_at(block);
  s.next_actions = section_bullets(text, "Next Actions");
  s.task_ids = section_bullets(text, "Task Links");
  s.file_name = file_name;
  return s;
}

// The headings must match the names that section_text is asked for, such as "Goal" and "Next
// Actions". There is no finished_at line, so the session reads back as unfinished.
std::string render_skeleton(std::string_view id, std::int64_t started_at, std::string_view goal) {
  std::string out = "---\n";
  frontmatter_line(out, "session_id", id);
  frontmatter_line(out, "status", status_active);
  frontmatter_line(out, "started_at", std::to_string(started_at));
  out += "---\n\n# Session Summary\n\n## Goal\n\n";
  out += goal;
  out += "\n\n";
  out += "## Completed\n\n## Files Changed\n\n## Decisions\n\n";
  out += "## Validation\n\n| Command | Result | Evidence |\n|---|---|---|\n\n";
  out += "## Unresolved\n\n## Next Actions\n\n## Task Links\n\n";
  out += "## Context for Next Session\n";
  return out;
}

// ---------------------------------------------------------------------------
// Folder check

error::Result<std::vector<DocsFinding>> docs_validate(const fs::path& root) {
  auto dir = sessions_dir(root);
  if (!dir) return error::fail(std::move(dir.error()));
  auto entries = list_entries(*dir);
  if (!entries) return error::fail(std::move(entries.error()));
  std::vector<DocsFinding> findings;
  // Only a missing folder gives this note; a folder that exists but holds no session files gives
  // no findings.
  if (!*entries) {
    findings.push_back(DocsFinding{
        "ODS004", "项目还没有会话记录；`vorn session begin --goal \"…\"` 开始第一个会话", std::nullopt,
        DocsSeverity::Info});
    return findings;
  }
  std::vector<SessionSummary> kept;
  for (const Entry& entry : **entries) {
    auto text = read_session_file(entry.path);
    if (!text) continue;
    if (text->size() < 4 || !text->starts_with("---\n") ||
        text->find("status: \"") == std::string::npos) {
      findings.push_back(DocsFinding{
          "ODS001", "会话文件缺少可解析的 frontmatter `status` 字段；resume 无法判断生命周期",
          entry.file_name, DocsSeverity::Error});
      // A file without a readable status is not parsed further, so it cannot be chosen as the
      // latest completed session below.
      continue;
    }
    SessionSummary summary = parse_summary(entry.file_name, *text);
    if (summary.status == status_active && summary.goal.empty()) {
      findings.push_back(DocsFinding{
          "ODS002", "进行中的会话缺少目标（Goal 为空）；`session finish` / `resume` 会产出空上下文",
          entry.file_name, DocsSeverity::Error});
    }
    kept.push_back(std::move(summary));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const SessionSummary& a, const SessionSummary& b) {
    return a.started_at > b.started_at;
  });
  // After the sort the first completed entry is the newest one. Only that one is checked for next
  // actions; active and interrupted sessions are passed over.
  const auto latest = std::find_if(kept.begin(), kept.end(), [](const SessionSummary& s) {
    return s.status == status_completed;
  });
  if (latest != kept.end() && latest->next_actions.empty()) {
    findings.push_back(DocsFinding{"ODS003",
                                   "最近完成的会话没有 Next Actions；下次会话没有可续接的入口",
                                   latest->file_name, DocsSeverity::Warning});
  }
  return findings;
}

// ---------------------------------------------------------------------------
// Operations

error::Result<std::optional<ActiveSession>> find_active(const fs::path& sessions_folder) {
  auto entries = list_entries(sessions_folder);
  if (!entries) return error::fail(std::move(entries.error()));
  if (!*entries) return std::optional<ActiveSession>();
  for (Entry& entry : **entries) {
    auto text = read_session_file(entry.path);
    if (!text || !reads_as_active(*text)) continue;
    ActiveSession active;
    // The start number is taken from the file name, not from the frontmatter, and finish and
    // interrupt write it into the new header. It has to be read before the name is moved out
    // below.
    active.started_at = start_number(entry.file_name);
    active.goal = section_text(*text, "Goal").value_or(std::string());
    active.file_name = std::move(entry.file_name);
    active.path = std::move(entry.path);
    // The search stops at the first active file in name order. begin refuses to start while one is
    // found, which is what keeps it to one open session.
    return std::optional<ActiveSession>(std::move(active));
  }
  return std::optional<ActiveSession>();
}

error::Result<std::vector<SessionSummary>> list(const fs::path& root) {
  auto dir = sessions_dir(root);
  if (!dir) return error::fail(std::move(dir.error()));
  auto loaded = load_sessions(*dir);
  if (!loaded) return error::fail(std::move(loaded.error()));
  std::vector<SessionSummary> summaries;
  summaries.reserve(loaded->size());
  for (Loaded& l : *loaded) summaries.push_back(std::move(l.summary));
  return summaries;
}

error::Result<SessionSummary> begin(const fs::path& root, std::string_view goal,
                                    const Context& context) {
  const std::string trimmed(trim(goal));
  // The refusals come before anything is created, so a rejected begin leaves no folder or file
  // behind.
  if (trimmed.empty()) return error::fail(refusal(refusal_empty_goal));
  auto dir = sessions_dir(root);
  if (!dir) return error::fail(std::move(dir.error()));
  auto active = find_active(*dir);
  if (!active) return error::fail(std::move(active.error()));
  if (*active) return error::fail(refusal(refusal_already_active));

  std::int64_t start = next_start_of(context);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return error::fail(error::Error::io(*dir, ec.value()));
  auto created = create_session_file(*dir, start, trimmed);
  if (!created) return error::fail(std::move(created.error()));
  // The number may have moved past names already taken, so the ID and file name below must be
  // built from the one actually used.
  start = *created;

  SessionSummary s;
  s.id = fmt::format("s-{}", start);
  s.goal = trimmed;
  s.status = status_active;
  s.started_at = start;
  s.file_name = fmt::format("{}.md", s.id);
  return s;
}

error::Result<SessionSummary> finish(const fs::path& root, const SessionFinishInput& input,
                                     const Context& context) {
  auto active = require_active(root);
  if (!active) return error::fail(std::move(active.error()));

  // The changed files and check results are gathered while the session file still has its old
  // content; the rewrite further down is the only write, so an earlier failure leaves the session
  // open.
  const std::vector<std::string> changed = git_changed_files(root);
  std::vector<std::string> links = task_links(input.task_ids);
  std::vector<ValidationEntry> rows = input.validation;
  // The caller's rows come first, and the computed ones follow.
  for (ValidationEntry& row : deterministic_rows(root)) rows.push_back(std::move(row));

  const std::int64_t finished_at = now_of(context);
  // Only the start number, goal and file name carry over from the active session. The other
  // sections are written from `input` and the checks, not merged with what the file held.
  std::string out = closed_frontmatter(active->started_at, status_completed, finished_at);
  out += "# Session Summary\n\n";
  out += fmt::format("## Goal\n\n{}\n\n", trim(active->goal));
  write_section(out, "Completed", input.completed);
  out += "## Files Changed\n\n";
  if (changed.empty()) {
    out += fmt::format("- {}\n", placeholder_no_git_changes);
  } else {
    for (const std::string& path : changed) out += fmt::format("- {}\n", path);
  }
  out += '\n';
  write_section(out, "Decisions", input.decisions);
  out += "## Validation\n\n| Command | Result | Evidence |\n|---|---|---|\n";
  for (const ValidationEntry& row : rows) {
    out += fmt::format("| {} | {} | {} |\n", escape_table_cell(row.command),
                       escape_table_cell(row.result), escape_table_cell(row.evidence));
  }
  out += '\n';
  write_section(out, "Unresolved", input.unresolved);
  write_section(out, "Next Actions", input.next_actions);
  write_section(out, "Task Links", links);
  const std::string_view context_text = trim(input.context_for_next);
  out += fmt::format("## Context for Next Session\n\n{}\n",
                     context_text.empty() ? placeholder_not_filled : context_text);

  if (auto written = rewrite(active->path, out); !written) {
    return error::fail(std::move(written.error()));
  }

  // The result is built from the values at hand rather than read back, so next_actions keep the
  // caller's spacing while the file holds them trimmed. The ID is taken before the file name is
  // moved.
  SessionSummary s;
  s.id = id_of(active->file_name);
  s.goal = std::move(active->goal);
  s.status = status_completed;
  s.started_at = active->started_at;
  s.finished_at = finished_at;
  s.next_actions = input.next_actions;
  s.task_ids = std::move(links);
  s.file_name = std::move(active->file_name);
  return s;
}

error::Result<SessionSummary> interrupt(const fs::path& root, const Context& context) {
  auto active = require_active(root);
  if (!active) return error::fail(std::move(active.error()));

  // Closes the session without input or checks: the new text holds just the header, the goal and a
  // fixed note, and the summary returned has no next actions or task IDs.
  const std::int64_t finished_at = now_of(context);
  std::string out = closed_frontmatter(active->started_at, status_interrupted, finished_at);
  out += "# Session Summary\n\n";
  out += fmt::format("## Goal\n\n{}\n\n", trim(active->goal));
  out += fmt::format("{}\n", interrupted_note);
  if (auto written = rewrite(active->path, out); !written) {
    return error::fail(std::move(written.error()));
  }

  SessionSummary s;
  s.id = id_of(active->file_name);
  s.goal = std::move(active->goal);
  s.status = status_interrupted;
  s.started_at = active->started_at;
  s.finished_at = finished_at;
  s.file_name = std::move(active->file_name);
  return s;
}

error::Result<SessionResume> resume(const fs::path& root) {
  auto dir = sessions_dir(root);
  if (!dir) return error::fail(std::move(dir.error()));
  auto loaded = load_sessions(*dir);
  if (!loaded) return error::fail(std::move(loaded.error()));

  SessionResume r;
  if (loaded->empty()) {
    r.summary_markdown = no_sessions_markdown;
    return r;
  }
  // The latest session is the one with the greatest start time, whatever its status.
  Loaded& latest = loaded->front();
  // load_sessions keeps only the summary, so the full text is read again. If the file has become
  // unreadable since, that is an error here, not a skip.
  auto text = read_session_file(latest.path);
  if (!text) return error::fail(error::Error::io(latest.path, text.error()));
  r.summary_markdown = std::move(*text);
  r.changed_files = section_bullets(r.summary_markdown, "Files Changed");
  // An open session has its goal as the work still to do; a closed one has the next actions
  // recorded at its end.
  if (latest.summary.status == status_active) {
    r.outstanding.push_back(latest.summary.goal);
  } else {
    r.outstanding = section_bullets(r.summary_markdown, "Next Actions");
  }
  auto document = parse::parse_file(root / "VORN.md");
  // Each linked ID gets an entry, in order. One that is not in VORN.md, or all of them when that
  // file cannot be parsed, stays in the list with `found` unset by this loop.
  for (const std::string& id : latest.summary.task_ids) {
    LinkedTask linked;
    linked.id = id;
    if (document) {
      if (const model::Task* task = document->task(id)) {
        linked.found = true;
        linked.completed = task->checked;
        linked.column = task->column;
        linked.body = task->body;
      }
    }
    r.linked_tasks.push_back(std::move(linked));
  }
  // Moved last, because the loop above still reads the summary's task IDs.
  r.latest = std::move(latest.summary);
  return r;
}

// ---------------------------------------------------------------------------
// JSON

void write_json(json::Writer& w, const SessionSummary& s) {
  w.begin_object();
  w.field("id", s.id).field("goal", s.goal).field("status", s.status);
  w.field("started_at", s.started_at);
  // The key is written in both cases, with null for a session that has not ended, so a consumer
  // need not test whether it is there.
  w.key("finished_at");
  if (s.finished_at) {
    w.integer(*s.finished_at);
  } else {
    w.null();
  }
  write_strings(w, "next_actions", s.next_actions);
  write_strings(w, "task_ids", s.task_ids);
  w.field("file_name", s.file_name);
  w.end_object();
}

void write_json(json::Writer& w, const LinkedTask& t) {
  w.begin_object();
  w.field("id", t.id).field("found", t.found).field("completed", t.completed);
  w.key("column");
  if (t.column) {
    w.string(*t.column);
  } else {
    w.null();
  }
  w.field("body", t.body);
  w.end_object();
}

void write_json(json::Writer& w, const SessionResume& r) {
  w.begin_object();
  w.key("latest");
  // With no sessions `latest` is null, while the Markdown field still carries the text resume put
  // there and the lists are empty arrays.
  if (r.latest) {
    write_json(w, *r.latest);
  } else {
    w.null();
  }
  w.field("summary_markdown", r.summary_markdown);
  write_strings(w, "changed_files", r.changed_files);
  write_strings(w, "outstanding", r.outstanding);
  w.key("linked_tasks").begin_array();
  for (const LinkedTask& t : r.linked_tasks) write_json(w, t);
  w.end_array();
  w.end_object();
}

}  // namespace vorn::session
