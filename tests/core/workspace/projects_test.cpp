// Registered projects and workspaces on a real registry file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/workspace/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::workspace {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Starts with an empty registry, so each test creates its own workspaces and projects. The helpers
// record failures where they happen, and two of them query the tables directly for facts the
// store's results do not show.
class Registry : public ::testing::Test {
 protected:
  Registry() : store_(tmp_ / "store") {}

  // A real folder under the temporary directory, by its canonical path.
  std::string folder(std::string_view name) {
    // Registration stores the canonical path, so the parent is made canonical here too. Without
    // this, comparisons with root_path would fail wherever the temporary directory is itself
    // reached through a link. Calling it again with the same name is harmless and returns the same
    // path.
    const fs::path p = fs::canonical(tmp_.path()) / "folders" / name;
    fs::create_directories(p);
    return p.string();
  }
  Workspace workspace(std::string_view name) {
    auto w = store_.create_workspace(name, "");
    EXPECT_TRUE(w.has_value());
    return *w;
  }
  // Returns the whole registration, since created tells a new project from one already known. On
  // failure the error text is logged and an empty registration is returned.
  ProjectRegistration add(const Workspace& w, const std::string& path) {
    auto r = store_.add_project(w.id, path);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : ProjectRegistration{};
  }
  // Reads the raw order numbers, because a list of projects would show their sequence but not the
  // gaps between numbers.
  std::vector<std::int64_t> sort_orders(const Workspace& w) {
    auto db = sqlite::Connection::open(store_.database_path());
    auto q = db->prepare("SELECT sort_order FROM workspace_projects WHERE workspace_id = ?1 ORDER BY sort_order");
    (void)q->bind_text(1, w.id);
    std::vector<std::int64_t> out;
    while (*q->step() == sqlite::Step::Row) out.push_back(*q->column_int(0));
    return out;
  }
  // Expects a query that yields exactly one integer, such as a count, and reads only the first
  // row.
  std::int64_t count(std::string_view sql) {
    auto db = sqlite::Connection::open(store_.database_path());
    auto q = db->prepare(sql);
    (void)q->step();
    return *q->column_int(0);
  }

  TempDir tmp_;
  WorkspaceStore store_;
};

// Identity follows the resolved folder, not the spelling of the path. The first add goes through
// the link, the second through the real path with a trailing slash, and both must land on one
// project.
TEST_F(Registry, AddingTheSameFolderThroughALinkRegistersOneProject) {
  const Workspace w = workspace("Main");
  const std::string real = folder("alpha");
  fs::create_directory_symlink(real, tmp_ / "alias");
  const ProjectRegistration first = add(w, (tmp_ / "alias").string());
  EXPECT_TRUE(first.created);
  // The link's target is stored, and the name comes from that target: "alpha", not "alias".
  EXPECT_EQ(first.project.root_path, real);
  EXPECT_EQ(first.project.name, "alpha");
  EXPECT_EQ(first.project.path_status, "reachable");
  EXPECT_EQ(first.project.last_opened_at, std::nullopt);
  EXPECT_EQ(first.project.workspace_ids, std::vector<std::string>{w.id});
  EXPECT_EQ(first.project.id.size(), 12u);

  const ProjectRegistration again = add(w, real + "/");
  EXPECT_FALSE(again.created);
  // Equality of the whole project shows that adding it again changed no field, timestamps
  // included.
  EXPECT_EQ(again.project, first.project);
  auto loaded = store_.list_workspaces();
  // Nor is the membership duplicated: the workspace still lists the project once.
  ASSERT_EQ((*loaded)[0].projects.size(), 1u);
}

// The project row is shared between workspaces, so created is false the second time and the id and
// creation time stay those of the first add. Only the list of workspace ids grows, in the order a,
// b.
TEST_F(Registry, SecondWorkspaceAddsOnlyTheMembership) {
  const Workspace a = workspace("A");
  const Workspace b = workspace("B");
  const ProjectRegistration first = add(a, folder("shared"));
  const ProjectRegistration second = add(b, folder("shared"));
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.project.id, first.project.id);
  EXPECT_EQ(second.project.created_at, first.project.created_at);
  EXPECT_EQ(second.project.workspace_ids, (std::vector<std::string>{a.id, b.id}));
  auto projects = store_.list_projects();
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].workspace_ids, (std::vector<std::string>{a.id, b.id}));
}

// A new member gets the highest existing order number plus one, not the member count. After p1 is
// removed the numbers are 0 and 2: the count would give p3 the number 2, already held by p2, while
// the maximum gives 3.
TEST_F(Registry, MembershipOrderKeepsGapsAndReAddedGoesLast) {
  const Workspace w = workspace("W");
  const auto p0 = add(w, folder("p0")).project;
  const auto p1 = add(w, folder("p1")).project;
  const auto p2 = add(w, folder("p2")).project;
  EXPECT_EQ(sort_orders(w), (std::vector<std::int64_t>{0, 1, 2}));
  ASSERT_TRUE(store_.remove_project_from_workspace(w.id, p1.id).has_value());
  const auto p3 = add(w, folder("p3")).project;
  EXPECT_EQ(sort_orders(w), (std::vector<std::int64_t>{0, 2, 3}));
  // Adding p1 again does not restore its old number 1; it takes 4 and so moves to the end.
  add(w, folder("p1"));
  EXPECT_EQ(sort_orders(w), (std::vector<std::int64_t>{0, 2, 3, 4}));
  auto loaded = store_.list_workspaces();
  std::vector<std::string> names;
  for (const auto& p : (*loaded)[0].projects) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p0", "p2", "p3", "p1"}));
  // Removed from its only workspace, the project stays registered.
  ASSERT_TRUE(store_.remove_project_from_workspace(w.id, p0.id).has_value());
  auto all = store_.list_projects();
  // Four projects remain registered: p1 was added back, and p0 merely lost its membership. That
  // makes p0 the one with an empty workspace list.
  EXPECT_EQ(all->size(), 4u);
  EXPECT_TRUE((*all)[0].workspace_ids.empty());
}

// The root path has no last component to take a name from, so the path itself serves as the name.
TEST_F(Registry, RootFolderIsNamedSlash) {
  const Workspace w = workspace("W");
  const auto root = add(w, "/");
  EXPECT_EQ(root.project.name, "/");
  EXPECT_EQ(root.project.root_path, "/");
}

// The folder is valid, but the membership row refers to a workspace that does not exist and the
// foreign key rejects it. The project row must vanish along with it, so both inserts have to
// succeed or fail together.
TEST_F(Registry, UnknownWorkspaceLeavesNoOrphanProject) {
  auto r = store_.add_project("nowhere00000", folder("orphan"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "SQLite projection error: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 0);
  // A later registration of the folder is a fresh one.
  const Workspace w = workspace("W");
  // If the failed attempt had left a row, created would be false here.
  EXPECT_TRUE(add(w, folder("orphan")).created);
}

TEST_F(Registry, WorkspaceNamesAreTrimmedDescriptionsKeptAsSent) {
  auto w = store_.create_workspace(" \t Client Work\u3000 ", "  notes  ");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->name, "Client Work");
  EXPECT_EQ(w->description, "  notes  ");
  EXPECT_EQ(w->created_at, w->updated_at);
  EXPECT_TRUE(w->projects.empty());
  // Names are not unique; the id alone tells workspaces apart.
  auto same_name = store_.create_workspace("Client Work", "");
  ASSERT_TRUE(same_name.has_value());
  EXPECT_NE(same_name->id, w->id);

  auto renamed = store_.rename_workspace(w->id, "  Renamed ");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->name, "Renamed");
  EXPECT_EQ(renamed->description, "  notes  ");
  // Not strictly greater, because both calls may fall within the same clock tick.
  EXPECT_GE(renamed->updated_at, w->updated_at);

  auto list = store_.list_workspaces();
  ASSERT_EQ(list->size(), 2u);
  // Renaming does not move a workspace in the list: the first one created is still first.
  EXPECT_EQ((*list)[0].id, w->id);
}

// The name check comes before any file access, so this store's folder must never appear. For the
// rename it also comes before the lookup: "nope" names no workspace, yet the blank name is what
// gets reported.
TEST_F(Registry, BlankNameFailsBeforeTheStoreIsOpened) {
  const WorkspaceStore unopenable(tmp_ / "never");
  for (std::string_view blank : {"", "   ", "\t\n\u00a0"}) {
    auto c = unopenable.create_workspace(blank, "d");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().display(), "工作空间注册表无效: 工作空间名称不能为空");
    auto r = unopenable.rename_workspace("nope", blank);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "工作空间注册表无效: 工作空间名称不能为空");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "never"));
}

// Deleting a workspace removes its memberships only. The project keeps its row and its place in B.
TEST_F(Registry, DeletingAWorkspaceKeepsItsProjects) {
  const Workspace a = workspace("A");
  const Workspace b = workspace("B");
  const auto p = add(a, folder("p")).project;
  add(b, folder("p"));
  ASSERT_TRUE(store_.delete_workspace(a.id).has_value());
  auto projects = store_.list_projects();
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].workspace_ids, std::vector<std::string>{b.id});
}

TEST_F(Registry, DeletingAProjectCascadesEverywhereAndLeavesTheFolder) {
  const Workspace a = workspace("A");
  const Workspace b = workspace("B");
  const std::string dir = folder("p");
  const auto p = add(a, dir).project;
  add(b, dir);
  // The profile and environment rows are created on purpose: without them the zero counts below
  // would hold even if nothing cascaded.
  ASSERT_TRUE(store_.set_project_profile(p.id, ProjectProfile{}).has_value());
  ASSERT_TRUE(store_.set_declared_environment(p.id, "{}").has_value());
  ASSERT_TRUE(store_.delete_project(p.id).has_value());
  // The two workspaces themselves survive, each now empty.
  auto list = store_.list_workspaces();
  EXPECT_TRUE((*list)[0].projects.empty());
  EXPECT_TRUE((*list)[1].projects.empty());
  EXPECT_EQ(count("SELECT count(*) FROM project_profiles"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM environment_profiles"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM workspace_projects"), 0);
  // Deletion touches the registry only; the folder on disk remains.
  EXPECT_TRUE(fs::is_directory(dir));
}

// Relinking changes where a project points while its id, name, creation time and memberships stay.
// A folder may belong to one project at a time.
TEST_F(Registry, RelinkKeepsIdentityAndRefusesAnotherProjectsFolder) {
  const Workspace w = workspace("W");
  const std::string old_dir = folder("old");
  const auto p = add(w, old_dir).project;
  const auto other = add(w, folder("other")).project;
  // Moving the folder outside the store leaves the row with a stale path, which the next listing
  // reports as missing.
  fs::rename(old_dir, fs::path(old_dir).parent_path() / "moved");
  auto listed = store_.list_projects();
  EXPECT_EQ((*listed)[0].path_status, "missing");

  const std::string moved = (fs::path(old_dir).parent_path() / "moved").string();
  auto relinked = store_.relink_project(p.id, moved);
  ASSERT_TRUE(relinked.has_value()) << relinked.error().display();
  EXPECT_EQ(relinked->id, p.id);
  // The name is not derived again from the new folder, so it remains "old" although the folder is
  // now "moved".
  EXPECT_EQ(relinked->name, "old");
  EXPECT_EQ(relinked->root_path, moved);
  EXPECT_EQ(relinked->path_status, "reachable");
  EXPECT_EQ(relinked->created_at, p.created_at);
  EXPECT_EQ(relinked->workspace_ids, std::vector<std::string>{w.id});

  // To its own folder: allowed.
  EXPECT_TRUE(store_.relink_project(p.id, moved).has_value());
  // To another project's folder: refused, even for an id that names nothing.
  for (std::string_view id : {std::string_view(p.id), std::string_view("unknown00000")}) {
    auto clash = store_.relink_project(id, other.root_path);
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().display(), "路径已被其他项目注册: " + other.root_path);
  }
}

TEST_F(Registry, TouchSetsLastOpenedOnly) {
  const Workspace w = workspace("W");
  const auto p = add(w, folder("p")).project;
  ASSERT_TRUE(store_.touch_project(p.id).has_value());
  auto listed = store_.list_projects();
  ASSERT_TRUE((*listed)[0].last_opened_at.has_value());
  EXPECT_GE(*(*listed)[0].last_opened_at, p.created_at);
  // Opening a project does not count as editing it, so updated_at must not move.
  EXPECT_EQ((*listed)[0].updated_at, p.updated_at);
  // Touching an unknown id succeeds silently, unlike the other operations, which report a missing
  // project.
  EXPECT_TRUE(store_.touch_project("nothing00000").has_value());
}

// Every operation's not-found and path errors, by display text.
TEST_F(Registry, ErrorTable) {
  const Workspace w = workspace("W");
  const auto p = add(w, folder("p")).project;
  // A regular file exists but cannot be a project root, so it must produce a different error from
  // a missing path.
  const std::string file = (fs::path(folder("p")) / "f").string();
  testing::write_file(file, "x");
  const std::string missing = (tmp_ / "missing").string();

  struct Case {
    const char* what;
    error::Status outcome;
    std::string display;
  };
  // Drops the value and keeps the error, so that operations with different result types fit in one
  // table. Calls that already return a Status go in directly.
  auto status = [](auto r) -> error::Status {
    if (r) return {};
    return error::fail(r.error());
  };
  // The calls run while this list is being built, in the order written, and the loop afterwards
  // only compares outcomes. Since each must fail, p stays registered for the later rows.
  const std::vector<Case> cases = {
      {"add: missing path", status(store_.add_project(w.id, missing)),
       "I/O error for " + missing + ": No such file or directory (os error 2)"},
      {"add: a file", status(store_.add_project(w.id, file)), "工作空间注册表无效: " + file + " 不是目录"},
      {"relink: missing path", status(store_.relink_project(p.id, missing)),
       "I/O error for " + missing + ": No such file or directory (os error 2)"},
      {"relink: unknown id", status(store_.relink_project("zzzzzzzzzzzz", folder("q"))), "注册项目不存在: zzzzzzzzzzzz"},
      {"delete project", store_.delete_project("zzzzzzzzzzzz"), "注册项目不存在: zzzzzzzzzzzz"},
      {"delete project: case differs", store_.delete_project(std::string(p.id.size(), 'Z')),
       "注册项目不存在: " + std::string(p.id.size(), 'Z')},
      {"remove: not a member", store_.remove_project_from_workspace("otherws00000", p.id), "注册项目不存在: " + p.id},
      {"remove: unknown project", store_.remove_project_from_workspace(w.id, "nope"), "注册项目不存在: nope"},
      {"rename: unknown", status(store_.rename_workspace("nope", "x")), "工作空间不存在: nope"},
      {"delete workspace: unknown", store_.delete_workspace("nope"), "工作空间不存在: nope"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome.has_value()) << c.what;
    // Whole texts are compared, so a change in wording breaks this test. The label what identifies
    // the failing row.
    EXPECT_EQ(c.outcome.error().display(), c.display) << c.what;
  }
  // These two lookups take an open connection from the caller, so they are checked separately from
  // the table.
  auto db = store_.open();
  auto one = store_.project(*db, "nope");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().display(), "注册项目不存在: nope");
  auto ws = store_.load_workspace(*db, "nope");
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().display(), "工作空间不存在: nope");
}

}  // namespace
}  // namespace vorn::workspace
