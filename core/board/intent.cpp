/*
 * Turns one board intent into a list of write::Change values and carries them through a locked
 * read, check and replace of the task file. The builders only read the parsed document and either
 * return changes or refuse, so a rule violation ends the cycle before the file is touched.
 * intent_changes picks the builder, apply_intent runs the cycle around it, and mutate and
 * create_task are thin callers that keep the derived board or the new ID. Task indexes inside the
 * changes refer to the document as parsed under the lock, so changes must be applied to that same
 * document.
 */
#include "core/board/intent.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/taskfile/history.hpp"
#include "core/taskfile/id.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/parse.hpp"
#include "core/taskfile/write_file.hpp"

namespace vorn::desktop {

namespace {

// Inherits the call operator of each lambda into one overload set, so std::visit picks the lambda
// by the variant's active type. A variant alternative that no lambda accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base list from the lambdas passed in, since closure types have no name that could be
// written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Gives broken intent rules one error kind, so only the message tells them apart.
error::Error refuse(std::string message) { return error::invalid_task_line(std::move(message)); }

bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// A lone \r counts as well as \n, because a task has to stay on a single line of the file.
bool has_line_break(std::string_view text) {
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

// The index of the first task carrying stable ID `id`.
error::Result<std::size_t> find_task(const model::Document& document, std::string_view id) {
  // The scan is linear and the first match wins, so with duplicate IDs the later tasks can't be
  // reached. A task without an ID never matches.
  for (std::size_t i = 0; i < document.tasks.size(); ++i) {
    const std::optional<std::string>& task_id = document.tasks[i].id;
    if (task_id && *task_id == id) return i;
  }
  return error::fail(error::Error::with_text(error::Kind::TaskNotFound, std::string(id)));
}

// Pads with zeros to a fixed width: month 3 and day 7 come out as "03" and "07".
std::string iso_date(Date date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// The token text and the typed value must describe the same range: from "a1" to "b2" gives the
// text "🔗a1..b2" next to Evidence{"a1", "b2"}.
write::Change upsert_evidence(const EvidenceRange& range, std::size_t task) {
  return write::change::UpsertToken{fmt::format("🔗{}..{}", range.from, range.to),
                                    model::value::Evidence{range.from, range.to}, task};
}

bool is_done_column(const model::Document& document, std::string_view column) {
  for (const model::Column& c : document.columns) {
    if (c.id == column) return c.kind == "done";
  }
  return false;  // the writer refuses an unknown column later
}

// ---- one builder per intent ----

error::Result<IntentChanges> add_task(const model::Document& document, const DesktopIntent::AddTask& intent) {
  if (blank(intent.body)) return error::fail(refuse("task body cannot be empty"));
  // The generator gets the IDs already in the document so that the new one doesn't collide with
  // them. Tasks without an ID have nothing to reserve.
  std::unordered_set<std::string> taken;
  for (const model::Task& task : document.tasks) {
    if (task.id) taken.insert(*task.id);
  }
  auto id = id::generate_task_id(taken);
  if (!id) return error::fail(std::move(id.error()));
  IntentChanges out;
  out.changes.push_back(write::change::InsertTaskLine{
      write::Position::column_end(), fmt::format("- [ ] {} <!--t:{}-->", intent.body, *id), intent.column});
  // The ID is moved out only after the line above has been formatted with it. The caller gets it
  // here because the change itself holds it only as text.
  out.new_task_id = std::move(*id);
  return out;
}

error::Result<IntentChanges> set_completed(const model::Document& document,
                                           const DesktopIntent::SetCompleted& intent,
                                           const std::filesystem::path& task_file) {
  auto index = find_task(document, intent.id);
  if (!index) return error::fail(std::move(index.error()));
  const std::size_t t = *index;
  // Only checking a task needs the note. Unchecking passes under the strict policy too, and a note
  // of nothing but white space counts as missing.
  if (intent.completed && document.frontmatter.completion_policy == model::CompletionPolicy::Strict &&
      (!intent.note || blank(*intent.note))) {
    return error::fail(refuse("strict completion requires a note for done"));
  }
  IntentChanges out;
  out.changes.push_back(write::change::SetChecked{t, intent.completed});
  if (intent.completed) {
    // Checking a task clears its partial state.
    const std::vector<model::MetadataToken>& tokens = document.tasks[t].tokens;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const model::TokenKind kind = tokens[k].kind();
      if (kind == model::TokenKind::Progress || kind == model::TokenKind::Failed) {
        out.changes.push_back(write::change::RemoveToken{t, k});
      }
    }
  }
  if (intent.note) out.changes.push_back(write::change::SetNote{*intent.note, t});
  if (intent.evidence) {
    // The range is checked before its token is added. A failure returns the error in place of the
    // whole list, so the task is not checked without its evidence.
    if (auto valid = validate_evidence_range(task_file, *intent.evidence); !valid) {
      return error::fail(std::move(valid.error()));
    }
    out.changes.push_back(upsert_evidence(*intent.evidence, t));
  }
  return out;
}

error::Result<IntentChanges> set_partial(const model::Document& document, const DesktopIntent::SetPartial& intent) {
  // 0 and 100 are refused, since only a share strictly between nothing and everything is partial.
  // At 40 the token text below becomes "◐40" with Progress{40}.
  if (intent.percent < 1 || intent.percent > 99) return error::fail(refuse("progress must be between 1 and 99"));
  if (blank(intent.note)) return error::fail(refuse("partial completion requires a note"));
  auto index = find_task(document, intent.id);
  if (!index) return error::fail(std::move(index.error()));
  IntentChanges out;
  out.changes.push_back(write::change::UpsertToken{fmt::format("◐{}", intent.percent),
                                                   model::value::Progress{intent.percent}, *index});
  out.changes.push_back(write::change::SetNote{intent.note, *index});
  return out;
}

error::Result<IntentChanges> set_failed(const model::Document& document, const DesktopIntent::SetFailed& intent,
                                        Date today) {
  if (blank(intent.note)) return error::fail(refuse("failed attempt requires a note"));
  auto index = find_task(document, intent.id);
  if (!index) return error::fail(std::move(index.error()));
  // Formatted once and used for both the token text and its value, so the two can't differ.
  const std::string date = iso_date(today);
  IntentChanges out;
  out.changes.push_back(
      write::change::UpsertToken{fmt::format("⚠{}", date), model::value::Failed{date}, *index});
  out.changes.push_back(write::change::SetNote{intent.note, *index});
  return out;
}

error::Result<IntentChanges> set_body(const model::Document& document, const DesktopIntent::SetBody& intent) {
  // This is a view into the intent's own string, so the checks and the comparison below see the
  // trimmed text. It is copied into a std::string only when the change is built.
  const std::string_view body = text::trim_white_space(intent.body);
  if (body.empty()) return error::fail(refuse("task body cannot be empty"));
  if (has_line_break(body)) return error::fail(refuse("task body must remain on one line"));
  // The task's ID is stored in such a comment on the same line, so a marker in the body could be
  // confused with it or hide part of the line.
  if (body.find("<!--") != std::string_view::npos || body.find("-->") != std::string_view::npos) {
    return error::fail(refuse("task body must not contain HTML comment markers"));
  }
  auto index = find_task(document, intent.id);
  if (!index) return error::fail(std::move(index.error()));
  const model::Task& task = document.tasks[*index];
  IntentChanges out;
  // An unchanged body succeeds with an empty list, which also skips the trial. The task is looked
  // up first, so an unknown ID is still an error.
  if (body == task.body) return out;

  // Try the edit first: the new line must read back as the same task with the
  // new body, not lose its ending to the token run or turn into something else.
  std::vector<write::Change> changes{write::change::SetBody{std::string(body), *index}};
  // The trial works on text in memory. The same list is returned at the end, so what was tested is
  // what apply_intent applies.
  auto trial = write::apply_changes(document, changes);
  if (!trial) return error::fail(std::move(trial.error()));
  auto reparsed = parse::parse_inner(std::move(*trial));
  if (!reparsed) return error::fail(std::move(reparsed.error()));
  // The task count is compared first because it makes the indexing after it valid. If a body
  // ending in "!2" is read as a priority, the token count goes up by one or the body comes back
  // shorter, and the edit is refused.
  const bool same = reparsed->tasks.size() == document.tasks.size() &&
                    reparsed->tasks[*index].id == task.id &&
                    reparsed->tasks[*index].tokens.size() == task.tokens.size() &&
                    reparsed->tasks[*index].body == body;
  if (!same) {
    return error::fail(refuse("task body would be read back as metadata or another task; rephrase the ending"));
  }
  out.changes = std::move(changes);
  return out;
}

error::Result<IntentChanges> move_task(const model::Document& document, const DesktopIntent::MoveTask& intent,
                                       const std::filesystem::path& task_file) {
  auto index = find_task(document, intent.id);
  if (!index) return error::fail(std::move(index.error()));
  const model::Task& task = document.tasks[*index];
  const bool done = is_done_column(document, intent.column);

  // Tested before blank notes are dropped, so a note holding just a newline is refused and not
  // treated as absent.
  if (intent.note && has_line_break(*intent.note)) {
    return error::fail(refuse("completion note must remain on one line"));
  }
  // A blank note counts as none.
  const std::optional<std::string> note =
      intent.note && !blank(*intent.note) ? intent.note : std::optional<std::string>();

  // Concerns only an unchecked task entering a done column without a note. A task already checked
  // passes, and so does one with a note; evidence alone does not replace the note.
  if (done && !task.checked && !note) {
    if (document.frontmatter.completion_policy == model::CompletionPolicy::Strict) {
      return error::fail(refuse("strict completion requires a note for done; record the outcome instead of "
                                "moving into Done"));
    }
    if (task.partial()) {
      return error::fail(refuse("task has partial or failed state; record the outcome instead of moving "
                                "into Done"));
    }
  }
  // Uses the normalised note, so a blank one doesn't block a move to an ordinary column. A column
  // ID not in the document counts as not done and is refused here if details came along.
  if (!done && (note || intent.evidence)) {
    return error::fail(refuse("completion details require a done destination"));
  }
  if (intent.evidence) {
    if (auto valid = validate_evidence_range(task_file, *intent.evidence); !valid) {
      return error::fail(std::move(valid.error()));
    }
  }
  // The anchor is resolved to an index in the document as it stands before the move, the same
  // numbering as *index below.
  auto position = check_move_target(document.tasks, intent.column, intent.target);
  if (!position) return error::fail(std::move(position.error()));

  std::optional<std::pair<std::string, std::string>> evidence;
  if (intent.evidence) evidence.emplace(intent.evidence->from, intent.evidence->to);
  IntentChanges out;
  out.changes.push_back(write::change::MoveSubtree{*position, intent.column, note, std::move(evidence), *index});
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Intents

std::string_view DesktopIntent::op_word() const noexcept {
  // The results view string literals, so they stay valid after the intent is gone. Only
  // SetCompleted depends on a field: its flag chooses between two words.
  return std::visit(Overloaded{
                        [](const AddTask&) { return std::string_view("board-add"); },
                        [](const SetCompleted& i) {
                          return std::string_view(i.completed ? "board-done" : "board-undone");
                        },
                        [](const SetPartial&) { return std::string_view("board-partial"); },
                        [](const SetFailed&) { return std::string_view("board-fail"); },
                        [](const SetBody&) { return std::string_view("board-edit"); },
                        [](const SetPriority&) { return std::string_view("board-priority"); },
                        [](const MoveTask&) { return std::string_view("board-move"); },
                    },
                    value);
}

error::Result<std::vector<write::Change>> set_priority_changes(const model::Document& document,
                                                               std::string_view id,
                                                               std::optional<std::uint8_t> priority,
                                                               PriorityScope scope) {
  // Checked before the lookup, so a bad priority is reported even when the ID is unknown. An
  // absent priority skips the range check because it means clear.
  if (priority && (*priority < 1 || *priority > 4)) {
    return error::fail(refuse("priority must be between 1 and 4"));
  }
  auto index = find_task(document, id);
  if (!index) return error::fail(std::move(index.error()));

  const std::size_t first = *index;
  std::size_t last = first;
  if (scope == PriorityScope::Subtree) {
    const model::Task& root = document.tasks[first];
    // Extends the run until the first task that is not deeper than the root or lies in another
    // column. With levels 0, 1, 2, 1, 0 in one column and the root at index 0, last stops at 3.
    while (last + 1 < document.tasks.size() && document.tasks[last + 1].level > root.level &&
           document.tasks[last + 1].column == root.column) {
      ++last;
    }
  }

  std::vector<write::Change> changes;
  for (std::size_t t = first; t <= last; ++t) {
    const std::vector<model::MetadataToken>& tokens = document.tasks[t].tokens;
    // Holds token positions in ascending order; a line may carry more than one priority token.
    std::vector<std::size_t> found;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (tokens[k].kind() == model::TokenKind::Priority) found.push_back(k);
    }
    if (priority) {
      // Skipping the task adds no change for it, so setting a priority that is already there
      // leaves its line as it was. Duplicates don't qualify, even if their values agree.
      if (found.size() == 1 && std::get<model::value::Priority>(tokens[found[0]].value).value == *priority) {
        continue;
      }
      // Removes the extra tokens from the back and keeps the first for the upsert. With found =
      // {0, 2, 3} it removes 3, then 2; going backwards means no removal shifts a position still
      // waiting.
      for (std::size_t k = found.size(); k-- > 1;) changes.push_back(write::change::RemoveToken{t, found[k]});
      changes.push_back(
          write::change::UpsertToken{fmt::format("!{}", *priority), model::value::Priority{*priority}, t});
    } else {
      // Clearing removes the first token too, hence the bound of 0 here instead of 1. A task
      // without a priority adds nothing.
      for (std::size_t k = found.size(); k-- > 0;) changes.push_back(write::change::RemoveToken{t, found[k]});
    }
  }
  return changes;
}

error::Result<write::Position> check_move_target(const std::vector<model::Task>& tasks, std::string_view column,
                                                 const MoveTarget& target) {
  // The column's start and end need no anchor, so task_id is ignored for them. Before and After go
  // on to the search below.
  switch (target.kind) {
    case MoveTarget::Kind::ColumnStart:
      return write::Position::column_start();
    case MoveTarget::Kind::ColumnEnd:
      return write::Position::column_end();
    case MoveTarget::Kind::Before:
    case MoveTarget::Kind::After:
      break;
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i].id || *tasks[i].id != target.task_id) continue;
    // An anchor in another column is refused at once with its own message, while an unknown anchor
    // falls through to TaskNotFound.
    if (tasks[i].column != column) {
      return error::fail(refuse(fmt::format("move target {} does not belong to column {}", target.task_id, column)));
    }
    return target.kind == MoveTarget::Kind::Before ? write::Position::before(i) : write::Position::after(i);
  }
  return error::fail(error::Error::with_text(error::Kind::TaskNotFound, target.task_id));
}

// Dispatches to the builder for the active intent and writes nothing itself. The file path goes
// only to the two builders that check evidence, and the date only to the one for failed attempts.
error::Result<IntentChanges> intent_changes(const model::Document& document, const DesktopIntent& intent,
                                            const std::filesystem::path& task_file, Date today) {
  return std::visit(
      Overloaded{
          [&](const DesktopIntent::AddTask& i) { return add_task(document, i); },
          [&](const DesktopIntent::SetCompleted& i) { return set_completed(document, i, task_file); },
          [&](const DesktopIntent::SetPartial& i) { return set_partial(document, i); },
          [&](const DesktopIntent::SetFailed& i) { return set_failed(document, i, today); },
          [&](const DesktopIntent::SetBody& i) { return set_body(document, i); },
          [&](const DesktopIntent::SetPriority& i) -> error::Result<IntentChanges> {
            // This builder returns a bare list because it is also callable by itself, so it is
            // wrapped here without a new ID. The lambda names its return type because the error
            // and the success branch return different types.
            auto changes = set_priority_changes(document, i.id, i.priority, i.scope);
            if (!changes) return error::fail(std::move(changes.error()));
            return IntentChanges{std::move(*changes), std::nullopt};
          },
          [&](const DesktopIntent::MoveTask& i) { return move_task(document, i, task_file); },
      },
      intent.value);
}

// ---------------------------------------------------------------------------
// The write cycle

error::Result<AppliedIntent> DesktopBackend::apply_intent(const DesktopIntent& intent) const {
  if (!path) return error::fail(error::Error::simple(error::Kind::NoProjectOpen));
  const std::filesystem::path& file = *path;
  const std::string_view op = intent.op_word();

  // Held until this function returns, whatever path it takes.
  auto guard = lock::LockedWriter(file, lock_timeout).lock();
  // Without the lock nothing is read, so the steps below never work on a file this call hasn't
  // locked.
  if (!guard) return error::fail(std::move(guard.error()));

  // The parse is shared with the readers of the same bytes; the facts of the
  // read are what the optimistic lock compares.
  auto read = parse::read_file(file);
  if (!read) return error::fail(std::move(read.error()));
  // Refers into the parse owned by read, which has to stay alive until the replace is done.
  const model::Document& document = *read->document;
  const Date today = clock->local_today();

  auto built = intent_changes(document, intent, file, today);
  if (!built) return error::fail(std::move(built.error()));

  // Builds the complete new text in memory, so a change that can't be applied, or a result over
  // the size limit, fails before a restore point or a write exists.
  auto candidate = write::apply_changes(document, built->changes);
  if (!candidate) return error::fail(std::move(candidate.error()));
  if (auto fits = write::check_task_file_size(*candidate); !fits) return error::fail(std::move(fits.error()));

  // An intent that leaves the text the same gets no restore point, since there would be nothing to
  // go back to.
  if (*candidate != document.text) {
    // Checked before the restore point too, so a write that will be refused
    // leaves no restore point behind.
    if (auto valid = write::validate_read(read->source, document.text); !valid) {
      return error::fail(std::move(valid.error()));
    }
    auto restore = history::snapshot(history::History{history::history_dir(file)}, file, op);
    // A failed snapshot ends the call before the replace, so changed text is never written without
    // a restore point.
    if (!restore) return error::fail(std::move(restore.error()));
  }

  // The optimistic lock's write: the changes applied to the document as read
  // (the candidate above: applying them is a function of the two alone)
  // replace the file once the file is checked again, as the replace itself
  // does right before its rename, and the file is read back.
  if (auto replaced = write::replace_task_file(read->source, *candidate, document.text); !replaced) {
    // The replace makes its own check against the read, because the file may have changed since
    // the earlier one while the snapshot was taken.
    return error::fail(std::move(replaced.error()));
  }
  // Still under the lock, so the result describes the file as written and not the candidate in
  // memory.
  auto written = parse::read_file(file);
  // An error here comes after the replace, so it doesn't mean that the file is unchanged.
  if (!written) return error::fail(std::move(written.error()));
  return AppliedIntent{std::move(written->document), std::move(written->source), std::move(built->new_task_id)};
}

// Derives the board from the document read back after the write, once apply_intent has returned
// and released the lock.
error::Result<DesktopSnapshot> DesktopBackend::mutate(const DesktopIntent& intent) const {
  auto applied = apply_intent(intent);
  if (!applied) return error::fail(std::move(applied.error()));
  return derive(*applied->document);
}

// ---------------------------------------------------------------------------
// Capture

error::Result<std::string> CaptureProject::create_task(std::string_view body,
                                                       const std::optional<std::string>& column) const {
  auto applied = backend_.apply_intent(DesktopIntent{DesktopIntent::AddTask{std::string(body), column}});
  if (!applied) return error::fail(std::move(applied.error()));
  // The add_task builder sets the ID on success; this test keeps the dereference below from
  // touching an empty optional.
  if (!applied->new_task_id) return error::fail(error::invalid_task_line("task creation returned no ID"));
  return std::move(*applied->new_task_id);
}

}  // namespace vorn::desktop
