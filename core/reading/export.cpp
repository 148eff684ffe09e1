#include "core/reading/export.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/atomic_write.hpp"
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

// ---- Pictures ----------------------------------------------------------------------------

struct ImageContext {
  fs::path source_dir;  // the article's images folder in the store
  fs::path img_dir;     // <export folder>/img
  std::string page_url;
  const std::optional<ExportDownloader>* downloader;
  std::map<std::string, std::string, std::less<>> copied;  // reference -> "img/<name>"
  std::uint64_t counter = 1;
};

// The relative path of an "images/..." reference when it has ordinary
// components only (no ".", "..", root or empty name).
std::optional<fs::path> ordinary_relative(std::string_view rest) {
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  fs::path rel;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view part = rest.substr(start, slash - start);
    if (!part.empty()) {
      if (part == "." || part == "..") return std::nullopt;
      rel /= fs::path(std::string(part));
    }
    start = slash + 1;
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

std::optional<std::string> copy_stored(const ImageContext& ctx, std::string_view rest) {
  auto rel = ordinary_relative(rest);
  if (!rel) return std::nullopt;
  const fs::path source = ctx.source_dir / *rel;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return std::nullopt;
  const fs::path target = ctx.img_dir / *rel;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::nullopt;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::nullopt;
  return rel->generic_string();
}

std::optional<std::string> export_image(ImageContext& ctx, std::string_view reference) {
  if (auto it = ctx.copied.find(reference); it != ctx.copied.end()) return it->second;
  if (reference.size() < 7) return std::nullopt;
  std::optional<std::string> name;
  if (reference.starts_with("images/")) {
    name = copy_stored(ctx, reference.substr(7));
  } else if ((reference.starts_with("http://") || reference.starts_with("https://")) && *ctx.downloader) {
    const std::string stem = fmt::format("{}", ctx.counter++);
    name = (**ctx.downloader)(reference, ctx.page_url, ctx.img_dir, stem);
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

fs::path unique_file_path(const fs::path& dir, std::string_view stem, std::string_view extension) {
  std::error_code ec;
  fs::path candidate = dir / fmt::format("{}.{}", stem, extension);
  for (std::uint64_t n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = dir / fmt::format("{}-{}.{}", stem, n, extension);
  }
  return candidate;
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

error::Result<ExportResult> export_article(const ReadingStore& store, std::string_view id, ExportFormat format,
                                           const fs::path& target_dir, const ExportOptions& options,
                                           const std::optional<ExportDownloader>& downloader) {
  auto article = store.get(id);
  if (!article) return error::fail(std::move(article.error()));

  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return error::fail(io_failure(target_dir, ec));

  const std::string prefix = clean_name_part(options.prefix, NamePart::Prefix);
  const std::string suffix = clean_name_part(options.suffix, NamePart::Suffix);
  const std::size_t taken = char_count(prefix) + char_count(suffix);
  const std::size_t budget = taken + kTitleFloor >= kNameChars ? kTitleFloor : kNameChars - taken;
  const std::string name = prefix + clean_title(article->title, budget, article->id) + suffix;

  // A plain file with the folder's name moves the folder aside; an existing
  // folder is reused.
  fs::path folder = target_dir / name;
  for (std::uint64_t n = 2;; ++n) {
    const auto status = fs::symlink_status(folder, ec);
    if (!fs::exists(status) || fs::is_directory(fs::status(folder, ec))) break;
    folder = target_dir / fmt::format("{}-{}", name, n);
  }
  fs::create_directories(folder, ec);
  if (ec) return error::fail(io_failure(folder, ec));
  const fs::path img = folder / "img";
  fs::create_directories(img, ec);
  if (ec) return error::fail(io_failure(img, ec));

  ImageContext ctx{store.image_dir(article->id), img, article->url, &downloader, {}, 1};
  const std::string html = src_pattern().replace_all(article->content_html, [&](const regex::Match& m, std::string& out) {
    auto copied = export_image(ctx, text::trim_white_space(m[1]));
    if (copied) {
      out += fmt::format("src=\"{}\"", *copied);
    } else {
      out += m[0];
    }
  });
  std::string markdown;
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

  const bool as_markdown = format == ExportFormat::Markdown;
  const fs::path file = unique_file_path(folder, name, as_markdown ? "md" : "html");
  const std::string body = as_markdown ? export_markdown_text(*article, markdown) : export_html_page(*article, html);
  if (auto written = base::atomic_write(file, body, file.filename().string()); !written) {
    return error::fail(error::io_error(file, written.error().os_code));
  }
  return ExportResult{text::utf8_lossy(file.string()), text::utf8_lossy(folder.string()),
                      static_cast<std::uint32_t>(ctx.copied.size())};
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
