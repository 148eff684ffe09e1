// Readers of the structured board values that commands take as arguments: the
// board intent of mutate and project_mutate, and the column set-up selection
// of preview_columns and apply_columns.
//
// Shapes. A tagged union is an object whose tag member ("type" or "mode")
// names the variant and whose other members are the variant's fields; members
// are visited in ascending key order (Call::options()), so of several faults
// the first key wins. A record or a variant may instead be an array: the
// variant name first, then the fields in declaration order, trailing optional
// fields may be left off. Messages are the JSON layer's record-reader texts
// ("missing field `note`", "invalid length 1, expected struct variant
// DesktopIntent::SetBody with 2 elements", ...). No reader checks meaning
// (whether a task exists, a percentage is in range): the board does.
//
// Every reader takes the value and the JSON layer's ReadOptions, as
// Call::required_with expects.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/board/column_setup.hpp"
#include "core/board/git_evidence.hpp"
#include "core/board/intent.hpp"
#include "platform/json.hpp"

namespace vorn::desktop::payload {

template <class T>
using Read = std::expected<T, json::Error>;

Read<DesktopIntent> read_intent(const json::Value& v, const json::ReadOptions& options);
Read<MoveTarget> read_move_target(const json::Value& v, const json::ReadOptions& options);
Read<EvidenceRange> read_evidence_range(const json::Value& v, const json::ReadOptions& options);
Read<PriorityScope> read_priority_scope(const json::Value& v, const json::ReadOptions& options);
Read<column_setup::ColumnSetupSelection> read_column_setup_selection(const json::Value& v,
                                                                     const json::ReadOptions& options);
Read<column_setup::ColumnHeadingSelection> read_column_heading_selection(const json::Value& v,
                                                                         const json::ReadOptions& options);

// The selection written back as JSON with the tag "mode": {"mode":"defaults"},
// {"mode":"defaults_and_start","task_id":...} or {"mode":"existing","headings":[{"name":..,"done":..}]}.
void write_json(json::Writer& writer, const column_setup::ColumnSetupSelection& selection);

}  // namespace vorn::desktop::payload
