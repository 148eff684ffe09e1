// Work sessions of AI coding agents. Each stretch of work on a project is one
// Markdown file in the project's ".orlix/sessions" folder: `begin` opens it with
// a goal, `finish` closes it with a generated summary and a few deterministic
// checks the agent cannot influence, `interrupt` closes it without a summary,
// `resume` hands the next session the latest one's context and `list` lists all
// sessions newest first. `docs_validate` checks the folder for problems that
// break the hand-over from one session to the next.
//
// Files are read back by a few fixed text rules (no Markdown parser). They are
// opened without following symbolic links and read only when they are regular
// files. A new session file is created exclusively (never over an existing
// file: a clash takes the next start number); a closed session is written to a
// temporary sibling and renamed over the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorn::json {
class Writer;
}

namespace vorn::session {

// ---------------------------------------------------------------------------
// Fixed texts

inline constexpr std::string_view status_active = "active";
inline constexpr std::string_view status_completed = "completed";
inline constexpr std::string_view status_interrupted = "interrupted";

// Placeholders (skipped when items are read back).
inline constexpr std::string_view placeholder_nothing_recorded = "（未记录）";
inline constexpr std::string_view placeholder_no_git_changes = "（无 git 变更或非 git 仓库）";
inline constexpr std::string_view placeholder_not_filled = "（未填写）";

// Refusals, shown behind "工作空间注册表无效: ".
inline constexpr std::string_view refusal_empty_goal = "会话目标不能为空";
inline constexpr std::string_view refusal_already_active =
    "已有进行中的会话；先完成或中断它再开始新会话";
inline constexpr std::string_view refusal_no_active = "没有进行中的会话";

// The line an interrupted session's file ends with.
inline constexpr std::string_view interrupted_note = "会话被中断，未产出总结。";
// What `resume` shows for a project without sessions.
inline constexpr std::string_view no_sessions_markdown = "（项目还没有会话记录）";
// The evidence of every deterministic Validation row.
inline constexpr std::string_view deterministic_evidence = "orlix 自动（确定性检查，非 agent 自报）";

// ---------------------------------------------------------------------------
// Types

// One listed session.
struct SessionSummary {
  std::string id;  // the file name less ".md", whichever operation answers
  std::string goal;
  std::string status;
  std::int64_t started_at = 0;  // ms since 1970
  std::optional<std::int64_t> finished_at;
  std::vector<std::string> next_actions;
  std::vector<std::string> task_ids;
  std::string file_name;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// One row of the Validation table.
struct ValidationEntry {
  std::string command;
  std::string result;
  std::string evidence;
  friend bool operator==(const ValidationEntry&, const ValidationEntry&) = default;
};

// What the agent hands to `finish`.
struct SessionFinishInput {
  std::vector<std::string> completed;
  std::vector<std::string> decisions;
  std::vector<ValidationEntry> validation;
  std::vector<std::string> unresolved;
  std::vector<std::string> next_actions;
  std::string context_for_next;
  std::vector<std::string> task_ids;
  friend bool operator==(const SessionFinishInput&, const SessionFinishInput&) = default;
};

// The session a project is working on, as `find_active` reports it.
struct ActiveSession {
  std::string file_name;        // as text (invalid UTF-8 replaced)
  std::int64_t started_at = 0;  // the number in the file name, 0 when it does not parse
  std::string goal;
  std::filesystem::path path;   // the file itself (its name as the folder lists it)
  friend bool operator==(const ActiveSession&, const ActiveSession&) = default;
};

// A task named in the latest session's Task Links, looked up in the root VORN.md.
struct LinkedTask {
  std::string id;
  bool found = false;
  bool completed = false;
  std::optional<std::string> column;
  std::string body;
  friend bool operator==(const LinkedTask&, const LinkedTask&) = default;
};

// What the next session starts from.
struct SessionResume {
  std::optional<SessionSummary> latest;
  std::string summary_markdown;
  std::vector<std::string> changed_files;
  std::vector<std::string> outstanding;
  std::vector<LinkedTask> linked_tasks;
  friend bool operator==(const SessionResume&, const SessionResume&) = default;
};

enum class DocsSeverity : std::uint8_t { Error, Warning, Info };

// One finding of the sessions-folder check.
struct DocsFinding {
  std::string code;     // "ODS001" to "ODS004"
  std::string message;  // the code's fixed text
  std::optional<std::string> path;  // the session file's name; absent for "ODS004"
  DocsSeverity severity = DocsSeverity::Error;
  friend bool operator==(const DocsFinding&, const DocsFinding&) = default;
};

// Where the operations take their times from. Empty members use the system clock.
struct Context {
  // Milliseconds since 1970 (0 for a clock before 1970): finish and interrupt times.
  std::function<std::int64_t()> now;
  // The start number of a new session, which also makes its ID "s-{}"; `now` when empty.
  std::function<std::int64_t()> next_start;
};

// The system clock in milliseconds since 1970, 0 before it.
std::int64_t system_time_ms();

// ---------------------------------------------------------------------------
// Session files

// "{root}/.orlix/sessions". The root must be an existing directory (symbolic
// links followed), else InvalidRegistry "{root} 不是目录".
error::Result<std::filesystem::path> sessions_dir(const std::filesystem::path& root);

// Reads one session file's text as its list entry. Never fails.
SessionSummary parse_summary(std::string_view file_name, std::string_view text);

// The text of a new session file.
std::string render_skeleton(std::string_view id, std::int64_t started_at, std::string_view goal);

// The value of the first frontmatter-style line "key: value" (quotes stripped),
// empty when there is none.
std::string frontmatter_value(std::string_view text, std::string_view key);

// The trimmed body of the section "## {name}", or nothing when it is missing or empty.
std::optional<std::string> section_text(std::string_view text, std::string_view name);

// The "- " items of a section, placeholders left out.
std::vector<std::string> section_bullets(std::string_view text, std::string_view name);

// Appends "## {name}", a blank line and the items (or the "nothing recorded"
// placeholder), followed by a blank line.
void write_section(std::string& out, std::string_view name, std::span<const std::string> items);

// "|" becomes "\|" and every line feed a space.
std::string escape_table_cell(std::string_view text);

// The paths of `git status --porcelain` output (status letters dropped; renames
// and quoted paths kept as git wrote them).
std::vector<std::string> porcelain_paths(std::string_view output);

// ---------------------------------------------------------------------------
// Folder check

error::Result<std::vector<DocsFinding>> docs_validate(const std::filesystem::path& root);

// ---------------------------------------------------------------------------
// Operations (each takes the project root first)

// The first session file in name order whose text contains `status: "active"`.
// A missing folder has none.
error::Result<std::optional<ActiveSession>> find_active(const std::filesystem::path& sessions_folder);

// All sessions, newest first (equal start times in file-name order).
error::Result<std::vector<SessionSummary>> list(const std::filesystem::path& root);

error::Result<SessionSummary> begin(const std::filesystem::path& root, std::string_view goal,
                                    const Context& context = {});

error::Result<SessionSummary> finish(const std::filesystem::path& root,
                                     const SessionFinishInput& input, const Context& context = {});

error::Result<SessionSummary> interrupt(const std::filesystem::path& root,
                                        const Context& context = {});

error::Result<SessionResume> resume(const std::filesystem::path& root);

// ---------------------------------------------------------------------------
// JSON forms (absent values as null, lists as arrays)

void write_json(json::Writer& w, const SessionSummary& summary);
void write_json(json::Writer& w, const LinkedTask& task);
void write_json(json::Writer& w, const SessionResume& resume);

}  // namespace vorn::session
