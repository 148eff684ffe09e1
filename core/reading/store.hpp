// The reading store: every saved article, capture, imported file and quick
// note in one SQLite database, `reading.sqlite`, under a store root, with one
// image folder per article beside it (images/<article id>).
//
// `ReadingStore` holds no connection. Every operation opens its own through
// `connect`, which creates the folder and the database when needed, brings
// the schema up to date, turns foreign keys on and repairs public-account
// bylines, and drops it when the operation ends. Any thread may call any
// operation; SQLite's WAL mode and busy time-out arbitrate between threads
// and processes. Writes of more than one statement run in one IMMEDIATE
// transaction, so they either happen whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/reading/fetch.hpp"
#include "core/reading/images.hpp"
#include "core/reading/records.hpp"
#include "platform/sqlite.hpp"

namespace vorn::reading {

// Milliseconds since 1970-01-01 UTC.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now_ms();

// Defaults of a record read without the key.
std::string default_kind();          // "article"
std::string default_parse_status();  // "ok"
std::string default_revisit_type();  // "NONE"

// The one check for an article ID or a file name that becomes part of a path
// under the store: refused when empty, "." or "..", or when it holds "/",
// "\\", NUL or any control character (C0, DEL or C1). Every caller that
// builds a path from an ID or a name it did not make itself checks it here.
bool is_safe_path_name(std::string_view name) noexcept;

// The longest note text, in bytes after trimming (24 MiB).
inline constexpr std::size_t note_text_limit = 25165824;

// Failed automatic parses are retried at most this many times in all.
inline constexpr std::int64_t parse_attempt_ceiling = 3;

// "local-file://" and the first 16 lower-case hexadecimal digits of the
// SHA-256 of the text's UTF-8 bytes: the address of an imported local file.
std::string local_file_url(std::string_view text);

class ReadingStore {
 public:
  explicit ReadingStore(std::filesystem::path root, Clock clock = system_now_ms)
      : root_(std::move(root)), clock_(std::move(clock)) {}
  // A store whose picture downloads use this image-proxy profile.
  ReadingStore(std::filesystem::path root, ImageProxy image_proxy, Clock clock = system_now_ms)
      : root_(std::move(root)), clock_(std::move(clock)), image_proxy_(std::move(image_proxy)) {}

  // ~/.vorn/reading; NoHomeDir when HOME is unset or empty.
  static error::Result<ReadingStore> global();

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path database_path() const { return root_ / "reading.sqlite"; }
  std::int64_t now() const { return clock_(); }
  const ImageProxy& image_proxy() const noexcept { return image_proxy_; }
  // Replaces the whole profile (a command fits its own copy of the store).
  void set_image_proxy(ImageProxy proxy) { image_proxy_ = std::move(proxy); }

  // How picture downloads behave beyond the profile (the public proxy, the
  // pause between attempts, the time budget of one save's pictures). Tests
  // point them at loopback servers.
  const ImageFetchSettings& image_fetch() const noexcept { return image_fetch_; }
  void set_image_fetch(ImageFetchSettings settings) { image_fetch_ = std::move(settings); }

  // Creates the root, opens the database and brings it up to date. Called at
  // the start of every operation; the caller owns the connection.
  error::Result<sqlite::Connection> connect() const;

  // root/images/<id>; nothing is created or checked.
  std::filesystem::path image_dir(std::string_view id) const;
  // The same for an ID that may be used to create or delete files: nothing
  // when the ID fails `is_safe_path_name`.
  std::optional<std::filesystem::path> checked_image_dir(std::string_view id) const;

  // ---- Articles and reading state -------------------------------------------------
  // All rows, newest added first.
  error::Result<std::vector<ReadingArticle>> list() const;
  error::Result<ReadingArticleDetail> get(std::string_view id) const;
  // The summary part of `get`.
  error::Result<ReadingArticle> article(std::string_view id) const;
  // Records that the reader opened the article now.
  error::Status touch(std::string_view id) const;
  // Deletes the article with its annotations and links, then its image folder.
  error::Status remove(std::string_view id) const;
  error::Result<ReadingArticle> set_read(std::string_view id, bool read) const;
  error::Result<ReadingArticle> set_progress(std::string_view id, std::uint32_t percent,
                                             std::optional<std::string_view> anchor) const;

  // ---- Parse state ------------------------------------------------------------------
  error::Status mark_pending(std::string_view id) const;
  error::Status mark_retrying(std::string_view id) const;
  error::Result<std::vector<std::string>> pending_ids() const;
  error::Status mark_failed(std::string_view id, std::string_view error_text) const;
  error::Result<std::vector<std::string>> due_retry_ids(std::int64_t limit) const;

  // ---- Annotations, context and links ------------------------------------------
  error::Result<ReadingAnnotation> upsert_annotation(const AnnotationInput& input) const;
  error::Status delete_annotation(std::string_view id) const;
  error::Result<ReadingArticleDetail> update_context(std::string_view id,
                                                     const ReadingContextInput& input) const;
  static error::Result<ReadingContext> load_context(sqlite::Connection& db, std::string_view id);
  static error::Result<ReadingAnnotation> annotation(sqlite::Connection& db, std::string_view id);

  // The two kinds of link; each names its table and reference column.
  enum class LinkKind : std::uint8_t { Project, Task };
  error::Status link(std::string_view id, LinkKind kind, std::string_view reference,
                     std::string_view label) const;
  error::Status unlink(std::string_view id, LinkKind kind, std::string_view reference) const;
  static error::Result<std::vector<ReadingLink>> list_links(sqlite::Connection& db,
                                                            std::string_view id, LinkKind kind);

  // ---- Saving articles ----------------------------------------------------------------
  // Every save below that writes a new row returns the row already stored
  // under its address when another caller (a thread or another process)
  // saved it first, as a save of a known address does; the later save's
  // pictures are dropped. Pictures come in through a stage
  // (core/reading/picture_stage.hpp): a save that writes no row leaves none
  // behind, and the files a row refers to change only with the row.
  //
  // Validates the address; a saved address returns its row without network
  // access; otherwise fetches, extracts, saves the pictures and inserts.
  error::Result<ReadingArticleDetail> add(std::string_view url) const;
  // A row of parse status 'pending' titled with the address's host part, for a
  // background parse (or the existing row of that address, untouched).
  error::Result<ReadingArticleDetail> add_pending(std::string_view url) const;
  // Fetches a saved article's address again and replaces its content; reading
  // state, annotations, links, context and added_at stay. The new pictures
  // take stems of their own beside the old ones; the old ones go once the
  // row refers to the new.
  error::Result<ReadingArticleDetail> refetch(std::string_view id) const;
  // A page the browser hands over (at most 24 MiB, not blank).
  error::Result<ReadingArticleDetail> add_browser_html(std::string_view url,
                                                       std::string_view html) const;
  // Stores an article read from the sync server at `base`: a new row (under
  // the server's ID when it is free and safe as a folder name), or an update
  // of a local row of that address that has no text yet. The server's HTML is
  // sanitised with the reading allow-list and its pictures are fetched.
  error::Result<ReadingArticleDetail> save_pulled(const ReadingArticleDetail& server,
                                                  std::string_view base) const;
  // The ID of the row with exactly this address.
  error::Result<std::optional<std::string>> find_by_url(std::string_view url) const;
  // Extracts the page, saves its pictures and cover, inserts a new row (with
  // `site_name` in place of the extracted one when given).
  error::Result<ReadingArticleDetail> insert_fetched(
      std::string_view url, const FetchedPage& page,
      std::optional<std::string_view> site_name = std::nullopt) const;

  // Settles what saves cut short (a killed process) left under images/:
  // their folders are brought back to what the stored rows refer to, and a
  // folder no row refers to goes. Saves still running, in this process or
  // another, are left alone. Called once at start-up.
  error::Status sweep_unfinished_saves() const;

  // ---- Local files and notes --------------------------------------------------------
  // An HTML file becomes an article (extracted, else its sanitised text), a
  // Markdown file a rendered article, anything else a note titled with the
  // file's stem. HTML and Markdown are found again by their content's address.
  error::Result<ReadingArticleDetail> import_local_file(const std::filesystem::path& path) const;
  // Inserts an article of site "本地导入" with the given HTML.
  error::Result<ReadingArticleDetail> insert_local_article(
      std::string_view url, std::string_view title, std::string_view html,
      std::optional<std::string_view> markdown) const;

  // ---- Notes --------------------------------------------------------------------------
  // A new note from Markdown; the title is the given one when not blank, else
  // the rendered note's.
  error::Result<ReadingArticleDetail> note_append_with_title(
      std::string_view markdown, std::optional<std::string_view> title = std::nullopt) const;
  // New notes from Markdown texts, each titled from its text, all in one
  // IMMEDIATE transaction: every note is stored or none is. Each text is
  // trimmed and refused as note_append_with_title refuses it (blank, or
  // longer than note_text_limit).
  error::Result<std::vector<ReadingArticleDetail>> notes_append(std::span<const std::string> markdowns) const;
  // The same without reading the notes back: their IDs once committed, so a
  // caller that needs no more than that never takes stored notes for failed.
  error::Result<std::vector<std::string>> notes_insert(std::span<const std::string> markdowns) const;
  // Every note in full, newest added first.
  error::Result<std::vector<ReadingArticleDetail>> list_notes() const;
  // Replaces a note's text; title, excerpt, HTML and counts are derived again.
  error::Result<ReadingArticleDetail> note_update(std::string_view id,
                                                  std::string_view markdown) const;
  // Records in saved_reason that the note became a task in `target`.
  error::Status mark_note_triaged(std::string_view id, std::string_view target) const;

  // `get` on an open connection.
  error::Result<ReadingArticleDetail> get_on(sqlite::Connection& db, std::string_view id) const;

 private:
  std::filesystem::path root_;
  Clock clock_;
  ImageProxy image_proxy_;
  ImageFetchSettings image_fetch_;
};

// The cover file of a pulled article: the last component of the server's
// cover_path, fetched from the server into `dir` when missing; the name when
// the file is there afterwards.
std::optional<std::string> pulled_cover_file(const ReadingArticleDetail& server,
                                             std::string_view base, const std::filesystem::path& dir);

// Reads the summary columns of the current row of a statement that selects,
// in this order: id, url, title, site_name, excerpt, byline, cover_file,
// word_count, reading_minutes, added_at, last_opened_at, progress_percent,
// progress_anchor, read_at, annotation count, parse_status, parse_error, kind,
// updated_at. Counts outside 0..4294967295 and NULL texts fail with the SQLite kind.
error::Result<ReadingArticle> article_from_row(const ReadingStore& store,
                                               const sqlite::Statement& row);

// Gives public-account articles whose site name is still the author's name
// the account name from their "原创 <author> <account>" profile line. Never fails.
void repair_wechat_bylines(sqlite::Connection& db);

// (word count, reading minutes): words of alphanumeric characters plus CJK
// characters; minutes at 230 words and 400 CJK characters a minute, at least 1
// when anything was counted.
std::pair<std::uint32_t, std::uint32_t> reading_stats(std::string_view text);

}  // namespace vorn::reading
