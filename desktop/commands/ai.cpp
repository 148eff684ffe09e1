/*
 * Serves the AI feed commands: listing records, acknowledging, linking and removing them, and
 * turning one into a board task. Each command function reads its arguments from the Call, refuses
 * when they are bad or the feed store is absent, and encodes the result. Listing and conversion go
 * through DesktopOps, while the others call the store directly. The conversion holds the backend
 * lock while it creates the task, links the record and writes a note into the task file under that
 * file's advisory lock. These are separate writes, so a late failure leaves the earlier ones in
 * place.
 */
#include "desktop/commands/ai.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "core/board/intent.hpp"
#include "core/taskfile/history.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/parse.hpp"
#include "core/taskfile/write.hpp"
#include "core/taskfile/write_file.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/payload/ai_feed.hpp"
#include "desktop/preferences.hpp"

namespace vorn::desktop {
namespace fs = std::filesystem;

namespace ops {
namespace {

// The advisory-lock wait of the note writer.
constexpr std::chrono::seconds kNoteLockTimeout{2};

std::unexpected<std::string> reject(const error::Error& e) { return std::unexpected(e.display()); }
std::unexpected<std::string> reject(std::string_view text) { return std::unexpected(std::string(text)); }

// Works in one pass from left to right. The pieces it joins can spell the marker again, which is
// why strip_comment_markers calls it in a loop.
void remove_all(std::string& text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
    out.append(text, from, at - from);
    from = at + marker.size();
  }
  out.append(text, from);
  text = std::move(out);
}

// A field of nothing but white space counts as absent, so ai_task_body moves on to its next
// choice.
bool present(const std::optional<std::string>& field) {
  return field.has_value() && !text::trim_white_space(*field).empty();
}

// The first `limit` characters and "…", or the text whole when it has no more.
std::string limit_characters(std::string text, std::size_t limit) {
  // Counts decoded characters, not bytes, so a cut never splits a valid one. With limit 3, "abcd"
  // becomes "abc…", while "abc" ends the loop before the test and stays whole.
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    if (count == limit) {
      text.resize(pos);
      text += "…";
      return text;
    }
    const auto decoded = text::decode_utf8(text, pos);
    // A byte that does not decode counts as one character, which also keeps the loop moving
    // forward.
    pos += decoded ? decoded->length : 1;
  }
  return text;
}

}  // namespace

std::string strip_comment_markers(std::string_view text) {
  std::string out(text);
  // Repeats until neither marker is left, since a removal can create a new one: "<!<!----" becomes
  // "<!--" after the first round and empty after the second. Each round shortens the text, so the
  // loop ends.
  while (out.find("<!--") != std::string::npos || out.find("-->") != std::string::npos) {
    remove_all(out, "<!--");
    remove_all(out, "-->");
  }
  return out;
}

std::string ai_task_body(const ai::AiRecord& record) {
  std::string chosen;
  if (present(record.title)) {
    chosen = *record.title;
  } else if (present(record.question)) {
    chosen = *record.question;
  } else {
    chosen = fmt::format("会话 {}", record.session_id);
  }
  // The order matters: removing markers can leave double spaces ("a <!-- b" gives "a  b"), which
  // collapsing then joins, and the limit is applied last so that it counts only characters that
  // stay.
  return limit_characters(text::collapse_white_space(strip_comment_markers(chosen)), kAiTaskBodyLimit);
}

std::string ai_task_note(const ai::AiRecord& record) {
  const std::string note = record.open_url
                               ? fmt::format("来自 {} 会话 {}：{}", record.source, record.session_id, *record.open_url)
                               : fmt::format("来自 {} 会话 {}", record.source, record.session_id);
  // Stripped after formatting, so markers inside the source, the session id or the URL go too.
  return strip_comment_markers(note);
}

error::Status write_task_note(const fs::path& task_file, std::string_view task_id, std::string_view note) {
  // Held until this function returns, whatever path it takes.
  auto guard = lock::LockedWriter(task_file, kNoteLockTimeout).lock();
  if (!guard) return error::fail(std::move(guard.error()));

  // Parsed only once the lock is held, so no writer that honours the lock can change the file
  // between this read and the write below.
  auto document = parse::parse_file(task_file);
  if (!document) return error::fail(std::move(document.error()));

  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < document->tasks.size(); ++i) {
    if (document->tasks[i].id == task_id) {
      index = i;
      break;
    }
  }
  if (!index) return error::fail(error::Error::with_text(error::Kind::TaskNotFound, std::string(task_id)));

  // The change addresses the task by its position, which is valid only for the document parsed
  // above.
  const std::vector<write::Change> changes{write::change::SetNote{std::string(note), *index}};
  auto candidate = write::apply_changes(*document, changes);
  if (!candidate) return error::fail(std::move(candidate.error()));

  const write::OptimisticLock optimistic(*document);
  if (*candidate != document->text) {
    // Validated before the snapshot, so a file that changed since the parse is refused without
    // adding a history entry. A note that leaves the text as it was takes no snapshot either.
    if (auto valid = optimistic.validate(); !valid) return error::fail(std::move(valid.error()));
    auto restore = history::snapshot(history::History{history::history_dir(task_file)}, task_file, kAiToTaskOp);
    if (!restore) return error::fail(std::move(restore.error()));
  }
  // Applies the same changes to the same document again, and validates once more, which covers the
  // time the snapshot took.
  auto written = optimistic.write(changes);
  if (!written) return error::fail(std::move(written.error()));
  return {};
}

// ---- DesktopOps ---------------------------------------------------------------------------------

Outcome<AiListing> DesktopOps::ai_list(const std::optional<std::string>& workspace) const {
  if (!state_->ai_store) return reject(kAiStoreUnavailable);
  const ai::AiStore& store = *state_->ai_store;
  ai::AiListFilter filter;
  if (workspace) filter.workspace = fs::path(*workspace);
  filter.include_all = true;
  auto records = store.list(filter);
  if (!records) return reject(records.error());
  struct stat meta {};
  // Tells whether the feed path exists right now, separately from the records, so an empty listing
  // need not mean a missing feed.
  const bool connected = ::stat(store.path().c_str(), &meta) == 0;
  return AiListing{std::move(*records), connected};
}

Outcome<AiToTask> DesktopOps::ai_to_task(std::string_view source, std::string_view session,
                                         const std::optional<std::string>& column,
                                         const std::optional<std::string>& source_path,
                                         const std::optional<std::string>& project_path) const {
  if (!state_->ai_store) return reject(kAiStoreUnavailable);
  const ai::AiStore& store = *state_->ai_store;

  // Held to the end: no other board command interleaves with the steps below.
  auto guard = lock_backend();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const project::ProjectBackend& backend = **guard;
  if (project_path) {
    // Compared under the backend lock, before anything is written: if another project was opened
    // since the caller read its path, the task is not created in the wrong one. Without a project
    // path this check is skipped.
    if (!backend.root || !same_path_components(fs::path(*project_path), *backend.root)) return reject(kProjectChanged);
  }

  // The record and the source are both resolved before the task is created, so an unknown one
  // fails with nothing written.
  auto record = store.get(source, session);
  if (!record) return reject(record.error());
  auto bound = backend.source_backend(source_path);
  if (!bound) return reject(bound.error());

  auto task_id = desktop::CaptureProject(*bound).create_task(ai_task_body(*record), column);
  if (!task_id) return reject(task_id.error());

  auto linked = store.link(source, session, *task_id);
  if (!linked) return reject(linked.error());

  if (!bound->path) return reject(kNoProjectOpen);
  if (auto noted = write_task_note(*bound->path, *task_id, ai_task_note(*linked)); !noted) {
    // The task and its link are already stored at this point, so the message carries the task's id
    // and says that only the note failed.
    return std::unexpected(fmt::format("任务 {} 已创建并关联，但说明写入失败：{}", *task_id, noted.error().display()));
  }

  // Taken after the note and still under the backend lock, so no other board command comes between
  // the writes and this picture.
  SnapshotState snapshot = SnapshotState::from(backend.snapshot(std::nullopt, {}));
  return AiToTask{std::move(*task_id), std::move(*linked), std::move(snapshot)};
}

}  // namespace ops

// ---- Commands -------------------------------------------------------------------------------------

namespace {

// Shared ending of the acknowledge, link and remove commands, whose store calls all give back a
// record.
Answer record_answer(error::Result<ai::AiRecord> record) {
  if (!record) return failure(record.error().display());
  return encode_ai_record(*record);
}

Answer ai_list_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto workspace = call.optional<std::string>("workspace");
  if (call.failed()) return call.rejection();
  auto listing = ops::DesktopOps(*state).ai_list(workspace);
  if (!listing) return failure(std::move(listing.error()));
  return encode_ai_list(listing->records, listing->connected);
}

Answer ai_ack_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.required<std::string>("source");
  auto session = call.required<std::string>("session");
  auto digest = call.optional<std::string>("confirmDigest");
  // Arguments are read first and checked together here; none is used before this test has passed.
  if (call.failed()) return call.rejection();
  if (!state->ai_store) return failure(std::string(ops::kAiStoreUnavailable));
  std::optional<std::string_view> confirmation;
  // A view into digest, which therefore has to outlive the ack call. An absent argument reaches
  // the store as nullopt, not as an empty text.
  if (digest) confirmation = *digest;
  return record_answer(state->ai_store->ack(source, session, confirmation));
}

Answer ai_link_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.required<std::string>("source");
  auto session = call.required<std::string>("session");
  auto task_id = call.required<std::string>("taskId");
  if (call.failed()) return call.rejection();
  if (!state->ai_store) return failure(std::string(ops::kAiStoreUnavailable));
  return record_answer(state->ai_store->link(source, session, task_id));
}

Answer ai_remove_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.required<std::string>("source");
  auto session = call.required<std::string>("session");
  if (call.failed()) return call.rejection();
  if (!state->ai_store) return failure(std::string(ops::kAiStoreUnavailable));
  return record_answer(state->ai_store->remove(source, session));
}

Answer ai_to_task_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.required<std::string>("source");
  auto session = call.required<std::string>("session");
  auto column = call.optional<std::string>("column");
  auto source_path = call.optional_path("sourcePath");
  auto project_path = call.optional_path("projectPath");
  if (call.failed()) return call.rejection();
  auto done = ops::DesktopOps(*state).ai_to_task(source, session, column, source_path, project_path);
  if (!done) return failure(std::move(done.error()));
  return encode_ai_to_task(done->task_id, done->record, done->snapshot);
}

}  // namespace

// Handlers are registered under these strings, so a rename here has to be matched wherever the
// command is invoked.
void register_ai_commands(CommandTable& table) {
  table.add("ai_list", ai_list_command);
  table.add("ai_ack", ai_ack_command);
  table.add("ai_link", ai_link_command);
  table.add("ai_remove", ai_remove_command);
  table.add("ai_to_task", ai_to_task_command);
}

}  // namespace vorn::desktop
