/*
 * Turns AI feed records into the JSON text of the feed commands' answers. Each encoder reserves
 * one string and writes into it through a json::Writer, and every record passes through
 * write_ai_record, so foreign keys are dropped at that one point.
 */
#include "desktop/payload/ai_feed.hpp"

namespace vorn::desktop {

void write_ai_record(json::Writer& writer, const ai::AiRecord& record) {
  if (record.foreign.empty()) {
    ai::write_record(writer, record);
    return;
  }
  // Copied only when there is something to drop; the caller's record keeps its foreign keys.
  ai::AiRecord known = record;
  known.foreign.clear();
  ai::write_record(writer, known);
}

std::string encode_ai_record(const ai::AiRecord& record) {
  std::string out;
  out.reserve(kResultBufferStart);
  json::Writer writer(out);
  write_ai_record(writer, record);
  return out;
}

std::string encode_ai_list(const std::vector<ai::AiRecord>& records, bool connected) {
  std::string out;
  // A starting capacity, not a limit: 10 records add 3840 bytes.
  out.reserve(kResultBufferStart + records.size() * 384);
  json::Writer writer(out);
  writer.begin_object();
  writer.key("records").begin_array();
  for (const ai::AiRecord& record : records) write_ai_record(writer, record);
  writer.end_array();
  writer.field("connected", connected);
  writer.end_object();
  return out;
}

std::string encode_ai_to_task(std::string_view task_id, const ai::AiRecord& record, const SnapshotState& snapshot) {
  std::string out;
  out.reserve(kResultBufferStart);
  json::Writer writer(out);
  writer.begin_object();
  writer.field("task_id", task_id);
  writer.key("record");
  write_ai_record(writer, record);
  write_snapshot_state(writer, snapshot);
  writer.end_object();
  return out;
}

}  // namespace vorn::desktop
