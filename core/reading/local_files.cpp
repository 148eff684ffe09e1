// Local files in the reading library: an HTML file is extracted like a page
// (or kept as its sanitised text), a Markdown file is rendered like a note
// but stored as an article, anything else becomes a note. HTML and Markdown
// files are addressed by their content, so the same text is imported once.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/reading/article_id.hpp"
#include "core/reading/note_markdown.hpp"
#include "core/reading/sanitize.hpp"
#include "core/reading/store.hpp"
#include "core/reading/store_sql.hpp"
#include "platform/crypto.hpp"
#include "platform/unicode.hpp"

namespace vorn::reading {

using detail::db_fail;

namespace {

constexpr std::string_view kLocalSiteName = "本地导入";

error::Error input_error(std::string text) {
  return error::Error::with_text(error::Kind::InvalidInput, std::move(text));
}

// The file's bytes. Only a regular file is read (a FIFO or a device would
// block or never end), and its size is checked before reading; the read
// itself is bounded too, in case the file grows meanwhile.
error::Result<std::string> read_import(const std::filesystem::path& path) {
  // The system would take the path only up to a NUL: refused whole instead.
  if (path.native().find('\0') != std::string::npos) return error::fail(error::io_error(path, EINVAL));
  const int raw = fsio::open_retry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return error::fail(error::io_error(path, errno));
  const fsio::Fd fd(raw);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return error::fail(error::io_error(path, errno));
  if (S_ISDIR(info.st_mode)) return error::fail(error::io_error(path, EISDIR));
  if (!S_ISREG(info.st_mode)) return error::fail(input_error("只能导入普通文件"));
  const auto too_large = [] { return error::fail(input_error("文件过大，超出收件箱导入上限")); };
  if (static_cast<std::uint64_t>(info.st_size) > kMaxPageBytes) return too_large();
  auto bytes = fsio::read_at_most(fd.get(), kMaxPageBytes + 1);
  if (!bytes) return error::fail(error::io_error(path, bytes.error()));
  if (bytes->size() > kMaxPageBytes) return too_large();
  return std::move(*bytes);
}

bool looks_like_html(std::string_view extension, std::string_view text) {
  if (extension == "htm" || extension == "html") return true;
  const std::string lower = unicode::lowercase(text);
  const std::string_view start = std::string_view(lower).substr(text::skip_white_space(lower, 0, lower.size()));
  return start.starts_with("<!doctype html") || lower.find("<html") != std::string::npos;
}

bool is_markdown_extension(std::string_view extension) {
  return extension == "md" || extension == "mkd" || extension == "mdown" || extension == "markdown";
}

}  // namespace

std::string local_file_url(std::string_view text) {
  const auto digest = crypto::sha256(text);
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  return fmt::format("local-file://{}", text::hex16(head));
}

error::Result<ReadingArticleDetail> ReadingStore::import_local_file(const std::filesystem::path& path) const {
  auto bytes = read_import(path);
  if (!bytes) return error::fail(std::move(bytes.error()));
  const std::string content = text::utf8_lossy(*bytes);
  if (text::trim_white_space(content).empty()) return error::fail(input_error("文件内容为空"));

  const std::string stem = path.has_filename() ? text::utf8_lossy(path.stem().native()) : "导入内容";
  const std::string extension = unicode::lowercase(text::utf8_lossy(path.extension().native()).substr(
      path.extension().empty() ? 0 : 1));

  const bool html = looks_like_html(extension, content);
  if (!html && !is_markdown_extension(extension)) return note_append_with_title(content, stem);

  const std::string url = local_file_url(content);
  auto existing = find_by_url(url);
  if (!existing) return error::fail(std::move(existing.error()));
  if (*existing) return get(**existing);

  if (!html) {
    const RenderedNote rendered = render_note_markdown(content);
    return insert_local_article(url, stem, rendered.content_html, content);
  }
  auto saved = insert_fetched(url, FetchedPage{content, url}, kLocalSiteName);
  if (!saved) return insert_local_article(url, stem, sanitize_html(content), std::nullopt);
  return saved;
}

error::Result<ReadingArticleDetail> ReadingStore::insert_local_article(
    std::string_view url, std::string_view title, std::string_view html,
    std::optional<std::string_view> markdown) const {
  const std::string_view text = markdown.value_or("");
  const RenderedNote rendered = render_note_markdown(text);
  std::string stored_title = note_title(text, markdown_plain_text(text));
  if (stored_title == "(随记)") stored_title = title;

  const std::string id = new_article_id();
  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(known, detail::insert_unless_saved(db, url, [&]() -> error::Status {
    VORN_READING_TRY(st, db.prepare(
        "INSERT INTO articles (id, url, title, site_name, excerpt, content_html, markdown, word_count, "
        "reading_minutes, added_at, parse_status, kind) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'ok', 'article')"));
    VORN_READING_CHECK(st.bind_text(1, id));
    VORN_READING_CHECK(st.bind_text(2, url));
    VORN_READING_CHECK(st.bind_text(3, stored_title));
    VORN_READING_CHECK(st.bind_text(4, kLocalSiteName));
    VORN_READING_CHECK(st.bind_text(5, rendered.excerpt));
    VORN_READING_CHECK(st.bind_text(6, html));
    VORN_READING_CHECK(markdown ? st.bind_text(7, *markdown) : st.bind_null(7));
    VORN_READING_CHECK(st.bind_int(8, rendered.word_count));
    VORN_READING_CHECK(st.bind_int(9, rendered.reading_minutes));
    VORN_READING_CHECK(st.bind_int(10, now()));
    VORN_READING_CHECK(st.execute());
    return {};
  }));
  return get_on(db, known ? *known : id);
}

}  // namespace vorn::reading
