// The knowledge index's rows: scan, list, search, read and confirm.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/workspace/knowledge_fts.hpp"
#include "core/workspace/store.hpp"

namespace vorn::workspace {
namespace fs = std::filesystem;
using detail::checked;
using detail::sql;
using error::Error;
using error::Kind;
using knowledge::KnowledgeDocument;

namespace {

constexpr std::string_view kDocumentColumns =
    "id, project_id, relative_path, logical_type, title, classification_source, modified_at, indexed_at, tombstone";
constexpr std::string_view kPrefixedDocumentColumns =
    "d.id, d.project_id, d.relative_path, d.logical_type, d.title, d.classification_source, d.modified_at, "
    "d.indexed_at, d.tombstone";

template <class... Results>
error::Status all_ok(const Results&... results) {
  error::Status out;
  auto check = [&out](const sqlite::Status& s) {
    if (out && !s) out = error::fail(sql(s.error()));
  };
  (check(results), ...);
  return out;
}

Error document_not_found(std::string_view id) {
  return Error::with_text(Kind::InvalidRegistry, fmt::format("文档不存在: {}", id));
}

// The nine document columns from `first` on.
error::Result<KnowledgeDocument> read_document(const sqlite::Statement& row, int first = 0) {
  KnowledgeDocument d;
  std::string* texts[] = {&d.id, &d.project_id, &d.relative_path, &d.logical_type, &d.title, &d.classification_source};
  for (int i = 0; i < 6; ++i) {
    auto t = checked(row.column_text(first + i));
    if (!t) return error::fail(t.error());
    *texts[i] = std::move(*t);
  }
  auto modified = checked(row.column_int(first + 6));
  auto indexed = checked(row.column_int(first + 7));
  auto tombstone = checked(row.column_int(first + 8));
  if (!modified) return error::fail(modified.error());
  if (!indexed) return error::fail(indexed.error());
  if (!tombstone) return error::fail(tombstone.error());
  d.modified_at = *modified;
  d.indexed_at = *indexed;
  d.tombstone = *tombstone != 0;
  return d;
}

error::Result<KnowledgeDocument> document_by_id(sqlite::Connection& db, std::string_view id) {
  auto q = checked(db.prepare(fmt::format("SELECT {} FROM knowledge_documents WHERE id = ?1", kDocumentColumns)));
  if (!q) return error::fail(q.error());
  if (auto b = checked(q->bind_text(1, id)); !b) return error::fail(b.error());
  auto step = checked(q->step());
  if (!step) return error::fail(step.error());
  if (*step == sqlite::Step::Done) return error::fail(document_not_found(id));
  return read_document(*q);
}

error::Result<std::vector<KnowledgeDocument>> list_documents(sqlite::Connection& db, std::string_view project_id) {
  auto q = checked(db.prepare(fmt::format(
      "SELECT {} FROM knowledge_documents WHERE project_id = ?1 ORDER BY tombstone, relative_path", kDocumentColumns)));
  if (!q) return error::fail(q.error());
  if (auto b = checked(q->bind_text(1, project_id)); !b) return error::fail(b.error());
  std::vector<KnowledgeDocument> out;
  for (;;) {
    auto step = checked(q->step());
    if (!step) return error::fail(step.error());
    if (*step == sqlite::Step::Done) break;
    auto d = read_document(*q);
    if (!d) return error::fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// One file of the walk, kept without its content until it is written.
struct Found {
  std::string relative_path;
  std::string path;  // as walked, to read the file again
  std::int64_t modified_at = 0;
  std::string hash;
  std::string title;
  std::uint64_t size = 0;  // bytes, as walked
};

// A stored row of the project, by relative path.
struct Stored {
  std::string id;
  std::string hash;
  std::string title;
  bool confirmed = false;
  bool tombstone = false;
};

// The project's rows as a scan last read them (and has written them since):
// the document rows by relative path, the full-text rows by document id, and
// the connection's data version they were read at. Another connection's
// commit changes the data version; the scan then reads the rows again.
struct IndexState {
  std::unordered_map<std::string, Stored> stored;
  std::unordered_map<std::string, std::vector<std::int64_t>> fts_rows;
  std::int64_t data_version = 0;
};

// A scan writes in pieces: each write transaction is committed once it has
// taken kScanHold (the file it is at finished first), and the next one
// begins kScanPause later, so that a registry write waiting for the lock
// comes in between. Each document row is written together with its full-text
// row, so every commit leaves the two consistent. The content of the files to
// index is read, hashed and segmented ahead of each piece, outside any
// transaction, up to kScanPieceBytes at a time.
constexpr auto kScanHold = std::chrono::milliseconds(50);
constexpr auto kScanPause = std::chrono::milliseconds(2);
constexpr std::uint64_t kScanPieceBytes = 1024 * 1024;

// A file of a piece, with its segmented content when it is to be indexed.
struct Ready {
  Found* file = nullptr;
  std::optional<std::string> body;
};

// The time of a write, in ms; 0 before 1970.
std::int64_t clock_ms() { return now_ms(); }

// A stored relative path that can only name a file below the project folder:
// not empty, not absolute, no "." or ".." component, no NUL byte.
bool safe_relative_path(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto end = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, end - start);
    if (part == ".." || part == ".") return false;
    start = end + 1;
  }
  return true;
}

// Reads the document's file: a regular file inside the resolved project
// folder, reached through links only when they stay inside it; at most
// 512 KiB of UTF-8.
error::Result<std::string> read_document_file(const std::string& root, std::string_view relative) {
  const std::string joined = (fs::path(root) / std::string(relative)).string();
  if (!safe_relative_path(relative)) return error::fail(error::io_error(joined, EINVAL));
  const auto inside = knowledge::resolved_path(root);
  if (!inside) return error::fail(error::io_error(joined, errno));
  auto read = knowledge::read_inside(*inside, joined);
  if (!read) return error::fail(error::io_error(joined, read.error()));
  return std::move(read->content);
}

}  // namespace

error::Result<knowledge::KnowledgeScanReport> WorkspaceStore::knowledge_scan(std::string_view project_id) const {
  using Clock = std::chrono::steady_clock;
  std::string root;
  {
    auto db = open();
    if (!db) return error::fail(db.error());
    auto p = project(*db, project_id);
    if (!p) return error::fail(p.error());
    root = p->root_path;
  }

  // Links are followed only to files below the folder as resolved now.
  const std::optional<std::string> inside = knowledge::resolved_path(root);
  // The walk keeps each file's hash and title, not its content.
  std::vector<Found> found;
  knowledge::visit_markdown(root, [&](knowledge::MarkdownFile&& file, std::string_view path) {
    // The title needs the path (a file without a heading is titled by its
    // name), so it is taken before the path moves into the record.
    std::string title = knowledge::title_of(file.relative_path, file.content);
    found.push_back(Found{std::move(file.relative_path), std::string(path), file.modified_at,
                          knowledge::content_hash(file.content), std::move(title), file.content.size()});
  });
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.relative_path < b.relative_path; });

  auto db = open();
  if (!db) return error::fail(db.error());
  auto version = checked(db->prepare("PRAGMA data_version"));
  if (!version) return error::fail(version.error());
  auto data_version = [&]() -> error::Result<std::int64_t> {
    auto step = checked(version->step());
    if (!step) return error::fail(step.error());
    auto value = checked(version->column_int(0));
    version->reset();
    if (!value) return error::fail(value.error());
    return *value;
  };

  // The project's rows, read (again) inside the transaction that is open.
  IndexState index;
  auto read_index = [&]() -> error::Status {
    // Still registered.
    if (auto p = project(*db, project_id); !p) return error::fail(p.error());
    index.stored.clear();
    index.fts_rows.clear();
    auto q = checked(db->prepare(
        "SELECT relative_path, id, content_hash, title, classification_source, tombstone FROM knowledge_documents "
        "WHERE project_id = ?1"));
    if (!q) return error::fail(q.error());
    if (auto b = checked(q->bind_text(1, project_id)); !b) return error::fail(b.error());
    for (;;) {
      auto step = checked(q->step());
      if (!step) return error::fail(step.error());
      if (*step == sqlite::Step::Done) break;
      auto path = checked(q->column_text(0));
      auto id = checked(q->column_text(1));
      auto hash = checked(q->column_text(2));
      auto title = checked(q->column_text(3));
      auto source = checked(q->column_text(4));
      auto tomb = checked(q->column_int(5));
      if (!path) return error::fail(path.error());
      if (!id) return error::fail(id.error());
      if (!hash) return error::fail(hash.error());
      if (!title) return error::fail(title.error());
      if (!source) return error::fail(source.error());
      if (!tomb) return error::fail(tomb.error());
      index.stored.insert_or_assign(std::move(*path), Stored{std::move(*id), std::move(*hash), std::move(*title),
                                                              *source == knowledge::kConfirmed, *tomb != 0});
    }
    // The full-text rows of the project's documents, looked up at once: doc_id
    // is not indexed, so a lookup per file would read the whole table each
    // time. They are read from the table's content table (doc_id is its
    // column c0), where the table itself reads them, without the full-text
    // cursor in between (which takes about a fifth longer over 2,000
    // documents).
    auto f = checked(db->prepare(
        "SELECT id, c0 FROM knowledge_fts_content WHERE c0 IN "
        "(SELECT id FROM knowledge_documents WHERE project_id = ?1)"));
    if (!f) return error::fail(f.error());
    if (auto b = checked(f->bind_text(1, project_id)); !b) return error::fail(b.error());
    for (;;) {
      auto step = checked(f->step());
      if (!step) return error::fail(step.error());
      if (*step == sqlite::Step::Done) break;
      auto rowid = checked(f->column_int(0));
      auto doc = checked(f->column_text(1));
      if (!rowid) return error::fail(rowid.error());
      if (!doc) return error::fail(doc.error());
      index.fts_rows[std::move(*doc)].push_back(*rowid);
    }
    auto now_version = data_version();
    if (!now_version) return error::fail(now_version.error());
    index.data_version = *now_version;
    return {};
  };

  // Every hash stored for the project before the scan: what it counts as unchanged.
  std::unordered_set<std::string> hashes;
  {
    auto tx = checked(sqlite::Transaction::begin(*db));
    if (!tx) return error::fail(tx.error());
    if (auto r = read_index(); !r) return error::fail(std::move(r.error()));
    for (const auto& [path, row] : index.stored) hashes.insert(row.hash);
    if (auto ended = checked(tx->commit()); !ended) return error::fail(ended.error());
  }

  auto upsert = checked(db->prepare(
      "INSERT INTO knowledge_documents (id, project_id, relative_path, logical_type, title, classification_source, "
      "content_hash, modified_at, indexed_at, tombstone) VALUES (?1, ?2, ?3, ?4, ?5, 'suggested', ?6, ?7, ?8, 0) "
      "ON CONFLICT(project_id, relative_path) DO UPDATE SET "
      "content_hash = excluded.content_hash, modified_at = excluded.modified_at, indexed_at = excluded.indexed_at, "
      "tombstone = 0, "
      "logical_type = CASE WHEN classification_source = 'confirmed' THEN logical_type ELSE excluded.logical_type END, "
      "title = CASE WHEN classification_source = 'confirmed' THEN title ELSE excluded.title END"));
  if (!upsert) return error::fail(upsert.error());
  // The same change for a row the scan has seen stored: the update the upsert
  // comes to on its conflict, without first trying to insert.
  auto update = checked(db->prepare(
      "UPDATE knowledge_documents SET "
      "content_hash = ?6, modified_at = ?7, indexed_at = ?8, tombstone = 0, "
      "logical_type = CASE WHEN classification_source = 'confirmed' THEN logical_type ELSE ?4 END, "
      "title = CASE WHEN classification_source = 'confirmed' THEN title ELSE ?5 END "
      "WHERE project_id = ?2 AND relative_path = ?3"));
  if (!update) return error::fail(update.error());
  auto fts_delete = checked(db->prepare("DELETE FROM knowledge_fts WHERE rowid = ?1"));
  if (!fts_delete) return error::fail(fts_delete.error());
  auto fts_insert = checked(db->prepare("INSERT INTO knowledge_fts (doc_id, title, body) VALUES (?1, ?2, ?3)"));
  if (!fts_insert) return error::fail(fts_insert.error());
  auto tomb = checked(
      db->prepare("UPDATE knowledge_documents SET tombstone = 1 WHERE project_id = ?1 AND relative_path = ?2"));
  if (!tomb) return error::fail(tomb.error());

  // The write transaction, begun when a piece is written and ended after
  // kScanHold. A commit of another connection since the rows were read makes
  // them be read again.
  std::optional<sqlite::Transaction> tx;
  Clock::time_point began;
  auto begin_write = [&]() -> error::Status {
    auto t = checked(sqlite::Transaction::begin(*db, sqlite::Transaction::Mode::Immediate));
    if (!t) return error::fail(t.error());
    tx.emplace(std::move(*t));
    began = Clock::now();
    auto now_version = data_version();
    if (!now_version) return error::fail(now_version.error());
    if (*now_version != index.data_version) return read_index();
    return {};
  };
  auto end_write = [&]() -> error::Status {
    auto committed = checked(tx->commit());
    tx.reset();
    if (!committed) return error::fail(committed.error());
    return {};
  };
  // Within a piece: commits and lets a waiting writer in once the
  // transaction has run for kScanHold.
  auto take_turns = [&]() -> error::Status {
    if (Clock::now() - began < kScanHold) return {};
    if (auto e = end_write(); !e) return e;
    std::this_thread::sleep_for(kScanPause);
    return begin_write();
  };
  auto delete_fts_rows = [&](const std::string& id) -> error::Status {
    const auto rows = index.fts_rows.find(id);
    if (rows == index.fts_rows.end()) return {};
    for (const std::int64_t rowid : rows->second) {
      if (auto b = checked(fts_delete->bind_int(1, rowid)); !b) return error::fail(b.error());
      if (auto done = checked(fts_delete->execute()); !done) return error::fail(done.error());
    }
    index.fts_rows.erase(rows);
    return {};
  };

  // A live row with the same content and title keeps its full-text row,
  // which would be written again byte for byte.
  auto keeps_text = [&](const Found& file, const std::string& id) {
    const auto stored = index.stored.find(file.relative_path);
    if (stored == index.stored.end()) return false;
    const Stored& before = stored->second;
    const auto rows = index.fts_rows.find(id);
    const std::size_t row_count = rows == index.fts_rows.end() ? 0 : rows->second.size();
    const std::string& title = before.confirmed ? before.title : file.title;
    return !before.tombstone && before.id == id && before.hash == file.hash && title == before.title &&
           row_count == 1;
  };
  // Reads a file again for its content: nothing when it is gone or has turned
  // into something unreadable since the walk.
  auto load = [&](Found& file) -> std::optional<std::string> {
    auto again = inside ? knowledge::read_markdown(*inside, file.path) : std::nullopt;
    if (!again) return std::nullopt;
    file.hash = knowledge::content_hash(*again);
    file.title = knowledge::title_of(file.relative_path, *again);
    return knowledge::segment_cjk(*again);
  };

  const std::int64_t now = clock_ms();
  knowledge::KnowledgeScanReport report;
  std::unordered_set<std::string_view> found_paths;
  auto write_file = [&](Ready& ready) -> error::Status {
    Found& file = *ready.file;
    const std::string id = knowledge::document_id(project_id, file.relative_path);
    const bool same_text = keeps_text(file, id);
    // Rows read again since the piece was read may want a text it did not read.
    if (!same_text && !ready.body) {
      ready.body = load(file);
      if (!ready.body) return {};
    }
    ++report.scanned;
    if (hashes.contains(file.hash)) {
      ++report.unchanged;
    } else {
      ++report.indexed;
    }
    found_paths.insert(file.relative_path);

    const auto existing = index.stored.find(file.relative_path);
    const bool known = existing != index.stored.end();
    const bool confirmed = known && existing->second.confirmed;
    const std::string title = confirmed ? existing->second.title : file.title;
    // Both statements take the same parameters (the update leaves ?1, the id,
    // unused).
    auto write_row = [&](sqlite::Statement& st) -> error::Status {
      if (auto s = all_ok(st.bind_text(1, id), st.bind_text(2, project_id), st.bind_text(3, file.relative_path),
                          st.bind_text(4, knowledge::classify(file.relative_path)), st.bind_text(5, file.title),
                          st.bind_text(6, file.hash), st.bind_int(7, file.modified_at), st.bind_int(8, now));
          !s) {
        return error::fail(s.error());
      }
      if (auto done = checked(st.execute()); !done) return error::fail(done.error());
      return {};
    };
    if (known) {
      if (auto w = write_row(*update); !w) return w;
    }
    if (!known || db->changes() == 0) {
      if (auto w = write_row(*upsert); !w) return w;
    }
    index.stored.insert_or_assign(file.relative_path, Stored{id, file.hash, title, confirmed, false});
    if (same_text) return {};

    if (auto d = delete_fts_rows(id); !d) return d;
    if (auto s = all_ok(fts_insert->bind_text(1, id), fts_insert->bind_text(2, knowledge::segment_cjk(title)),
                        fts_insert->bind_text(3, *ready.body));
        !s) {
      return error::fail(s.error());
    }
    if (auto done = checked(fts_insert->execute()); !done) return error::fail(done.error());
    index.fts_rows[id] = {db->last_insert_rowid()};
    return {};
  };

  for (std::size_t next = 0; next < found.size();) {
    // The next piece, its texts read outside any transaction.
    std::vector<Ready> piece;
    std::uint64_t bytes = 0;
    while (next < found.size() && bytes < kScanPieceBytes) {
      Found& file = found[next++];
      Ready ready{&file, std::nullopt};
      if (!keeps_text(file, knowledge::document_id(project_id, file.relative_path))) {
        ready.body = load(file);
        if (!ready.body) continue;
        bytes += file.size;
      }
      piece.push_back(std::move(ready));
    }
    if (piece.empty()) continue;
    if (auto b = begin_write(); !b) return error::fail(std::move(b.error()));
    for (Ready& ready : piece) {
      if (auto t = take_turns(); !t) return error::fail(std::move(t.error()));
      if (auto w = write_file(ready); !w) return error::fail(std::move(w.error()));
    }
    if (auto e = end_write(); !e) return error::fail(std::move(e.error()));
    if (next < found.size()) std::this_thread::sleep_for(kScanPause);
  }

  // Tombstones: the live rows whose file was not found, as the rows stand now.
  if (auto b = begin_write(); !b) return error::fail(std::move(b.error()));
  std::vector<std::string> gone;
  for (const auto& [path, row] : index.stored) {
    if (!row.tombstone && !found_paths.contains(path)) gone.push_back(path);
  }
  std::sort(gone.begin(), gone.end());
  for (const std::string& path : gone) {
    if (auto t = take_turns(); !t) return error::fail(std::move(t.error()));
    const auto row = index.stored.find(path);
    if (row == index.stored.end() || row->second.tombstone) continue;
    if (auto s = all_ok(tomb->bind_text(1, project_id), tomb->bind_text(2, path)); !s) return error::fail(s.error());
    if (auto done = checked(tomb->execute()); !done) return error::fail(done.error());
    if (auto d = delete_fts_rows(row->second.id); !d) return error::fail(std::move(d.error()));
    row->second.tombstone = true;
    ++report.tombstoned;
  }
  if (auto e = end_write(); !e) return error::fail(std::move(e.error()));

  auto documents = list_documents(*db, project_id);
  if (!documents) return error::fail(documents.error());
  report.documents = std::move(*documents);
  return report;
}

error::Result<std::vector<KnowledgeDocument>> WorkspaceStore::knowledge_list(std::string_view project_id) const {
  auto db = open();
  if (!db) return error::fail(db.error());
  if (auto p = project(*db, project_id); !p) return error::fail(p.error());
  return list_documents(*db, project_id);
}

error::Result<std::vector<knowledge::KnowledgeSearchHit>> WorkspaceStore::knowledge_search(
    std::string_view project_id, std::string_view query) const {
  const std::string_view trimmed = text::trim_white_space(query);
  if (trimmed.empty()) return std::vector<knowledge::KnowledgeSearchHit>{};
  auto db = open();
  if (!db) return error::fail(db.error());
  // One read transaction for all the statements below: they see one state of
  // the index, and the snapshot is taken once rather than once per statement.
  auto tx = checked(sqlite::Transaction::begin(*db));
  if (!tx) return error::fail(tx.error());
  if (auto p = require_project(*db, project_id); !p) return error::fail(p.error());
  const std::string match = knowledge::fts_query(trimmed);

  // Every match with its rank first, taken in the engine's order (best first,
  // equal ranks by row); then the documents of the best ones, passing over rows of
  // other projects and tombstones; then the snippets of the kept rows, each of
  // which reads the document's whole text.
  if (auto r = checked(knowledge::register_search_functions(*db)); !r) return error::fail(r.error());
  auto ranked = checked(knowledge::rank_matches(*db, match));
  if (!ranked) return error::fail(ranked.error());

  // A ranked row's doc_id is read from the full-text table's content table
  // (column c0 of the row with that id), as the table itself would read it,
  // without opening a full-text cursor for each row.
  auto q = checked(db->prepare(fmt::format(
      "SELECT {} FROM knowledge_fts_content c CROSS JOIN knowledge_documents d ON d.id = c.c0 "
      "WHERE c.id = ?1 AND d.project_id = ?2 AND d.tombstone = 0",
      kPrefixedDocumentColumns)));
  if (!q) return error::fail(q.error());
  if (auto s = checked(q->bind_text(2, project_id)); !s) return error::fail(s.error());
  std::vector<std::pair<std::int64_t, KnowledgeDocument>> kept;
  while (kept.size() < knowledge::kMaxHits) {
    const std::optional<knowledge::RankedRow> candidate = ranked->next();
    if (!candidate) break;
    if (auto b = checked(q->bind_int(1, candidate->row)); !b) return error::fail(b.error());
    auto step = checked(q->step());
    if (!step) return error::fail(step.error());
    if (*step == sqlite::Step::Row) {
      auto d = read_document(*q);
      if (!d) return error::fail(d.error());
      kept.emplace_back(candidate->row, std::move(*d));
    }
    q->reset();
  }

  std::vector<std::int64_t> rows;
  for (const auto& [row, document] : kept) rows.push_back(row);
  auto snippets = checked(knowledge::snippets_of(*db, match, std::move(rows), "2, '【', '】', '…', 12"));
  if (!snippets) return error::fail(snippets.error());
  std::vector<knowledge::KnowledgeSearchHit> hits;
  for (auto& [row, document] : kept) {
    const auto snippet = snippets->find(row);
    if (snippet == snippets->end()) continue;
    hits.push_back(knowledge::KnowledgeSearchHit{std::move(document),
                                                 knowledge::unsegment_snippet(snippet->second.value_or(""))});
  }
  if (auto ended = checked(tx->commit()); !ended) return error::fail(ended.error());
  return hits;
}

error::Result<knowledge::KnowledgeDocumentDetail> WorkspaceStore::knowledge_read(std::string_view document_id) const {
  auto db = open();
  if (!db) return error::fail(db.error());
  auto q = checked(db->prepare("SELECT project_id, relative_path FROM knowledge_documents WHERE id = ?1"));
  if (!q) return error::fail(q.error());
  if (auto b = checked(q->bind_text(1, document_id)); !b) return error::fail(b.error());
  auto step = checked(q->step());
  if (!step) return error::fail(step.error());
  if (*step == sqlite::Step::Done) return error::fail(document_not_found(document_id));
  auto project_id = checked(q->column_text(0));
  auto relative = checked(q->column_text(1));
  if (!project_id) return error::fail(project_id.error());
  if (!relative) return error::fail(relative.error());
  q->reset();
  auto p = project(*db, *project_id);
  if (!p) return error::fail(p.error());
  auto content = read_document_file(p->root_path, *relative);
  if (!content) return error::fail(content.error());
  auto document = document_by_id(*db, document_id);
  if (!document) return error::fail(document.error());
  return knowledge::KnowledgeDocumentDetail{std::move(*document), knowledge::render_markdown(*content)};
}

error::Result<KnowledgeDocument> WorkspaceStore::knowledge_confirm(std::string_view document_id,
                                                                   std::string_view logical_type) const {
  if (!knowledge::is_logical_type(logical_type)) {
    return error::fail(Error::with_text(Kind::InvalidRegistry, fmt::format("未知文档类型: {}", logical_type)));
  }
  auto db = open();
  if (!db) return error::fail(db.error());
  auto q = checked(db->prepare(
      "UPDATE knowledge_documents SET logical_type = ?2, classification_source = 'confirmed', indexed_at = ?3 "
      "WHERE id = ?1"));
  if (!q) return error::fail(q.error());
  if (auto s = all_ok(q->bind_text(1, document_id), q->bind_text(2, logical_type), q->bind_int(3, clock_ms())); !s) {
    return error::fail(s.error());
  }
  if (auto done = checked(q->execute()); !done) return error::fail(done.error());
  if (db->changes() == 0) return error::fail(document_not_found(document_id));
  return document_by_id(*db, document_id);
}

}  // namespace vorn::workspace
