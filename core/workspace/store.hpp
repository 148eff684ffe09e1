// The workspace registry: the user's workspaces, the project folders
// registered in them, each project's profile and build environment, in one
// SQLite file, workspace.sqlite, inside a store folder.
//
// WorkspaceStore holds nothing but that folder. Every operation opens its own
// connection (creating the folder, the file and every missing table, and
// bringing the recorded schema version forward), works, and drops the
// connection before it returns: there is no installation or migration step,
// and nothing is cached between operations. An operation of several writes
// runs them in one transaction, so a failure leaves nothing half-done.
//
// Failures are core errors: "I/O error for {}: {}" for folders that cannot be
// created or resolved, "SQLite projection error: {}" for every database
// failure, and the registry's own kinds ("工作空间不存在: {}", "注册项目不存在: {}",
// "工作空间注册表无效: {}", "路径已被其他项目注册: {}").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/workspace/environment.hpp"
#include "core/workspace/knowledge.hpp"
#include "platform/sqlite.hpp"

namespace vorn::workspace {

inline constexpr std::int64_t kSchemaVersion = 4;
inline constexpr std::string_view kDatabaseFile = "workspace.sqlite";
inline constexpr std::string_view kIdAlphabet = "0123456789abcdefghijklmnopqrstuv";

inline constexpr std::string_view kReachable = "reachable";
inline constexpr std::string_view kMissing = "missing";

// Messages carried by "工作空间注册表无效: {}".
inline constexpr std::string_view kBlankWorkspaceName = "工作空间名称不能为空";
inline constexpr std::string_view kDeclaredNotJson = "声明环境必须是合法 JSON";

// ---- Records -----------------------------------------------------------------------------

struct RegisteredProject {
  std::string id;
  std::string root_path;  // the canonical folder it was registered or relinked with
  std::string name;
  std::string path_status;  // "reachable" or "missing", computed when read
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_opened_at;
  std::vector<std::string> workspace_ids;  // oldest membership first
  friend bool operator==(const RegisteredProject&, const RegisteredProject&) = default;
};

struct Workspace {
  std::string id;
  std::string name;
  std::string description;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<RegisteredProject> projects;  // in the workspace's order
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct ProjectRegistration {
  RegisteredProject project;
  bool created = false;  // this call registered the folder
};

struct ProjectProfile {
  std::string description;
  std::string project_type;
  std::string lifecycle_status;
  std::vector<std::string> tech_stack;
  std::string current_milestone;
  std::string progress_summary;
  std::string blockers;
  std::string next_action;
  std::int64_t updated_at = 0;
  friend bool operator==(const ProjectProfile&, const ProjectProfile&) = default;
};

struct EnvironmentProfile {
  std::string declared_json = "{}";
  std::optional<profile::ObservedEnvironment> observed;
  std::optional<std::int64_t> scanned_at;
  std::optional<std::int64_t> confirmed_at;
  std::string status = "unscanned";  // "unscanned", "scanned" or "confirmed"
  friend bool operator==(const EnvironmentProfile&, const EnvironmentProfile&) = default;
};

// ---- Shared helpers ------------------------------------------------------------------------

// Milliseconds since 1970 by the system clock; 0 before 1970.
std::int64_t now_ms();

// Fills a buffer from a random source; 0 on success (getentropy's contract).
using EntropySource = int (*)(void* buffer, std::size_t length);
// A new 12-character id of kIdAlphabet: 60 bits of the random source, or of
// the clock's nanoseconds when the source fails.
std::string new_id(EntropySource entropy = nullptr);
// The id a 64-bit value spells (low 60 bits, least significant first).
std::string id_from_bits(std::uint64_t bits);

// The canonical path of an existing folder: links, "." and ".." resolved.
error::Result<std::string> canonical_dir(std::string_view path);
// "reachable" when `path` (links followed) is a folder, else "missing".
std::string_view project_path_status(const std::filesystem::path& path);
// Column 0 of every row, as text, in row order.
error::Result<std::vector<std::string>> collect_string_rows(sqlite::Statement& statement);

struct OverviewSummary;

// ---- The store -------------------------------------------------------------------------------

class WorkspaceStore {
 public:
  explicit WorkspaceStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // ~/.vorn/workspace; touches nothing on disk.
  static error::Result<WorkspaceStore> global();

  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path database_path() const { return dir_ / kDatabaseFile; }

  // A connection to a ready database: the folder and file created, WAL and
  // foreign keys on, a 5000 ms busy wait, every table present and the schema
  // version recorded. A file of a newer version is refused.
  error::Result<sqlite::Connection> open() const;

  // Projects and workspaces.
  error::Result<ProjectRegistration> add_project(std::string_view workspace_id, std::string_view folder) const;
  error::Result<std::vector<RegisteredProject>> list_projects() const;
  error::Result<RegisteredProject> project(sqlite::Connection& db, std::string_view id) const;
  // The lookup's error when no project has this id; the row itself is not read.
  error::Status require_project(sqlite::Connection& db, std::string_view id) const;
  error::Status touch_project(std::string_view id) const;
  error::Status delete_project(std::string_view id) const;
  error::Result<RegisteredProject> relink_project(std::string_view id, std::string_view folder) const;
  error::Result<std::vector<Workspace>> list_workspaces() const;
  error::Result<Workspace> create_workspace(std::string_view name, std::string_view description) const;
  error::Result<Workspace> rename_workspace(std::string_view id, std::string_view name) const;
  error::Status delete_workspace(std::string_view id) const;
  error::Status remove_project_from_workspace(std::string_view workspace_id, std::string_view project_id) const;
  error::Result<Workspace> load_workspace(sqlite::Connection& db, std::string_view id) const;

  // Profiles and environments.
  error::Result<ProjectProfile> project_profile(std::string_view id) const;
  error::Result<ProjectProfile> set_project_profile(std::string_view id, ProjectProfile profile) const;
  error::Result<EnvironmentProfile> environment_profile(std::string_view id) const;
  error::Result<EnvironmentProfile> record_environment_scan(std::string_view id,
                                                            const profile::ObservedEnvironment& observed) const;
  error::Result<EnvironmentProfile> set_declared_environment(std::string_view id, std::string_view declared) const;

  // The knowledge index (knowledge_index.cpp). A scan walks the project
  // folder, then writes the rows in pieces, each document row with its
  // full-text row, reading the files to index outside the write transactions.
  error::Result<knowledge::KnowledgeScanReport> knowledge_scan(std::string_view project_id) const;
  error::Result<std::vector<knowledge::KnowledgeDocument>> knowledge_list(std::string_view project_id) const;
  // At most 20 hits, best first; a blank query gives none without opening the store.
  error::Result<std::vector<knowledge::KnowledgeSearchHit>> knowledge_search(std::string_view project_id,
                                                                             std::string_view query) const;
  // The document's file rendered to sanitised HTML; only a regular file inside
  // the project folder is read.
  error::Result<knowledge::KnowledgeDocumentDetail> knowledge_read(std::string_view document_id) const;
  error::Result<knowledge::KnowledgeDocument> knowledge_confirm(std::string_view document_id,
                                                                std::string_view logical_type) const;

  // The overview across every registered project (overview.cpp).
  error::Result<OverviewSummary> overview() const;

 private:
  std::filesystem::path dir_;
};

// The registry as the desktop keeps it: a store, or none when no folder could
// be found at start-up.
struct WorkspaceState {
  std::optional<WorkspaceStore> store;
};

// Internal helpers shared by the store's source files.
namespace detail {
error::Error sql(const sqlite::Error& e);

// A SQLite layer result as the core's result.
template <class T>
error::Result<T> checked(sqlite::Result<T> r) {
  if (!r) return error::fail(sql(r.error()));
  return std::move(*r);
}
inline error::Status checked(sqlite::Status s) {
  if (!s) return error::fail(sql(s.error()));
  return {};
}
}  // namespace detail

}  // namespace vorn::workspace
