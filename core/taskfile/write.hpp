// Changes of a task file and the minimal-edit writer: a list of changes becomes
// validated text edits; everything outside the edited ranges stays byte for byte.
// The file side of writing (atomic replace, optimistic lock) is in
// core/taskfile/write_file.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/taskfile/model.hpp"

namespace vorn::write {

struct Position {
  enum class Kind : std::uint8_t { ColumnStart = 0, ColumnEnd = 1, Before = 2, After = 3 };
  Kind kind = Kind::ColumnEnd;
  std::size_t task = 0;  // for Before and After

  static Position column_start() { return {Kind::ColumnStart, 0}; }
  static Position column_end() { return {Kind::ColumnEnd, 0}; }
  static Position before(std::size_t task) { return {Kind::Before, task}; }
  static Position after(std::size_t task) { return {Kind::After, task}; }
  friend bool operator==(const Position&, const Position&) = default;
};

namespace change {
struct SetCompletionPolicy { model::CompletionPolicy policy; };
struct SetChecked { std::size_t task; bool checked; };
struct SetBody { std::string body; std::size_t task; };
struct UpsertToken { std::string token; model::MetadataValue value; std::size_t task; };
struct RemoveToken { std::size_t task; std::size_t index; };
struct InsertTaskLine { Position position; std::string line; std::optional<std::string> column; };
struct DeleteTask { std::size_t task; };
struct DeleteSubtree { std::size_t task; };
struct MoveSubtree {
  Position position;
  std::string column;
  std::optional<std::string> completion_note;
  std::optional<std::pair<std::string, std::string>> evidence;  // from, to
  std::size_t task;
};
struct SetNote { std::string text; std::size_t task; };
struct RemoveNote { std::size_t task; };
}  // namespace change

// The eleven kinds of change, in variant order.
using Change = std::variant<change::SetCompletionPolicy, change::SetChecked, change::SetBody,
                            change::UpsertToken, change::RemoveToken, change::InsertTaskLine,
                            change::DeleteTask, change::DeleteSubtree, change::MoveSubtree,
                            change::SetNote, change::RemoveNote>;

struct Edit {
  std::string text;
  model::Range range;
  std::set<std::size_t> expected_lines;  // 1-based lines of the old text the edit touches
  friend bool operator==(const Edit&, const Edit&) = default;
};

// Applies the changes to the document's text; returns the new, re-parsed text.
error::Result<std::string> apply_changes(const model::Document& doc,
                                         const std::vector<Change>& changes);

error::Result<std::vector<Edit>> edits_for_change(const model::Document& doc, const Change& change);
error::Result<std::size_t> insertion_offset(const model::Document& doc, const Position& position,
                                            const std::optional<std::string>& column);
// CR LF when the two bytes before `offset` are CR LF or the file is CR LF; else LF.
std::string_view line_break_before(const model::Document& doc, std::size_t offset);
error::Status ensure_single_line(std::string_view text);
error::Status validate_token(const model::MetadataValue& value, std::string_view token);
error::Status validate_note_text(std::string_view text);
Edit make_edit(std::string_view text, model::Range range, std::string replacement);
error::Status validate_edits(std::string_view text, const std::vector<Edit>& edits);
error::Status validate_changed_lines(std::string_view old_text, std::string_view new_text,
                                     const std::vector<Edit>& edits);

// The moved task and the consecutive following tasks of its column with a greater
// level; returns the index of the last one.
std::size_t subtree_last(const model::Document& doc, std::size_t task);

// What a move does to every line of the subtree it carries.
struct MoveSettings {
  std::string_view base_indent;  // the target task's indent, or empty at a column position
  bool destination_done = false;
  bool source_done = false;
  std::optional<std::string_view> completion_note;  // root only, done destination only
  std::optional<std::pair<std::string_view, std::string_view>> evidence;  // from, to; root only
};

// One task of a moved subtree as it is written at its destination, without breaks.
struct MovedTaskLines {
  std::string line;
  std::optional<std::string> note;  // absent when the task has no note after the move
  friend bool operator==(const MovedTaskLines&, const MovedTaskLines&) = default;
};

// Renders task `task` of the subtree rooted at `root` (the moved task itself).
error::Result<MovedTaskLines> render_moved_task_line(const model::Document& doc, std::size_t root,
                                                     std::size_t task,
                                                     const MoveSettings& settings);

}  // namespace vorn::write
