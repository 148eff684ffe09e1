// JSON of the knowledge index and the overview, as their commands answer
// them: compact, keys in fixed order, every key always written.
#pragma once

#include <string>
#include <vector>

#include "core/workspace/knowledge.hpp"
#include "core/workspace/overview.hpp"
#include "platform/json.hpp"

namespace vorn::desktop::payload {

// id, project_id, relative_path, logical_type, title, classification_source,
// modified_at, indexed_at, tombstone.
void write_document(json::Writer& w, const knowledge::KnowledgeDocument& document);
std::string encode_document(const knowledge::KnowledgeDocument& document);
std::string encode_documents(const std::vector<knowledge::KnowledgeDocument>& documents);
// scanned, indexed, unchanged, tombstoned, documents.
std::string encode_scan_report(const knowledge::KnowledgeScanReport& report);
// [{document, snippet}, ...]
std::string encode_search_hits(const std::vector<knowledge::KnowledgeSearchHit>& hits);
// The nine document keys, then content_html, in one object.
std::string encode_document_detail(const knowledge::KnowledgeDocumentDetail& detail);
// projects (each flat, thirteen keys), total_projects, missing_projects,
// active_sessions, unclassified_documents.
std::string encode_overview(const workspace::OverviewSummary& summary);

}  // namespace vorn::desktop::payload
