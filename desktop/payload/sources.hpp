// The JSON of the whole-file previews: adoption and column setup previews,
// the column setup options, the rewrite preview of a history restore, the line
// diff they all carry, and the list of history entries. Keys are written in
// the fixed orders the front end reads; absent values are null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/board/column_setup.hpp"
#include "core/board/project.hpp"
#include "core/taskfile/history.hpp"
#include "platform/json.hpp"

namespace vorn::desktop::payload {

// A whole-file rewrite to confirm: the diff, the text that would be written
// and the fingerprint of the file text it would replace.
struct RewritePreview {
  std::vector<history::DiffHunk> diff;
  std::string proposed;
  std::string base_hash;
};

// {"hunks":[...],"added":n,"removed":n}.
void write_diff(json::Writer& writer, const std::vector<history::DiffHunk>& hunks);

// source_path, base_hash, diff, proposed.
std::string encode_adopt_preview(const project::AdoptPreview& preview);
// source_path, base_hash, headings [{name, line, selectable, reason}], configured.
std::string encode_column_options(const project::ColumnSetupOptions& options);
// source_path, base_hash, selection, columns [{id, name, done, created}], proposed, diff.
std::string encode_column_preview(const column_setup::ColumnPreview& preview);
// diff, proposed, base_hash.
std::string encode_rewrite_preview(const RewritePreview& preview);
// An array of {version, at, file, op, bytes, blob} in the given order.
std::string encode_history_entries(const std::vector<history::HistoryEntry>& entries);

}  // namespace vorn::desktop::payload
