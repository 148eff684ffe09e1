#include "core/reading/export.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <expected>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/reading/fetch.hpp"
#include "core/reading/html_text.hpp"
#include "core/reading/images.hpp"
#include "core/reading/store_sql.hpp"
#include "platform/html_markdown.hpp"
#include "platform/json.hpp"
#include "platform/regex.hpp"
#include "platform/url.hpp"

namespace vorn::reading {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNamePartChars = 40;
constexpr std::size_t kNameChars = 80;
constexpr std::size_t kTitleFloor = 8;

// One decoded character and its bytes (a view into the text it came from);
// a byte that is not UTF-8 is a character of its own, kept as it is.
struct Char {
  char32_t c;
  std::string_view bytes;
};

std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = text::decode_utf8(s, i);
    const std::size_t n = d ? d->length : 1;
    out.push_back({d ? d->code_point : char32_t{0xFFFD}, s.substr(i, n)});
    i += n;
  }
  return out;
}

bool forbidden(char32_t c) noexcept {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

std::vector<Char> without_forbidden(std::string_view s) {
  std::vector<Char> out;
  for (const Char& ch : chars_of(s)) {
    if (!forbidden(ch.c)) out.push_back(ch);
  }
  return out;
}

std::string join(const std::vector<Char>& chars) {
  std::string out;
  for (const Char& ch : chars) out += ch.bytes;
  return out;
}

void trim_start(std::vector<Char>& chars) {
  std::size_t n = 0;
  while (n < chars.size() && text::is_white_space(chars[n].c)) ++n;
  chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(n));
}
void trim_end(std::vector<Char>& chars) {
  while (!chars.empty() && text::is_white_space(chars.back().c)) chars.pop_back();
}
void strip_trailing_dots(std::vector<Char>& chars) {
  while (!chars.empty() && chars.back().c == '.') chars.pop_back();
}
// A suffix's end: white space and dots, as long as either is left.
void trim_suffix_end(std::vector<Char>& chars) {
  trim_end(chars);
  while (!chars.empty() && chars.back().c == '.') {
    chars.pop_back();
    trim_end(chars);
  }
}

std::size_t char_count(std::string_view s) { return chars_of(s).size(); }

// ---- Folders and files below the chosen folder ----------------------------------------------
//
// Below the folder the user chose nothing is followed: every folder is opened
// relative to the one above it with O_NOFOLLOW, and every file is written
// under a temporary name and renamed relative to its folder, so a link in
// the way is taken for what it is (a name that is taken, or an entry that is
// replaced) and never for the place it points at.

// Folders opened below the chosen one.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// "-2" ... "-999": the numbers a taken folder or file name is tried with.
constexpr std::uint32_t kLastNumber = 999;
// The longest ending a name is given: "-999" and ".html".
constexpr std::size_t kLongestEnding = 4 + 5;

// The name with its number: "name" for 1, "name-N" from 2 on.
std::string numbered(std::string_view name, std::uint32_t n) {
  return n == 1 ? std::string(name) : fmt::format("{}-{}", name, n);
}
std::string file_name(std::string_view name, std::uint32_t n, std::string_view extension) {
  return fmt::format("{}.{}", numbered(name, n), extension);
}

// The entry `name` of the folder, not followed: its type bits, nothing when
// it does not exist, the OS error otherwise.
std::expected<std::optional<mode_t>, int> entry_type(int dir_fd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st.st_mode & S_IFMT;
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(errno);
}

// The first number from `from` on whose file name no entry of the folder
// has (a link counts); nothing once kLastNumber is passed.
std::optional<std::uint32_t> free_number(int dir_fd, std::string_view stem, std::string_view extension,
                                         std::uint32_t from) {
  for (std::uint32_t n = from; n <= kLastNumber; ++n) {
    auto type = entry_type(dir_fd, file_name(stem, n, extension));
    if (type && !*type) return n;
  }
  return std::nullopt;
}

// What one export made, taken back when it fails: entries relative to a
// folder (or absolute), in the order they were made, removed in reverse.
// A folder goes only when empty, so nothing someone else put there goes.
class Made {
 public:
  void add(int at, std::string path, bool folder) { entries_.push_back({at, std::move(path), folder}); }
  void keep() noexcept { entries_.clear(); }
  ~Made() {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      (void)::unlinkat(it->at, it->path.c_str(), it->folder ? AT_REMOVEDIR : 0);
    }
  }

 private:
  struct Entry {
    int at;
    std::string path;
    bool folder;
  };
  std::vector<Entry> entries_;
};

// The folder `name` inside `dir_fd`, made when absent (`made` is then set)
// and opened without following a link; the OS error otherwise (ELOOP for a
// link, ENOTDIR for a file).
std::expected<fsio::Fd, int> open_folder(int dir_fd, const std::string& name, bool& made) {
  made = false;
  if (::mkdirat(dir_fd, name.c_str(), 0777) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return std::unexpected(errno);
  }
  fsio::Fd fd(::openat(dir_fd, name.c_str(), kFolderFlags));
  if (!fd) {
    // O_DIRECTORY answers a link with ENOTDIR: say what is in the way.
    const int code = errno;
    auto type = entry_type(dir_fd, name);
    return std::unexpected(type && *type == S_IFLNK ? ELOOP : code);
  }
  return fd;
}

// A path that reaches the folder open at `fd` for code that takes paths:
// the descriptor's own entry in /proc when it leads there, else `fallback`.
fs::path path_of(int fd, const fs::path& fallback) {
  const fs::path proc = fmt::format("/proc/self/fd/{}", fd);
  struct stat via{};
  struct stat own{};
  if (::stat(proc.c_str(), &via) == 0 && ::fstat(fd, &own) == 0 && via.st_dev == own.st_dev &&
      via.st_ino == own.st_ino) {
    return proc;
  }
  return fallback;
}

// ---- Pictures ----------------------------------------------------------------------------

// A folder inside img/ that only this export uses, for the downloads: the
// downloader writes there by path, and each picture is then renamed into
// img/ relative to the folders this export holds open. Removed at the end.
class Staging {
 public:
  Staging(int img_fd, fs::path img_path) : img_fd_(img_fd), img_path_(std::move(img_path)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (name_.empty()) return;
    if (DIR* dir = fd_ ? ::fdopendir(::dup(fd_.get())) : nullptr) {
      const fsio::Dir stream(dir);
      std::vector<std::string> left;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") left.emplace_back(n);
      }
      for (const std::string& n : left) (void)::unlinkat(fd_.get(), n.c_str(), 0);
    }
    fd_.reset();
    (void)::unlinkat(img_fd_, name_.c_str(), AT_REMOVEDIR);
  }

  // The folder's descriptor and a path to it, made on first use; nothing
  // when it cannot be made.
  std::optional<std::pair<int, fs::path>> get() {
    if (!fd_ && !tried_) {
      tried_ = true;
      const auto pid = static_cast<long long>(::getpid());
      for (int n = 0; n < 100; ++n) {
        std::string name = fmt::format(".vorn-export-{}-{}", pid, n);
        if (::mkdirat(img_fd_, name.c_str(), 0700) != 0) {
          if (errno == EEXIST) continue;
          break;
        }
        fd_.reset(::openat(img_fd_, name.c_str(), kFolderFlags));
        name_ = std::move(name);
        break;
      }
    }
    if (!fd_) return std::nullopt;
    return std::pair{fd_.get(), path_of(fd_.get(), img_path_ / name_)};
  }

 private:
  int img_fd_;
  fs::path img_path_;
  fsio::Fd fd_;
  std::string name_;
  bool tried_ = false;
};

struct ImageContext {
  std::optional<fs::path> source_dir;  // the article's images folder in the store
  int target_fd;                       // the chosen folder
  int img_fd;                          // <export folder>/img
  std::string img_rel;                 // its path relative to the chosen folder
  Made* made;
  Staging* staging;
  std::string page_url;
  const std::optional<ExportDownloader>* downloader;
  std::map<std::string, std::string, std::less<>> copied;  // reference -> "img/<name>"
  std::uint64_t counter = 1;
};

// The components of an "images/..." reference when they are ordinary ones
// (no ".", "..", root or empty name).
std::optional<std::vector<std::string>> ordinary_relative(std::string_view rest) {
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view part = rest.substr(start, slash - start);
    if (!part.empty()) {
      if (part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
      parts.emplace_back(part);
    }
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// A stored picture's bytes: a regular file (not a link, a FIFO or a device)
// of at most kMaxImageBytes.
std::optional<std::string> read_picture(const fs::path& path) {
  const fsio::Fd fd(fsio::open_retry(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) {
    return std::nullopt;
  }
  auto bytes = fsio::read_at_most(fd.get(), kMaxImageBytes + 1, static_cast<std::size_t>(st.st_size));
  if (!bytes || bytes->size() > kMaxImageBytes) return std::nullopt;
  return std::move(*bytes);
}

// Puts `bytes` at `name` in the folder (an entry of that name, a link too,
// is replaced); records a new file as made.
bool place_picture(ImageContext& ctx, int dir_fd, const std::string& name, std::string_view bytes,
                   const std::string& rel) {
  const auto type = entry_type(dir_fd, name);
  auto file = base::NewFileAt::write(dir_fd, bytes);
  if (!file || file->place(name) != 0) return false;
  if (type && !*type) ctx.made->add(ctx.target_fd, rel, false);
  return true;
}

std::optional<std::string> copy_stored(ImageContext& ctx, std::string_view rest) {
  auto parts = ordinary_relative(rest);
  if (!parts || !ctx.source_dir) return std::nullopt;
  fs::path source = *ctx.source_dir;
  for (const std::string& part : *parts) source /= part;
  auto bytes = read_picture(source);
  if (!bytes) return std::nullopt;

  // The subfolders below img/, each opened relative to the one above.
  fsio::Fd sub;
  int at = ctx.img_fd;
  std::string rel = ctx.img_rel;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    bool made = false;
    auto opened = open_folder(at, (*parts)[i], made);
    if (!opened) return std::nullopt;
    rel += "/" + (*parts)[i];
    if (made) ctx.made->add(ctx.target_fd, rel, true);
    sub = std::move(*opened);
    at = sub.get();
  }
  if (!place_picture(ctx, at, parts->back(), *bytes, rel + "/" + parts->back())) return std::nullopt;
  std::string joined = parts->front();
  for (std::size_t i = 1; i < parts->size(); ++i) joined += "/" + (*parts)[i];
  return joined;
}

std::optional<std::string> download(ImageContext& ctx, std::string_view reference) {
  const std::string stem = fmt::format("{}", ctx.counter++);
  auto staging = ctx.staging->get();
  if (!staging) return std::nullopt;
  auto name = (**ctx.downloader)(reference, ctx.page_url, staging->second, stem);
  // A name that is not one plain entry is left for the staging folder's removal.
  if (!name || !is_safe_path_name(*name)) return std::nullopt;
  const auto type = entry_type(ctx.img_fd, *name);
  if (::renameat(staging->first, name->c_str(), ctx.img_fd, name->c_str()) != 0) {
    (void)::unlinkat(staging->first, name->c_str(), 0);
    return std::nullopt;
  }
  if (type && !*type) ctx.made->add(ctx.target_fd, ctx.img_rel + "/" + *name, false);
  return name;
}

std::optional<std::string> export_image(ImageContext& ctx, std::string_view reference) {
  if (auto it = ctx.copied.find(reference); it != ctx.copied.end()) return it->second;
  if (reference.size() < 7) return std::nullopt;
  std::optional<std::string> name;
  if (reference.starts_with("images/")) {
    name = copy_stored(ctx, reference.substr(7));
  } else if ((reference.starts_with("http://") || reference.starts_with("https://")) && *ctx.downloader) {
    name = download(ctx, reference);
  }
  if (!name) return std::nullopt;
  std::string path = "img/" + *name;
  ctx.copied.emplace(std::string(reference), path);
  return path;
}

const regex::Regex& src_pattern() {
  static const regex::Regex re = *regex::Regex::compile(R"re((?i)src="([^"]+)")re");
  return re;
}
const regex::Regex& image_link_pattern() {
  static const regex::Regex re = *regex::Regex::compile(R"((!\[[^\]]*\]\()([^)]+)(\)))");
  return re;
}

std::string local_date(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  if (millis % 1000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

error::Error io_failure(const fs::path& path, const std::error_code& ec) {
  return error::io_error(path, ec.value() != 0 ? ec.value() : EIO);
}

}  // namespace

// ---- Names -------------------------------------------------------------------------------

std::string clean_name_part(std::string_view text, NamePart part) {
  std::vector<Char> chars = without_forbidden(text);
  if (part == NamePart::Prefix) {
    trim_start(chars);
  } else {
    trim_suffix_end(chars);
  }
  if (chars.size() > kNamePartChars) {
    chars.resize(kNamePartChars);
    if (part == NamePart::Suffix) trim_suffix_end(chars);
  }
  return join(chars);
}

std::string clean_title(std::string_view title, std::size_t budget, std::string_view id) {
  const std::string collapsed = text::collapse_white_space(join(without_forbidden(title)));
  std::vector<Char> chars = chars_of(collapsed);
  strip_trailing_dots(chars);
  if (chars.size() > budget) {
    chars.resize(budget);
    strip_trailing_dots(chars);
  }
  if (chars.empty()) return fmt::format("article-{}", id);
  return join(chars);
}

std::optional<fs::path> unique_file_path(const fs::path& dir, std::string_view stem, std::string_view extension) {
  if (dir.native().find('\0') != std::string::npos) return std::nullopt;
  const fsio::Fd fd(fsio::open_retry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto n = free_number(fd.get(), stem, extension, 1);
  if (!n) return std::nullopt;
  return dir / file_name(stem, *n, extension);
}

// ---- File texts ----------------------------------------------------------------------------

std::string export_markdown_text(const ReadingArticleDetail& article, std::string_view body_markdown) {
  std::string out = fmt::format("# {}\n\n", article.title);
  if (article.byline) out += fmt::format("- 作者：{}\n", *article.byline);
  out += fmt::format("- 来源：{}\n", article.site_name);
  out += fmt::format("- 原始链接：{}\n\n", article.url);
  const std::string_view body = text::trim_white_space(body_markdown);
  if (!body.empty()) {
    out += body;
    out += '\n';
  }
  return out;
}

std::string export_html_page(const ReadingArticleDetail& article, std::string_view body_html) {
  const std::string title = escape_html_attr(article.title);
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"zh-CN\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{0}</title>\n"
      "<style>\n"
      "body {{ max-width: 720px; margin: 0 auto; padding: 24px 16px; font: 16px/1.7 -apple-system, \"PingFang SC\", "
      "\"Microsoft YaHei\", sans-serif; color: #222; }}\n"
      "header {{ border-bottom: 1px solid #eee; margin-bottom: 24px; padding-bottom: 12px; }}\n"
      "header p {{ color: #888; font-size: 14px; }}\n"
      "img {{ max-width: 100%; }}\n"
      "blockquote {{ color: #666; border-left: 3px solid #ddd; margin-left: 0; padding-left: 12px; }}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<header>\n"
      "<h1>{0}</h1>\n"
      "<p>{1} · {2} · {3} · <a href=\"{4}\">原文链接</a></p>\n"
      "</header>\n"
      "<main>\n"
      "{5}\n"
      "</main>\n"
      "</body>\n"
      "</html>\n",
      title, escape_html_attr(article.byline.value_or("")), escape_html_attr(article.site_name),
      escape_html_attr(local_date(article.added_at)), escape_html_attr(article.url), body_html);
}

// ---- Article export ------------------------------------------------------------------------

std::string ExportResult::serialize() const {
  std::string out = "{\"path\":";
  json::append_quoted(out, path);
  out += ",\"dir\":";
  json::append_quoted(out, dir);
  out += fmt::format(",\"images\":{}}}", images);
  return out;
}

namespace {

// The characters of `text` that fit in `bytes`, never cut inside one.
std::string cut_to_bytes(std::string_view text, std::size_t bytes) {
  std::size_t end = 0;
  for (const Char& ch : chars_of(text)) {
    if (end + ch.bytes.size() > bytes) break;
    end += ch.bytes.size();
  }
  return std::string(text.substr(0, end));
}

// prefix + title + suffix within `limit` bytes: the title is cut first (and
// loses trailing dots, as a cut title does), the whole name only when the
// prefix and the suffix alone do not fit. The same parts always give the
// same name.
std::string fit_name(const std::string& prefix, const std::string& title, const std::string& suffix,
                     std::size_t limit) {
  if (prefix.size() + title.size() + suffix.size() <= limit) return prefix + title + suffix;
  if (prefix.size() + suffix.size() < limit) {
    const std::string cut = cut_to_bytes(title, limit - prefix.size() - suffix.size());
    std::vector<Char> kept = chars_of(cut);  // views into `cut`
    strip_trailing_dots(kept);
    if (!kept.empty()) return prefix + join(kept) + suffix;
  }
  return cut_to_bytes(prefix + title + suffix, limit);
}

// The folders of `dir` that do not exist yet, the outermost first.
std::vector<fs::path> missing_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  return {missing.rbegin(), missing.rend()};
}

}  // namespace

error::Result<ExportResult> export_article(const ReadingStore& store, std::string_view id, ExportFormat format,
                                           const fs::path& target_dir, const ExportOptions& options,
                                           const std::optional<ExportDownloader>& downloader) {
  auto article = store.get(id);
  if (!article) return error::fail(std::move(article.error()));
  // The system would take the folder only up to a NUL: refused whole.
  if (target_dir.native().find('\0') != std::string::npos) return error::fail(error::io_error(target_dir, EINVAL));

  // Declared before what it takes back, so that it runs while the folders are open.
  fsio::Fd target_fd;
  Made made;

  // The chosen folder, with its missing parents; it may itself be a link.
  const std::vector<fs::path> missing = missing_folders(target_dir);
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return error::fail(io_failure(target_dir, ec));
  for (const fs::path& folder : missing) made.add(AT_FDCWD, folder.string(), true);
  target_fd.reset(fsio::open_retry(target_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_fd) return error::fail(error::io_error(target_dir, errno));

  const std::string prefix = clean_name_part(options.prefix, NamePart::Prefix);
  const std::string suffix = clean_name_part(options.suffix, NamePart::Suffix);
  const std::size_t taken = char_count(prefix) + char_count(suffix);
  const std::size_t budget = taken + kTitleFloor >= kNameChars ? kTitleFloor : kNameChars - taken;
  // Within the file system's limit with a number and the longest extension.
  const long name_max = ::fpathconf(target_fd.get(), _PC_NAME_MAX);
  const std::size_t limit_bytes = name_max > 0 ? static_cast<std::size_t>(name_max) : 255;
  if (limit_bytes <= kLongestEnding) return error::fail(error::io_error(target_dir, ENAMETOOLONG));
  const std::string name =
      fit_name(prefix, clean_title(article->title, budget, article->id), suffix, limit_bytes - kLongestEnding);

  // The article's folder: the first of name, name-2, ... that is absent or a
  // real folder (an earlier export's, reused); a link counts as taken.
  std::optional<std::string> folder_name;
  for (std::uint32_t n = 1; n <= kLastNumber && !folder_name; ++n) {
    std::string candidate = numbered(name, n);
    auto type = entry_type(target_fd.get(), candidate);
    if (!type) return error::fail(error::io_error(target_dir / candidate, type.error()));
    if (!*type || **type == S_IFDIR) folder_name = std::move(candidate);
  }
  if (!folder_name) return error::fail(error::io_error(target_dir / numbered(name, kLastNumber), EEXIST));
  const fs::path folder = target_dir / *folder_name;
  bool made_folder = false;
  auto folder_fd = open_folder(target_fd.get(), *folder_name, made_folder);
  if (!folder_fd) return error::fail(error::io_error(folder, folder_fd.error()));
  if (made_folder) made.add(target_fd.get(), *folder_name, true);
  bool made_img = false;
  auto img_fd = open_folder(folder_fd->get(), "img", made_img);
  if (!img_fd) return error::fail(error::io_error(folder / "img", img_fd.error()));
  const std::string img_rel = *folder_name + "/img";
  if (made_img) made.add(target_fd.get(), img_rel, true);

  std::optional<std::string> markdown;
  std::string html;
  std::size_t images = 0;
  {
    Staging staging(img_fd->get(), folder / "img");
    ImageContext ctx{store.checked_image_dir(article->id), target_fd.get(), img_fd->get(), img_rel, &made,
                     &staging, article->url, &downloader, {}, 1};
    html = src_pattern().replace_all(article->content_html, [&](const regex::Match& m, std::string& out) {
      auto copied = export_image(ctx, text::trim_white_space(m[1]));
      if (copied) {
        out += fmt::format("src=\"{}\"", *copied);
      } else {
        out += m[0];
      }
    });
    if (!article->markdown) {
      markdown = html::to_markdown(html);
    } else {
      markdown = image_link_pattern().replace_all(*article->markdown, [&](const regex::Match& m, std::string& out) {
        auto copied = export_image(ctx, text::trim_white_space(m[2]));
        if (copied) {
          out += m[1];
          out += *copied;
          out += m[3];
        } else {
          out += m[0];
        }
      });
    }
    images = ctx.copied.size();
  }

  // The file: written once under a temporary name, then given the first
  // free name; one taken meanwhile sends it on to the next.
  const bool as_markdown = format == ExportFormat::Markdown;
  const std::string_view extension = as_markdown ? "md" : "html";
  const std::string body = as_markdown ? export_markdown_text(*article, *markdown) : export_html_page(*article, html);
  auto file = base::NewFileAt::write(folder_fd->get(), body);
  if (!file) return error::fail(error::io_error(folder / file_name(name, 1, extension), file.error()));
  for (auto n = free_number(folder_fd->get(), name, extension, 1); n; n = free_number(folder_fd->get(), name, extension, *n + 1)) {
    const std::string chosen = file_name(name, *n, extension);
    const int placed = file->place(chosen, true);
    if (placed == 0) {
      made.keep();
      return ExportResult{text::utf8_lossy((folder / chosen).string()), text::utf8_lossy(folder.string()),
                          static_cast<std::uint32_t>(images)};
    }
    if (placed != EEXIST) return error::fail(error::io_error(folder / chosen, placed));
  }
  return error::fail(error::io_error(folder / file_name(name, kLastNumber, extension), EEXIST));
}

std::optional<ExportDownloader> default_export_downloader(const ImageFetchSettings& settings) {
  auto client = page_client();
  if (!client) return std::nullopt;
  return ExportDownloader([client = std::move(*client), settings](std::string_view address, std::string_view page_url, const fs::path& folder,
                                   std::string_view stem) -> std::optional<std::string> {
    // A private host written in the address is never contacted; a name that
    // leads to one is refused by the client's connect-time guard.
    auto parsed = url::parse(address);
    if (!parsed || is_private_host(*parsed)) return std::nullopt;
    return download_image(client, address, page_url, folder, stem, ImageProxy{}, settings);
  });
}

error::Result<ExportResult> export_article(const ReadingStore& store, std::string_view id, ExportFormat format,
                                           const fs::path& target_dir, const ExportOptions& options) {
  return export_article(store, id, format, target_dir, options, default_export_downloader(store.image_fetch()));
}

// ---- Reference card and project index --------------------------------------------------

namespace {
constexpr std::string_view kUnfilled = "（未填写）";
std::string_view or_unfilled(const std::string& text) { return text.empty() ? kUnfilled : std::string_view(text); }
}  // namespace

error::Result<std::string> export_reference(const ReadingStore& store, std::string_view id) {
  auto article = store.get(id);
  if (!article) return error::fail(std::move(article.error()));
  const ReadingContext& c = article->context;
  std::string out = "---\ntype: reading\n";
  out += fmt::format("title: {}\nurl: {}\nparse_status: {}\ncaptured_at: {}\n---\n\n", article->title, article->url,
                     c.parse_status, article->added_at);
  out += fmt::format("# {}\n\n", article->title);
  if (article->byline) out += fmt::format("- 作者：{}\n", *article->byline);
  out += fmt::format("- 来源：{}\n- 原始链接：{}\n", article->site_name, article->url);
  out += fmt::format("\n# 收藏原因\n\n{}", or_unfilled(c.saved_reason));
  out += fmt::format("\n\n# 未来关注点\n\n{}", or_unfilled(c.focus_questions));
  out += fmt::format("\n\n# 复访条件\n\n{}", or_unfilled(c.revisit_condition));
  out += fmt::format("\n\n# 阅读笔记\n\n{}", or_unfilled(c.personal_notes));
  if (!c.project_links.empty()) {
    out += "\n# 关联项目\n\n";
    for (const ReadingLink& link : c.project_links) {
      out += link.label.empty() ? fmt::format("- {}\n", link.reference)
                                : fmt::format("- {}（{}）\n", link.reference, link.label);
    }
  }
  if (!c.task_links.empty()) {
    out += "\n# 关联任务\n\n";
    for (const ReadingLink& link : c.task_links) out += fmt::format("- {}\n", link.reference);
  }
  return out;
}

error::Result<std::string> export_project_index(const ReadingStore& store, std::string_view project_ref) {
  VORN_READING_TRY(db, store.connect());
  VORN_READING_TRY(st, db.prepare("SELECT a.id, a.title, a.url, a.progress_percent FROM articles a "
                                  "JOIN article_project_links l ON a.id = l.article_id "
                                  "WHERE l.project_ref = ?1 ORDER BY a.added_at DESC"));
  VORN_READING_CHECK(st.bind_text(1, project_ref));
  std::vector<std::string> to_read;
  std::vector<std::string> read;
  for (;;) {
    VORN_READING_TRY(step, st.step());
    if (step == sqlite::Step::Done) break;
    VORN_READING_TRY(row_id, st.column_text(0));
    VORN_READING_TRY(title, st.column_text(1));
    VORN_READING_TRY(url, st.column_text(2));
    VORN_READING_TRY(progress, st.column_int(3));
    auto detail = store.get_on(db, row_id);
    if (!detail) return error::fail(std::move(detail.error()));
    std::string entry = fmt::format("### {}\n\n- URL: {}\n- 收藏原因：{}\n- Orlix: reading://{}\n", title, url,
                                    or_unfilled(detail->context.saved_reason), row_id);
    (progress < 100 ? to_read : read).push_back(std::move(entry));
  }
  std::string out = "# Reading References\n\n## 待阅读\n\n";
  if (to_read.empty()) out += "（无）\n\n";
  for (const std::string& e : to_read) out += e + "\n";
  out += "## 已阅读\n\n";
  if (read.empty()) out += "（无）\n";
  for (const std::string& e : read) out += e + "\n";
  return out;
}

}  // namespace vorn::reading
