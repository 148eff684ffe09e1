/*
 * Turns changes to a parsed task file into byte-range edits on its text and builds the new text
 * from them. apply_changes asks edits_for_change for the edits of each change in turn, and these
 * are computed against the same unmodified document, so task indexes and offsets do not shift as
 * changes add up. The edits are then checked for bounds and overlap, spliced in one forward pass,
 * and the result is compared with the old text outside the edited ranges before
 * parse::check_edited sees it. A failure at any step returns an error and no text. Moves render
 * the subtree's lines afresh and become either one in-place replacement or a deletion plus an
 * insertion.
 */
#include "core/taskfile/write.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/taskfile/parse.hpp"

namespace vorn::write {

namespace {

using model::Document;
using model::Range;
using model::Task;
using model::TokenKind;

constexpr std::string_view kOneLine = "task fields must remain on one line";
constexpr std::string_view kTokenWhitespace = "metadata token contains whitespace";
constexpr std::string_view kNoteEmpty = "note text is empty";
constexpr std::string_view kNoteMarkers = "note text must not contain HTML comment markers";
constexpr std::string_view kNeedsDone = "completion details require a done destination";
constexpr std::string_view kTargetInSubtree = "move target belongs to the task subtree";
constexpr std::string_view kMoveDropsText = "move would drop text between the moved tasks";
constexpr std::string_view kPolicyValue = "completion-policy must be strict or normal";

error::Error invalid_range() { return error::Error::simple(error::Kind::InvalidEditRange); }

// Guards the indexing of doc.tasks: callers run it before they touch the element, since the index
// comes from the change and may not fit this document.
error::Status check_task(const Document& doc, std::size_t task) {
  if (task >= doc.tasks.size()) return error::fail(invalid_range());
  return {};
}

// The end of a task's lines: after its note line when it has one.
std::size_t task_end(const Task& t) {
  return t.note ? t.note->line_with_break.end : t.line_with_break.end;
}

// True when p lies inside a line or at the end of a text without a final break. A line inserted
// there has to bring its own break in front, or it would be glued to the text before it.
bool after_line_start(std::string_view text, std::size_t p) { return p > 0 && text[p - 1] != '\n'; }

bool starts_with_break(std::string_view s) {
  return s.starts_with('\n') || s.starts_with("\r\n");
}

// Edits in the order they are validated and applied: by start, then end; of two
// insertions at one offset, text that stays on the current line goes before text
// that opens a new line. Ties keep change order.
std::vector<std::size_t> edit_order(const std::vector<Edit>& edits) {
  // Sorts indexes rather than edits, so the caller's vector keeps its order. For two insertions at
  // offset 40, " #x" has key (40, 40, 0) and "\n- [ ] y" has key (40, 40, 1), so the token comes
  // first even if its change came second.
  std::vector<std::size_t> order(edits.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto key = [&](std::size_t i) {
    const Edit& e = edits[i];
    return std::tuple(e.range.start, e.range.end, starts_with_break(e.text) ? 1 : 0);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  return order;
}

std::size_t line_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// ---- SetCompletionPolicy ------------------------------------------------------

error::Result<std::vector<Edit>> completion_policy_edits(const Document& doc,
                                                         model::CompletionPolicy policy) {
  // Scans the front matter line by line for the key and replaces just its value, which keeps the
  // key's spelling, the spacing and a trailing comment. Without the key, a new line goes in at the
  // end of the YAML range.
  const std::string_view text = doc.text;
  const std::string_view word = policy == model::CompletionPolicy::Strict ? "strict" : "normal";
  const Range yaml = doc.frontmatter.yaml_range;
  std::size_t pos = yaml.start;
  while (pos < yaml.end) {
    const std::size_t lf = text.find('\n', pos);
    // A line feed at or past yaml.end is outside the range, so the last line is cut at yaml.end
    // instead of running on into the text after it.
    const std::size_t next = (lf == std::string_view::npos || lf >= yaml.end) ? yaml.end : lf + 1;
    std::size_t end = next;
    while (end > pos && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    const std::size_t line_start = pos;
    // Advances before the checks below, because their continue statements would otherwise test the
    // same line forever.
    pos = next;
    const std::string_view line = text.substr(line_start, end - line_start);
    // An indented line belongs to a nested value, so a key of the same name inside another mapping
    // is not taken for the top-level one.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = text::trim_white_space(line.substr(0, colon));
    while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
    if (key != "completion-policy") continue;

    // Counted from the start of the document, not of the line, because the edit built below needs
    // document offsets.
    std::size_t vstart = line_start + colon + 1;
    while (vstart < end && text::is_blank(static_cast<unsigned char>(text[vstart]))) ++vstart;
    // A key without a value is an error here. Falling through to the insertion below would leave
    // the key in the file twice.
    if (vstart == end) return error::fail(error::invalid_frontmatter(std::string(kPolicyValue)));
    std::size_t vend = end;
    const char first = text[vstart];
    if (first == '"' || first == '\'') {
      // The replaced value includes both quotes, so "strict" in quotes becomes the bare word. If
      // the closing quote is missing, the rest of the line counts as the value.
      const std::size_t close = text.substr(0, end).find(first, vstart + 1);
      vend = close == std::string_view::npos ? end : close + 1;
    } else {
      if (first == '#') return error::fail(error::invalid_frontmatter(std::string(kPolicyValue)));
      // In YAML a # opens a comment only after white space. For `strict  # why` the value is cut
      // at the # and then trimmed back to `strict`, so the comment and its spacing survive; `a#b`
      // is one value.
      for (std::size_t i = vstart + 1; i < end; ++i) {
        if (text[i] == '#' && text::is_ascii_white_space(static_cast<unsigned char>(text[i - 1]))) {
          vend = i;
          break;
        }
      }
      while (vend > vstart && text::is_blank(static_cast<unsigned char>(text[vend - 1]))) --vend;
      if (vend == vstart) return error::fail(error::invalid_frontmatter(std::string(kPolicyValue)));
    }
    return std::vector<Edit>{make_edit(text, {vstart, vend}, std::string(word))};
  }
  // The new line carries a break after it but none before it, so yaml.end has to be the start of a
  // line.
  const std::size_t p = yaml.end;
  return std::vector<Edit>{
      make_edit(text, {p, p}, fmt::format("completion-policy: {}{}", word, line_break_before(doc, p)))};
}

// ---- Body ----------------------------------------------------------------------

// The body verbatim. An empty body has the first token (if any) right at the body
// start; a new body is kept apart from it by one space, or the two would read back
// as one word of the body.
Edit set_body_edit(const Document& doc, const Task& t, const std::string& body) {
  // The order of the tests matters: r.end is checked against the line end before that byte is
  // read, and body is known to be non-empty before back() is called. With a token at the body
  // start, the body "call" is written as "call ", while "call " is left as it is.
  const Range r = t.body_range;
  const bool glued = r.empty() && !body.empty() && r.end < t.line_range.end &&
                     !text::is_ascii_white_space(static_cast<unsigned char>(doc.text[r.end])) &&
                     !text::is_ascii_white_space(static_cast<unsigned char>(body.back()));
  return make_edit(doc.text, r, glued ? body + " " : body);
}

// ---- Tokens --------------------------------------------------------------------

error::Result<std::vector<Edit>> upsert_token_edits(const Document& doc,
                                                    const change::UpsertToken& c) {
  if (auto s = ensure_single_line(c.token); !s) return error::fail(s.error());
  if (auto s = validate_token(c.value, c.token); !s) return error::fail(s.error());
  if (auto s = check_task(doc, c.task); !s) return error::fail(s.error());
  const Task& t = doc.tasks[c.task];
  const TokenKind kind = model::kind_of(c.value);
  // The first token of the same kind is replaced, even for kinds a task can carry several of, so a
  // second tag is not added this way. If no token matches, the new one goes at the end of the
  // line.
  for (const model::MetadataToken& token : t.tokens) {
    if (token.kind() == kind) return std::vector<Edit>{make_edit(doc.text, token.range, c.token)};
  }
  const std::size_t end = t.line_range.end;
  // No blank is added when the line ends where the body would start, or when it already ends in
  // white space. Otherwise "- [ ] call" with "#x" becomes "- [ ] call #x".
  const bool space = !(end <= t.body_range.start ||
                       text::is_ascii_white_space(static_cast<unsigned char>(doc.text[end - 1])));
  return std::vector<Edit>{make_edit(doc.text, {end, end}, space ? " " + c.token : c.token)};
}

// A token's range, widened by the one white-space byte before it when the token
// stands after the body, so that removing it leaves no blank behind.
Range token_removal_range(const Document& doc, const Task& t, const model::MetadataToken& token) {
  // With a body ending at 10 and tokens at 11..14 and 15..18, the ranges become 10..14 and 14..18.
  // They touch without overlapping, so both tokens can be removed in one call. A token starting
  // right at the body end keeps its range.
  Range r = token.range;
  if (r.start > t.body_range.end &&
      text::is_ascii_white_space(static_cast<unsigned char>(doc.text[r.start - 1])))
    --r.start;
  return r;
}

// ---- Notes ---------------------------------------------------------------------

std::string note_line(std::string_view indent, std::string_view note, std::string_view id) {
  // The task's ID goes into the trailing marker, which is why both callers refuse a task without
  // one.
  return fmt::format("{}      ↳ {} <!--n:{}-->", indent, note, id);
}

error::Result<std::vector<Edit>> set_note_edits(const Document& doc, const change::SetNote& c) {
  if (auto s = ensure_single_line(c.text); !s) return error::fail(s.error());
  if (auto s = validate_note_text(c.text); !s) return error::fail(s.error());
  if (auto s = check_task(doc, c.task); !s) return error::fail(s.error());
  const Task& t = doc.tasks[c.task];
  if (!t.id) return error::fail(error::Error::simple(error::Kind::NoStableId));
  std::string line = note_line(t.indent, c.text, *t.id);
  // line_range leaves out the break, so the old note's line break stays in place and the new line
  // needs none.
  if (t.note) return std::vector<Edit>{make_edit(doc.text, t.note->line_range, std::move(line))};
  const std::size_t p = t.line_with_break.end;
  const std::string_view b = line_break_before(doc, p);
  // If the task is the last line of a text without a final break, the break goes in front and none
  // follows, so the text still ends without one. In the usual case p is the start of the next line
  // and the break goes after the note.
  std::string inserted = after_line_start(doc.text, p) ? fmt::format("{}{}", b, line)
                                                        : fmt::format("{}{}", line, b);
  return std::vector<Edit>{make_edit(doc.text, {p, p}, std::move(inserted))};
}

// ---- Lines ---------------------------------------------------------------------

error::Result<std::vector<Edit>> insert_line_edits(const Document& doc,
                                                   const change::InsertTaskLine& c) {
  if (auto s = ensure_single_line(c.line); !s) return error::fail(s.error());
  std::string_view rest = c.line;
  while (!rest.empty() && text::is_blank(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  // Just the list marker and the opening bracket are checked here, after leading blanks. The line
  // as a whole is judged with the edited text, when apply_changes calls parse::check_edited.
  if (!(rest.starts_with("- [") || rest.starts_with("+ [") || rest.starts_with("* [")))
    return error::fail(error::invalid_task_line(c.line));
  auto p = insertion_offset(doc, c.position, c.column);
  if (!p) return error::fail(p.error());
  const std::string_view b = line_break_before(doc, *p);
  // The break after the line is added in both cases. At the end of a text without a final break,
  // "- [ ] a" is followed by "\n- [ ] b\n".
  std::string inserted = fmt::format("{}{}{}", after_line_start(doc.text, *p) ? b : "", c.line, b);
  return std::vector<Edit>{make_edit(doc.text, {*p, *p}, std::move(inserted))};
}

// ---- Moves ---------------------------------------------------------------------

const model::Column* find_column(const Document& doc, std::string_view id) {
  // The first match wins if two columns share an ID. The pointer refers into doc.columns and lasts
  // no longer than that vector's elements.
  for (const model::Column& col : doc.columns)
    if (col.id == id) return &col;
  return nullptr;
}

// A line's content with any leading spaces, tabs and block-quote markers removed,
// and without its line break.
std::string_view line_content_after_quotes(std::string_view text, std::size_t start, std::size_t next) {
  std::string_view line = text.substr(start, next - start);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && (text::is_blank(static_cast<unsigned char>(line.front())) || line.front() == '>'))
    line.remove_prefix(1);
  return line;
}

// One to six # and then a blank or the end of the line: "## Done" and "##" pass, "#tag" and seven
// # do not.
bool is_atx_heading_line(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  return hashes >= 1 && hashes <= 6 &&
         (hashes == line.size() || text::is_blank(static_cast<unsigned char>(line[hashes])));
}

// Accepts a single hyphen too, as Markdown does. Leading blanks are not handled here because the
// caller has already removed them.
bool is_setext_underline(std::string_view line) {
  while (!line.empty() && text::is_blank(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  return !line.empty() && line.find_first_not_of('-') == std::string_view::npos;
}

// Where the first task of a column without tasks goes: the line after its heading.
// A heading written as text over a line of hyphens reports only its first text line,
// so the new line goes after the underline; in between it would end the heading.
std::size_t empty_column_offset(const Document& doc, const model::Column& col) {
  const std::string_view text = doc.text;
  if (is_atx_heading_line(line_content_after_quotes(text, col.heading_range.start, col.heading_range.end)))
    return col.range.start;
  std::size_t pos = col.range.start;
  while (pos < col.range.end) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t next = lf == std::string_view::npos || lf >= col.range.end ? col.range.end : lf + 1;
    const std::string_view line = line_content_after_quotes(text, pos, next);
    if (is_setext_underline(line)) return next;
    // A blank line ends the paragraph that could have been the heading, so hyphens further down
    // are a rule of their own and the offset stays at the start of the column's range.
    if (line.empty()) break;
    pos = next;
  }
  return col.range.start;
}

// Goes by the column's kind, not by its ID or title. A task without a column is never in a done
// column.
bool is_done_column(const Document& doc, const std::optional<std::string>& id) {
  if (!id) return false;
  for (const model::Column& col : doc.columns)
    if (col.id == *id && col.kind && *col.kind == "done") return true;
  return false;
}

// True when [from, to) consists of whole lines that hold nothing but blanks.
bool only_blank_lines(std::string_view text, std::size_t from, std::size_t to) {
  // An empty stretch passes, which is the usual case of a task line directly after the previous
  // task or its note.
  for (std::size_t i = from; i < to; ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Checks the request, renders the subtree's lines for their new place and returns the edits. The
// checks come first, so a refused move produces no edits at all.
error::Result<std::vector<Edit>> move_edits(const Document& doc, const change::MoveSubtree& c) {
  if (auto s = check_task(doc, c.task); !s) return error::fail(s.error());
  const model::Column* destination = find_column(doc, c.column);
  if (!destination) return error::fail(error::Error::with_text(error::Kind::ColumnNotFound, c.column));
  const bool destination_done = destination->kind && *destination->kind == "done";
  if (destination_done) {
    if (c.completion_note) {
      if (auto s = ensure_single_line(*c.completion_note); !s) return error::fail(s.error());
      if (auto s = validate_note_text(*c.completion_note); !s) return error::fail(s.error());
    }
  } else if (c.completion_note || c.evidence) {
    // Completion details for a destination that is not done are refused rather than silently
    // dropped.
    return error::fail(error::invalid_task_line(std::string(kNeedsDone)));
  }
  const Task& root = doc.tasks[c.task];
  const bool source_done = is_done_column(doc, root.column);

  const std::size_t last = subtree_last(doc, c.task);
  const bool targets_task = c.position.kind == Position::Kind::Before ||
                            c.position.kind == Position::Kind::After;
  // The root itself is not refused as a target: its offset then falls on or inside the old range,
  // and the subtree is rewritten in place further down. A task below the root cannot be a target
  // because it is moving too.
  if (targets_task && c.position.task > c.task && c.position.task <= last)
    return error::fail(error::invalid_task_line(std::string(kTargetInSubtree)));

  const Range old{root.line_with_break.start, task_end(doc.tasks[last])};
  // Only task lines, their notes and blank lines travel; refuse rather than lose
  // any other text lying between the moved tasks.
  for (std::size_t i = c.task + 1; i <= last; ++i) {
    // Compares neighbours: the gap runs from the end of one task, note included, to the line start
    // of the next. Blank lines in it are not rendered again, so the moved tasks end up directly
    // under one another.
    if (!only_blank_lines(doc.text, task_end(doc.tasks[i - 1]), doc.tasks[i].line_with_break.start))
      return error::fail(error::invalid_task_line(std::string(kMoveDropsText)));
  }

  // Has to run before the next statement, since it is what checks c.position.task against the
  // number of tasks.
  auto p = insertion_offset(doc, c.position, c.column);
  if (!p) return error::fail(p.error());
  // Beside another task the root takes that task's indent; at the start or end of a column it goes
  // to the left margin.
  const std::string_view base_indent =
      targets_task ? std::string_view(doc.tasks[c.position.task].indent) : std::string_view();
  // Taken at the destination, so the moved lines get the break used there and not the one they
  // had.
  const std::string_view b = line_break_before(doc, *p);

  MoveSettings settings;
  settings.base_indent = base_indent;
  settings.destination_done = destination_done;
  settings.source_done = source_done;
  if (c.completion_note) settings.completion_note = *c.completion_note;
  if (c.evidence) settings.evidence = std::pair<std::string_view, std::string_view>(c.evidence->first, c.evidence->second);

  std::string rendered;
  rendered.reserve(old.size() + 64);
  for (std::size_t i = c.task; i <= last; ++i) {
    auto lines = render_moved_task_line(doc, c.task, i, settings);
    if (!lines) return error::fail(lines.error());
    rendered += lines->line;
    rendered += b;
    if (lines->note) {
      rendered += *lines->note;
      rendered += b;
    }
  }

  const std::string_view old_text = doc.slice(old);
  // A target on either edge of the old range or within it means the subtree stays where it is. One
  // replacement covers this; an insertion inside the deleted range would be rejected by
  // validate_edits as an overlap.
  if (*p == old.end || (*p >= old.start && *p < old.end)) {
    const bool old_has_break = old_text.ends_with('\n') || old_text.ends_with('\r');
    // Each rendered line ends in a break. If the old range ended the text without one, the last
    // break is taken off again so the end of the text stays as it was.
    if (!old_has_break && rendered.ends_with(b)) rendered.resize(rendered.size() - b.size());
    // Identical text gives no edits, so a move that changes nothing is a success and not an empty
    // rewrite.
    if (rendered == old_text) return std::vector<Edit>{};
    return std::vector<Edit>{make_edit(doc.text, old, std::move(rendered))};
  }
  std::vector<Edit> edits;
  edits.push_back(make_edit(doc.text, old, std::string()));
  // The target is the end of a text without a final break, so the break is needed to start a new
  // line. The order of the two edits here does not matter, as edit_order sorts them.
  if (after_line_start(doc.text, *p)) rendered.insert(0, b);
  edits.push_back(make_edit(doc.text, {*p, *p}, std::move(rendered)));
  return edits;
}

}  // namespace

// ---- Helpers -------------------------------------------------------------------

std::string_view line_break_before(const model::Document& doc, std::size_t offset) {
  // A CRLF directly before the offset decides; otherwise the document's own line ending does. In a
  // CRLF document an LF before the offset therefore still gives CRLF. The returned view refers to
  // a literal and does not depend on doc.
  const std::string_view text = doc.text;
  offset = std::min(offset, text.size());
  if (offset >= 2 && text[offset - 2] == '\r' && text[offset - 1] == '\n') return "\r\n";
  if (doc.line_ending == model::LineEnding::CrLf) return "\r\n";
  return "\n";
}

// A lone carriage return is refused as well as a line feed, in line with the line scans here that
// strip both.
error::Status ensure_single_line(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return error::fail(error::invalid_task_line(std::string(kOneLine)));
  return {};
}

error::Status validate_token(const model::MetadataValue& value, std::string_view token) {
  // An ID token has to be exactly the marker built from its value, so the ID in the value and the
  // one in the text cannot differ. The other kinds are checked for their word count alone.
  if (const auto* id = std::get_if<model::value::StableId>(&value)) {
    if (!model::is_valid_task_id(id->id) || token != fmt::format("<!--t:{}-->", id->id))
      return error::fail(error::Error::with_text(error::Kind::InvalidTaskId, id->id));
    return {};
  }
  // Plain text may hold several words, so it skips the count below.
  if (model::kind_of(value) == TokenKind::Plain) return {};
  // Exactly one word when split at white space.
  std::size_t words = 0;
  // Counts the changes from white space to non-space, with Unicode spaces included. A byte that
  // does not decode counts as part of a word and advances by one, so the loop ends on invalid
  // UTF-8 too. An empty token has 0 words and is refused.
  bool in_word = false;
  for (std::size_t pos = 0; pos < token.size();) {
    const auto d = text::decode_utf8(token, pos);
    const bool space = d && text::is_white_space(d->code_point);
    if (!space && !in_word) ++words;
    in_word = !space;
    pos += d ? d->length : 1;
  }
  if (words != 1) return error::fail(error::invalid_task_line(std::string(kTokenWhitespace)));
  return {};
}

// note_line puts an HTML comment with the ID after the text. A comment marker inside the text
// would open or close a comment early and break up that ending.
error::Status validate_note_text(std::string_view text) {
  if (text::trim_white_space(text).empty())
    return error::fail(error::invalid_task_line(std::string(kNoteEmpty)));
  if (text.find("<!--") != std::string_view::npos || text.find("-->") != std::string_view::npos)
    return error::fail(error::invalid_task_line(std::string(kNoteMarkers)));
  return {};
}

// Records which old lines the edit may touch, for the error report of validate_changed_lines. The
// range is not checked here; line_of and the clamp below tolerate a bad one until validate_edits
// rejects it.
Edit make_edit(std::string_view text, model::Range range, std::string replacement) {
  Edit e{std::move(replacement), range, {}};
  const std::size_t first = line_of(text, range.start);
  const std::size_t last_byte = range.end > range.start ? range.end - 1 : range.start;
  std::size_t last = first;
  if (last_byte > range.start && range.start < text.size()) {
    const std::size_t to = std::min(last_byte, text.size());
    last += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(range.start),
                                                text.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
  }
  for (std::size_t line = first; line <= last; ++line) e.expected_lines.insert(line);
  return e;
}

// Checks the ranges first and then neighbours in sorted order. Comparing neighbours is enough:
// once each edit starts at or after the end of the one before, no two further apart can overlap.
error::Status validate_edits(std::string_view text, const std::vector<Edit>& edits) {
  const std::vector<std::size_t> order = edit_order(edits);
  for (std::size_t i : order) {
    const Range r = edits[i].range;
    // The bounds come first so that the boundary test gets offsets within the text. The boundary
    // test keeps an edit from splitting a UTF-8 character.
    if (r.start > r.end || r.end > text.size() || !text::is_char_boundary(text, r.start) ||
        !text::is_char_boundary(text, r.end))
      return error::fail(invalid_range());
  }
  for (std::size_t k = 1; k < order.size(); ++k) {
    const Edit& a = edits[order[k - 1]];
    const Edit& b = edits[order[k]];
    // Edits may touch: 10..20 and 20..25 pass, 10..20 and 15..18 fail. Two changes that replace
    // the same checkbox fail here as well.
    if (b.range.start < a.range.end) return error::fail(error::Error::simple(error::Kind::EditOverlap));
    // Appending two new tokens to one task in a single call ends here, since neither text starts
    // with a break. At most two insertions can share an offset, because a third would break the
    // rule with one of its neighbours.
    if (a.range.empty() && b.range.empty() && a.range.start == b.range.start) {
      // Text for the end of the current line, then text that opens a new line, is
      // the one pair of insertions at one offset with a defined order.
      if (starts_with_break(a.text) || !starts_with_break(b.text))
        return error::fail(error::Error::simple(error::Kind::EditOverlap));
    }
  }
  return {};
}

error::Status validate_changed_lines(std::string_view old_text, std::string_view new_text,
                                     const std::vector<Edit>& edits) {
  // The old offset of the first byte where `count` old bytes from `old_pos` and the
  // new bytes from `new_pos` differ (a missing new byte counts as a difference).
  auto difference = [&](std::size_t old_pos, std::size_t count,
                        std::size_t new_pos) -> std::optional<std::size_t> {
    // new_pos may already be past the end of the new text; then nothing is available, and the
    // subtraction must not wrap.
    const std::size_t available = new_pos <= new_text.size() ? new_text.size() - new_pos : 0;
    const std::size_t n = std::min(count, available);
    for (std::size_t i = 0; i < n; ++i)
      if (old_text[old_pos + i] != new_text[new_pos + i]) return old_pos + i;
    if (available < count) return old_pos + n;
    return std::nullopt;
  };
  // Reports the old line where the texts part, together with the union of the lines the edits were
  // expected to touch.
  auto failure = [&](std::size_t old_offset) {
    std::set<std::size_t> expected;
    for (const Edit& e : edits) expected.insert(e.expected_lines.begin(), e.expected_lines.end());
    return error::fail(error::Error::write_validation(
        {line_of(old_text, old_offset)}, std::vector<std::uint64_t>(expected.begin(), expected.end())));
  };
  std::size_t old_pos = 0;
  std::size_t new_pos = 0;
  for (std::size_t i : edit_order(edits)) {
    const Edit& e = edits[i];
    // Only edits that passed validate_edits can be walked.
    if (e.range.start < old_pos || e.range.end < e.range.start || e.range.end > old_text.size())
      return error::fail(invalid_range());
    // The check above guarantees that the start is not before old_pos, which keeps this unsigned
    // subtraction from wrapping.
    const std::size_t keep = e.range.start - old_pos;
    if (auto at = difference(old_pos, keep, new_pos)) return failure(*at);
    // The inserted text is skipped by its length and not compared. With old "abcdef" and 2..4
    // replaced by "XYZ", "ab" is compared first, then new_pos is 5 and old_pos is 4, so "ef" is
    // compared at those offsets.
    new_pos += keep + e.text.size();
    old_pos = e.range.end;
  }
  const std::size_t rest = old_text.size() - old_pos;
  if (auto at = difference(old_pos, rest, new_pos)) return failure(*at);
  // The comparison above covers the old bytes only. This catches surplus bytes at the end of the
  // new text, and a text that is too short when no old bytes are left to compare.
  if (new_pos > new_text.size() || new_text.size() - new_pos != rest) return failure(old_text.size());
  return {};
}

// The subtree is the run of deeper tasks directly after the root. With levels 0, 1, 2, 1, 0 in one
// column, root 0 gives 3 and root 1 gives 2; a task without children gives itself. The index must
// be valid, so callers run check_task first.
std::size_t subtree_last(const model::Document& doc, std::size_t task) {
  const Task& root = doc.tasks[task];
  std::size_t last = task;
  while (last + 1 < doc.tasks.size()) {
    const Task& next = doc.tasks[last + 1];
    // A deeper task under another column heading is not part of the subtree.
    if (next.level <= root.level || next.column != root.column) break;
    ++last;
  }
  return last;
}

error::Result<std::size_t> insertion_offset(const model::Document& doc, const Position& position,
                                            const std::optional<std::string>& column) {
  const auto& tasks = doc.tasks;
  switch (position.kind) {
    case Position::Kind::Before:
      if (auto s = check_task(doc, position.task); !s) return error::fail(s.error());
      return tasks[position.task].line_with_break.start;
    case Position::Kind::After: {
      if (auto s = check_task(doc, position.task); !s) return error::fail(s.error());
      const Task& t = tasks[position.task];
      // Looks for the next task at the same level or higher in this column and inserts right above
      // it. With levels 0, 1, 1, 0, After task 0 means the line start of task 3, so the children
      // stay with their parent and so does text between them and task 3.
      for (std::size_t i = position.task + 1; i < tasks.size(); ++i) {
        if (tasks[i].level <= t.level && tasks[i].column == t.column)
          return tasks[i].line_with_break.start;
      }
      // No such task follows, so the new line goes below the last descendant and its note.
      std::size_t last = position.task;
      while (last + 1 < tasks.size() && tasks[last + 1].column == t.column &&
             tasks[last + 1].level > t.level)
        ++last;
      return task_end(tasks[last]);
    }
    case Position::Kind::ColumnStart:
    case Position::Kind::ColumnEnd: {
      const Task* first = nullptr;
      const Task* last = nullptr;
      // Matches tasks by their column value, so an empty `column` selects the tasks that stand
      // under no column. The first and last match give the two ends.
      for (const Task& t : tasks) {
        if (t.column != column) continue;
        if (!first) first = &t;
        last = &t;
      }
      if (first) {
        return position.kind == Position::Kind::ColumnStart ? first->line_with_break.start
                                                            : task_end(*last);
      }
      // Without matching tasks the start and the end are the same place: after the front matter
      // for no column, otherwise below the column's heading.
      if (!column) return doc.frontmatter.range.end;
      if (const model::Column* col = find_column(doc, *column)) return empty_column_offset(doc, *col);
      return error::fail(error::Error::with_text(error::Kind::ColumnNotFound, *column));
    }
  }
  return error::fail(invalid_range());
}

// Builds one task's line, and its note if it keeps one, for the destination. move_edits calls it
// for the root and each descendant; the document is only read, and the lines come back without
// breaks.
error::Result<MovedTaskLines> render_moved_task_line(const model::Document& doc, std::size_t root_index,
                                                     std::size_t task,
                                                     const MoveSettings& settings) {
  if (root_index >= doc.tasks.size() || task >= doc.tasks.size()) return error::fail(invalid_range());
  const Task& root = doc.tasks[root_index];
  const Task& t = doc.tasks[task];
  const bool is_root = task == root_index;
  const std::string_view text = doc.text;

  // Swaps the root's indent for the base and keeps what lies beyond it. With a root at 2 spaces, a
  // child at 4 and an empty base, they become 0 and 2. An indent that does not begin with the
  // root's, such as a tab against spaces, is appended whole.
  std::string new_indent(settings.base_indent);
  if (std::string_view(t.indent).starts_with(root.indent))
    new_indent += std::string_view(t.indent).substr(root.indent.size());
  else
    new_indent += t.indent;

  // The root follows the destination. Descendants are checked when entering done and unchecked
  // when leaving it, where their progress and failure tokens stay. When both columns are alike
  // they keep their state, and those already checked lose these tokens.
  bool checked = t.checked;
  bool strip = false;
  if (is_root) {
    checked = settings.destination_done;
    strip = settings.destination_done;
  } else if (settings.destination_done && !settings.source_done) {
    checked = true;
    strip = true;
  } else if (!settings.destination_done && settings.source_done) {
    checked = false;
  } else {
    strip = t.checked;
  }

  struct Replacement {
    std::size_t start;
    std::size_t end;
    std::string text;
  };
  // Replacement offsets count from the start of this line, while the task's ranges count from the
  // start of the document, so base is subtracted from them.
  const std::size_t base = t.line_range.start;
  const std::string_view content = doc.slice(t.line_range);
  std::vector<Replacement> replacements;
  if (new_indent != t.indent) replacements.push_back({0, t.indent.size(), new_indent});
  if (checked != t.checked)
    replacements.push_back({t.checkbox_range.start - base, t.checkbox_range.end - base,
                            checked ? "[x]" : "[ ]"});
  if (strip) {
    for (const model::MetadataToken& token : t.tokens) {
      if (token.kind() != TokenKind::Progress && token.kind() != TokenKind::Failed) continue;
      const Range r = token_removal_range(doc, t, token);
      replacements.push_back({r.start - base, r.end - base, std::string()});
    }
  }
  if (is_root && settings.evidence) {
    const auto [from, to] = *settings.evidence;
    std::string token = fmt::format("🔗{}..{}", from, to);
    if (auto s = validate_token(model::value::Evidence{std::string(from), std::string(to)}, token); !s)
      return error::fail(s.error());
    // The first evidence token is replaced and later ones stay. If there is none, the new token
    // goes at the end of the line.
    const auto existing = std::find_if(t.tokens.begin(), t.tokens.end(), [](const auto& tk) {
      return tk.kind() == TokenKind::Evidence;
    });
    if (existing != t.tokens.end()) {
      replacements.push_back({existing->range.start - base, existing->range.end - base, std::move(token)});
    } else {
      const bool space = !content.empty() && !text::is_ascii_white_space(static_cast<unsigned char>(content.back()));
      replacements.push_back({content.size(), content.size(), space ? " " + token : token});
    }
  }
  // Sorted by start and then applied from the right, so a replacement that changes the length does
  // not shift the offsets of those still to come.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
  std::string line(content);
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it)
    line.replace(it->start, it->end - it->start, it->text);

  MovedTaskLines out{std::move(line), std::nullopt};
  // A completion note takes the place of the root's present note. Descendants never get one, and a
  // root that was already checked keeps its own note if no new one is given.
  if (is_root && settings.destination_done && settings.completion_note) {
    if (!t.id) return error::fail(error::Error::simple(error::Kind::NoStableId));
    out.note = note_line(new_indent, *settings.completion_note, *t.id);
  } else if (is_root && settings.destination_done && !t.checked) {
    // An open task that is moved into done loses its working note.
  } else if (t.note) {
    // Keeps the note's indent relative to its task: with the task at 2 spaces and the note at 8,
    // the remaining 6 follow the new indent. The text after the indent is copied unchanged.
    std::string_view note_indent = t.note->indent;
    if (note_indent.starts_with(t.indent)) note_indent.remove_prefix(t.indent.size());
    const std::size_t rest = t.note->line_range.start + t.note->indent.size();
    out.note = fmt::format("{}{}{}", new_indent, note_indent,
                           text.substr(rest, t.note->line_range.end - rest));
  }
  return out;
}

// Translates one change into edits without touching the document. An empty list is a success and
// means there is nothing to do.
error::Result<std::vector<Edit>> edits_for_change(const model::Document& doc, const Change& change) {
  using Edits = error::Result<std::vector<Edit>>;
  const std::string_view text = doc.text;
  return std::visit(
      [&](const auto& c) -> Edits {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, change::SetCompletionPolicy>) {
          return completion_policy_edits(doc, c.policy);
        } else if constexpr (std::is_same_v<C, change::SetChecked>) {
          if (auto s = check_task(doc, c.task); !s) return error::fail(s.error());
          return std::vector<Edit>{
              make_edit(text, doc.tasks[c.task].checkbox_range, c.checked ? "[x]" : "[ ]")};
        } else if constexpr (std::is_same_v<C, change::SetBody>) {
          if (auto s = ensure_single_line(c.body); !s) return error::fail(s.error());
          if (auto s = check_task(doc, c.task); !s) return error::fail(s.error());
          return std::vector<Edit>{set_body_edit(doc, doc.tasks[c.task], c.body)};
        } else if constexpr (std::is_same_v<C, change::UpsertToken>) {
          return upsert_token_edits(doc, c);
        } else if constexpr (std::is_same_v<C, change::RemoveToken>) {
          if (auto s = check_task(doc, c.task); !s) return error::fail(s.error());
          const Task& t = doc.tasks[c.task];
          if (c.index >= t.tokens.size()) return error::fail(invalid_range());
          return std::vector<Edit>{make_edit(text, token_removal_range(doc, t, t.tokens[c.index]), "")};
        } else if constexpr (std::is_same_v<C, change::InsertTaskLine>) {
          return insert_line_edits(doc, c);
        } else if constexpr (std::is_same_v<C, change::DeleteTask>) {
          if (auto s = check_task(doc, c.task); !s) return error::fail(s.error());
          const Task& t = doc.tasks[c.task];
          // Removes the task and its note but leaves deeper tasks below it in place; DeleteSubtree
          // takes those along.
          return std::vector<Edit>{make_edit(text, {t.line_with_break.start, task_end(t)}, "")};
        } else if constexpr (std::is_same_v<C, change::DeleteSubtree>) {
          if (auto s = check_task(doc, c.task); !s) return error::fail(s.error());
          const std::size_t last = subtree_last(doc, c.task);
          // One range from the root's line to the end of the last descendant, so whatever lies
          // between the tasks goes too, unlike a move, which refuses such text.
          return std::vector<Edit>{make_edit(
              text, {doc.tasks[c.task].line_with_break.start, task_end(doc.tasks[last])}, "")};
        } else if constexpr (std::is_same_v<C, change::MoveSubtree>) {
          return move_edits(doc, c);
        } else if constexpr (std::is_same_v<C, change::SetNote>) {
          return set_note_edits(doc, c);
        } else {
          // Makes the build fail when Change gains an alternative that has no branch above.
          static_assert(std::is_same_v<C, change::RemoveNote>);
          if (auto s = check_task(doc, c.task); !s) return error::fail(s.error());
          const Task& t = doc.tasks[c.task];
          // Removing a note that is not there is no error. Otherwise the break goes with the line,
          // so no empty line is left.
          if (!t.note) return std::vector<Edit>{};
          return std::vector<Edit>{make_edit(text, t.note->line_with_break, "")};
        }
      },
      change);
}

error::Result<std::string> apply_changes(const model::Document& doc,
                                         const std::vector<Change>& changes) {
  // Edits are collected for the whole list before any text is built. After deleting task 0, a
  // change to task 1 in the same list still means the document's original task 1.
  std::vector<Edit> edits;
  for (const Change& change : changes) {
    auto more = edits_for_change(doc, change);
    if (!more) return error::fail(more.error());
    for (Edit& e : *more) edits.push_back(std::move(e));
  }
  const std::string_view old_text = doc.text;
  if (!edits.empty()) {
    // Has to pass before the splice below, where an overlap would make e.range.start - pos wrap.
    if (auto s = validate_edits(old_text, edits); !s) return error::fail(s.error());
  }

  // One forward pass builds the new text; equivalent to replacing from the last
  // edit back to the first.
  const std::vector<std::size_t> order = edit_order(edits);
  // Counts the inserted bytes without subtracting the removed ones, so the reserved size is enough
  // for the result.
  std::size_t added = 0;
  for (const Edit& e : edits) added += e.text.size();
  std::string out;
  out.reserve(old_text.size() + added);
  std::size_t pos = 0;
  for (std::size_t i : order) {
    const Edit& e = edits[i];
    // Copies the untouched text up to the edit; pos then jumps over the replaced bytes, and the
    // text after the last edit follows the loop.
    out.append(old_text, pos, e.range.start - pos);
    out += e.text;
    pos = e.range.end;
  }
  out.append(old_text, pos, std::string_view::npos);

  if (auto s = validate_changed_lines(old_text, out, edits); !s) return error::fail(s.error());
  // The lines no edit touched are read as they were in the document.
  std::vector<parse::Replaced> replaced;
  // Pairs each old range with the length of its new text, in the order of the splice, so that old
  // offsets can be mapped to offsets in the result. With no edits the list is empty and the
  // unchanged text is still checked.
  replaced.reserve(order.size());
  for (std::size_t i : order) replaced.push_back({edits[i].range, edits[i].text.size()});
  if (auto parses = parse::check_edited(doc, out, replaced); !parses) return error::fail(std::move(parses.error()));
  return out;
}

}  // namespace vorn::write
