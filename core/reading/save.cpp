// Saving articles: a page fetched now, a link queued for a background parse,
// a fresh fetch of a saved link, a page the browser hands over, and an
// article pulled from the sync server. Fetching, extraction and pictures all
// happen before the connection that writes is opened, so no connection waits
// on the network; each operation writes its row with one statement, in a
// transaction that first looks for a row of the same address when the row is
// new. Pictures come in through a stage (picture_stage.hpp).
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/reading/article_id.hpp"
#include "core/reading/extract.hpp"
#include "core/reading/picture_stage.hpp"
#include "core/reading/sanitize.hpp"
#include "core/reading/shutdown.hpp"
#include "core/reading/store.hpp"
#include "core/reading/store_sql.hpp"

namespace vorn::reading {

using detail::db_fail;
using detail::in_write_transaction;
using detail::insert_unless_saved;
using detail::not_found;
using detail::PictureStage;

namespace {

// One value bound to a statement parameter: NULL, an integer or a text.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

// The view points into the optional's own string, so that optional must live until the statement
// has run. A present but empty string is bound as empty text, not as NULL.
Value optional_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return std::string_view(*text);
}

// Prepares `sql`, binds the values to ?1, ?2, ... and runs it.
error::Status run(sqlite::Connection& db, std::string_view sql, std::initializer_list<Value> values) {
  VORN_READING_TRY(st, db.prepare(sql));
  // SQLite numbers its parameters from 1, so the first value lands on ?1. The order of the list is
  // the only link between a value and its parameter; adding a column means changing both together.
  int index = 1;
  for (const auto& value : values) {
    const auto status = std::visit(
        [&](const auto& v) -> sqlite::Status {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return st.bind_null(index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return st.bind_int(index, v);
          } else {
            // Every alternative not named above ends here, so a new type in `Value` needs a branch
            // of its own unless it can be bound as text.
            return st.bind_text(index, v);
          }
        },
        value);
    // Checked inside the loop, so a failed bind returns before `execute` and the statement never
    // runs with a parameter left unbound.
    VORN_READING_CHECK(status);
    ++index;
  }
  VORN_READING_CHECK(st.execute());
  return {};
}

// Keeps two outcomes apart: an empty optional means that no row has this id, an error means that
// the query failed. `stored_url` turns the first into a failure, while `save_pulled` reads it as
// "this id is free".
error::Result<std::optional<std::string>> url_of(sqlite::Connection& db, std::string_view id) {
  VORN_READING_TRY(st, db.prepare("SELECT url FROM articles WHERE id = ?1"));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_TRY(step, st.step());
  if (step == sqlite::Step::Done) return std::optional<std::string>();
  VORN_READING_TRY(url, st.column_text(0));
  return std::optional<std::string>(std::move(url));
}

// The stored URL of an article, read on a connection of its own; the row's
// absence fails with "阅读记录不存在".
error::Result<std::string> stored_url(const ReadingStore& store, std::string_view id) {
  VORN_READING_TRY(db, store.connect());
  VORN_READING_TRY(url, url_of(db, id));
  if (!url) return error::fail(not_found(id));
  return std::move(*url);
}

// The extracted article with its pictures and cover saved through `stage`
// (none when the stage is not ready: every picture keeps its address).
struct SavedContent {
  ExtractedArticle article;
  std::optional<std::string> cover_file;
};

// The article is taken by value and its HTML rewritten in place. The order matters: pictures
// first, then the cover, then the report to the stage, which has to see the final names.
SavedContent save_content(const ReadingStore& store, ExtractedArticle article, std::string_view url,
                          PictureStage& stage) {
  if (!stage.ready()) return {std::move(article), std::nullopt};
  ImageFetchSettings settings = store.image_fetch().started();
  // Set before either download, so the pictures of the body and the cover get the same prefix.
  settings.stem_prefix = stage.stem_prefix();
  article.content_html = localize_images(article.content_html, url, stage.dir(), store.image_proxy(), settings);
  std::optional<std::string> cover;
  // A missing cover does not fail the save: with no `cover_url`, or no file from the download,
  // `cover` stays empty and the column becomes NULL.
  if (article.cover_url) cover = download_cover(*article.cover_url, url, stage.dir(), store.image_proxy(), settings);
  // The names are read back from the rewritten HTML and the cover, so this must follow both
  // downloads; scanning earlier would find the page's own addresses instead.
  stage.wrote(detail::referenced_pictures(cover, article.content_html));
  return {std::move(article), std::move(cover)};
}

// A save that was under way when the process began to exit writes nothing.
error::Error stopped() { return error::Error::with_text(error::Kind::FetchFailed, std::string(kStoppedForExit)); }

// The provisional title of a queued link: what follows the first "://" (up
// to a second one), cut before its first "/".
std::string_view pending_title(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    if (const auto second = rest.find("://"); second != std::string_view::npos) rest = rest.substr(0, second);
  }
  // Without a "/", `find` gives npos and `substr` keeps the whole rest. The result is a view into
  // `url`, so the caller's string has to outlive it.
  return rest.substr(0, rest.find('/'));
}

// White space goes first, so that slashes in front of trailing spaces are reached. Every closing
// slash is removed: "b// " becomes "b", and a base of slashes alone becomes empty.
std::string trimmed_base(std::string_view base) {
  std::string_view b = text::trim_white_space(base);
  while (b.ends_with('/')) b.remove_suffix(1);
  return std::string(b);
}

// Also ends any pending or failed state: status ok, no error, no attempts, no retry time. Columns
// not named here, such as the address, the time added, the reading progress and the notes, keep
// their values. The id is ?1 although it stands last, so callers list it first.
constexpr std::string_view kContentUpdate =
    "UPDATE articles SET title = ?2, site_name = ?3, excerpt = ?4, byline = ?5, cover_file = ?6, "
    "content_html = ?7, markdown = ?8, word_count = ?9, reading_minutes = ?10, parse_status = 'ok', "
    "parse_error = '', parse_attempts = 0, parse_retry_at = NULL WHERE id = ?1";

// Replaces the content of the row `id` with `values` in one transaction,
// then settles the stage: the pictures the row referred to before go, or,
// when the row is gone, the whole folder.
error::Status replace_content(sqlite::Connection& db, std::string_view id, PictureStage& stage,
                              std::initializer_list<Value> values) {
  // The old picture names are read in the same transaction as the update, so they belong to
  // exactly the content being replaced. A missing row is returned as an empty optional, not as an
  // error, and nothing is updated.
  auto replaced = in_write_transaction(db, [&]() -> error::Result<std::optional<detail::Names>> {
    VORN_READING_TRY(before, detail::stored_pictures(db, id));
    if (!before) return std::optional<detail::Names>();
    if (auto updated = run(db, kContentUpdate, values); !updated) return error::fail(std::move(updated.error()));
    return std::move(before);
  });
  if (!replaced) return error::fail(std::move(replaced.error()));
  // `replaced` has two layers: the outer one says whether the transaction worked, the inner one
  // whether the row was there.
  if (!*replaced) {
    stage.row_gone();
    return error::fail(not_found(id));
  }
  // Comes only after the transaction has succeeded. Dropping the old pictures earlier would leave
  // the row pointing at missing files if the update then failed.
  stage.committed(**replaced);
  return {};
}

}  // namespace

// Expects the address in the form `validate_url` returns, as the callers here pass it. An empty
// optional means that nothing is saved under it.
error::Result<std::optional<std::string>> ReadingStore::find_by_url(std::string_view url) const {
  VORN_READING_TRY(db, connect());
  return detail::id_by_url(db, url);
}

// Looks for the address twice: here, to spare a fetch when the article is already saved, and again
// in `insert_fetched`, for a row that appeared during the fetch. An article found here is returned
// as it stands, without being fetched again.
error::Result<ReadingArticleDetail> ReadingStore::add(std::string_view input) const {
  auto url = validate_url(input);
  if (!url) return error::fail(std::move(url.error()));
  auto existing = find_by_url(*url);
  if (!existing) return error::fail(std::move(existing.error()));
  if (*existing) return get(**existing);
  auto page = fetch_article(*url);
  if (!page) return error::fail(std::move(page.error()));
  return insert_fetched(*url, *page);
}

// The common end of `add` and `add_browser_html`; `url` must already be validated. A given
// `site_name` wins over the extracted one, even when it is empty.
error::Result<ReadingArticleDetail> ReadingStore::insert_fetched(std::string_view url, const FetchedPage& page,
                                                                 std::optional<std::string_view> site_name) const {
  auto extracted = extract_article(page, url);
  if (!extracted) return error::fail(std::move(extracted.error()));
  // The id is made before the row exists because the stage needs it to store the pictures, and
  // those are downloaded before the insert.
  const std::string id = new_article_id();
  PictureStage stage(*this, id);
  SavedContent saved = save_content(*this, std::move(*extracted), url, stage);
  // Stands after the slow work and before the connection is opened, the last point at which giving
  // up costs no database work.
  if (stopping_for_exit()) return error::fail(stopped());
  const ExtractedArticle& a = saved.article;

  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(known, insert_unless_saved(db, url, [&] {
    // Runs only when no row has this address. `parse_status` is not listed, so the new row takes
    // that column's default.
    return run(db,
               "INSERT INTO articles (id, url, title, site_name, excerpt, byline, cover_file, "
               "content_html, markdown, word_count, reading_minutes, added_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
               {id, url, a.title, site_name.value_or(a.site_name), a.excerpt, optional_value(a.byline),
                optional_value(saved.cover_file), a.content_html, optional_value(a.markdown),
                std::int64_t{a.word_count}, std::int64_t{a.reading_minutes}, now()});
  }));
  // Saved meanwhile by another caller: theirs stands, these pictures go.
  if (known) return get_on(db, *known);
  // The row is new, so there are no earlier pictures to drop and the list is empty.
  stage.committed({});
  return get_on(db, id);
}

// Does no network work: the row is stored with empty content, a provisional title and the status
// pending. If the address is already saved, that row is returned whatever its state and is not
// queued again.
error::Result<ReadingArticleDetail> ReadingStore::add_pending(std::string_view input) const {
  auto url = validate_url(input);
  if (!url) return error::fail(std::move(url.error()));
  auto existing = find_by_url(*url);
  if (!existing) return error::fail(std::move(existing.error()));
  if (*existing) return get(**existing);

  const std::string id = new_article_id();
  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(known, insert_unless_saved(db, *url, [&] {
    return run(db,
               "INSERT INTO articles (id, url, title, content_html, added_at, parse_status) "
               "VALUES (?1, ?2, ?3, '', ?4, 'pending')",
               {id, *url, pending_title(*url), now()});
  }));
  // `known` is set when another caller saved the address after the lookup above; the id made here
  // is then simply not used.
  return get_on(db, known ? *known : id);
}

// A failure in fetching, extracting or the exit check returns before `replace_content`, so the row
// keeps the content it had.
error::Result<ReadingArticleDetail> ReadingStore::refetch(std::string_view id) const {
  auto first = stored_url(*this, id);
  if (!first) return error::fail(std::move(first.error()));
  auto page = fetch_article(*first);
  if (!page) return error::fail(std::move(page.error()));
  // The row may have gone (or changed its address) during the fetch.
  auto url = stored_url(*this, id);
  // A row deleted during the fetch ends the work here, before any picture is downloaded. One
  // deleted later is noticed by `replace_content`.
  if (!url) return error::fail(std::move(url.error()));
  auto extracted = extract_article(*page, *url);
  if (!extracted) return error::fail(std::move(extracted.error()));

  PictureStage stage(*this, id);
  SavedContent saved = save_content(*this, std::move(*extracted), *url, stage);
  if (stopping_for_exit()) return error::fail(stopped());
  const ExtractedArticle& a = saved.article;
  VORN_READING_TRY(db, connect());
  auto replaced = replace_content(db, id, stage,
                                  {id, a.title, a.site_name, a.excerpt, optional_value(a.byline),
                                   optional_value(saved.cover_file), a.content_html, optional_value(a.markdown),
                                   std::int64_t{a.word_count}, std::int64_t{a.reading_minutes}});
  if (!replaced) return error::fail(std::move(replaced.error()));
  return get_on(db, id);
}

error::Result<ReadingArticleDetail> ReadingStore::add_browser_html(std::string_view input,
                                                                   std::string_view html) const {
  auto url = validate_url(input);
  if (!url) return error::fail(std::move(url.error()));
  // A page of exactly `kMaxPageBytes` still passes. This check precedes the lookup, so a blank
  // page fails even when its address is already saved.
  if (html.size() > kMaxPageBytes || text::trim_white_space(html).empty()) {
    return error::fail(error::Error::with_text(error::Kind::FetchFailed, "浏览器页面内容为空或过大"));
  }
  auto existing = find_by_url(*url);
  if (!existing) return error::fail(std::move(existing.error()));
  if (*existing) return get(**existing);
  return insert_fetched(*url, FetchedPage{std::string(html), *url});
}

// Gives the bare name of a file that exists in `dir`, or nothing. Any obstacle means an article
// without a cover, not a failed pull.
std::optional<std::string> pulled_cover_file(const ReadingArticleDetail& server, std::string_view base,
                                             const std::filesystem::path& dir) {
  if (!server.cover_path) return std::nullopt;
  const std::string_view path = *server.cover_path;
  const auto slash = path.find_last_of('/');
  // "a/b/c.jpg" gives "c.jpg", and a path without a slash is taken whole. Only the last part is
  // used, so the server's folders play no role in `dir`.
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The name comes from the server and is about to be joined to a local path, so it is checked
  // before the file system is touched.
  if (!is_safe_path_name(name) || !text::is_valid_utf8(name)) return std::nullopt;
  std::error_code ec;
  // With the error code overload a file system error does not throw but counts as "not there". A
  // file already in `dir` is used without a download.
  if (!std::filesystem::is_regular_file(dir / name, ec)) {
    auto client = sync_image_client();
    if (!client) return std::nullopt;
    download_remote_images(*client, base, server.id, dir, {name});
  }
  // The download's outcome is judged by the file alone, so the row never gets the name of a cover
  // that did not arrive.
  if (!std::filesystem::is_regular_file(dir / name, ec)) return std::nullopt;
  return name;
}

// Ends in one of three ways: a local article that has content is returned untouched, one without
// content is filled from the server, and an unknown address becomes a new row.
error::Result<ReadingArticleDetail> ReadingStore::save_pulled(const ReadingArticleDetail& server,
                                                              std::string_view base_input) const {
  auto url = validate_url(server.url);
  if (!url) return error::fail(std::move(url.error()));
  const std::string base = trimmed_base(base_input);
  auto existing = find_by_url(*url);
  if (!existing) return error::fail(std::move(existing.error()));

  // The server's HTML with its pictures fetched into `dir`, then through the
  // reading allow-list: the server is an outside service, and its HTML is
  // shown in the reader and written by the export like any saved page.
  auto pulled_content = [&](PictureStage& stage, std::string& html, std::optional<std::string>& cover) {
    if (!stage.ready()) {
      html = sanitize_html(server.content_html);
      return;
    }
    // Sanitising comes last, so it also covers what the picture step wrote, and a picture it
    // removes is not counted as referenced below. Pictures are asked for under `server.id`, even
    // when the local row has another id.
    html = sanitize_html(localize_pulled_images(server.content_html, base, server.id, stage.dir()));
    cover = pulled_cover_file(server, base, stage.dir());
    stage.wrote(detail::referenced_pictures(cover, html, server.markdown.value_or("")));
  };

  if (*existing) {
    auto local = get(**existing);
    if (!local) return error::fail(std::move(local.error()));
    // A word count of 0 stands for "no content yet". Local 800 stays whatever the server has,
    // local 0 with server 1200 is filled, and 0 on both sides returns the local row, as there is
    // nothing to gain.
    if (local->word_count != 0 || server.word_count == 0) return std::move(*local);
    const std::string& id = local->id;
    PictureStage stage(*this, id);
    std::string html;
    std::optional<std::string> cover;
    pulled_content(stage, html, cover);
    if (stopping_for_exit()) return error::fail(stopped());
    VORN_READING_TRY(db, connect());
    // Only the content columns are taken from the server; the local progress and notes stay.
    auto replaced = replace_content(db, id, stage,
                                    {id, server.title, server.site_name, server.excerpt, optional_value(server.byline),
                                     optional_value(cover), html, optional_value(server.markdown),
                                     std::int64_t{server.word_count}, std::int64_t{server.reading_minutes}});
    if (!replaced) return error::fail(std::move(replaced.error()));
    return get_on(db, id);
  }

  std::string id = server.id;
  // The server's id is kept when it can serve as a path name and no local row has it. An unsafe id
  // is not even looked up.
  bool fresh = !is_safe_path_name(id);
  if (!fresh) {
    VORN_READING_TRY(db, connect());
    VORN_READING_TRY(taken, url_of(db, id));
    fresh = taken.has_value();
  }
  if (fresh) id = new_article_id();

  PictureStage stage(*this, id);
  std::string html;
  std::optional<std::string> cover;
  pulled_content(stage, html, cover);
  if (stopping_for_exit()) return error::fail(stopped());
  // A word count of 0 alone does not mean unparsed: HTML holding just a picture has no words but
  // still counts as content.
  const bool parsed = server.word_count != 0 || !text::trim_white_space(server.content_html).empty();
  const std::string parse_error =
      parsed ? std::string() : (server.parse_error.empty() ? "服务器还没有解析出正文" : server.parse_error);
  // An article without content is stored as failed, with no attempts used and a retry time of this
  // moment; a parsed one has no retry time.
  const Value retry_at = parsed ? Value(nullptr) : Value(now());
  const ReadingContext& c = server.context;

  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(known, insert_unless_saved(db, *url, [&] {
    // There are 25 columns but 24 parameters: `parse_attempts` is the literal 0, so the retry time
    // after it is ?24.
    return run(db,
               "INSERT INTO articles (id, url, title, site_name, excerpt, byline, cover_file, content_html, "
               "markdown, word_count, reading_minutes, added_at, last_opened_at, progress_percent, "
               "progress_anchor, read_at, saved_reason, focus_questions, revisit_condition, personal_notes, "
               "revisit_type, parse_status, parse_error, parse_attempts, parse_retry_at) VALUES (?1, ?2, ?3, "
               "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
               "0, ?24)",
               {id,
                *url,
                server.title,
                server.site_name,
                server.excerpt,
                optional_value(server.byline),
                optional_value(cover),
                html,
                optional_value(server.markdown),
                std::int64_t{server.word_count},
                std::int64_t{server.reading_minutes},
                server.added_at,
                server.last_opened_at ? Value(*server.last_opened_at) : Value(nullptr),
                std::int64_t{server.progress_percent},
                optional_value(server.progress_anchor),
                server.read_at ? Value(*server.read_at) : Value(nullptr),
                c.saved_reason,
                c.focus_questions,
                c.revisit_condition,
                c.personal_notes,
                c.revisit_type,
                std::string_view(parsed ? "ok" : "failed"),
                parse_error,
                retry_at});
  }));
  if (known) return get_on(db, *known);
  stage.committed({});
  return get_on(db, id);
}

}  // namespace vorn::reading
