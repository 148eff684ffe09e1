// Exports of the reading library: one article written into a folder as a
// Markdown file or a self-contained HTML page with its pictures ("另存为"),
// and two Markdown texts handed back to the caller, an article's reference
// card and the reading index of one project.
//
//   auto written = export_article(store, id, ExportFormat::Markdown, "/home/me/Notes", {});
//   // written->path: /home/me/Notes/<title>/<title>.md, pictures in .../<title>/img/
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/reading/images.hpp"
#include "core/reading/records.hpp"
#include "core/reading/store.hpp"

namespace vorn::reading {

enum class ExportFormat : std::uint8_t { Markdown, Html };

// The user's additions to the file name; either may be empty.
struct ExportOptions {
  std::string prefix;
  std::string suffix;
};

// What an export wrote: the file, the article's export folder and the number
// of distinct picture references copied or downloaded.
struct ExportResult {
  std::string path;
  std::string dir;
  std::uint32_t images = 0;

  // {"path","dir","images"}.
  std::string serialize() const;
  friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

// Downloads one remote picture into `folder` as "<stem>.<ext>" and gives the
// file name, or nothing. `page_url` is the referring page.
using ExportDownloader = std::function<std::optional<std::string>(
    std::string_view url, std::string_view page_url, const std::filesystem::path& folder, std::string_view stem)>;

// The downloader of the application: the page client (30 s, the web layers'
// address guard), the empty image-proxy profile, and `settings` for the
// public proxy and the pauses. Nothing when the client cannot be built.
std::optional<ExportDownloader> default_export_downloader(const ImageFetchSettings& settings);

// Writes the article into a folder of its own inside `target_dir` (created
// with its parents). The folder is named prefix + title + suffix, cleaned for
// a file name and, when the file system's name limit leaves no room for a
// "-999" and ".html", cut further on a character boundary; a second export
// of the same article reuses it, and the file gets "-2", "-3" ... "-999" when
// its name is taken. Pictures the store holds are copied into img/, remote
// ones downloaded there (http and https only, never from a private address);
// a picture that fails keeps its address. `target_dir` may be a link; below
// it nothing is followed (a link at the folder's name counts as taken, one
// at a picture's or file's name is replaced or passed over, a linked img/
// fails the export). A failed export removes what it made, and only that.
// `downloader` none: remote pictures keep their addresses.
error::Result<ExportResult> export_article(const ReadingStore& store, std::string_view id, ExportFormat format,
                                           const std::filesystem::path& target_dir, const ExportOptions& options,
                                           const std::optional<ExportDownloader>& downloader);
// The same with default_export_downloader(store.image_fetch()).
error::Result<ExportResult> export_article(const ReadingStore& store, std::string_view id, ExportFormat format,
                                           const std::filesystem::path& target_dir, const ExportOptions& options);

// The article's reference card: front matter, title, source lines, the four
// context sections ("（未填写）" when empty) and its project and task links.
error::Result<std::string> export_reference(const ReadingStore& store, std::string_view id);

// "# Reading References" of the articles linked to `project_ref` (compared
// exactly), newest first, split into "## 待阅读" (progress below 100) and
// "## 已阅读".
error::Result<std::string> export_project_index(const ReadingStore& store, std::string_view project_ref);

// ---- Pieces of export_article, for tests -------------------------------------------

enum class NamePart : std::uint8_t { Prefix, Suffix };

// Removes the characters a file name cannot hold (" * / : < > ? \ | and the
// C0 and C1 controls), trims (a prefix at its start, a suffix at its end and
// of trailing dots) and keeps at most 40 characters.
std::string clean_name_part(std::string_view text, NamePart part);

// The cleaned title within `budget` characters, or "article-<id>" when
// nothing is left.
std::string clean_title(std::string_view title, std::size_t budget, std::string_view id);

// The first of "<stem>.<ext>", "<stem>-2.<ext>" ... "<stem>-999.<ext>" that
// names no entry of `dir` (a link counts, and is not followed); nothing when
// all are taken or `dir` cannot be opened (a NUL in it included).
std::optional<std::filesystem::path> unique_file_path(const std::filesystem::path& dir, std::string_view stem,
                                                      std::string_view extension);

// The two file texts: `body_markdown` and `body_html` with their picture
// references already rewritten.
std::string export_markdown_text(const ReadingArticleDetail& article, std::string_view body_markdown);
std::string export_html_page(const ReadingArticleDetail& article, std::string_view body_html);

}  // namespace vorn::reading
