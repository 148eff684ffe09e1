/*
 * Exposes the knowledge index and the overview across projects as commands. Each handler decodes
 * its arguments, gets a store through registry_store and passes the store's result to answer
 * together with the encoder for that result type. The scan differs in that it only prepares its
 * work here and leaves the store call to a BlockingWork closure. No handler keeps anything between
 * calls.
 */
#include "desktop/commands/knowledge.hpp"

#include "core/workspace/overview.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/workspace.hpp"
#include "desktop/payload/knowledge.hpp"

namespace vorn::desktop {
namespace {

using workspace::WorkspaceState;
using workspace::WorkspaceStore;

// Decoding errors and a missing store are returned at once, before any work is queued; errors of
// the scan itself come from the closure's Answer.
std::expected<BlockingWork, std::string> knowledge_scan(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  auto store = registry_store(state);
  if (!store) return std::unexpected(std::move(store.error()));
  // The closure runs after this function has returned, so it owns its store and project id instead
  // of referring to the locals or to call.
  return BlockingWork{[store = *store, project_id = std::move(project_id)]() -> Answer {
                        return answer(store.knowledge_scan(project_id), payload::encode_scan_report);
                      },
                      ""};
}

Answer knowledge_list(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  auto store = registry_store(state);
  if (!store) return failure(std::move(store.error()));
  return answer(store->knowledge_list(project_id), payload::encode_documents);
}

Answer knowledge_search(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  auto query = call.required<std::string>("query");
  if (call.failed()) return call.rejection();
  auto store = registry_store(state);
  if (!store) return failure(std::move(store.error()));
  return answer(store->knowledge_search(project_id, query), payload::encode_search_hits);
}

// Takes a document id alone, without a project id, so the id must be enough for the store to find
// the document; knowledge_confirm relies on the same.
Answer knowledge_read(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto document_id = call.required<std::string>("documentId");
  if (call.failed()) return call.rejection();
  auto store = registry_store(state);
  if (!store) return failure(std::move(store.error()));
  return answer(store->knowledge_read(document_id), payload::encode_document_detail);
}

Answer knowledge_confirm(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto document_id = call.required<std::string>("documentId");
  auto logical_type = call.required<std::string>("logicalType");
  if (call.failed()) return call.rejection();
  auto store = registry_store(state);
  if (!store) return failure(std::move(store.error()));
  return answer(store->knowledge_confirm(document_id, logical_type), payload::encode_document);
}

// There are no arguments to decode, but call.failed() is still checked after the state lookup and
// before the store is asked for.
Answer overview_summary(Call& call) {
  auto* state = call.state<WorkspaceState>();
  if (call.failed()) return call.rejection();
  auto store = registry_store(state);
  if (!store) return failure(std::move(store.error()));
  return answer(store->overview(), payload::encode_overview);
}

}  // namespace

void register_knowledge_commands(CommandTable& table) {
  // The scan needs add_async because it returns BlockingWork; the others return a finished Answer
  // and go through add.
  table.add_async("knowledge_scan", knowledge_scan);
  table.add("knowledge_list", knowledge_list);
  table.add("knowledge_search", knowledge_search);
  table.add("knowledge_read", knowledge_read);
  table.add("knowledge_confirm", knowledge_confirm);
  table.add("overview_summary", overview_summary);
}

}  // namespace vorn::desktop
