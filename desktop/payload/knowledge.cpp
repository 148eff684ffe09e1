/*
 * Turns index documents, scan reports, search hits and the project overview into JSON strings.
 * Each encoder passes a lambda to written(), which supplies the writer and returns the text.
 * Documents share one list of members, so their keys and order agree wherever they appear.
 */
#include "desktop/payload/knowledge.hpp"

#include <optional>

namespace vorn::desktop::payload {
namespace {

// Runs `body` once on a writer over a fresh string and returns that string. `body` must write one
// complete value and close whatever it opens, since nothing is closed here.
template <class F>
std::string written(F&& body) {
  std::string out;
  json::Writer w(out);
  body(w);
  return out;
}

// Writes the members without braces, so a caller can put further members into the same object. An
// object must already be open.
void document_members(json::Writer& w, const knowledge::KnowledgeDocument& d) {
  w.field("id", d.id)
      .field("project_id", d.project_id)
      .field("relative_path", d.relative_path)
      .field("logical_type", d.logical_type)
      .field("title", d.title)
      .field("classification_source", d.classification_source)
      .field("modified_at", d.modified_at)
      .field("indexed_at", d.indexed_at)
      .field("tombstone", d.tombstone);
}

}  // namespace

void write_document(json::Writer& w, const knowledge::KnowledgeDocument& document) {
  w.begin_object();
  document_members(w, document);
  w.end_object();
}

std::string encode_document(const knowledge::KnowledgeDocument& document) {
  return written([&](json::Writer& w) { write_document(w, document); });
}

std::string encode_documents(const std::vector<knowledge::KnowledgeDocument>& documents) {
  return written([&](json::Writer& w) {
    w.begin_array();
    for (const auto& d : documents) write_document(w, d);
    w.end_array();
  });
}

std::string encode_scan_report(const knowledge::KnowledgeScanReport& report) {
  return written([&](json::Writer& w) {
    w.begin_object();
    w.key("scanned").unsigned_integer(report.scanned);
    w.key("indexed").unsigned_integer(report.indexed);
    w.key("unchanged").unsigned_integer(report.unchanged);
    w.key("tombstoned").unsigned_integer(report.tombstoned);
    // The counts above come from the report as they stand; none is derived from the length of this
    // list.
    w.key("documents").begin_array();
    for (const auto& d : report.documents) write_document(w, d);
    w.end_array().end_object();
  });
}

std::string encode_search_hits(const std::vector<knowledge::KnowledgeSearchHit>& hits) {
  return written([&](json::Writer& w) {
    w.begin_array();
    for (const auto& hit : hits) {
      // The document is nested under its own key here, so the snippet sits beside it and not among
      // its members.
      w.begin_object().key("document");
      write_document(w, hit.document);
      w.field("snippet", hit.snippet).end_object();
    }
    w.end_array();
  });
}

std::string encode_document_detail(const knowledge::KnowledgeDocumentDetail& detail) {
  return written([&](json::Writer& w) {
    w.begin_object();
    // Using document_members rather than write_document keeps the object flat: content_html
    // becomes a tenth member beside the nine.
    document_members(w, detail.document);
    w.field("content_html", detail.content_html).end_object();
  });
}

std::string encode_overview(const workspace::OverviewSummary& summary) {
  return written([&](json::Writer& w) {
    w.begin_object().key("projects").begin_array();
    for (const overview::ProjectOverview& p : summary.projects) {
      w.begin_object()
          .field("id", p.id)
          .field("name", p.name)
          .field("root_path", p.root_path)
          .field("path_status", p.path_status)
          .field("lifecycle_status", p.lifecycle_status)
          .field("current_milestone", p.current_milestone)
          .field("next_action", p.next_action)
          .field("blockers", p.blockers);
      w.field("session_status", p.session_status);
      w.field("session_goal", p.session_goal);
      // A project with nothing outstanding still gets the key, with an empty array.
      w.key("outstanding").begin_array();
      for (const std::string& item : p.outstanding) w.string(item);
      w.end_array();
      w.key("knowledge_documents").unsigned_integer(p.knowledge_documents);
      // The same key appears again at the top level. This one is the project's own count, the
      // later one the summary's.
      w.key("unclassified_documents").unsigned_integer(p.unclassified_documents);
      w.end_object();
    }
    w.end_array();
    // The totals are copied from the summary, not added up in the loop, so they match the projects
    // above only as far as the summary does. The projects array has to be closed before them.
    w.key("total_projects").unsigned_integer(summary.total_projects);
    w.key("missing_projects").unsigned_integer(summary.missing_projects);
    w.key("active_sessions").unsigned_integer(summary.active_sessions);
    w.key("unclassified_documents").unsigned_integer(summary.unclassified_documents);
    w.end_object();
  });
}

}  // namespace vorn::desktop::payload
