#include "core/board/project.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/taskfile/history.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/parse.hpp"
#include "platform/json.hpp"
#include "platform/walk.hpp"
#include "platform/yaml.hpp"

namespace vorn::project {

namespace fs = std::filesystem;

walk::Options project_walk_options() {
  walk::Options options;
  options.read_ignore_files = true;
  options.read_gitignore_files = true;
  options.read_repository_exclude = true;
  options.read_global_excludes = true;
  // The walker stops the parent `.gitignore` files at the top folder of a
  // repository, as git does, and reads every ancestor's outside one.
  options.parent_ignore_files = true;
  options.git_rules_need_repository = false;
  options.skip_hidden = true;
  return options;
}

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

using fsio::Dir;
using fsio::Fd;

int open_read(const fs::path& path, int extra_flags) {
  return fsio::open_retry(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags);
}

// The non-empty components of a path ("/a//b/" gives "/", "a", "b").
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string lowercase_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// One line as the task-file parser reads it: up to the next LF, one CR just
// before that LF dropped; a last line without an LF is taken whole, a CR at
// its end included. `next` is where the following line starts.
struct ParsedLine {
  std::string_view content;
  std::size_t next = 0;
};

ParsedLine parsed_line(std::string_view text, std::size_t pos) {
  const std::size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) return {text.substr(pos), text.size()};
  std::string_view content = text.substr(pos, lf - pos);
  if (content.ends_with('\r')) content.remove_suffix(1);
  return {content, lf + 1};
}

// The head of a Markdown file declares the `vorn-spec` key inside a frontmatter that
// starts on its first line.
bool head_declares_spec(std::string_view head_bytes) {
  std::string head = text::utf8_lossy(head_bytes);
  std::string_view rest = head;
  if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  bool first = true;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != "---") return false;
      first = false;
      continue;
    }
    if (line == "---") return false;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::trim_white_space(line.substr(0, colon)) == "vorn-spec") {
      return true;
    }
  }
  return false;
}

// Whether a Markdown file found by the walk is a task source by its content.
bool markdown_candidate(const fs::path& path) {
  Fd fd(open_read(path, O_NOFOLLOW));
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto head = fsio::read_at_most(fd.get(), head_read_limit);
  if (!head) return false;
  return head_declares_spec(*head);
}

enum class NameClass : std::uint8_t { Candidate, Markdown, Other };

NameClass classify_name(std::string_view name) {
  const std::string lower = lowercase_ascii(text::utf8_lossy(name));
  if (lower == "vorn" || lower == "vorn.md" || lower == "vorn.txt") return NameClass::Candidate;
  if (lower.ends_with(".md") || lower.ends_with(".markdown")) return NameClass::Markdown;
  return NameClass::Other;
}

bool pruned_name(std::string_view name) {
  return name == ".git" || name == "dist" || name == "build" || name == "target" ||
         name == "node_modules";
}

// The walk's candidates, in walk order, its warnings and the folders it listed.
void collect_candidates(const fs::path& root, std::vector<std::string>& candidates,
                        std::vector<std::string>& warnings, std::vector<std::pair<std::string, FileStamp>>& folders) {
  walk::Options options = project_walk_options();
  options.yield_symlinks = true;
  options.sorted = true;
  options.prune = [](std::string_view name, walk::FileType) { return pruned_name(name); };

  std::size_t items = 0;
  // Counts one walk item; false once the traversal limit is reached.
  auto count = [&]() {
    if (items >= traversal_limit) {
      warnings.push_back(fmt::format("Traversal truncated at {} entries", traversal_limit));
      return false;
    }
    ++items;
    return true;
  };

  auto on_entry = [&](const walk::Entry& entry) {
    if (!count()) return walk::Action::Stop;
    // A folder is reported before it is listed: its stamp, taken now, changes
    // with anything the listing could miss.
    if (entry.type == walk::FileType::Directory) {
      if (auto stamp = stamp_of(fs::path(entry.path), false)) folders.emplace_back(entry.path, *stamp);
      return walk::Action::Continue;
    }
    if (entry.type != walk::FileType::Regular) return walk::Action::Continue;
    const NameClass kind = classify_name(entry.name);
    if (kind == NameClass::Other) return walk::Action::Continue;
    if (kind == NameClass::Markdown && !markdown_candidate(fs::path(entry.path))) {
      return walk::Action::Continue;
    }
    if (candidates.size() >= source_limit) {
      warnings.push_back(fmt::format("Discovery truncated at {} sources", source_limit));
      return walk::Action::Stop;
    }
    auto relative = relative_source_path(root, fs::path(entry.path));
    if (relative) {
      candidates.push_back(std::move(*relative));
    } else {
      warnings.push_back(relative.error().display());
    }
    return walk::Action::Continue;
  };
  auto on_error = [&](const walk::Error& error) {
    if (!count()) return walk::Action::Stop;
    warnings.push_back(fmt::format("Discovery: {}", error.message));
    return walk::Action::Continue;
  };
  walk::walk(root.string(), options, on_entry, on_error);
}

// The longest prefix of at most `limit` bytes that ends on a whole character.
std::size_t preview_length(std::string_view text) {
  std::size_t end = std::min(text.size(), preview_limit);
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::size_t loosen_into(std::string_view text, std::string* out);

// adopt_text with the parse shared as the parser hands it out.
struct SharedAdopted {
  std::shared_ptr<const model::Document> document;
  bool already_managed = false;
};
// `text_hash`, when given, is the FNV-1a 64 hash of `text`.
error::Result<SharedAdopted> adopt_shared(std::string_view text,
                                          std::optional<std::uint64_t> text_hash = std::nullopt);

// The bytes of a task file as a write read it back, and their hash.
struct ReadBack {
  std::string_view text;
  std::uint64_t hash = 0;
};

// Reads and describes one source; with `read_back` (which fits the budget) the
// source is described from those bytes, which stand for reading the file.
Source read_source(const fs::path& root, std::string candidate, std::uint64_t& budget,
                   std::vector<std::string>& warnings, const ReadBack* read_back = nullptr) {
  Source source;
  source.path = std::move(candidate);
  auto fail = [&](const error::Error& error) {
    std::string display = error.display();
    warnings.push_back(fmt::format("{}: {}", source.path, display));
    source.error = std::move(display);
    return std::move(source);
  };

  auto canonical = resolve_source(root, source.path);
  if (!canonical) return fail(canonical.error());
  source.stamp = stamp_of(root / fs::path(source.path), true);
  error::Result<std::string> text = read_back != nullptr ? std::string(read_back->text) : bounded_read(*canonical, budget);
  if (!text) return fail(text.error());
  // Bytes parsed lately are not hashed again.
  std::optional<std::uint64_t> known;
  if (read_back != nullptr) {
    budget -= text->size();
    known = read_back->hash;
  } else {
    known = parse::known_hash(*text);
  }
  const std::uint64_t hash = known ? *known : text::fnv1a64(*text);
  source.revision = text::hex16(hash);
  const std::size_t preview = preview_length(*text);
  source.preview = text->substr(0, preview);
  source.preview_truncated = preview < text->size();

  auto adopted = adopt_shared(*text, hash);
  if (!adopted) return fail(adopted.error());
  // The sorted list of repeated IDs is built only for a document that has some.
  if (parse::repeats_an_id(*adopted->document)) {
    return fail(error::Error::with_text(error::Kind::DuplicateTaskId, adopted->document->duplicate_ids().front()));
  }
  const bool managed = adopted->already_managed;
  if (managed) {
    source.preview.clear();
    source.preview_truncated = false;
  }
  source.loose_candidates = loosen_into(*text, nullptr);

  source.status = managed ? SourceStatus::Managed : SourceStatus::Unmanaged;
  source.writable = managed && is_writable(*canonical);
  source.task_count = adopted->document->tasks.size();
  source.completion_policy = adopted->document->frontmatter.completion_policy;
  source.text = std::move(*text);
  source.document = std::move(adopted->document);
  return source;
}

// ---- loose rewrite ----

bool is_list_marker(char c) { return c == '-' || c == '*' || c == '+'; }

// The loose rewrite of `text` appended to `out` (only counted without one);
// the number of lines rewritten.
std::size_t loosen_into(std::string_view text, std::string* out) {
  const auto emit = [out](std::string_view piece) {
    if (out != nullptr) out->append(piece);
  };
  if (out != nullptr) out->reserve(out->size() + text.size() + 64);
  std::size_t rewritten = 0;
  bool in_frontmatter = false;
  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_length = 0;
  bool first = true;

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    std::size_t content_end = line.size();
    while (content_end > 0 && (line[content_end - 1] == '\r' || line[content_end - 1] == '\n')) --content_end;
    const std::string_view content = line.substr(0, content_end);
    const std::string_view line_break = line.substr(content_end);
    // The frontmatter's own lines are told as the parser tells them.
    const std::string_view as_parsed = parsed_line(line, 0).content;

    if (first) {
      first = false;
      std::string_view probe = as_parsed;
      while (probe.starts_with(kBom)) probe.remove_prefix(kBom.size());
      if (probe == "---") {
        in_frontmatter = true;
        emit(line);
        continue;
      }
    } else if (in_frontmatter) {
      if (as_parsed == "---") in_frontmatter = false;
      emit(line);
      continue;
    }

    std::size_t indent = 0;
    while (indent < content.size() && text::is_blank(static_cast<unsigned char>(content[indent]))) ++indent;
    if (indent == content.size()) {
      emit(line);
      continue;
    }

    const char lead = content[indent];
    if (lead == '`' || lead == '~') {
      std::size_t run = 0;
      while (indent + run < content.size() && content[indent + run] == lead) ++run;
      if (in_fence) {
        if (lead == fence_char && run >= fence_length &&
            text::trim_white_space(content.substr(indent + run)).empty()) {
          in_fence = false;
        }
        emit(line);
        continue;
      }
      if (run >= 3) {
        in_fence = true;
        fence_char = lead;
        fence_length = run;
        emit(line);
        continue;
      }
    }
    if (in_fence) {
      emit(line);
      continue;
    }

    if (is_list_marker(lead) && indent + 1 < content.size() &&
        text::is_blank(static_cast<unsigned char>(content[indent + 1]))) {
      std::size_t start = indent + 1;
      while (start < content.size() && text::is_blank(static_cast<unsigned char>(content[start]))) ++start;
      const std::string_view rest = content.substr(start);
      const bool boxed = rest.size() >= 3 && rest[0] == '[' && rest[2] == ']';
      if (!rest.empty() && !boxed && !rest.starts_with("---") && !rest.starts_with("***")) {
        emit(content.substr(0, indent + 1));
        emit(" [ ] ");
        emit(rest);
        emit(line_break);
        ++rewritten;
        continue;
      }
    }
    emit(line);
  }
  return rewritten;
}

bool valid_relative_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find('\0') == std::string_view::npos;
}

}  // namespace

// ---- Sources ------------------------------------------------------------------

std::string_view to_string(SourceStatus status) noexcept {
  switch (status) {
    case SourceStatus::Managed:
      return "managed";
    case SourceStatus::Unmanaged:
      return "unmanaged";
    case SourceStatus::Error:
      return "error";
  }
  return "error";
}

void write_json(json::Writer& writer, const TaskSource& source) {
  writer.begin_object();
  writer.field("path", source.path);
  writer.field("status", to_string(source.status));
  writer.field("writable", source.writable);
  writer.field("preview", source.preview);
  writer.field("preview_truncated", source.preview_truncated);
  writer.field("loose_candidates", source.loose_candidates);
  writer.field("loose", source.loose);
  writer.key("error");
  if (source.error) {
    writer.string(*source.error);
  } else {
    writer.null();
  }
  writer.field("revision", source.revision);
  writer.field("task_count", source.task_count);
  writer.field("completion_policy",
               source.completion_policy == model::CompletionPolicy::Strict ? "strict" : "normal");
  writer.end_object();
}

std::string to_json(const TaskSource& source) {
  std::string out;
  json::Writer writer(out);
  write_json(writer, source);
  return out;
}

error::Result<Discovery> discover_sources(const std::optional<fs::path>& root,
                                          const std::optional<std::string>& pinned_source) {
  if (!root) return error::fail(error::Error::simple(error::Kind::NoProjectOpen));
  if (auto ok = reject_symlink_components(*root); !ok) return error::fail(std::move(ok.error()));

  Discovery discovery;
  std::vector<std::string> candidates;
  if (pinned_source) {
    candidates.push_back(*pinned_source);
  } else {
    collect_candidates(*root, candidates, discovery.warnings, discovery.folders);
  }
  std::stable_sort(candidates.begin(), candidates.end());

  std::uint64_t budget = project_read_budget;
  discovery.sources.reserve(candidates.size());
  for (std::string& candidate : candidates) {
    discovery.sources.push_back(read_source(*root, std::move(candidate), budget, discovery.warnings));
  }
  return discovery;
}

error::Result<std::string> bounded_read(const fs::path& path, std::uint64_t& budget) {
  // Non-blocking, so that opening a FIFO or a device swapped in for the file
  // returns at once; it is refused below before anything is read.
  Fd fd(open_read(path, 0));
  if (!fd) return error::fail(error::Error::io(path, errno));
  struct stat before{};
  if (::fstat(fd.get(), &before) != 0) return error::fail(error::Error::io(path, errno));
  if (!S_ISREG(before.st_mode)) return error::fail(invalid("source escapes project or is not a regular file"));
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (size > source_read_limit) return error::fail(invalid("source exceeds 2 MiB read limit"));
  if (size > budget) return error::fail(invalid("project exceeds 16 MiB read budget"));

  // One byte past the limit tells a file that grew past it.
  const std::uint64_t cap = std::min(budget, source_read_limit + 1);
  auto read = fsio::read_at_most(fd.get(), static_cast<std::size_t>(cap));
  if (!read) return error::fail(error::Error::io(path, read.error()));
  std::string bytes = std::move(*read);
  const std::uint64_t done = bytes.size();
  budget -= done;

  struct stat after{};
  if (::fstat(fd.get(), &after) != 0) return error::fail(error::Error::io(path, errno));
  if (done > source_read_limit || done < static_cast<std::uint64_t>(after.st_size)) {
    return error::fail(invalid("source or project read limit exceeded"));
  }
  if (!text::is_valid_utf8(bytes)) return error::fail(error::Error::simple(error::Kind::NotUtf8));
  return bytes;
}

error::Result<fs::path> resolve_source(const std::optional<fs::path>& root, std::string_view relative) {
  bool valid = !relative.empty() && relative.find('\\') == std::string_view::npos;
  for (std::size_t start = 0; valid;) {
    const std::size_t slash = relative.find('/', start);
    valid = valid_relative_segment(relative.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!valid) return error::fail(invalid("invalid relative source path"));
  if (!root) return error::fail(error::Error::simple(error::Kind::NoProjectOpen));

  const fs::path joined = *root / fs::path(std::string(relative));
  if (auto ok = reject_symlink_components(joined); !ok) return error::fail(std::move(ok.error()));
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return error::fail(error::Error::io(joined, ec.value()));

  const std::vector<fs::path> base = components(*root);
  const std::vector<fs::path> target = components(canonical);
  const bool under = target.size() > base.size() && std::equal(base.begin(), base.end(), target.begin());
  struct stat st{};
  if (!under || ::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return error::fail(invalid("source escapes project or is not a regular file"));
  }
  return canonical;
}

error::Result<std::string> relative_source_path(const fs::path& root, const fs::path& path) {
  const std::vector<fs::path> base = components(root);
  const std::vector<fs::path> full = components(path);
  if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) {
    return error::fail(invalid("source escapes root"));
  }
  std::string out;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    const std::string& name = full[i].native();
    if (name != "." && name != ".." && !text::is_valid_utf8(name)) {
      return error::fail(invalid("non-UTF-8 source path"));
    }
    if (i > base.size()) out += '/';
    out += name;
  }
  return out;
}

error::Status reject_symlink_components(const fs::path& path) {
  fs::path absolute = path;
  if (!path.native().starts_with('/')) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return error::fail(error::Error::io(path, ec.value()));
    absolute = cwd / path;
  }
  fs::path prefix;
  for (const fs::path& part : components(absolute)) {
    prefix /= part;
    struct stat st{};
    if (::lstat(prefix.c_str(), &st) != 0) return error::fail(error::Error::io(prefix, errno));
    if (S_ISLNK(st.st_mode)) return error::fail(invalid("symlink components are not allowed"));
  }
  return {};
}

error::Status check_write_metadata(const fs::path& source) {
  const fs::path parent = source.parent_path();
  if (parent.empty()) return error::fail(invalid("missing source parent"));
  const std::string name = source.filename().native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return error::fail(invalid("invalid filename"));
  }

  const fs::path metadata = parent / ".vorn";
  // History blobs pile up with every write; they are checked for links but
  // not counted, so a long-lived folder does not turn read-only.
  const fs::path history = metadata / "history";
  std::vector<fs::path> stack{metadata, lock::lock_path_for(source)};
  std::size_t examined = 0;
  auto refuse_link = []() { return error::fail(invalid("symlink in write metadata path")); };
  auto over_limit = [&]() { return examined + stack.size() > write_metadata_limit; };

  while (!stack.empty()) {
    const fs::path path = std::move(stack.back());
    stack.pop_back();
    ++examined;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return error::fail(error::Error::io(path, errno));
    }
    if (S_ISLNK(st.st_mode)) return refuse_link();
    if (!S_ISDIR(st.st_mode)) continue;

    Dir dir(::opendir(path.c_str()));
    if (dir.get() == nullptr) return error::fail(error::Error::io(path, errno));
    const bool in_history = path == history;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return error::fail(error::Error::io(path, errno));
        break;
      }
      const std::string_view child(entry->d_name);
      if (child == "." || child == "..") continue;
      if (in_history && history::blob_version(child)) {
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
          struct stat blob{};
          const fs::path blob_path = path / child;
          if (::lstat(blob_path.c_str(), &blob) != 0) {
            if (errno == ENOENT) continue;
            return error::fail(error::Error::io(path, errno));
          }
          type = S_ISLNK(blob.st_mode) ? DT_LNK : S_ISDIR(blob.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_LNK) return refuse_link();
        if (type != DT_DIR) continue;
      }
      stack.push_back(path / child);
      if (over_limit()) return error::fail(invalid("write metadata traversal limit exceeded"));
    }
  }
  return {};
}

bool is_writable(const fs::path& source) {
  if (!check_write_metadata(source)) return false;
  constexpr mode_t any_write = S_IWUSR | S_IWGRP | S_IWOTH;
  struct stat file{};
  if (::stat(source.c_str(), &file) != 0 || (file.st_mode & any_write) == 0) return false;
  struct stat dir{};
  if (::stat(source.parent_path().c_str(), &dir) != 0 || (dir.st_mode & any_write) == 0) return false;
  return true;
}

std::string content_revision(std::string_view text) { return text::fnv1a64_hex(text); }

std::optional<FileStamp> stamp_of(const fs::path& path, bool follow_links) {
  struct stat st{};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  constexpr std::int64_t kNs = 1'000'000'000;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

// ---- Adoption -------------------------------------------------------------------

error::Error invalid(std::string message) { return error::invalid_task_line(std::move(message)); }

namespace {

error::Result<SharedAdopted> adopt_shared(std::string_view text, std::optional<std::uint64_t> text_hash) {
  const std::size_t bom = text.starts_with(kBom) ? kBom.size() : 0;
  const std::string_view rest = text.substr(bom);
  const std::string_view newline = rest.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  const ParsedLine first = parsed_line(rest, 0);

  std::string adopted;
  bool changed = true;
  if (rest.empty() || first.content != "---") {
    adopted.reserve(text.size() + 32);
    adopted.append(text.substr(0, bom));
    for (std::string_view line : {"---", "vorn-spec: 1", "---"}) {
      adopted += line;
      adopted += newline;
    }
    adopted += rest;
  } else {
    const std::size_t second = first.next;
    std::optional<std::size_t> closing;
    for (std::size_t pos = second; pos < rest.size();) {
      const ParsedLine line = parsed_line(rest, pos);
      if (line.content == "---") {
        closing = pos;
        break;
      }
      pos = line.next;
    }
    if (!closing) return error::fail(error::invalid_frontmatter("unterminated frontmatter"));

    auto value = yaml::parse(rest.substr(second, *closing - second));
    if (!value) return error::fail(error::invalid_frontmatter(std::move(value.error().message)));
    const yaml::Value& mapping = value->untagged();
    if (mapping.as_mapping() == nullptr) return error::fail(error::frontmatter_not_mapping());
    if (mapping.get("vorn-spec") != nullptr) {
      adopted.assign(text);
      changed = false;
    } else {
      adopted.reserve(text.size() + 16);
      adopted.append(text.substr(0, bom + second));
      adopted += "vorn-spec: 1";
      adopted += newline;
      adopted.append(text.substr(bom + second));
    }
  }

  auto document = !changed && text_hash ? parse::parse_shared(std::move(adopted), *text_hash)
                                        : parse::parse_shared(std::move(adopted));
  if (!document) return error::fail(std::move(document.error()));
  const bool all_ids = std::all_of((*document)->tasks.begin(), (*document)->tasks.end(),
                                   [](const model::Task& task) { return task.id.has_value(); });
  return SharedAdopted{std::move(*document), !changed && all_ids};
}

}  // namespace

error::Result<Adopted> adopt_text(std::string_view text) {
  auto adopted = adopt_shared(text);
  if (!adopted) return error::fail(std::move(adopted.error()));
  return Adopted{*adopted->document, adopted->already_managed};
}

std::string loosen(std::string_view text) {
  std::string out;
  loosen_into(text, &out);
  return out;
}

}  // namespace vorn::project

// ---- Project backend --------------------------------------------------------------

namespace vorn::project {

namespace {

// Appends the tasks of one source's list, marked with the source: copied
// from a board others may hold, moved from one held by nobody else.
void append_tasks(std::vector<ProjectTask>& out, const std::vector<desktop::DesktopTask>& tasks,
                  const std::string& source_path, bool sole_owner) {
  out.reserve(out.size() + tasks.size());
  if (sole_owner) {
    for (const desktop::DesktopTask& task : tasks) {
      out.push_back(ProjectTask{std::move(const_cast<desktop::DesktopTask&>(task)), source_path});
    }
    return;
  }
  for (const desktop::DesktopTask& task : tasks) out.push_back(ProjectTask{task, source_path});
}

const Source* find_source(const Discovery& discovery, std::string_view path) {
  for (const Source& source : discovery.sources) {
    if (source.path == path) return &source;
  }
  return nullptr;
}

error::Error not_discovered() { return invalid("source is not in the discovered project"); }

}  // namespace

std::string project_revision(const std::optional<std::string>& selected, const std::vector<TaskSource>& sources,
                             const std::vector<std::string>& warnings) {
  // One JSON array [selection or null, [source records], [warnings]]: every
  // field of every record in order, and no two inputs render alike.
  std::string rendered;
  json::Writer writer(rendered);
  writer.begin_array();
  if (selected) {
    writer.string(*selected);
  } else {
    writer.null();
  }
  writer.begin_array();
  for (const TaskSource& source : sources) write_json(writer, source);
  writer.end_array();
  writer.begin_array();
  for (const std::string& warning : warnings) writer.string(warning);
  writer.end_array();
  writer.end_array();
  return content_revision(rendered);
}

void make_loose(Source& source) {
  if (!source.text) return;
  // Read loosely a source is shown as an unmanaged one, with the start of its
  // text, which a managed source does not carry.
  if (source.preview.empty()) {
    const std::size_t preview = preview_length(*source.text);
    source.preview = source.text->substr(0, preview);
    source.preview_truncated = preview < source.text->size();
  }
  auto adopted = adopt_shared(loosen(*source.text));
  if (adopted) {
    source.task_count = adopted->document->tasks.size();
    source.completion_policy = adopted->document->frontmatter.completion_policy;
    source.document = std::move(adopted->document);
    source.status = SourceStatus::Unmanaged;
  } else {
    source.status = SourceStatus::Error;
    source.error = adopted.error().display();
    source.document.reset();
  }
  source.writable = false;
  source.loose = true;
}

ProjectBackend ProjectBackend::in_one_operation() const {
  ProjectBackend operation = *this;
  operation.backend.heads = std::make_shared<desktop::HeadMemo>();
  return operation;
}

ProjectBackend ProjectBackend::from_backend(desktop::DesktopBackend backend) {
  ProjectBackend project;
  if (backend.path) {
    const fs::path& file = *backend.path;
    project.root = file.parent_path();
    const std::string name = file.filename().native();
    if (text::is_valid_utf8(name)) project.pinned_source = name;
  }
  project.backend = std::move(backend);
  return project;
}

namespace {

// A project whose root holds its task file (the usual layout, or the file
// the project was opened with) needs HEAD of the root: git is asked before
// discovery, so it answers while the sources are read and parsed.
void ask_root_head_early(const fs::path& root, const std::optional<std::string>& pinned, desktop::HeadMemo& heads) {
  const fs::path file = root / (pinned ? fs::path(*pinned) : fs::path("VORN.md"));
  struct stat meta {};
  if (pinned || ::stat(file.c_str(), &meta) == 0) heads.prefetch(desktop::git_directory(file));
}

}  // namespace

error::Result<ProjectSnapshot> ProjectBackend::snapshot(const std::optional<std::string>& selected,
                                                        const std::vector<std::string>& loose) const {
  if (!root) return error::fail(error::Error::simple(error::Kind::NoProjectOpen));
  desktop::HeadMemoHandle heads = backend.heads ? backend.heads : std::make_shared<desktop::HeadMemo>();
  ask_root_head_early(*root, pinned_source, *heads);
  auto discovered = discover_sources(root, pinned_source);
  if (!discovered) return error::fail(std::move(discovered.error()));
  return snapshot_of(std::move(*discovered), selected, loose, std::move(heads));
}

namespace {

// The sources are byte for byte those a write left behind.
bool same_sources(const Discovery& discovery, const std::vector<SourceRevision>& written) {
  return std::equal(discovery.sources.begin(), discovery.sources.end(), written.begin(), written.end(),
                    [](const Source& source, const SourceRevision& w) {
                      return source.path == w.path && source.revision == w.revision;
                    });
}

// The discovery made before a write to the source `written`, with that
// source described from `read_back`, the bytes the write read back from the
// file it had just replaced: what discovering again finds, when nothing but
// the written bytes can differ (no warnings and no source in error before the
// write, every byte still within the read budget, the source still a task
// source by its content). Otherwise nothing, and the caller discovers again.
std::optional<Discovery> after_write(Discovery discovery, const fs::path& root, std::string_view written,
                                     bool pinned, const ReadBack& read_back) {
  // Walk warnings and sources in error may change with any read; the budget
  // counts every byte read before a source.
  if (!discovery.warnings.empty()) return std::nullopt;
  Source* target = nullptr;
  std::uint64_t others = 0;
  for (Source& source : discovery.sources) {
    if (source.error || !source.text) return std::nullopt;
    if (source.path == written) {
      target = &source;
    } else {
      others += source.text->size();
    }
  }
  if (target == nullptr || others > project_read_budget) return std::nullopt;
  // What is left of the budget once every other source is read: the written
  // source fits it exactly when a new discovery would read every source.
  std::uint64_t budget = project_read_budget - others;
  // The bytes the write read back under the file's lock are the file as
  // written; a reading of them that a fresh read would refuse for its size
  // is left to a new discovery.
  if (read_back.text.size() > source_read_limit || read_back.text.size() > budget) return std::nullopt;
  std::vector<std::string> warnings;
  Source fresh = read_source(root, target->path, budget, warnings, &read_back);
  if (!warnings.empty() || fresh.error || !fresh.text) return std::nullopt;
  // A walk keeps a Markdown file only while its head declares the format.
  if (!pinned && classify_name(fs::path(fresh.path).filename().native()) == NameClass::Markdown &&
      !head_declares_spec(std::string_view(*fresh.text).substr(0, head_read_limit))) {
    return std::nullopt;
  }
  *target = std::move(fresh);
  return discovery;
}

// The names a walk could list in `folder`: those not beginning with ".",
// sorted. Nothing when the folder cannot be listed.
std::optional<std::vector<std::string>> visible_names(const fs::path& folder) {
  Dir dir(::opendir(folder.c_str()));
  if (dir.get() == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The visible names of the folder a write is about to change, when the folder
// is still as the discovery's walk found it; nothing otherwise. A write
// changes its folder itself (lock file, temporary file, history folder, all
// hidden from a walk), so afterwards the names stand for the folder's stamp.
std::optional<std::vector<std::string>> names_before_write(const Discovery& discovery, const fs::path& folder) {
  auto names = visible_names(folder);
  if (!names) return std::nullopt;
  const std::string key = folder.string();
  const auto walked = std::find_if(discovery.folders.begin(), discovery.folders.end(),
                                   [&](const auto& f) { return f.first == key; });
  // Stamped after listing: a change in between shows in the stamp.
  if (walked == discovery.folders.end() || stamp_of(folder, false) != walked->second) return std::nullopt;
  return names;
}

// Whether a walk now would list what the discovery's walk listed and find
// every source but the written one as it was read: each folder and each such
// source still as stamped, and the written source's folder holding the
// visible names it held before the write.
bool unchanged_but_written(const Discovery& discovery, const fs::path& root, std::string_view written,
                           const fs::path& folder, const std::vector<std::string>& names_before) {
  const std::string key = folder.string();
  for (const auto& [path, stamp] : discovery.folders) {
    if (path != key && stamp_of(fs::path(path), false) != stamp) return false;
  }
  for (const Source& source : discovery.sources) {
    if (source.path == written) continue;
    if (!source.stamp || stamp_of(root / fs::path(source.path), true) != source.stamp) return false;
  }
  return visible_names(folder) == names_before;
}

}  // namespace

error::Result<ProjectSnapshot> ProjectBackend::snapshot_after_change() const {
  const std::optional<WriteEcho> echo = std::exchange(last_write, std::nullopt);
  if (!root) return error::fail(error::Error::simple(error::Kind::NoProjectOpen));
  const bool recent = echo && std::chrono::steady_clock::now() - echo->at <= WriteEcho::window;
  desktop::HeadMemoHandle heads = backend.heads ? backend.heads : std::make_shared<desktop::HeadMemo>();
  // The echo of a recent write brings its HEAD along.
  if (!recent) ask_root_head_early(*root, pinned_source, *heads);
  auto discovered = discover_sources(root, pinned_source);
  if (!discovered) return error::fail(std::move(discovered.error()));
  if (recent && same_sources(*discovered, echo->sources)) heads = echo->heads;
  return snapshot_of(std::move(*discovered), std::nullopt, {}, std::move(heads));
}

error::Result<ProjectSnapshot> ProjectBackend::snapshot_of(Discovery discovery,
                                                           const std::optional<std::string>& selected,
                                                           const std::vector<std::string>& loose,
                                                           desktop::HeadMemoHandle heads) const {
  desktop::DesktopBackend operation = backend;
  operation.heads = std::move(heads);

  for (Source& source : discovery.sources) {
    if (std::find(loose.begin(), loose.end(), source.path) != loose.end()) make_loose(source);
  }
  if (selected) {
    if (auto resolved = resolve_source(root, *selected); !resolved) return error::fail(std::move(resolved.error()));
    if (find_source(discovery, *selected) == nullptr) return error::fail(not_discovered());
  }

  // Every board shown needs HEAD of its source's folder: git is asked about
  // all of them at once rather than one after another.
  auto shown = [&](const Source& source) {
    return (!selected || source.path == *selected) && source.document != nullptr;
  };
  if (operation.heads) {
    for (const Source& source : discovery.sources) {
      if (shown(source)) operation.heads->prefetch(desktop::git_directory(*root / fs::path(source.path)));
    }
  }

  ProjectSnapshot snapshot;
  snapshot.project_path = error::display_path(*root);
  snapshot.selected_source = selected;
  std::vector<std::string> board_warnings;
  snapshot.sources.reserve(discovery.sources.size());
  for (Source& source : discovery.sources) {
    if (shown(source)) {
      auto shared = operation.derive_shared_at(*root / fs::path(source.path), source.document);
      if (shared) {
        // A board the derive cache keeps is copied into the snapshot once;
        // one nobody else holds is moved.
        const desktop::DesktopSnapshot& board = **shared;
        const bool sole = shared->use_count() == 1;
        if (board.completion_policy == model::CompletionPolicy::Strict) {
          snapshot.completion_policy = model::CompletionPolicy::Strict;
        }
        snapshot.columns.reserve(snapshot.columns.size() + board.columns.size());
        for (const desktop::DesktopColumn& column : board.columns) {
          snapshot.columns.push_back(ProjectColumn{column, source.path});
        }
        append_tasks(snapshot.tasks, board.tasks, source.path, sole);
        append_tasks(snapshot.today.overdue, board.today.overdue, source.path, sole);
        append_tasks(snapshot.today.today, board.today.today, source.path, sole);
        append_tasks(snapshot.today.upcoming, board.today.upcoming, source.path, sole);
        append_tasks(snapshot.today.next, board.today.next, source.path, sole);
      } else {
        std::string display = shared.error().display();
        board_warnings.push_back(fmt::format("{}: {}", source.path, display));
        source.status = SourceStatus::Error;
        source.error = std::move(display);
        // A source in error is never written to.
        source.writable = false;
      }
    }
    snapshot.sources.push_back(static_cast<TaskSource&&>(std::move(source)));
  }

  snapshot.warnings = std::move(discovery.warnings);
  snapshot.warnings.insert(snapshot.warnings.end(), std::make_move_iterator(board_warnings.begin()),
                           std::make_move_iterator(board_warnings.end()));
  snapshot.revision = project_revision(snapshot.selected_source, snapshot.sources, snapshot.warnings);
  return snapshot;
}

error::Result<desktop::DesktopBackend> ProjectBackend::source_backend(const std::optional<std::string>& source) const {
  auto discovered = discover_sources(root, pinned_source);
  if (!discovered) return error::fail(std::move(discovered.error()));
  return source_backend_of(*discovered, source);
}

error::Result<desktop::DesktopBackend> ProjectBackend::source_backend_of(const Discovery& discovery,
                                                                         const std::optional<std::string>& source) const {

  const Source* target = nullptr;
  if (!source) {
    if (discovery.sources.size() != 1 || discovery.sources.front().status != SourceStatus::Managed) {
      return error::fail(invalid("请先选择来源文件"));
    }
    target = &discovery.sources.front();
  } else {
    target = find_source(discovery, *source);
    if (target == nullptr) return error::fail(not_discovered());
  }
  if (target->status != SourceStatus::Managed || !target->writable) {
    return error::fail(invalid("source is read-only; adopt it before writing"));
  }
  auto canonical = resolve_source(root, target->path);
  if (!canonical) return error::fail(std::move(canonical.error()));
  if (auto ok = check_write_metadata(*canonical); !ok) return error::fail(std::move(ok.error()));

  if (!target->document) return error::fail(error::Error::simple(error::Kind::MissingFrontmatter));
  // The source must derive; the board itself is not needed.
  if (auto derives = backend.check_derives_at(*canonical, target->document); !derives) {
    return error::fail(std::move(derives.error()));
  }
  desktop::DesktopBackend bound = backend;
  bound.path = *canonical;
  return bound;
}

error::Result<ProjectSnapshot> ProjectBackend::mutate(const std::optional<std::string>& source,
                                                      const desktop::DesktopIntent& intent) const {
  // The source check, the write's board and the snapshot after it share one
  // HEAD, which the change event the write sets off may use once more.
  if (!backend.heads) {
    const ProjectBackend operation = in_one_operation();
    auto written = operation.mutate(source, intent);
    last_write.reset();
    if (written) {
      WriteEcho echo{operation.backend.heads, {}, std::chrono::steady_clock::now()};
      echo.sources.reserve(written->sources.size());
      for (const TaskSource& s : written->sources) echo.sources.push_back(SourceRevision{s.path, s.revision});
      last_write = std::move(echo);
    }
    return written;
  }
  auto discovered = discover_sources(root, pinned_source);
  if (!discovered) return error::fail(std::move(discovered.error()));
  auto bound = source_backend_of(*discovered, source);
  if (!bound) return error::fail(std::move(bound.error()));
  if (!root || !bound->path) return error::fail(error::Error::simple(error::Kind::NoProjectOpen));
  // HEAD is first needed by the board of the written file: git answers while
  // the write runs.
  backend.heads->prefetch(desktop::git_directory(*bound->path));
  auto relative = relative_source_path(*root, *bound->path);
  if (!relative) return error::fail(std::move(relative.error()));
  if (auto resolved = resolve_source(root, *relative); !resolved) return error::fail(std::move(resolved.error()));
  // While the write waits for its lock, other sources may change and new
  // ones appear: the written folder's names now, to tell afterwards.
  const fs::path folder = bound->path->parent_path();
  const std::optional<std::vector<std::string>> names =
      pinned_source ? std::nullopt : names_before_write(*discovered, folder);
  // The intent's board, derived as the board backend's mutate derives it; it
  // is kept for the snapshot below, which finds it instead of deriving again.
  auto applied = bound->apply_intent(intent);
  if (!applied) return error::fail(std::move(applied.error()));
  if (auto board = bound->derive_shared(applied->document); !board) return error::fail(std::move(board.error()));
  // The snapshot after the write: the discovery made for it with the written
  // source read again, when that is what discovering again would find (a
  // project opened on one file has no other source and walks nothing).
  std::optional<Discovery> after;
  if (pinned_source || (names && unchanged_but_written(*discovered, *root, *relative, folder, *names))) {
    after = after_write(std::move(*discovered), *root, *relative, pinned_source.has_value(),
                        ReadBack{applied->document->text, applied->source.hash});
  }
  if (!after) {
    auto again = discover_sources(root, pinned_source);
    if (!again) return error::fail(std::move(again.error()));
    after = std::move(*again);
  }
  return snapshot_of(std::move(*after), std::nullopt, {}, backend.heads);
}

error::Result<model::Document> ProjectBackend::managed_document(std::string_view source,
                                                                bool require_writable) const {
  auto discovered = discover_sources(root, pinned_source);
  if (!discovered) return error::fail(std::move(discovered.error()));
  Discovery& discovery = *discovered;
  Source* target = nullptr;
  for (Source& candidate : discovery.sources) {
    if (candidate.path == source) {
      target = &candidate;
      break;
    }
  }
  if (target == nullptr) return error::fail(not_discovered());
  auto canonical = resolve_source(root, target->path);
  if (!canonical) return error::fail(std::move(canonical.error()));
  if (target->status != SourceStatus::Managed) {
    return error::fail(invalid("source must be managed before configuring columns"));
  }
  if (require_writable) {
    if (!target->writable) return error::fail(invalid("source is read-only"));
    if (auto ok = check_write_metadata(*canonical); !ok) return error::fail(std::move(ok.error()));
  }
  if (!target->document) return error::fail(error::Error::simple(error::Kind::MissingFrontmatter));
  return *target->document;
}

}  // namespace vorn::project
