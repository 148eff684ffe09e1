/*
 * Works out how a task document would look with a `columns` list added to its frontmatter, and
 * returns that text with a diff instead of writing it. Column plans come either from chosen
 * level-2 headings or from three defaults; they are spliced into a copy of the text, which is
 * parsed again and compared with the original. In the mode that also starts a task, the parsed
 * copy then goes to the move step, which shifts the task's list item into the "doing" column and
 * checks its own result the same way. Offsets are tied to the text they were parsed from, so the
 * order of edits and parses matters. A failed check returns an error and no preview.
 */
#include "core/board/column_setup.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/taskfile/parse.hpp"
#include "platform/json.hpp"
#include "platform/markdown.hpp"
#include "platform/yaml.hpp"

namespace vorn::column_setup {
namespace {

using Mode = ColumnSetupSelection::Mode;

constexpr std::string_view kSingleLineReason = "仅支持独立、单行且非空的 ## 二级标题。";
constexpr std::string_view kDuplicateReason = "标题重名，无法唯一定位；请先重命名。";

struct DefaultColumn {
  std::string_view id;
  std::string_view name;
  bool done;
};
// The id "doing" is also what move_task_to_heading looks for. Changing it here alone would make
// starting a task fail with ColumnNotFound.
constexpr DefaultColumn kDefaults[] = {
    {"vorn", "待办", false},
    {"doing", "进行中", false},
    {"done", "已完成", true},
};

// Only ASCII white space counts, so a heading made of full-width spaces is not treated as empty.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view ltrim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// Inserted lines follow the document's own line ending, so a CRLF file does not end up mixed.
std::string_view newline_of(const model::Document& document) noexcept {
  return document.line_ending == model::LineEnding::CrLf ? "\r\n" : "\n";
}

bool valid_task_id(std::string_view id) noexcept {
  if (id.size() < 6) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Lines of `text` as [start, end) without the LF (a CR stays), with the offset
// of the next line.
struct RawLine {
  std::size_t start;
  std::size_t end;   // at the LF or the end of the text
  std::size_t next;  // after the LF
};
// "a\r\nb" gives {0, 2, 3} and {3, 4, 4}. `next == end` occurs only on a last line without a line
// feed, and the column insertion relies on that to know a line break is missing. Empty text gives
// no lines.
std::vector<RawLine> raw_lines(std::string_view text) {
  std::vector<RawLine> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) {
      out.push_back({at, text.size(), text.size()});
      break;
    }
    out.push_back({at, lf, lf + 1});
    at = lf + 1;
  }
  return out;
}

std::string definition_lines(const std::vector<ColumnPlan>& plans, std::string_view newline) {
  std::string out;
  for (const ColumnPlan& plan : plans) {
    std::string name;
    // The name is written as a JSON string, which YAML also reads inside a flow mapping, so a
    // colon, comma or brace in a heading cannot break the entry.
    json::append_quoted(name, plan.name);
    out += fmt::format("  - {{id: {}, name: {}{}}}{}", plan.id, name, plan.done ? ", type: done" : "", newline);
  }
  return out;
}

error::Result<std::vector<ColumnPlan>> plan_columns(const std::vector<ColumnHeadingOption>& options,
                                                     const ColumnSetupSelection& selection) {
  std::vector<ColumnPlan> plans;
  if (selection.mode == Mode::Existing) {
    if (selection.headings.empty() || selection.headings.size() > max_chosen_headings) {
      return error::fail(invalid("请选择 1 至 64 个现有二级标题。"));
    }
    std::unordered_set<std::string> chosen;
    for (std::size_t i = 0; i < selection.headings.size(); ++i) {
      const ColumnHeadingSelection& heading = selection.headings[i];
      if (!chosen.insert(heading.name).second) return error::fail(invalid("不能重复选择同一个标题。"));
      // The names in the selection are looked up in options read from the current document, so a
      // heading that has since vanished or become ambiguous is refused.
      const bool found = std::any_of(options.begin(), options.end(), [&](const ColumnHeadingOption& option) {
        return option.selectable && option.name == heading.name;
      });
      if (!found) return error::fail(invalid("所选标题不存在或无法唯一定位，请重新读取来源。"));
      // Ids follow the order of selection, not of the document: the second heading chosen becomes
      // "column2" wherever it stands. The heading exists already, so `created` is false.
      plans.push_back(ColumnPlan{fmt::format("column{}", i + 1), heading.name, heading.done, false});
    }
    return plans;
  }
  for (const DefaultColumn& column : kDefaults) {
    bool reuse = false;
    for (const ColumnHeadingOption& option : options) {
      if (option.name != column.name) continue;
      // Neither choice works here: the existing heading cannot be located uniquely, and appending
      // another of the same name would add a duplicate.
      if (!option.selectable) return error::fail(invalid("默认列名称与歧义标题冲突，请先选择唯一的现有二级标题。"));
      reuse = true;
    }
    plans.push_back(ColumnPlan{std::string(column.id), std::string(column.name), column.done, !reuse});
  }
  return plans;
}

// The `columns` key at column 0, bare or quoted, followed by a colon.
std::optional<std::size_t> after_columns_key(std::string_view line) {
  for (std::string_view key : {std::string_view("columns"), std::string_view("'columns'"),
                               std::string_view("\"columns\"")}) {
    // The colon must follow the key directly. The result is the offset after it, 8 for `columns:`
    // and 10 for a quoted key.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') return key.size() + 1;
  }
  return std::nullopt;
}

// Where an empty flow list "[ ]" lies on a `columns:` line, as offsets within
// the line: the "[" and one past the "]".
std::optional<std::pair<std::size_t, std::size_t>> empty_columns_brackets(std::string_view line) {
  auto at = after_columns_key(line);
  if (!at) return std::nullopt;
  std::size_t i = *at;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  const std::size_t open = i;
  // For `columns: [ ] # none` the bracket opens at 9 and closes at 11, so the result is {9, 12}.
  // Anything but blanks between the brackets, or anything but a comment after them, yields
  // nothing.
  const std::size_t close = line.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  if (!trim(line.substr(open + 1, close - open - 1)).empty()) return std::nullopt;
  const std::string_view rest = ltrim(line.substr(close + 1));
  if (!rest.empty() && rest.front() != '#') return std::nullopt;
  return std::pair{open, close + 1};
}

// Gives the frontmatter without its top-level `columns` key, so that the values before and after
// the edit can be compared for accidental changes. Nested keys of that name are kept, and a value
// that is not a mapping comes back whole.
yaml::Value without_columns(const yaml::Value& value) {
  const yaml::Value& inner = value.untagged();
  const yaml::Mapping* mapping = inner.as_mapping();
  if (mapping == nullptr) return inner;
  yaml::Mapping kept;
  for (const auto& entry : *mapping) {
    const std::string* key = entry.first.untagged().as_string();
    if (key != nullptr && *key == "columns") continue;
    kept.push_back(entry);
  }
  return yaml::Value::mapping(std::move(kept));
}

// The innermost list item that holds the checkbox starting at `checkbox`.
std::optional<markdown::ListItem> item_of_checkbox(const markdown::Events& events, std::size_t checkbox) {
  // The offset must be one that the Markdown scan itself reports as a checkbox; lying inside a
  // list item is not enough.
  const bool reported = std::any_of(events.checkboxes.begin(), events.checkboxes.end(),
                                    [&](const markdown::Checkbox& box) { return box.span.start == checkbox; });
  if (!reported) return std::nullopt;
  std::optional<markdown::ListItem> innermost;
  for (const markdown::ListItem& item : events.list_items) {
    // The last match wins, which is the innermost item as long as the scan lists outer items
    // before those nested in them.
    if (item.span.start <= checkbox && checkbox < item.span.end) innermost = item;
  }
  return innermost;
}

}  // namespace

error::Error invalid(std::string message) { return error::invalid_task_line(std::move(message)); }

std::uint64_t line_count(std::string_view text) noexcept {
  const auto breaks = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a line feed still counts: "a\nb" is 2, "a\n" is 1 and empty text is 0.
  return breaks + ((!text.empty() && text.back() != '\n') ? 1 : 0);
}

error::Status check_diff_budget(std::string_view old_text, std::string_view new_text) {
  const std::uint64_t left = line_count(old_text) + 1;
  const std::uint64_t right = line_count(new_text) + 1;
  // Both counts are below 2^32 for any text that fits in memory a preview reads.
  if (left > diff_cell_budget || right > diff_cell_budget || left * right > diff_cell_budget) {
    return error::fail(invalid(std::string(diff_budget_refusal)));
  }
  return {};
}

std::vector<ColumnHeadingOption> heading_options(const model::Document& document) {
  const std::string_view text = document.text;
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts.push_back(i + 1);
  }
  std::vector<ColumnHeadingOption> options;
  auto events = markdown::scan(text, document.frontmatter.range.end);
  // A failed scan looks the same to callers as a document without level-2 headings.
  if (!events) return options;
  for (const markdown::Heading& heading : events->headings) {
    if (heading.level != 2) continue;
    ColumnHeadingOption option;
    for (const markdown::TextPiece& piece : heading.pieces) {
      if (piece.kind == markdown::TextPiece::Kind::Text || piece.kind == markdown::TextPiece::Kind::Code) {
        option.name += piece.text;
      } else {
        // Any other kind of piece becomes a line feed, which makes the heading unselectable in the
        // test below.
        option.name += '\n';
      }
    }
    const auto after = std::upper_bound(line_starts.begin(), line_starts.end(), heading.start);
    option.line = static_cast<std::uint64_t>(after - line_starts.begin());
    const std::size_t line_start = *(after - 1);
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    // The raw line must start with "##" and a blank at its first column. Underlined headings, and
    // those that are indented or sit inside a quote or list, are thereby listed but not
    // selectable.
    option.selectable = line.size() >= 3 && line.starts_with("##") && (line[2] == ' ' || line[2] == '\t') &&
                        !trim(option.name).empty() && option.name.find_first_of("\r\n") == std::string::npos &&
                        option.name.size() <= max_heading_name_bytes;
    if (!option.selectable) option.reason = std::string(kSingleLineReason);
    options.push_back(std::move(option));
  }
  std::unordered_map<std::string, std::size_t> uses;
  // Unselectable headings are counted too, so an underlined heading also blocks a plain one of the
  // same name. The duplicate reason replaces an earlier one.
  for (const ColumnHeadingOption& option : options) ++uses[option.name];
  for (ColumnHeadingOption& option : options) {
    if (uses[option.name] > 1) {
      option.selectable = false;
      option.reason = std::string(kDuplicateReason);
    }
  }
  return options;
}

error::Result<ColumnPreview> configure_columns(std::string_view source_path, const model::Document& document,
                                               const ColumnSetupSelection& selection) {
  if (!document.frontmatter.column_definitions.empty()) {
    return error::fail(invalid("当前来源已有列定义；此入口只初始化任务列，不覆盖已有配置。"));
  }
  if (selection.mode == Mode::DefaultsAndStart) {
    const std::string& id = selection.task_id;
    if (!valid_task_id(id)) return error::fail(error::Error::with_text(error::Kind::InvalidTaskId, id));
    // Duplicates are tested before the lookup, because a single returned task would not reveal
    // that the id is ambiguous.
    const std::vector<std::string> duplicates = document.duplicate_ids();
    if (std::find(duplicates.begin(), duplicates.end(), id) != duplicates.end()) {
      return error::fail(error::Error::with_text(error::Kind::DuplicateTaskId, id));
    }
    const model::Task* task = document.task(id);
    if (task == nullptr) return error::fail(error::Error::with_text(error::Kind::TaskNotFound, id));
    if (task->checked) return error::fail(invalid("只能通过此入口推进未归列且未完成的任务，请重新读取当前状态。"));
  }

  const std::vector<ColumnHeadingOption> options = heading_options(document);
  auto plans = plan_columns(options, selection);
  if (!plans) return error::fail(std::move(plans.error()));
  const std::string_view newline = newline_of(document);
  const std::string definitions = definition_lines(*plans, newline);

  const std::string_view yaml_text = document.frontmatter.yaml;
  // Only the first line that is neither blank nor a comment matters. If it opens a flow mapping,
  // block-style lines cannot be inserted into it.
  for (const RawLine& line : raw_lines(yaml_text)) {
    const std::string_view content = ltrim(yaml_text.substr(line.start, line.end - line.start));
    if (content.empty() || content.front() == '#') continue;
    if (content.front() == '{') return error::fail(invalid("暂不支持保真修改行内 YAML 映射；请使用块式 frontmatter。"));
    break;
  }

  std::string proposed = document.text;
  const std::size_t yaml_start = document.frontmatter.yaml_range.start;
  const yaml::Value& value = document.frontmatter.value.untagged();
  if (value.as_mapping() != nullptr && value.get("columns") != nullptr) {
    std::optional<std::pair<RawLine, std::pair<std::size_t, std::size_t>>> found;
    // The key exists but defines no columns. The search works on text, so exactly one line must
    // match; otherwise it is unclear which one the parser read. A bare `columns:` gives no match
    // and is refused.
    std::size_t matches = 0;
    for (const RawLine& line : raw_lines(yaml_text)) {
      if (auto brackets = empty_columns_brackets(yaml_text.substr(line.start, line.end - line.start))) {
        ++matches;
        found = std::pair{line, *brackets};
      }
    }
    if (matches != 1) return error::fail(invalid("暂不支持保真修改此 columns 写法；空列请使用 columns: []。"));
    const RawLine& line = found->first;
    // Inserted after the key's line first, so the bracket offsets before it still hold.
    proposed.insert(yaml_start + line.next, line.next == line.end ? std::string(newline) + definitions : definitions);
    // Only the brackets go, so a comment behind them survives: `columns: [] # x` becomes `columns:
    // # x` with the definitions below it.
    proposed.erase(yaml_start + line.start + found->second.first, found->second.second - found->second.first);
  } else {
    // The list goes ahead of the existing keys, whose text is left untouched.
    proposed.insert(yaml_start, std::string("columns:").append(newline).append(definitions));
  }

  const bool appends = std::any_of(plans->begin(), plans->end(), [](const ColumnPlan& p) { return p.created; });
  if (appends) {
    // First a missing final line break is supplied, then a blank line, so that the first new
    // heading does not join the last line of the body.
    if (proposed.empty() || proposed.back() != '\n') proposed += newline;
    proposed += newline;
    for (const ColumnPlan& plan : *plans) {
      if (!plan.created) continue;
      proposed.append("## ").append(plan.name).append(newline).append(newline);
    }
  }

  // Parsing the edited text shows whether the headings really count. In an unclosed code block,
  // for instance, the appended ones would be plain code and their columns would be missing.
  auto parsed = parse::parse_inner(proposed);
  if (!parsed) return error::fail(std::move(parsed.error()));
  // Equal counts plus a match for each plan, whose ids are distinct, mean that both sides hold the
  // same columns. Their order is not compared.
  bool columns_match = parsed->columns.size() == plans->size();
  for (const ColumnPlan& plan : *plans) {
    const bool present = std::any_of(parsed->columns.begin(), parsed->columns.end(), [&](const model::Column& c) {
      return c.id == plan.id && c.name == plan.name && (c.kind == std::optional<std::string>("done")) == plan.done;
    });
    columns_match = columns_match && present;
  }
  if (!columns_match) return error::fail(invalid("新列标题无法被识别；请检查未闭合代码块或重复标题。"));
  // Apart from `columns` the frontmatter must be equal as a value, and the number of tasks must
  // not change.
  if (!(without_columns(document.frontmatter.value) == without_columns(parsed->frontmatter.value)) ||
      parsed->tasks.size() != document.tasks.size()) {
    return error::fail(invalid("无法保真添加列配置，未写入文件。"));
  }

  if (selection.mode == Mode::DefaultsAndStart) {
    // The move needs the newly parsed document: the original has no "doing" column, and its
    // offsets no longer fit the edited text.
    auto moved = move_task_to_heading(*parsed, selection.task_id);
    if (!moved) return error::fail(std::move(moved.error()));
    proposed = std::move(*moved);
  }

  // The budget is checked before the diff is computed, and on the final text, so a task move is
  // included.
  if (auto fits = check_diff_budget(document.text, proposed); !fits) return error::fail(std::move(fits.error()));
  auto diff = history::diff_lines(document.text, proposed);
  if (!diff) return error::fail(std::move(diff.error()));
  return ColumnPreview{selection,
                       std::string(source_path),
                       text::fnv1a64_hex(document.text),
                       std::move(*plans),
                       std::move(proposed),
                       std::move(*diff)};
}

error::Result<std::string> move_task_to_heading(const model::Document& document, std::string_view task_id) {
  const model::Task* task = document.task(task_id);
  if (task == nullptr) return error::fail(error::Error::with_text(error::Kind::TaskNotFound, std::string(task_id)));
  const auto doing = std::find_if(document.columns.begin(), document.columns.end(),
                                  [](const model::Column& c) { return c.id == "doing"; });
  if (doing == document.columns.end()) return error::fail(error::Error::with_text(error::Kind::ColumnNotFound, "doing"));

  const std::string_view text = document.text;
  auto events = markdown::scan(text, document.frontmatter.range.end);
  std::optional<markdown::ListItem> item;
  if (events) item = item_of_checkbox(*events, task->checkbox_range.start);
  if (!item) return error::fail(invalid("无法定位任务完整 Markdown 列表项，未写入文件。"));
  std::size_t block_end = item->span.end;
  // The item's span can end in the middle of a line. The block is then extended past the next line
  // feed, so that whole lines are moved.
  if (block_end > 0 && block_end < text.size() && text[block_end - 1] != '\n') {
    const std::size_t lf = text.find('\n', block_end);
    block_end = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  const std::size_t block_start = task->line_with_break.start;
  const std::size_t insert_at = doing->range.start;
  // Only a target strictly inside the block is refused, since the text there is about to be
  // removed. A target at either edge lies outside it.
  if (insert_at > block_start && insert_at < block_end) {
    return error::fail(invalid("目标列位于任务自身内容中，无法安全移动。"));
  }

  const std::string_view block = text.substr(block_start, block_end - block_start);
  std::string moved;
  moved.reserve(block.size());
  // The task's own indent is cut from each line, so a nested task moves to the top level and its
  // children keep their relative depth. With an indent of two spaces, "  - [ ] a" and "    - b"
  // become "- [ ] a" and "  - b". Blank lines are copied whole, as they may be shorter than the
  // indent.
  for (const RawLine& line : raw_lines(block)) {
    const std::string_view whole = block.substr(line.start, line.next - line.start);
    if (trim(whole).empty()) {
      moved += whole;
      continue;
    }
    if (!whole.starts_with(task->indent)) return error::fail(invalid("任务续行缩进无法保真移动。"));
    moved += whole.substr(task->indent.size());
  }
  // A block taken from the end of the file may lack a line break, and the text after the insertion
  // point would then join its last line.
  if (moved.empty() || moved.back() != '\n') moved += newline_of(document);

  std::string result(text);
  result.erase(block_start, block.size());
  // Removing the block shifts later offsets by its original size, not by the dedented one. For a
  // block at 100 to 140, a target of 200 becomes 160, while a target of 50 stays.
  const std::size_t target = insert_at > block_start ? insert_at - block.size() : insert_at;
  result.insert(target, moved);

  auto parsed = parse::parse_inner(result);
  if (!parsed) return error::fail(std::move(parsed.error()));
  const model::Task* placed = parsed->task(task_id);
  // The id must still resolve, now in the "doing" column, and no task may have appeared or
  // vanished through the changed nesting.
  if (placed == nullptr || placed->column != std::optional<std::string>("doing") ||
      parsed->tasks.size() != document.tasks.size()) {
    return error::fail(invalid("任务移动后结构无法校验，未写入文件。"));
  }
  for (const model::Task& before : document.tasks) {
    // Tasks are paired by id across the two parses, so a single task without an id stops the move,
    // even if it is not the one being moved.
    if (!before.id) return error::fail(error::Error::simple(error::Kind::NoStableId));
    const model::Task* after = parsed->task(*before.id);
    if (after == nullptr) return error::fail(error::Error::simple(error::Kind::NoStableId));
    // Token counts and the presence of a note are compared first, because the steps below index
    // both token lists and dereference both notes.
    bool same = before.checked == after->checked && before.body == after->body &&
                before.tokens.size() == after->tokens.size() &&
                before.note.has_value() == after->note.has_value();
    for (std::size_t i = 0; same && i < before.tokens.size(); ++i) same = before.tokens[i].raw == after->tokens[i].raw;
    if (same && before.note) same = before.note->text == after->note->text;
    if (!same) return error::fail(invalid("任务内容校验失败，未写入文件。"));
  }
  return result;
}

}  // namespace vorn::column_setup
