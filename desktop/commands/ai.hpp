// The AI feed commands: ai_list, ai_ack, ai_link, ai_remove and ai_to_task.
// The first four call one store operation each; ai_to_task creates a board
// task for a record, links the record to it and writes the task's note, under
// the project lock and in that order, so a failure part-way leaves exactly
// what the earlier steps wrote.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/ai.hpp"
#include "core/error.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/payload/board_snapshot.hpp"

namespace vorn::desktop {

class CommandTable;

void register_ai_commands(CommandTable& table);

namespace ops {

inline constexpr std::string_view kAiStoreUnavailable = "AI 会话存储不可用：无法确定主目录";
// The task ID and the error's text follow.
inline constexpr std::string_view kAiNoteFailed = "任务 {} 已创建并关联，但说明写入失败：{}";
// The restore point taken before the note is written.
inline constexpr std::string_view kAiToTaskOp = "ai-to-task";
// Characters of a task text before it is cut and "…" appended.
inline constexpr std::size_t kAiTaskBodyLimit = 200;

struct AiListing {
  std::vector<ai::AiRecord> records;
  bool connected = false;  // the feed file exists
};

struct AiToTask {
  std::string task_id;
  ai::AiRecord record;  // as linked
  SnapshotState snapshot;
};

// Removes "<!--" and "-->" until neither is left: one pass of each would let
// "<<!--!--t:abcdef---->>" turn into a stable-ID marker.
std::string strip_comment_markers(std::string_view text);

// The new task's text: the title, else the question, else "会话 {session}";
// comment markers removed, white space collapsed, at most 200 characters and "…".
std::string ai_task_body(const ai::AiRecord& record);
// "来自 {source} 会话 {session}[：{url}]" without comment markers.
std::string ai_task_note(const ai::AiRecord& record);
// Sets the note of the first task with this stable ID, under the file's
// advisory lock and the optimistic lock, after a restore point "ai-to-task".
error::Status write_task_note(const std::filesystem::path& task_file, std::string_view task_id, std::string_view note);

}  // namespace ops
}  // namespace vorn::desktop
