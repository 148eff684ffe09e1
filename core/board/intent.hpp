// Board intents: every change the user makes on the board arrives as one
// DesktopIntent. The backend turns it into validated write::Change values and
// writes them to the task file under the advisory lock and the optimistic
// check, with a history restore point before every write that changes the text.
//
// The write cycle of `DesktopBackend::apply_intent`, in order:
//   lock the file (the backend's timeout) -> parse it under the lock -> build
//   the changes -> dry run -> [text changes: optimistic check -> restore point]
//   -> optimistic check, apply, atomic replace, re-read -> unlock (every path).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/board/board.hpp"
#include "core/board/git_evidence.hpp"
#include "core/error.hpp"
#include "core/taskfile/model.hpp"
#include "core/taskfile/write.hpp"

namespace vorn::desktop {

// Where a moved task goes inside its destination column.
struct MoveTarget {
  enum class Kind : std::uint8_t { ColumnStart, ColumnEnd, Before, After };
  Kind kind = Kind::ColumnEnd;
  std::string task_id;  // the anchor task for Before and After

  static MoveTarget column_start() { return {Kind::ColumnStart, {}}; }
  static MoveTarget column_end() { return {Kind::ColumnEnd, {}}; }
  static MoveTarget before(std::string task_id) { return {Kind::Before, std::move(task_id)}; }
  // After the anchor's whole subtree.
  static MoveTarget after(std::string task_id) { return {Kind::After, std::move(task_id)}; }
  friend bool operator==(const MoveTarget&, const MoveTarget&) = default;
};

// Which tasks a priority intent changes: the task alone, or the task and the
// deeper tasks that follow it in the same column.
enum class PriorityScope : std::uint8_t { Task, Subtree };

// One change the user asked for on the board. Tasks are named by stable ID.
struct DesktopIntent {
  struct AddTask {
    std::string body;
    std::optional<std::string> column;  // absent: the tasks outside every column
    friend bool operator==(const AddTask&, const AddTask&) = default;
  };
  struct SetCompleted {
    std::string id;
    bool completed = false;
    std::optional<std::string> note;
    std::optional<EvidenceRange> evidence;
    friend bool operator==(const SetCompleted&, const SetCompleted&) = default;
  };
  struct SetPartial {
    std::string id;
    std::uint8_t percent = 0;
    std::string note;
    friend bool operator==(const SetPartial&, const SetPartial&) = default;
  };
  struct SetFailed {
    std::string id;
    std::string note;
    friend bool operator==(const SetFailed&, const SetFailed&) = default;
  };
  struct SetBody {
    std::string id;
    std::string body;
    friend bool operator==(const SetBody&, const SetBody&) = default;
  };
  struct SetPriority {
    std::string id;
    std::optional<std::uint8_t> priority;  // absent clears
    PriorityScope scope = PriorityScope::Task;
    friend bool operator==(const SetPriority&, const SetPriority&) = default;
  };
  struct MoveTask {
    std::string id;
    std::string column;
    MoveTarget target;
    std::optional<std::string> note;        // completion note, done destination only
    std::optional<EvidenceRange> evidence;  // completion evidence, done destination only
    friend bool operator==(const MoveTask&, const MoveTask&) = default;
  };

  using Value = std::variant<AddTask, SetCompleted, SetPartial, SetFailed, SetBody, SetPriority, MoveTask>;
  Value value;

  // The word the history records for a write of this intent: "board-add",
  // "board-done" / "board-undone", "board-partial", "board-fail", "board-edit",
  // "board-priority" or "board-move".
  std::string_view op_word() const noexcept;

  friend bool operator==(const DesktopIntent&, const DesktopIntent&) = default;
};

// What an intent left behind: the task file as re-read after the write (its
// shared parse, and the facts of that read) and, for add_task only, the
// stable ID the new task got.
struct AppliedIntent {
  std::shared_ptr<const model::Document> document;
  model::SourceInfo source;
  std::optional<std::string> new_task_id;
};

// The changes that give the task `id` (scope Task) or its run of deeper
// following tasks in the same column (scope Subtree) the priority `priority`,
// or clear it when absent. Tasks that already carry exactly that one priority
// token are left alone.
error::Result<std::vector<write::Change>> set_priority_changes(const model::Document& document,
                                                               std::string_view id,
                                                               std::optional<std::uint8_t> priority,
                                                               PriorityScope scope);

// The writer position of a move target inside `column`. An anchor task must
// exist and lie in that column.
error::Result<write::Position> check_move_target(const std::vector<model::Task>& tasks,
                                                 std::string_view column, const MoveTarget& target);

// The changes one intent makes to `document`, validated against it, and the
// stable ID of the task an add_task creates. `task_file` is where git
// evidence is checked; `today` dates failed attempts.
struct IntentChanges {
  std::vector<write::Change> changes;
  std::optional<std::string> new_task_id;
};
error::Result<IntentChanges> intent_changes(const model::Document& document, const DesktopIntent& intent,
                                            const std::filesystem::path& task_file, Date today);

// Creates tasks from an AI feed record or a capture and tells their new ID.
class CaptureProject {
 public:
  explicit CaptureProject(DesktopBackend backend) : backend_(std::move(backend)) {}
  virtual ~CaptureProject() = default;

  // Adds "- [ ] {body} <!--t:{id}-->" at the end of `column` through the
  // backend's write cycle (no board is derived) and returns the new ID.
  virtual error::Result<std::string> create_task(std::string_view body,
                                                 const std::optional<std::string>& column) const;

  const DesktopBackend& backend() const noexcept { return backend_; }

 private:
  DesktopBackend backend_;
};

}  // namespace vorn::desktop
