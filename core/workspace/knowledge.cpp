// The knowledge index's pieces that need no database: the walk, hashes, types,
// titles, CJK segmentation, query quoting and rendering.
#include "core/workspace/knowledge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fd.hpp"
#include "base/fsio.hpp"
#include "base/siphash.hpp"
#include "base/text.hpp"
#include "core/reading/sanitize.hpp"
#include "platform/markdown_html.hpp"
#include "platform/unicode.hpp"
#include "platform/walk.hpp"

namespace vorn::knowledge {
namespace {

// Matched whole and case-sensitively, so "build" is skipped but "Build" or "build2" is walked.
constexpr std::array<std::string_view, 8> kPrunedNames = {".git",   ".vorn",  ".venv",  ".orlix",
                                                          "dist",   "build",  "target", "node_modules"};

bool is_pruned(std::string_view name) {
  return std::find(kPrunedNames.begin(), kPrunedNames.end(), name) != kPrunedNames.end();
}

// Looks only at what follows the last dot: "notes.v2.md" passes, "notes.md.bak" does not, and a
// name without a dot never does.
bool has_markdown_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "md" || ext == "markdown";
}

// Whole milliseconds, the rest cut off: 1 s and 999999999 ns give 1999. A time before 1970 gives 0
// instead of a negative number.
std::int64_t modified_ms(const struct stat& meta) {
  if (meta.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(meta.st_mtim.tv_sec) * 1000 + meta.st_mtim.tv_nsec / 1000000;
}

// The resolved path of the file open on `fd`, which `path` named and `opened`
// describes: as the kernel tells it, else `path` resolved again when that
// still names the same file. Nothing when neither is known.
std::optional<std::string> opened_path(int fd, const std::string& path, const struct stat& opened) {
  // readlink adds no terminating NUL, so the string below is built from the returned length.
  char link[PATH_MAX + 1];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n > 0 && link[0] == '/') {
    std::string resolved(link, static_cast<std::size_t>(n));
    // Linux appends this suffix once the open file's name has been unlinked; such a text is no
    // usable path, so the lookup by name below decides instead.
    if (!resolved.ends_with(" (deleted)")) return resolved;
  }
  auto resolved = resolved_path(path);
  struct stat now {};
  // The name may have been pointed at another file since the open. Only an equal device and inode
  // pair shows that the newly resolved path still belongs to the descriptor.
  if (!resolved || ::stat(resolved->c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino) {
    return std::nullopt;
  }
  return resolved;
}

// `path` lies below the resolved folder `folder`.
bool lies_below(std::string_view path, std::string_view folder) {
  // "/" already ends in the separator, so the general test below, which wants a slash right after
  // the folder, would refuse "/a.md".
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  // The slash test keeps siblings out: for the folder "/w/app", "/w/app/a.md" passes and
  // "/w/app2/a.md" does not. The folder itself is not below itself.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string hex_of(std::uint64_t value) { return text::hex16(value); }

// This byte never occurs in UTF-8, so it marks where one hashed part ends: project "ab" with path
// "c" and project "a" with path "bc" feed different bytes to the hash.
constexpr std::string_view kSeparator = "\xFF";

// The name's stem: every trailing ".md", then every trailing ".markdown", removed.
std::string_view stem_of(std::string_view lowered_path) {
  const auto slash = lowered_path.rfind('/');
  std::string_view stem = slash == std::string_view::npos ? lowered_path : lowered_path.substr(slash + 1);
  while (stem.ends_with(".md")) stem.remove_suffix(3);
  while (stem.ends_with(".markdown")) stem.remove_suffix(9);
  // The order of the two loops matters: "a.markdown.md" ends as "a", while "a.md.markdown" ends as
  // "a.md". The result is a view into the argument, which must outlive it.
  return stem;
}

bool any_of_words(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// The code point that starts at `pos` (U+FFFD for a broken sequence) and its length.
text::Decoded char_at(std::string_view s, std::size_t pos) {
  // The length of 1 for a broken sequence keeps the callers' loops moving. They copy the source
  // bytes, not the code point, so a broken byte passes through them unchanged.
  if (auto d = text::decode_utf8(s, pos)) return *d;
  return text::Decoded{0xFFFD, 1};
}

}  // namespace

// ---- The walk ---------------------------------------------------------------------------------

void visit_markdown(const std::string& root, const std::function<void(MarkdownFile&&, std::string_view path)>& visit) {
  // What a link may lead to: files below the root as resolved.
  const std::optional<std::string> inside = resolved_path(root);
  // A root that cannot be resolved yields no files rather than an error.
  if (!inside) return;
  walk::Options options;
  options.read_ignore_files = true;
  options.read_gitignore_files = false;
  options.read_repository_exclude = true;
  options.read_global_excludes = true;
  options.parent_ignore_files = true;
  options.git_rules_need_repository = true;
  options.skip_hidden = true;
  options.yield_symlinks = true;
  // The entry's type is ignored: the name alone decides.
  options.prune = [](std::string_view name, walk::FileType) { return is_pruned(name); };

  std::size_t found = 0;
  walk::walk(root, options, [&](const walk::Entry& entry) {
    // Only files that were read and passed on are counted, so unreadable or oversized ones do not
    // use up the limit.
    if (found >= kMaxFiles) return walk::Action::Stop;
    if (entry.depth == 0) return walk::Action::Continue;
    // Links are let through here because read_inside decides by where they lead. The extension
    // test below sees the link's own name, not its target's.
    if (entry.type != walk::FileType::Regular && entry.type != walk::FileType::Symlink) return walk::Action::Continue;
    if (!has_markdown_extension(entry.name)) return walk::Action::Continue;
    auto read = read_inside(*inside, std::string(entry.path));
    if (!read) return walk::Action::Continue;
    MarkdownFile file;
    file.content = std::move(read->content);
    file.modified_at = read->modified_at;
    // Bytes that are not UTF-8 are replaced here, so this path may no longer open the file; that
    // is why the visitor also gets the path as walked.
    file.relative_path = text::utf8_lossy(entry.relative);
    std::replace(file.relative_path.begin(), file.relative_path.end(), '\\', '/');
    ++found;
    visit(std::move(file), entry.path);
    return walk::Action::Continue;
  });
}

// Holds every content at once, at the limits 2000 files of 524288 bytes, about 1 GB. Sorting comes
// after the limit has cut the walk, so with more files than that the listing order decides which
// are in the result.
std::vector<MarkdownFile> walk_markdown(const std::string& root) {
  std::vector<MarkdownFile> files;
  visit_markdown(root, [&](MarkdownFile&& file, std::string_view) { files.push_back(std::move(file)); });
  std::stable_sort(files.begin(), files.end(),
                   [](const MarkdownFile& a, const MarkdownFile& b) { return a.relative_path < b.relative_path; });
  return files;
}

std::optional<std::string> resolved_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, so it has to be freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Opens first and then makes every check on the descriptor, so that the file checked is the file
// read even when the path is changed meanwhile. `inside` must already be resolved, as it is
// compared as text with a resolved path.
std::expected<FileRead, int> read_inside(std::string_view inside, const std::string& path) {
  // Never blocks on a FIFO or a device; refused below before anything is read.
  fsio::Fd fd(fsio::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(errno);
  struct stat meta {};
  if (::fstat(fd.get(), &meta) != 0) return std::unexpected(errno);
  if (!S_ISREG(meta.st_mode)) return std::unexpected(S_ISDIR(meta.st_mode) ? EISDIR : EINVAL);
  // The file opened, wherever the links on the way led: it must lie inside.
  const std::optional<std::string> opened = opened_path(fd.get(), path, meta);
  if (!opened || !lies_below(*opened, inside)) return std::unexpected(EACCES);
  // Refuses by the reported size before any content is read; the check after reading covers growth
  // since then. A file of exactly 524288 bytes is accepted.
  if (static_cast<std::uint64_t>(meta.st_size) > kMaxFileBytes) return std::unexpected(EFBIG);

  // One byte past the limit tells a file that grew past it.
  auto read = fsio::read_at_most(fd.get(), static_cast<std::size_t>(kMaxFileBytes) + 1,
                                 static_cast<std::size_t>(meta.st_size));
  if (!read) return std::unexpected(read.error());
  std::string bytes = std::move(*read);
  if (bytes.size() > kMaxFileBytes) return std::unexpected(EFBIG);
  if (!text::is_valid_utf8(bytes)) return std::unexpected(EILSEQ);
  // The time was taken before the content was read, so a write in between is not reflected in it.
  return FileRead{std::move(bytes), modified_ms(meta)};
}

std::optional<std::string> read_markdown(std::string_view inside, const std::string& path) {
  auto read = read_inside(inside, path);
  if (!read) return std::nullopt;
  return std::move(read->content);
}

// ---- Hashes, types, titles ----------------------------------------------------------------------

std::string content_hash(std::string_view content) {
  base::SipHasher13 h(0, 0);
  h.write(content);
  h.write(kSeparator);
  return hex_of(h.finish());
}

// Depends on nothing but project and path: editing a file keeps its id, while moving or renaming
// it gives a new one.
std::string document_id(std::string_view project_id, std::string_view relative_path) {
  base::SipHasher13 h(0, 0);
  h.write(project_id);
  h.write(kSeparator);
  h.write(relative_path);
  h.write(kSeparator);
  return "kdoc" + hex_of(h.finish());
}

// The first match wins, so the order of the tests is part of the result.
// "docs/architecture/README.md" is a brief because its stem is tested first, whereas
// "docs/architecture/runbook.md" is architecture because the path test comes before the runbook
// one.
std::string classify(std::string_view relative_path) {
  const std::string lowered = unicode::lowercase(relative_path);
  const std::string_view path = lowered;
  const std::string_view stem = stem_of(path);
  if (any_of_words(stem, {"vorn", "tasks", "待办"})) return "tasks";
  if (any_of_words(stem, {"readme", "project", "项目介绍"})) return "brief";
  if (any_of_words(stem, {"progress", "进度"}) || stem.starts_with("changelog")) return "progress";
  if (any_of_words(stem, {"architecture", "设计方案"})) return "architecture";
  if (path.find("architecture") != std::string_view::npos) return "architecture";
  if (any_of_words(stem, {"environment", "开发环境"})) return "environment";
  if (any_of_words(stem, {"runbook", "部署手册"})) return "runbook";
  if (any_of_words(stem, {"agents", "claude"})) return "agent_instructions";
  // From here on a match anywhere in the path counts, folder names included: "research/plan.md"
  // becomes implementation, not reference.
  if (contains_any(path, {"adr", "decision", "决策"})) return "decision";
  if (contains_any(path, {"implementation", "plan", "实施方案"})) return "implementation";
  if (contains_any(path, {"reference", "research", "资料"})) return "reference";
  return "general";
}

std::string title_of(std::string_view relative_path, std::string_view content) {
  std::size_t start = 0;
  // With "<=" the last line is seen even without a newline, and empty content makes one harmless
  // round. Setting `start` to one past the size then ends the loop.
  while (start <= content.size()) {
    const auto end = std::min(content.find('\n', start), content.size());
    const std::string_view line = text::trim_white_space(content.substr(start, end - start));
    if (line.starts_with("# ")) {
      const std::string_view rest = text::trim_white_space(line.substr(2));
      if (!rest.empty()) return std::string(rest);
    }
    start = end + 1;
  }
  // The stem is a view into the temporary lowercased string, which lives until the end of this
  // statement; the copy has to be made within it.
  return std::string(stem_of(unicode::lowercase(relative_path)));
}

bool is_logical_type(std::string_view type) {
  return std::find(std::begin(kLogicalTypes), std::end(kLogicalTypes), type) != std::end(kLogicalTypes);
}

// ---- Full-text helpers ----------------------------------------------------------------------------

bool is_cjk(char32_t c) noexcept {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

std::string segment_cjk(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool previous_cjk = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Decoded d = char_at(text, pos);
    const bool cjk = is_cjk(d.code_point);
    // Only between two CJK characters: "部署log" becomes "部 署log", with nothing added where the
    // scripts meet.
    if (cjk && previous_cjk) out.push_back(' ');
    out.append(text.substr(pos, d.length));
    previous_cjk = cjk;
    pos += d.length;
  }
  return out;
}

// The term is segmented just as segment_cjk does for text, so 部署 becomes the phrase "部 署". Inside
// the quotes, query operators lose their meaning, and a quote in the term is doubled so that it
// cannot end the phrase.
std::string quote_fts_term(std::string_view term) {
  const std::string segmented = segment_cjk(term);
  std::string out;
  out.reserve(segmented.size() + 2);
  out.push_back('"');
  for (char c : segmented) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Turns 部署 log into "部 署" "log". Blank input gives an empty string, which the caller has to
// expect.
std::string fts_query(std::string_view trimmed) {
  std::string out;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    pos = text::skip_white_space(trimmed, pos, trimmed.size());
    if (pos >= trimmed.size()) break;
    std::size_t end = pos;
    while (end < trimmed.size()) {
      const text::Decoded d = char_at(trimmed, end);
      // Tested by decoded character, so white space outside ASCII separates terms too. The first
      // character is never white space, so each term holds at least one character and the outer
      // loop advances.
      if (text::is_white_space(d.code_point)) break;
      end += d.length;
    }
    if (!out.empty()) out.push_back(' ');
    out += quote_fts_term(trimmed.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string unsegment_snippet(std::string_view snippet) {
  std::string out;
  out.reserve(snippet.size());
  bool previous_cjk = false;
  for (std::size_t pos = 0; pos < snippet.size();) {
    const text::Decoded d = char_at(snippet, pos);
    // A space goes only when CJK stands on both sides: "部 署 log" becomes "部署 log". Of two spaces
    // in a row both stay, since the first is not followed by CJK and the second not preceded by
    // it.
    if (d.code_point == U' ' && previous_cjk && pos + 1 < snippet.size() && is_cjk(char_at(snippet, pos + 1).code_point)) {
      // Dropped; the character before it is still the previous one.
      pos += 1;
      continue;
    }
    out.append(snippet.substr(pos, d.length));
    previous_cjk = is_cjk(d.code_point);
    pos += d.length;
  }
  return out;
}

std::string render_markdown(std::string_view markdown) {
  markdown::HtmlExtensions extensions;
  extensions.tables = true;
  extensions.footnotes = true;
  extensions.strikethrough = true;
  // Sanitising comes last, on the finished HTML, so that it covers whatever markup the renderer
  // puts out.
  return reading::sanitize_html(markdown::render_html(markdown, extensions), reading::AllowList::Reading);
}

}  // namespace vorn::knowledge
