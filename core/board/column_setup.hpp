// Column setup: giving a managed task file without columns a `columns` list in
// one verified rewrite, from the three default columns (optionally moving one
// open task under the in-progress heading) or from level-2 headings the file
// already has. Every rewrite is parsed again and compared with the old text
// before it is shown or written; refusals say in Chinese what to change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/taskfile/history.hpp"
#include "core/taskfile/model.hpp"

namespace vorn::column_setup {

// One level-2 heading chosen as a board column.
struct ColumnHeadingSelection {
  std::string name;
  bool done = false;
  friend bool operator==(const ColumnHeadingSelection&, const ColumnHeadingSelection&) = default;
};

// The user's column set-up choice: the default columns; the defaults plus a
// task to start with; or columns from headings the file already has.
struct ColumnSetupSelection {
  enum class Mode : std::uint8_t { Defaults, DefaultsAndStart, Existing };
  Mode mode = Mode::Defaults;
  std::string task_id;                           // DefaultsAndStart
  std::vector<ColumnHeadingSelection> headings;  // Existing, in the order given
  friend bool operator==(const ColumnSetupSelection&, const ColumnSetupSelection&) = default;
};

// A level-2 heading of the file and whether it may become a column.
struct ColumnHeadingOption {
  std::string name;
  std::optional<std::string> reason;  // why it cannot be chosen
  std::uint64_t line = 0;             // 1-based, counted over the whole file
  bool selectable = false;
  friend bool operator==(const ColumnHeadingOption&, const ColumnHeadingOption&) = default;
};

struct ColumnPlan {
  std::string id;
  std::string name;
  bool done = false;     // the column gets the kind `done`
  bool created = false;  // a heading is appended for it
  friend bool operator==(const ColumnPlan&, const ColumnPlan&) = default;
};

struct ColumnPreview {
  ColumnSetupSelection selection;
  std::string source_path;
  std::string base_hash;  // text hash of the text the plan was computed from
  std::vector<ColumnPlan> columns;
  std::string proposed;
  std::vector<history::DiffHunk> diff;  // old text on the left
};

inline constexpr std::size_t max_chosen_headings = 64;
inline constexpr std::size_t max_heading_name_bytes = 512;
// (old lines + 1) * (new lines + 1) a preview may diff.
inline constexpr std::uint64_t diff_cell_budget = 4'000'000;
// The refusal of a rewrite too large to show as a line diff.
inline constexpr std::string_view diff_budget_refusal = "当前文件超过安全差异预览预算，请先缩小来源文件后重试。";

// The refusal of this module: InvalidTaskLine holding `message`.
error::Error invalid(std::string message);

// Lines of a text: a last line without a break counts, a final break adds no
// empty line.
std::uint64_t line_count(std::string_view text) noexcept;
// Refuses a pair of texts whose line-diff table would pass `diff_cell_budget`.
error::Status check_diff_budget(std::string_view old_text, std::string_view new_text);

// The level-2 headings of the document's body, in document order.
std::vector<ColumnHeadingOption> heading_options(const model::Document& document);

// The rewrite that gives the document the chosen columns, verified.
error::Result<ColumnPreview> configure_columns(std::string_view source_path, const model::Document& document,
                                               const ColumnSetupSelection& selection);

// The document's text with the task's whole list item (subtasks, continuation
// lines, note) moved to the top of the `doing` column, dedented by the task's
// own indentation; verified to keep every task as it was.
error::Result<std::string> move_task_to_heading(const model::Document& document, std::string_view task_id);

}  // namespace vorn::column_setup
