/*
 * Gathers one entry per registered project from its profile, its document rows and its session
 * files, then derives the totals from the finished entries. Each source is read by its own call
 * with no shared transaction, so a project can vanish between two reads; the loop drops it whole,
 * since an entry is appended only once complete.
 */
#include "core/workspace/overview.hpp"

#include "core/agents/session.hpp"

namespace vorn::workspace {

error::Result<OverviewSummary> WorkspaceStore::overview() const {
  auto projects = list_projects();
  if (!projects) return error::fail(projects.error());
  OverviewSummary out;
  for (const RegisteredProject& project : *projects) {
    // A project deleted while the overview runs is left out, not an error.
    auto profile = project_profile(project.id);
    if (!profile && profile.error().kind() == error::Kind::RegisteredProjectNotFound) continue;
    if (!profile) return error::fail(profile.error());
    auto documents = knowledge_list(project.id);
    // knowledge_list looks the project up again, so a deletion after the profile was read surfaces
    // here.
    if (!documents && documents.error().kind() == error::Kind::RegisteredProjectNotFound) continue;
    if (!documents) return error::fail(documents.error());

    overview::ProjectOverview entry;
    entry.id = project.id;
    entry.name = project.name;
    entry.root_path = project.root_path;
    entry.path_status = project.path_status;
    entry.lifecycle_status = profile->lifecycle_status.empty() ? std::string("active") : profile->lifecycle_status;
    entry.current_milestone = profile->current_milestone;
    entry.next_action = profile->next_action;
    entry.blockers = profile->blockers;

    // Unreadable session files count as none.
    auto sessions = session::list(project.root_path);
    // The emptiness test guards front(), which relies on session::list putting the latest session
    // first.
    if (sessions && !sessions->empty()) {
      const session::SessionSummary& latest = sessions->front();
      entry.session_status = latest.status;
      entry.session_goal = latest.goal;
      if (latest.status == session::status_active) {
        entry.outstanding = {latest.goal};
      } else {
        entry.outstanding = latest.next_actions;
      }
    }

    for (const knowledge::KnowledgeDocument& d : *documents) {
      if (d.tombstone) continue;
      ++entry.knowledge_documents;
      // Confirming a document as "general" settles it: of three live "general" rows with one
      // confirmed, two count here.
      if (d.classification_source != knowledge::kConfirmed && d.logical_type == "general") ++entry.unclassified_documents;
    }
    out.projects.push_back(std::move(entry));
  }
  // Counted from the entries kept, so skipped projects are in no total.
  out.total_projects = out.projects.size();
  for (const overview::ProjectOverview& p : out.projects) {
    if (p.path_status != kReachable) ++out.missing_projects;
    // An empty session_status compares unequal, so projects without sessions add nothing.
    if (p.session_status == session::status_active) ++out.active_sessions;
    out.unclassified_documents += p.unclassified_documents;
  }
  return out;
}

}  // namespace vorn::workspace
