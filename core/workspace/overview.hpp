// The overview across every registered project: folder status, the profile's
// lifecycle and next steps, where the latest agent session stands and how far
// the project's documents are indexed and classified, with four totals.
// Built on demand by WorkspaceStore::overview; nothing of it is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/workspace/store.hpp"

namespace vorn::overview {

struct ProjectOverview {
  std::string id;
  std::string name;
  std::string root_path;
  std::string path_status;
  std::string lifecycle_status;  // "active" when the profile's is empty
  std::string current_milestone;
  std::string next_action;
  std::string blockers;
  std::optional<std::string> session_status;  // the latest session's; none without sessions
  std::optional<std::string> session_goal;
  std::vector<std::string> outstanding;  // [goal] while the latest session is active, else its next actions
  std::uint32_t knowledge_documents = 0;     // documents that are not tombstones
  std::uint32_t unclassified_documents = 0;  // of those, "general" and not confirmed
  friend bool operator==(const ProjectOverview&, const ProjectOverview&) = default;
};

}  // namespace vorn::overview

namespace vorn::workspace {

struct OverviewSummary {
  std::vector<overview::ProjectOverview> projects;  // in registration order
  std::uint64_t total_projects = 0;
  std::uint64_t missing_projects = 0;
  std::uint64_t active_sessions = 0;
  std::uint32_t unclassified_documents = 0;
};

}  // namespace vorn::workspace
