/*
 * Walks a project tree for tagged source comments and for Markdown checkboxes without an ID, and
 * can splice them into a board's text as new tasks. scan() builds the set of known task bodies
 * once, reads each regular file except the target, and hands its text to at most one collector,
 * chosen by extension. Both collectors compare normalised text with that set and append to one
 * report, which is sorted when the walk ends. import_text() then works from the report and the
 * parsed document without reading files: it neutralises each text, draws an ID and inserts the
 * rendered lines into a copy of the document's text.
 */
#include "core/board/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/board/project.hpp"
#include "core/taskfile/parse.hpp"
#include "platform/unicode.hpp"
#include "platform/walk.hpp"

namespace vorn::scan {

namespace fs = std::filesystem;

namespace {

// Stored without the dot, as extension() yields them. A new language whose comments do not open
// with slashes also needs a branch in openers_for().
constexpr std::array<std::string_view, 26> kSourceExtensions{
    "rs", "ts",  "tsx",   "js", "jsx", "go", "py",   "java", "kt",  "swift", "c",   "h",      "cc",
    "cpp", "hpp", "cs",   "rb", "php", "scala", "sh", "bash", "zsh", "sql",  "vue", "svelte", "lua"};

// These tables have static storage because openers_for() returns spans into them, which must stay
// valid after it returns. Within a table, comment_of() tries the openers in order at each position
// and the first match wins.
constexpr std::array<std::string_view, 1> kHashOpeners{"#"};
constexpr std::array<std::string_view, 2> kDashOpeners{"--", "/*"};
constexpr std::array<std::string_view, 2> kSlashOpeners{"//", "/*"};

// Each marker is six bytes with the mark at index 3, which collect_loose_checkboxes() relies on to
// tell done from open. The trailing space is part of the match, so a bracket followed directly by
// text is not a checkbox.
constexpr std::array<std::string_view, 6> kCheckboxMarkers{"- [ ] ", "- [x] ", "- [X] ",
                                                           "* [ ] ", "* [x] ", "* [X] "};

// Independent of the locale, unlike std::tolower. Bytes outside A to Z, those of UTF-8 sequences
// included, pass through unchanged.
char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// The text after the last "." of the file name, when that dot is not the
// name's first character and the text is not empty.
std::optional<std::string_view> extension(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // So main.test.ts gives ts, while .bashrc (dot at 0), a name without a dot and a name ending in
  // one give nothing. Only the last path component is searched, so a dot in a directory name never
  // counts.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

template <std::size_t N>
bool extension_in(std::string_view path, const std::array<std::string_view, N>& table) {
  const auto ext = extension(path);
  if (!ext) return false;
  return std::any_of(table.begin(), table.end(), [&](std::string_view e) { return equals_ignoring_ascii_case(*ext, e); });
}

std::string_view trim_start(std::string_view s) noexcept { return s.substr(text::skip_white_space(s, 0, s.size())); }

// Calls `visit(line, number)` for every line: split at LF, a CR before the LF
// dropped, numbered from 1, no empty line after a final LF.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::uint64_t number = 0;
  std::size_t pos = 0;
  // pos is at the start of a line on every pass. A final LF moves it to text.size(), which ends
  // the loop before an empty last line could be visited.
  while (pos < text.size()) {
    const void* found = std::char_traits<char>::find(text.data() + pos, text.size() - pos, '\n');
    const std::size_t lf = found == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::string_view line = text.substr(pos, lf - pos);
    // Only a CR in front of a found LF belongs to the line ending; a CR at the very end of the
    // text stays in the line.
    if (lf < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    visit(line, number);
    pos = lf < text.size() ? lf + 1 : text.size();
  }
}

// Bytes that may begin a tag, in either ASCII case.
constexpr std::array<bool, 256> kTagFirst = [] {
  std::array<bool, 256> t{};
  // These are the first letters of the tags. A tag added to the tags table must also be covered
  // here and in the switch of find_tag(), or lines holding it are never looked at.
  for (const char c : std::string_view("vVfFhHxX")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Where the first of the tags starts at or after `from`, in any ASCII case;
// npos when none does. A line without one yields no comment, so only lines
// holding one are looked at closely.
std::size_t find_tag(std::string_view text, std::size_t from) noexcept {
  // A hit is only a candidate: it can sit in a string, in code or inside a longer word.
  // comment_of() and tagged() settle that afterwards.
  const char* p = text.data();
  const std::size_t n = text.size();
  auto rest_is = [&](std::size_t i, std::string_view tail) {
    if (i + tail.size() > n) return false;
    for (std::size_t k = 0; k < tail.size(); ++k) {
      // Setting bit 0x20 folds an ASCII capital onto its small letter, so O (0x4F) becomes o
      // (0x6F). No other byte turns into a small letter this way, so the test is exact.
      if ((p[i + k] | 0x20) != tail[k]) return false;
    }
    return true;
  };
  // Three bytes is the shortest tag, so a later start cannot match. rest_is() checks the longer
  // tags against the end of the text itself.
  for (std::size_t i = from; i + 3 <= n; ++i) {
    if (!kTagFirst[static_cast<unsigned char>(p[i])]) continue;
    switch (p[i] | 0x20) {
      case 'v':
        if (rest_is(i + 1, "orn")) return i;
        break;
      case 'f':
        if (rest_is(i + 1, "ixme")) return i;
        break;
      case 'h':
        if (rest_is(i + 1, "ack")) return i;
        break;
      // kTagFirst lets only v, f, h and x through, so this branch is the x case.
      default:
        if (rest_is(i + 1, "xx")) return i;
        break;
    }
  }
  return std::string_view::npos;
}

// A text can parse as a task file only when its first line (after a
// byte-order mark) is "---": the full parse is left to those.
bool may_be_task_file(std::string_view text) noexcept {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // A longer run of dashes fails because the fourth byte must be a line break or absent.
  return text.starts_with("---") && (text.size() == 3 || text[3] == '\n' || text[3] == '\r');
}

// The text of a regular file of at most `largest_file` bytes that is valid
// UTF-8; nothing otherwise (too large, not regular, unreadable, not text). A
// FIFO or device put in a file's place is never read: it is opened without
// blocking and refused by its type.
std::optional<std::string> read_text(const char* path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, for instance one
  // put there after the walk listed the entry.
  const fsio::Fd fd(fsio::open_retry(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st{};
  // The open descriptor is examined, not the path, so type and size belong to the file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > largest_file) return std::nullopt;
  // One byte past the limit tells a file that grew past it meanwhile.
  auto bytes = fsio::read_at_most(fd.get(), static_cast<std::size_t>(largest_file) + 1,
                                  static_cast<std::size_t>(st.st_size));
  if (!bytes || bytes->size() > largest_file || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Where the comment of a line starts, outside string literals; nothing when
// the line has no comment.
std::optional<std::string_view> comment_of(std::string_view line, std::span<const std::string_view> openers) {
  const std::string_view lead = trim_start(line);
  // Lines are examined without the ones before them, so a leading asterisk is taken as the sign of
  // a continued block comment. A line that starts with the closer goes through the search below
  // instead.
  if (lead.starts_with('*') && !lead.starts_with("*/")) return lead.substr(1);

  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      // The byte after a backslash is passed over, so an escaped quote does not end the literal,
      // and an escaped backslash does not shield the quote that follows it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    for (std::string_view opener : openers) {
      // The first opener outside a literal ends the search. Everything after it is comment text,
      // further openers included.
      if (line.substr(i).starts_with(opener)) return line.substr(i + opener.size());
    }
    if (c == '"' || c == '\'' || c == '`') quote = c;
  }
  return std::nullopt;
}

// The tag a comment begins with and the text after it.
std::optional<std::pair<std::string_view, std::string_view>> tagged(std::string_view comment) {
  comment = trim_start(comment);
  for (std::string_view tag : tags) {
    if (comment.size() < tag.size() || !equals_ignoring_ascii_case(comment.substr(0, tag.size()), tag)) continue;
    const std::string_view after = comment.substr(tag.size());
    if (!after.empty()) {
      if (after.front() == '_') continue;
      const auto next = text::decode_utf8(after, 0);
      if (next && unicode::is_alphanumeric(next->code_point)) continue;
    }
    return std::pair{tag, after};
  }
  return std::nullopt;
}

// The comment text after its tag: leading "(", ")", "-", ":" and blanks
// dropped, trailing closers ("*/", "-->") and blanks dropped, trimmed.
std::string_view clean_comment(std::string_view text) {
  constexpr std::string_view kLeading = "\t ()-:";
  constexpr std::string_view kTrailing = "-/\t *>";
  // The sets are stripped character by character, in whatever order they occur: ": (ann) close it
  // --" loses its first three characters and its last three, leaving "ann) close it".
  const std::size_t begin = text.find_first_not_of(kLeading);
  if (begin == std::string_view::npos) return {};
  text.remove_prefix(begin);
  const std::size_t end = text.find_last_not_of(kTrailing);
  // What remains can still consist of closing characters alone, as when a block comment holds
  // nothing but the tag. The body is then empty and the collector drops it.
  text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  return text::trim_white_space(text);
}

// Relative path text of a walk entry: lossy UTF-8, backslashes as "/".
std::string path_text(std::string_view relative_path) {
  std::string out = text::is_valid_utf8(relative_path) ? std::string(relative_path) : text::utf8_lossy(relative_path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

template <class Finding>
void sort_findings(std::vector<Finding>& findings) {
  // The walk runs unsorted, so the report gets its order here. Paths compare bytewise, and
  // findings with equal path and line keep the order they were collected in.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.line < b.line;
  });
}

fs::path canonical_or_same(const fs::path& path) {
  // The error_code overload reports failure without throwing. A path that cannot be resolved, such
  // as a missing file, comes back unchanged.
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

bool is_markdown(std::string_view path) {
  return extension_in(path, std::array<std::string_view, 2>{"md", "markdown"});
}

bool is_source(std::string_view path) { return extension_in(path, kSourceExtensions); }

// A missing or unlisted extension falls through to the slash openers, so the result is never
// empty.
std::span<const std::string_view> openers_for(std::string_view path) {
  const auto ext = extension(path);
  if (ext) {
    for (std::string_view e : {"bash", "zsh", "py", "rb", "sh"}) {
      if (equals_ignoring_ascii_case(*ext, e)) return kHashOpeners;
    }
    for (std::string_view e : {"sql", "lua"}) {
      if (equals_ignoring_ascii_case(*ext, e)) return kDashOpeners;
    }
  }
  return kSlashOpeners;
}

// Compares whole components: below root /a/b, the path /a/b/c/x gives c/x, while /a/bc/x is
// outside and stays whole. The comparison is lexical, so links and ".." are not resolved. A path
// equal to root gives an empty string.
std::string relative(const fs::path& root, const fs::path& path) {
  const fs::path below = [&] {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r) {
      // A trailing slash produces an empty last component. Skipping those on both sides makes
      // /a/b/ and /a/b count as the same root.
      if (r->empty()) continue;
      while (p != path.end() && p->empty()) ++p;
      if (p == path.end() || *p != *r) return path;
      ++p;
    }
    fs::path rest;
    for (; p != path.end(); ++p) {
      if (!p->empty()) rest /= *p;
    }
    return rest;
  }();
  return path_text(below.generic_string());
}

// This is the key for duplicate detection, so both sides of a comparison must go through it. "Fix:
// the Bug!" becomes "fix the bug".
std::string normalize_body(std::string_view text) {
  const std::string lowered = unicode::lowercase(text);
  std::string out;
  out.reserve(lowered.size());
  // A separator is only remembered here and written when the next word begins, which collapses
  // runs and leaves no space at either end.
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    const auto decoded = text::decode_utf8(lowered, pos);
    // A byte that cannot be decoded counts as a separator of length 1, so the loop always
    // advances.
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && unicode::is_alphanumeric(decoded->code_point)) {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.append(lowered, pos, length);
    } else {
      pending_space = true;
    }
    pos += length;
  }
  return out;
}

KnownBodies known_bodies(const model::Document& document) {
  KnownBodies known;
  known.reserve(document.tasks.size());
  // No task is left out because of its state, so a finding that matches a completed task is
  // filtered as well.
  for (const model::Task& task : document.tasks) known.insert(normalize_body(task.body));
  return known;
}

void collect_loose_checkboxes(std::string_view relative_path, std::string_view text, const KnownBodies& known,
                              ScanReport& report) {
  if (may_be_task_file(text) && parse::check_text(text)) return;
  bool in_fence = false;
  for_each_line(text, [&](std::string_view line, std::uint64_t number) {
    const std::string_view lead = trim_start(line);
    if (lead.starts_with("```") || lead.starts_with("~~~")) {
      in_fence = !in_fence;
      return;
    }
    if (in_fence) return;
    const auto marker = std::find_if(kCheckboxMarkers.begin(), kCheckboxMarkers.end(),
                                     [&](std::string_view m) { return lead.starts_with(m); });
    if (marker == kCheckboxMarkers.end()) return;
    const std::string_view rest = lead.substr(marker->size());
    // A checkbox that already carries an ID marker is not loose.
    if (rest.find("<!--t:") != std::string_view::npos) return;
    const std::string_view body = text::trim_white_space(rest);
    if (body.empty()) return;
    // known holds the target's tasks only and is not extended with findings, so the same new text
    // found twice is reported twice.
    if (known.contains(normalize_body(body))) {
      ++report.stats.duplicates_filtered;
      return;
    }
    const char mark = (*marker)[3];
    report.loose_checkboxes.push_back(
        LooseCheckbox{std::string(relative_path), number, std::string(body), mark == 'x' || mark == 'X'});
  });
}

void collect_code_comments(std::string_view relative_path, std::string_view text, const KnownBodies& known,
                           ScanReport& report, std::span<const std::string_view> openers) {
  // From one line holding a tag to the next; the lines between are only
  // counted. Lines split at LF, a CR before it dropped, numbered from 1.
  std::uint64_t number = 1;
  std::size_t counted = 0;  // line feeds before this offset are in `number`
  std::size_t pos = 0;      // always the start of a line
  while (pos < text.size()) {
    const std::size_t hit = find_tag(text, pos);
    if (hit == std::string_view::npos) return;
    // The line starts after the last LF before the hit. If that LF lies before pos, the hit is on
    // the line that starts at pos.
    const std::size_t before = text.rfind('\n', hit);
    const std::size_t start = before == std::string_view::npos || before < pos ? pos : before + 1;
    const std::size_t lf = text.find('\n', hit);
    std::string_view line = text.substr(start, (lf == std::string_view::npos ? text.size() : lf) - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Only the stretch since the last counted line start is searched, so no part of the text is
    // counted twice. In a text of the lines a, b and a tagged one, start is 4, two LFs precede it,
    // and number goes from 1 to 3.
    number += static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                                    text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    counted = start;
    // Moved on before the checks below, so each continue makes progress and a line yields one
    // finding at most.
    pos = lf == std::string_view::npos ? text.size() : lf + 1;

    const auto comment = comment_of(line, openers);
    if (!comment) continue;
    const auto found = tagged(*comment);
    if (!found) continue;
    const std::string_view body = clean_comment(found->second);
    if (body.empty()) continue;
    if (known.contains(normalize_body(body))) {
      ++report.stats.duplicates_filtered;
      continue;
    }
    report.code_comments.push_back(
        CodeComment{std::string(relative_path), number, std::string(found->first), std::string(body)});
  }
}

ScanReport scan(const fs::path& root, const fs::path& target, const model::Document& target_document,
                Switches switches) {
  ScanReport report;
  const KnownBodies known = known_bodies(target_document);
  // The walk follows no link below the root, so an entry's canonical path is
  // the canonical root joined with the entry's relative path: the target is
  // the entry whose relative path is the target's below the canonical root.
  const fs::path canonical_target = canonical_or_same(target);
  const fs::path canonical_root = canonical_or_same(root);
  const fs::path target_below = canonical_target.lexically_relative(canonical_root);
  // lexically_relative() gives an empty path when no relative form exists, and a leading ".." for
  // a target outside the root. In both cases no entry is treated as the target.
  const bool target_inside = !target_below.empty() && *target_below.begin() != "..";
  const std::string target_relative = target_inside ? target_below.generic_string() : std::string();

  walk::Options options = project::project_walk_options();
  options.yield_symlinks = false;
  options.sorted = false;

  auto on_entry = [&](const walk::Entry& entry) {
    if (entry.type != walk::FileType::Regular) return walk::Action::Continue;
    // Left out before reading, so the target appears in neither file count.
    if (target_inside && entry.relative == target_relative) return walk::Action::Continue;
    // Reading comes before the extension checks, so files_scanned and files_skipped cover the
    // regular files of any kind that the walk yields, not just Markdown and source.
    auto text = read_text(std::string(entry.path).c_str());
    if (!text) {
      ++report.stats.files_skipped;
      return walk::Action::Continue;
    }
    ++report.stats.files_scanned;
    const std::string path = path_text(entry.relative);
    if (switches.markdown && is_markdown(path)) {
      collect_loose_checkboxes(path, *text, known, report);
    } else if (switches.comments && is_source(path)) {
      collect_code_comments(path, *text, known, report, openers_for(path));
    }
    return walk::Action::Continue;
  };
  // An error on one entry lets the walk go on and does not enter the statistics.
  walk::walk(root.string(), options, on_entry, [](const walk::Error&) { return walk::Action::Continue; });

  sort_findings(report.loose_checkboxes);
  sort_findings(report.code_comments);
  return report;
}

std::string neutralize(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast keeps bytes from 0x80 up, negative where char is signed, from passing as control
    // characters, which would break UTF-8 text.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  // Removing one marker can join the pieces around it into another, so go on
  // until a pass finds none.
  for (;;) {
    bool removed = false;
    for (std::string_view marker : {std::string_view("<!--"), std::string_view("-->")}) {
      // The search resumes at the cut, so a marker that begins before it is left to the next pass.
      // Each erase shortens the text, so the passes come to an end.
      for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) {
        out.erase(at, marker.size());
        removed = true;
      }
    }
    if (!removed) return out;
  }
}

error::Result<std::string> import_text(const model::Document& document, const ScanReport& report,
                                       const std::optional<std::string>& column) {
  return import_text(document, report, column, id::os_random_bytes);
}

error::Result<std::string> import_text(const model::Document& document, const ScanReport& report,
                                       const std::optional<std::string>& column, const id::ByteSource& random) {
  if (report.loose_checkboxes.empty() && report.code_comments.empty()) return document.text;

  // Seeded with the document's IDs and extended with each new one, so a fresh ID clashes neither
  // with an existing task nor with another from this call.
  std::unordered_set<std::string> taken;
  for (const model::Task& task : document.tasks) {
    if (task.id) taken.insert(*task.id);
  }
  std::vector<std::string> lines;
  // One task line and its note line; nothing for a text that neutralising empties.
  auto add = [&](std::string_view raw_text, std::string_view raw_path, std::uint64_t line,
                 auto&& task_line) -> error::Status {
    const std::string cleaned = neutralize(raw_text);
    // Trimming has to follow neutralising, because replaced control characters and removed markers
    // can leave blanks at the ends. The view points into cleaned, which must outlive it.
    const std::string_view body = text::trim_white_space(cleaned);
    if (body.empty()) return {};
    auto id = id::generate_task_id(taken, random);
    if (!id) return error::fail(std::move(id.error()));
    taken.insert(*id);
    // The task line and its note stay adjacent in this order and carry the same ID, each in its
    // own kind of marker.
    lines.push_back(task_line(body, *id));
    lines.push_back(fmt::format("      ↳ 来源 {}:{} <!--n:{}-->", neutralize(raw_path), line, *id));
    return {};
  };
  for (const LooseCheckbox& box : report.loose_checkboxes) {
    auto added = add(box.text, box.path, box.line, [&](std::string_view body, const std::string& id) {
      return fmt::format("- [{}] {} <!--t:{}--> #scan-md", box.completed ? 'x' : ' ', body, id);
    });
    if (!added) return error::fail(std::move(added.error()));
  }
  for (const CodeComment& comment : report.code_comments) {
    std::string marker(comment.marker);
    std::transform(marker.begin(), marker.end(), marker.begin(), lower_ascii);
    auto added = add(comment.text, comment.path, comment.line, [&](std::string_view body, const std::string& id) {
      return fmt::format("- [ ] {} <!--t:{}--> #scan-{}", body, id, marker);
    });
    if (!added) return error::fail(std::move(added.error()));
  }
  if (lines.empty()) return document.text;

  const std::string_view line_break = document.line_ending == model::LineEnding::CrLf ? "\r\n" : "\n";
  std::string block;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) block += line_break;
    block += lines[i];
  }

  const std::string& text = document.text;
  // With no column given, or one the document does not have, the block goes to the end of the
  // text.
  std::size_t at = text.size();
  if (column) {
    const auto found = std::find_if(document.columns.begin(), document.columns.end(),
                                    [&](const model::Column& c) { return c.id == *column; });
    if (found != document.columns.end()) {
      // The section end is clamped to the text and then moved back over line breaks, so the new
      // tasks follow the section's last written line, not the blank ones after it. If range.end is
      // 10 and two LFs precede it, at becomes 8.
      at = std::min(found->range.end, text.size());
      while (at > 0 && (text[at - 1] == '\r' || text[at - 1] == '\n')) --at;
    }
  }
  const std::string_view before = std::string_view(text).substr(0, at);
  std::string out;
  out.reserve(text.size() + block.size() + 8);
  out += before;
  // Without this break the first task would be glued to an unterminated line. Text that already
  // ends in LF gets none, so no blank line appears.
  if (!before.empty() && !before.ends_with('\n')) out += line_break;
  out += block;
  out += line_break;
  out += std::string_view(text).substr(at);
  return out;
}

}  // namespace vorn::scan
