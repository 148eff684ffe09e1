// Registered projects and workspaces.
#include <map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/workspace/store.hpp"

namespace vorn::workspace {
namespace fs = std::filesystem;
using detail::checked;
using detail::sql;
using error::Error;
using error::Kind;

namespace {

// Queries using this list must alias projects as p, and read_project_row reads the columns by
// position, so the order here and the indexes there have to change together.
constexpr std::string_view kProjectColumns =
    "p.id, p.root_path, p.name, p.created_at, p.updated_at, p.last_opened_at";

Error project_not_found(std::string_view id) { return Error::with_text(Kind::RegisteredProjectNotFound, std::string(id)); }
Error workspace_not_found(std::string_view id) { return Error::with_text(Kind::WorkspaceNotFound, std::string(id)); }
Error blank_name() { return Error::with_text(Kind::InvalidRegistry, std::string(kBlankWorkspaceName)); }

// One project row of kProjectColumns, with its path status and no memberships.
error::Result<RegisteredProject> read_project_row(const sqlite::Statement& row) {
  auto id = row.column_text(0);
  auto root = row.column_text(1);
  auto name = row.column_text(2);
  auto created = row.column_int(3);
  auto updated = row.column_int(4);
  // NULL until touch_project first sets it, hence the optional read.
  auto opened = row.column_optional_int(5);
  if (!id) return error::fail(sql(id.error()));
  if (!root) return error::fail(sql(root.error()));
  if (!name) return error::fail(sql(name.error()));
  if (!created) return error::fail(sql(created.error()));
  if (!updated) return error::fail(sql(updated.error()));
  if (!opened) return error::fail(sql(opened.error()));
  RegisteredProject p;
  p.id = std::move(*id);
  p.root_path = std::move(*root);
  p.name = std::move(*name);
  // The status is not stored; it is looked up on disk each time a row is read. A folder that was
  // moved or deleted shows up on the next read, at the cost of one file system check per project.
  p.path_status = std::string(project_path_status(fs::path(p.root_path)));
  p.created_at = *created;
  p.updated_at = *updated;
  p.last_opened_at = *opened;
  return p;
}

// Expects a statement with its parameters already bound. The projects come back with workspace_ids
// empty, for the caller to fill, and one failed row fails the whole read.
error::Result<std::vector<RegisteredProject>> read_projects(sqlite::Statement& statement) {
  std::vector<RegisteredProject> out;
  for (;;) {
    auto step = checked(statement.step());
    if (!step) return error::fail(step.error());
    if (*step == sqlite::Step::Done) break;
    auto p = read_project_row(statement);
    if (!p) return error::fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// The workspaces of one project, oldest membership first.
error::Result<std::vector<std::string>> memberships_of(sqlite::Connection& db, std::string_view project_id) {
  // Timestamps are in milliseconds, so two memberships can share an added_at; rowid settles such
  // ties.
  auto q = checked(db.prepare(
      "SELECT workspace_id FROM workspace_projects WHERE project_id = ?1 ORDER BY added_at, rowid"));
  if (!q) return error::fail(q.error());
  if (auto b = checked(q->bind_text(1, project_id)); !b) return error::fail(b.error());
  return collect_string_rows(*q);
}

// Every project's workspaces at once, oldest membership first.
error::Result<std::map<std::string, std::vector<std::string>, std::less<>>> all_memberships(sqlite::Connection& db) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  // A single pass over the table replaces one memberships_of query per project when many projects
  // are loaded.
  auto q = checked(db.prepare("SELECT project_id, workspace_id FROM workspace_projects ORDER BY added_at, rowid"));
  if (!q) return error::fail(q.error());
  for (;;) {
    auto step = checked(q->step());
    if (!step) return error::fail(step.error());
    if (*step == sqlite::Step::Done) break;
    auto project = checked(q->column_text(0));
    if (!project) return error::fail(project.error());
    auto ws = checked(q->column_text(1));
    if (!ws) return error::fail(ws.error());
    // Rows are sorted across all projects, so appending keeps each project's own list in order.
    // Rows (A, w1), (B, w1), (A, w2) give A the list w1, w2 and B the list w1. A project in no
    // workspace gets no entry.
    out[std::move(*project)].push_back(std::move(*ws));
  }
  return out;
}

// Projects without an entry keep their empty list. The ids are copied, not moved, because
// list_workspaces uses the same map for each workspace and a project can appear in several.
template <class Map>
void fill_memberships(std::vector<RegisteredProject>& projects, const Map& memberships) {
  for (RegisteredProject& p : projects) {
    if (auto it = memberships.find(p.id); it != memberships.end()) p.workspace_ids = it->second;
  }
}

// The name a newly registered folder gets: its last component, or the whole
// path when it has none ("/").
std::string folder_name(const std::string& canonical) {
  const fs::path path(canonical);
  const fs::path last = path.filename();
  // "/home/ann/site" gives "site". The root has an empty last component, which would leave the
  // project without a name, so the full path is used instead.
  if (last.empty() || last == "." || last == "..") return canonical;
  return last.native();
}

// Loads a workspace and its projects. The map decides how each project learns its full list of
// workspaces, which can go beyond the one being loaded: with a map they are looked up in memory,
// with null each project costs one more query. Single loads pass null; list_workspaces passes a
// map it built once.
template <class Map>
error::Result<Workspace> load_with(sqlite::Connection& db, std::string_view id, const Map* memberships) {
  auto q = checked(db.prepare("SELECT id, name, description, created_at, updated_at FROM workspaces WHERE id = ?1"));
  if (!q) return error::fail(q.error());
  if (auto b = checked(q->bind_text(1, id)); !b) return error::fail(b.error());
  auto step = checked(q->step());
  if (!step) return error::fail(step.error());
  if (*step == sqlite::Step::Done) return error::fail(workspace_not_found(id));
  Workspace w;
  auto wid = checked(q->column_text(0));
  auto name = checked(q->column_text(1));
  auto description = checked(q->column_text(2));
  auto created = checked(q->column_int(3));
  auto updated = checked(q->column_int(4));
  if (!wid) return error::fail(wid.error());
  if (!name) return error::fail(name.error());
  if (!description) return error::fail(description.error());
  if (!created) return error::fail(created.error());
  if (!updated) return error::fail(updated.error());
  w.id = std::move(*wid);
  w.name = std::move(*name);
  w.description = std::move(*description);
  w.created_at = *created;
  w.updated_at = *updated;

  // The join goes through the membership table, so its order is the workspace's own: sort_order as
  // assigned by add_project, then added_at for equal positions.
  auto members = checked(db.prepare(fmt::format(
      "SELECT {} FROM workspace_projects wp JOIN projects p ON p.id = wp.project_id "
      "WHERE wp.workspace_id = ?1 ORDER BY wp.sort_order, wp.added_at",
      kProjectColumns)));
  if (!members) return error::fail(members.error());
  if (auto b = checked(members->bind_text(1, id)); !b) return error::fail(b.error());
  auto projects = read_projects(*members);
  if (!projects) return error::fail(projects.error());
  if (memberships != nullptr) {
    fill_memberships(*projects, *memberships);
  } else {
    for (RegisteredProject& p : *projects) {
      auto ids = memberships_of(db, p.id);
      if (!ids) return error::fail(ids.error());
      p.workspace_ids = std::move(*ids);
    }
  }
  w.projects = std::move(*projects);
  return w;
}

using MembershipMap = std::map<std::string, std::vector<std::string>, std::less<>>;

}  // namespace

// Works on the caller's connection instead of opening one, so it can run inside an open
// transaction: add_project uses it to read back a row it has not committed yet. An unknown id is
// an error, which open_for relies on.
error::Result<RegisteredProject> WorkspaceStore::project(sqlite::Connection& db, std::string_view id) const {
  auto q = checked(db.prepare(fmt::format("SELECT {} FROM projects p WHERE p.id = ?1", kProjectColumns)));
  if (!q) return error::fail(q.error());
  if (auto b = checked(q->bind_text(1, id)); !b) return error::fail(b.error());
  auto step = checked(q->step());
  if (!step) return error::fail(step.error());
  if (*step == sqlite::Step::Done) return error::fail(project_not_found(id));
  auto p = read_project_row(*q);
  if (!p) return error::fail(p.error());
  auto ids = memberships_of(db, p->id);
  if (!ids) return error::fail(ids.error());
  p->workspace_ids = std::move(*ids);
  return p;
}

// An existence test for callers that need no project data: unlike project(), it reads no
// memberships and does not check the folder on disk.
error::Status WorkspaceStore::require_project(sqlite::Connection& db, std::string_view id) const {
  auto q = checked(db.prepare("SELECT 1 FROM projects WHERE id = ?1"));
  if (!q) return error::fail(q.error());
  if (auto b = checked(q->bind_text(1, id)); !b) return error::fail(b.error());
  auto step = checked(q->step());
  if (!step) return error::fail(step.error());
  if (*step == sqlite::Step::Done) return error::fail(project_not_found(id));
  return {};
}

// Can be repeated without making duplicates. A folder already registered keeps its project and id,
// and is only joined to the workspace if it is not a member yet; created is set to true only when
// a new project row was inserted.
error::Result<ProjectRegistration> WorkspaceStore::add_project(std::string_view workspace_id,
                                                               std::string_view folder) const {
  // Resolving links first makes different spellings of one folder meet in the same canonical_path.
  // It also keeps this file system work out of the transaction, where it would hold up other
  // writers.
  auto canonical = canonical_dir(folder);
  if (!canonical) return error::fail(canonical.error());
  auto db = open();
  if (!db) return error::fail(db.error());
  // The registration and its membership land together or not at all.
  auto tx = checked(sqlite::Transaction::begin(*db, sqlite::Transaction::Mode::Immediate));
  if (!tx) return error::fail(tx.error());

  auto find = checked(db->prepare("SELECT id FROM projects WHERE canonical_path = ?1"));
  if (!find) return error::fail(find.error());
  if (auto b = checked(find->bind_text(1, *canonical)); !b) return error::fail(b.error());
  // canonical_path is UNIQUE in the schema, so this holds one id at most.
  auto found = collect_string_rows(*find);
  if (!found) return error::fail(found.error());

  ProjectRegistration out;
  std::string id;
  if (!found->empty()) {
    id = found->front();
  } else {
    id = new_id();
    const std::int64_t now = now_ms();
    auto insert = checked(db->prepare(
        "INSERT INTO projects (id, canonical_path, root_path, name, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    if (!insert) return error::fail(insert.error());
    // The whole list is built before the loop starts, so every bind runs and the loop then reports
    // the first that failed. Both path columns start out with the same resolved path.
    for (auto s : {insert->bind_text(1, id), insert->bind_text(2, *canonical), insert->bind_text(3, *canonical),
                   insert->bind_text(4, folder_name(*canonical)), insert->bind_int(5, now), insert->bind_int(6, now)}) {
      if (!s) return error::fail(sql(s.error()));
    }
    if (auto done = checked(insert->execute()); !done) return error::fail(done.error());
    out.created = true;
  }

  const std::int64_t added = now_ms();
  // Looking first keeps an existing membership untouched, with its position and added_at, where a
  // second insert would violate the primary key.
  auto member = checked(db->prepare("SELECT 1 FROM workspace_projects WHERE workspace_id = ?1 AND project_id = ?2"));
  if (!member) return error::fail(member.error());
  for (auto s : {member->bind_text(1, workspace_id), member->bind_text(2, id)}) {
    if (!s) return error::fail(sql(s.error()));
  }
  auto is_member = checked(member->step());
  if (!is_member) return error::fail(is_member.error());
  if (*is_member == sqlite::Step::Done) {
    // New members go to the end of the workspace. In an empty one MAX is NULL, so COALESCE gives
    // 0; with positions 0, 1 and 2 the next is 3. Removing the member at 1 leaves a gap, and the
    // next one still gets 3.
    auto insert = checked(db->prepare(
        "INSERT INTO workspace_projects (workspace_id, project_id, sort_order, added_at) VALUES (?1, ?2, "
        "COALESCE((SELECT MAX(sort_order) + 1 FROM workspace_projects WHERE workspace_id = ?1), 0), ?3)"));
    if (!insert) return error::fail(insert.error());
    for (auto s : {insert->bind_text(1, workspace_id), insert->bind_text(2, id), insert->bind_int(3, added)}) {
      if (!s) return error::fail(sql(s.error()));
    }
    if (auto done = checked(insert->execute()); !done) return error::fail(done.error());
  }
  // When the project was already a member, this SELECT is still standing on its row. The reset
  // ends that read before the commit.
  member->reset();

  // Read on the same connection, so the uncommitted rows are visible, including the new
  // membership. Doing it before the commit means a failed read also abandons the registration.
  auto project_read = project(*db, id);
  if (!project_read) return error::fail(project_read.error());
  if (auto committed = checked(tx->commit()); !committed) return error::fail(committed.error());
  out.project = std::move(*project_read);
  return out;
}

error::Result<std::vector<RegisteredProject>> WorkspaceStore::list_projects() const {
  auto db = open();
  if (!db) return error::fail(db.error());
  // Selects from projects alone, so projects that belong to no workspace are listed too. rowid
  // orders those created in the same millisecond.
  auto q = checked(db->prepare(fmt::format("SELECT {} FROM projects p ORDER BY p.created_at, p.rowid", kProjectColumns)));
  if (!q) return error::fail(q.error());
  auto projects = read_projects(*q);
  if (!projects) return error::fail(projects.error());
  auto memberships = all_memberships(*db);
  if (!memberships) return error::fail(memberships.error());
  fill_memberships(*projects, *memberships);
  return projects;
}

// Changes last_opened_at only; updated_at is left for edits. The row count is not checked, so an
// id with no row changes nothing and still counts as success.
error::Status WorkspaceStore::touch_project(std::string_view id) const {
  auto db = open();
  if (!db) return error::fail(db.error());
  auto q = checked(db->prepare("UPDATE projects SET last_opened_at = ?2 WHERE id = ?1"));
  if (!q) return error::fail(q.error());
  for (auto s : {q->bind_text(1, id), q->bind_int(2, now_ms())}) {
    if (!s) return error::fail(sql(s.error()));
  }
  return checked(q->execute());
}

error::Status WorkspaceStore::delete_project(std::string_view id) const {
  auto db = open();
  if (!db) return error::fail(db.error());
  // The foreign keys remove the memberships, the profile rows and the
  // knowledge rows with the project; the full-text rows have no foreign key
  // and go first, in the same transaction.
  auto tx = checked(sqlite::Transaction::begin(*db, sqlite::Transaction::Mode::Immediate));
  if (!tx) return error::fail(tx.error());
  // The inner query finds the project's documents through knowledge_documents. Deleting the
  // project first would cascade into that table, and nothing would then tell which full-text rows
  // belonged to it.
  auto fts = checked(db->prepare(
      "DELETE FROM knowledge_fts WHERE rowid IN (SELECT rowid FROM knowledge_fts WHERE doc_id IN "
      "(SELECT id FROM knowledge_documents WHERE project_id = ?1))"));
  if (!fts) return error::fail(fts.error());
  if (auto b = checked(fts->bind_text(1, id)); !b) return error::fail(b.error());
  if (auto done = checked(fts->execute()); !done) return error::fail(done.error());
  auto q = checked(db->prepare("DELETE FROM projects WHERE id = ?1"));
  if (!q) return error::fail(q.error());
  if (auto b = checked(q->bind_text(1, id)); !b) return error::fail(b.error());
  if (auto done = checked(q->execute()); !done) return error::fail(done.error());
  // changes() counts only rows the last DELETE removed directly, not those taken by cascades, so
  // it is 1 for a known id and 0 otherwise. For an unknown id the method returns before the
  // commit.
  if (db->changes() == 0) return error::fail(project_not_found(id));
  return checked(tx->commit());
}

error::Result<RegisteredProject> WorkspaceStore::relink_project(std::string_view id, std::string_view folder) const {
  auto canonical = canonical_dir(folder);
  if (!canonical) return error::fail(canonical.error());
  auto db = open();
  if (!db) return error::fail(db.error());
  // The project itself is excluded, so relinking it to the folder it already has succeeds. Asking
  // beforehand lets a clash be reported as PathAlreadyRegistered with the path, instead of as a
  // UNIQUE constraint failure from SQLite.
  auto other = checked(db->prepare("SELECT id FROM projects WHERE canonical_path = ?1 AND id != ?2"));
  if (!other) return error::fail(other.error());
  for (auto s : {other->bind_text(1, *canonical), other->bind_text(2, id)}) {
    if (!s) return error::fail(sql(s.error()));
  }
  auto others = collect_string_rows(*other);
  if (!others) return error::fail(others.error());
  if (!others->empty()) return error::fail(Error::with_text(Kind::PathAlreadyRegistered, *canonical));

  // Only the paths and updated_at change. The id, memberships and profiles stay attached, and so
  // does the name: a project registered from "/work/site" and relinked to "/work/blog" is still
  // called "site".
  auto update = checked(db->prepare("UPDATE projects SET canonical_path = ?2, root_path = ?3, updated_at = ?4 WHERE id = ?1"));
  if (!update) return error::fail(update.error());
  for (auto s : {update->bind_text(1, id), update->bind_text(2, *canonical), update->bind_text(3, *canonical),
                 update->bind_int(4, now_ms())}) {
    if (!s) return error::fail(sql(s.error()));
  }
  if (auto done = checked(update->execute()); !done) return error::fail(done.error());
  // SQLite counts matched rows even when the values stay the same, so zero can only mean that no
  // project has this id.
  if (db->changes() == 0) return error::fail(project_not_found(id));
  return project(*db, id);
}

error::Result<Workspace> WorkspaceStore::load_workspace(sqlite::Connection& db, std::string_view id) const {
  // The map type has to be spelled out, since it cannot be deduced from a null pointer.
  return load_with<MembershipMap>(db, id, nullptr);
}

error::Result<std::vector<Workspace>> WorkspaceStore::list_workspaces() const {
  auto db = open();
  if (!db) return error::fail(db.error());
  auto q = checked(db->prepare("SELECT id FROM workspaces ORDER BY created_at, rowid"));
  if (!q) return error::fail(q.error());
  // The ids are collected in full before any workspace is loaded, and their order becomes the
  // order of the result.
  auto ids = collect_string_rows(*q);
  if (!ids) return error::fail(ids.error());
  // Built once and shared by all the loads below, so the number of queries grows with the number
  // of workspaces and not with the projects in them.
  auto memberships = all_memberships(*db);
  if (!memberships) return error::fail(memberships.error());
  std::vector<Workspace> out;
  out.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto w = load_with(*db, id, &*memberships);
    if (!w) return error::fail(w.error());
    out.push_back(std::move(*w));
  }
  return out;
}

error::Result<Workspace> WorkspaceStore::create_workspace(std::string_view name, std::string_view description) const {
  const std::string_view trimmed = text::trim_white_space(name);
  // A name made only of white space is refused before the store is opened. The trimmed form is
  // what gets stored; the schema does not require names to be unique.
  if (trimmed.empty()) return error::fail(blank_name());
  auto db = open();
  if (!db) return error::fail(db.error());
  const std::int64_t now = now_ms();
  const std::string id = new_id();
  auto q = checked(db->prepare(
      "INSERT INTO workspaces (id, name, description, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
  if (!q) return error::fail(q.error());
  // The description is kept as sent.
  for (auto s : {q->bind_text(1, id), q->bind_text(2, trimmed), q->bind_text(3, description), q->bind_int(4, now),
                 q->bind_int(5, now)}) {
    if (!s) return error::fail(sql(s.error()));
  }
  if (auto done = checked(q->execute()); !done) return error::fail(done.error());
  // Read back through the same path as any other load, so the caller gets the row as stored, with
  // no projects in it yet.
  return load_workspace(*db, id);
}

error::Result<Workspace> WorkspaceStore::rename_workspace(std::string_view id, std::string_view name) const {
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return error::fail(blank_name());
  auto db = open();
  if (!db) return error::fail(db.error());
  auto q = checked(db->prepare("UPDATE workspaces SET name = ?2, updated_at = ?3 WHERE id = ?1"));
  if (!q) return error::fail(q.error());
  for (auto s : {q->bind_text(1, id), q->bind_text(2, trimmed), q->bind_int(3, now_ms())}) {
    if (!s) return error::fail(sql(s.error()));
  }
  if (auto done = checked(q->execute()); !done) return error::fail(done.error());
  // Renaming to the current name still counts as one changed row, so zero means the workspace does
  // not exist.
  if (db->changes() == 0) return error::fail(workspace_not_found(id));
  return load_workspace(*db, id);
}

error::Status WorkspaceStore::delete_workspace(std::string_view id) const {
  auto db = open();
  if (!db) return error::fail(db.error());
  // Memberships go with the workspace through ON DELETE CASCADE. The projects themselves stay
  // registered, along with their profiles, even if this was their only workspace.
  auto q = checked(db->prepare("DELETE FROM workspaces WHERE id = ?1"));
  if (!q) return error::fail(q.error());
  if (auto b = checked(q->bind_text(1, id)); !b) return error::fail(b.error());
  if (auto done = checked(q->execute()); !done) return error::fail(done.error());
  if (db->changes() == 0) return error::fail(workspace_not_found(id));
  return {};
}

error::Status WorkspaceStore::remove_project_from_workspace(std::string_view workspace_id,
                                                            std::string_view project_id) const {
  auto db = open();
  if (!db) return error::fail(db.error());
  // Removes the link only: the project row and its profiles remain, and add_project with the same
  // folder can join it again under the same id, at the end of the order.
  auto q = checked(db->prepare("DELETE FROM workspace_projects WHERE workspace_id = ?1 AND project_id = ?2"));
  if (!q) return error::fail(q.error());
  for (auto s : {q->bind_text(1, workspace_id), q->bind_text(2, project_id)}) {
    if (!s) return error::fail(sql(s.error()));
  }
  if (auto done = checked(q->execute()); !done) return error::fail(done.error());
  // Zero rows covers an unknown project, an unknown workspace and a project that is not a member;
  // all three are reported as the project not being found.
  if (db->changes() == 0) return error::fail(project_not_found(project_id));
  return {};
}

}  // namespace vorn::workspace
