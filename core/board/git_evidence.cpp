#include "core/board/git_evidence.hpp"

#include <atomic>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace vorn::desktop {

// ---------------------------------------------------------------------------
// Argument lists
//
// Each command has two forms: `args`, the plain list that error texts show,
// and `argv`, the hardened list git receives. Options that only guard against
// the repository's own configuration and attributes go into `argv` alone:
//   -c core.fsmonitor=false    never start a configured fsmonitor hook
//   --literal-pathspecs        the file name is a name, never a pattern
//   --no-color                 color.ui=always must not garble the patch
//   --no-textconv              never run a textconv driver from .gitattributes
//   --no-ext-diff              never run an external diff program
//   --no-show-signature        log.showSignature must not start gpg.program
//   --end-of-options           a revision is never read as an option

namespace {

constexpr std::string_view kCommitSuffix = "^{commit}";

std::vector<std::string> config_guard() { return {"-c", "core.fsmonitor=false"}; }

}  // namespace

namespace git_command {

GitCommand verify_commit(std::string_view revision) {
  std::string rev = fmt::format("{}{}", revision, kCommitSuffix);
  GitCommand c;
  c.args = {"rev-parse", "--verify", rev};
  c.argv = config_guard();
  c.argv.insert(c.argv.end(), {"rev-parse", "--verify", "--end-of-options", rev});
  return c;
}

GitCommand head() { return verify_commit("HEAD"); }

GitCommand id_history(const std::optional<std::string>& range, std::string_view file_name) {
  GitCommand c;
  c.args = {"log", "--reverse", "--format=commit:%H", "-p"};
  c.argv = {"--literal-pathspecs"};
  for (auto& a : config_guard()) c.argv.push_back(std::move(a));
  c.argv.insert(c.argv.end(), {"log", "--no-color", "--no-textconv", "--no-ext-diff",
                               "--no-show-signature", "--reverse", "--format=commit:%H", "-p"});
  if (range) {
    c.args.push_back(*range);
    c.argv.push_back("--end-of-options");
    c.argv.push_back(*range);
  }
  for (auto* list : {&c.args, &c.argv}) {
    list->push_back("--");
    list->emplace_back(file_name);
  }
  return c;
}

GitCommand batch_check() {
  GitCommand c;
  c.args = {"cat-file", "--batch-check"};
  c.argv = config_guard();
  c.argv.insert(c.argv.end(), {"cat-file", "--batch-check"});
  return c;
}

GitCommand is_ancestor(std::string_view ancestor, std::string_view descendant) {
  GitCommand c;
  c.args = {"merge-base", "--is-ancestor", std::string(ancestor), std::string(descendant)};
  c.argv = config_guard();
  c.argv.insert(c.argv.end(), {"merge-base", "--is-ancestor", "--end-of-options",
                               std::string(ancestor), std::string(descendant)});
  return c;
}

}  // namespace git_command

// ---------------------------------------------------------------------------
// Running git

namespace {

// The child's environment: no variable that would point git at another
// repository, index or object store than the one found from the directory;
// no credential prompt; no optional lock taken behind the user's back.
process::Options git_options(const std::filesystem::path& dir) {
  process::Options o;
  o.cwd = dir;
  o.env_remove = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                  "GIT_COMMON_DIR"};
  o.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  return o;
}

std::vector<std::string> git_argv(const GitCommand& command) {
  std::vector<std::string> argv;
  argv.reserve(command.argv.size() + 1);
  argv.emplace_back("git");
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  return argv;
}

process::Result<process::Output> spawn_git(const GitCommand& command, const process::Options& options) {
  return process::run(git_argv(command), options);
}

std::string joined(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

std::string trimmed_lossy(std::string_view bytes) {
  std::string decoded = text::utf8_lossy(bytes);
  return std::string(text::trim_white_space(decoded));
}

// How one run of git ended, before its outcome is put into words.
struct GitOutcome {
  GitResult result;
  bool empty_success = false;  // exited successfully with blank output
};

// What a finished run of `command` says.
GitOutcome conclude(const GitCommand& command, const process::Result<process::Output>& run) {
  if (!run) {
    return {std::unexpected(fmt::format("git is unavailable: {}", run.error().message())), false};
  }
  if (!run->status.success()) {
    std::string err = trimmed_lossy(run->err);
    if (err.empty()) err = fmt::format("git {} failed", joined(command.args));
    return {std::unexpected(std::move(err)), false};
  }
  std::string out = trimmed_lossy(run->out);
  if (out.empty()) {
    return {std::unexpected(fmt::format("git {} returned no commit", joined(command.args))), true};
  }
  return {std::move(out), false};
}

GitOutcome run_git_outcome(const std::filesystem::path& dir, const GitCommand& command) {
  return conclude(command, spawn_git(command, git_options(dir)));
}

}  // namespace

std::filesystem::path git_directory(const std::filesystem::path& task_file) {
  std::filesystem::path parent = task_file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

GitResult run_git(const std::filesystem::path& dir, const GitCommand& command) {
  return run_git_outcome(dir, command).result;
}

GitResult resolve_head(const std::filesystem::path& dir) {
  return run_git(dir, git_command::head());
}

std::expected<bool, std::string> is_ancestor(const std::filesystem::path& dir,
                                             std::string_view ancestor,
                                             std::string_view descendant) {
  const GitCommand command = git_command::is_ancestor(ancestor, descendant);
  process::Options options = git_options(dir);
  options.out = process::Sink::Discard;
  auto run = spawn_git(command, options);
  if (!run) return std::unexpected(fmt::format("git is unavailable: {}", run.error().message()));
  if (run->status.code() == 0) return true;
  if (run->status.code() == 1) return false;
  std::string err = trimmed_lossy(run->err);
  if (err.empty()) err = fmt::format("git {} failed", joined(command.args));
  return std::unexpected(std::move(err));
}

// ---------------------------------------------------------------------------
// History scan

namespace {

constexpr std::string_view kMarkerOpen = "<!--t:";
constexpr std::string_view kMarkerClose = "-->";

// Calls `fn` for each line of `s`; a line feed ends a line and a carriage
// return before it is dropped. A final line feed does not start another line.
template <class Fn>
void for_each_line(std::string_view s, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? s.size() : end + 1;
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r' && end < s.size()) line.remove_suffix(1);
    fn(line);
    pos = next;
  }
}

struct ScanFailure {
  std::string text;
  bool empty_log = false;  // git succeeded but printed nothing
};

std::expected<std::vector<IdCommit>, ScanFailure> scan(const std::filesystem::path& dir,
                                                        std::string_view file_name,
                                                        const std::optional<std::string>& range) {
  GitOutcome outcome = run_git_outcome(dir, git_command::id_history(range, file_name));
  if (!outcome.result) {
    return std::unexpected(ScanFailure{std::move(outcome.result.error()), outcome.empty_success});
  }
  return parse_id_history(*outcome.result);
}

}  // namespace

std::vector<IdCommit> parse_id_history(std::string_view log_output) {
  std::vector<IdCommit> found;
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> commit;
  for_each_line(log_output, [&](std::string_view line) {
    if (line.size() >= 7 && line.starts_with("commit:")) {
      commit = std::string(line.substr(7));
      return;
    }
    if (!commit || !line.starts_with('+') || line.starts_with("+++")) return;
    std::size_t pos = 0;
    while ((pos = line.find(kMarkerOpen, pos)) != std::string_view::npos) {
      std::size_t start = pos + kMarkerOpen.size();
      std::size_t close = line.find(kMarkerClose, start);
      if (close == std::string_view::npos) break;
      std::string_view id = line.substr(start, close - start);
      pos = close + kMarkerClose.size();
      if (id.empty() || seen.contains(id)) continue;
      seen.emplace(id);
      found.emplace_back(std::string(id), *commit);
    }
  });
  return found;
}

std::expected<std::vector<IdCommit>, std::string> scan_id_history(
    const std::filesystem::path& dir, std::string_view file_name,
    const std::optional<std::string>& range) {
  auto result = scan(dir, file_name, range);
  if (!result) return std::unexpected(std::move(result.error().text));
  return std::move(*result);
}

// ---------------------------------------------------------------------------
// Checking an evidence range

error::Status validate_evidence_range(const std::filesystem::path& task_file,
                                      const EvidenceRange& range) {
  const std::filesystem::path dir = git_directory(task_file);
  auto refuse = [](std::string text) { return error::fail(error::invalid_task_line(std::move(text))); };

  GitResult head = resolve_head(dir);
  if (!head) return refuse(std::move(head.error()));
  GitResult from = run_git(dir, git_command::verify_commit(range.from));
  if (!from) return refuse(std::move(from.error()));
  GitResult to = run_git(dir, git_command::verify_commit(range.to));
  if (!to) return refuse(std::move(to.error()));

  if (*from == *to) return refuse("evidence range must not be empty");
  if (*to != *head) return refuse("evidence range must end at current HEAD");
  // A start on another line of history (left behind by a reset, an amend or a
  // rebase) would make "from..to" name commits that are not the task's work.
  auto ancestor = is_ancestor(dir, *from, *to);
  if (!ancestor) return refuse(std::move(ancestor.error()));
  if (!*ancestor) {
    return refuse(fmt::format("evidence range start {} is not an ancestor of {}", range.from, range.to));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Evidence cache

SharedEvidenceCache::SharedEvidenceCache(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<EvidenceCache> SharedEvidenceCache::content(const std::filesystem::path& task_file) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry->path == task_file) return *entry;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> SharedEvidenceCache::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  for (const auto& entry : entries_) out.push_back(entry->path.value_or(std::filesystem::path()));
  return out;
}

// The refresh's access to the entries of a shared cache.
struct EvidenceCacheAccess {
  // The entry of `task_file` (paths compared component by component), moved to
  // the front; a fresh empty entry when there is none, evicting the least
  // recently used entry beyond the capacity.
  static std::shared_ptr<EvidenceCache>& entry(SharedEvidenceCache& shared,
                                              const std::filesystem::path& task_file) {
    auto& entries = shared.entries_;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e->path == task_file; });
    if (it != entries.end()) {
      entries.splice(entries.begin(), entries, it);
    } else {
      auto fresh = std::make_shared<EvidenceCache>();
      fresh->path = task_file;
      entries.push_front(std::move(fresh));
      while (entries.size() > shared.capacity_) entries.pop_back();
    }
    return entries.front();
  }

  static std::mutex& mutex(SharedEvidenceCache& shared) { return shared.mutex_; }
  static std::optional<SharedEvidenceCache::Unchanged>& unchanged(SharedEvidenceCache& shared) {
    return shared.unchanged_;
  }
};

namespace {

// The file name git is asked about: the path's last component, or "VORN.md"
// when that is not valid UTF-8.
std::string git_file_name(const std::filesystem::path& task_file) {
  std::string name = task_file.filename().native();
  return text::is_valid_utf8(name) ? name : std::string("VORN.md");
}

const model::value::Evidence* first_evidence(const model::Task& task) {
  for (const auto& token : task.tokens) {
    if (const auto* ev = std::get_if<model::value::Evidence>(&token.value)) return ev;
  }
  return nullptr;
}

// The evidence range text of a task as the board renders it, "{from}..{to}".
std::string render_range(const model::value::Evidence& ev) {
  return fmt::format("{}..{}", ev.from, ev.to);
}

// The start of a rendered range: the text before its first "..".
std::optional<std::string_view> range_start(std::string_view range) {
  std::size_t dots = range.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  return range.substr(0, dots);
}

bool needs_history_scan(const EvidenceCache& cache, const std::string& head,
                        const model::Document& document) {
  if (cache.head == head || document.tasks.empty()) return false;
  return std::ranges::any_of(document.tasks, [&](const model::Task& task) {
    return task.id && first_evidence(task) == nullptr && !cache.first_commits.contains(*task.id);
  });
}

// After a reset, an amend or a rebase the cached head is no longer part of
// HEAD's history: the recorded first commits and the answers about evidence
// starts may name commits HEAD does not contain, so the content starts over as
// a fresh cache would. A failure to tell (say, the old head was pruned) counts
// as rewritten.
void forget_rewritten_history(EvidenceCache& cache, const std::filesystem::path& dir,
                              const std::string& head) {
  if (!cache.head || *cache.head == head || cache.descends_from_head == head) return;
  auto ancestor = is_ancestor(dir, *cache.head, head);
  if (ancestor && *ancestor) {
    cache.descends_from_head = head;
    return;
  }
  cache.head.reset();
  cache.descends_from_head.reset();
  cache.first_commits.clear();
  cache.commits.clear();
}

void refresh_first_commits(EvidenceCache& cache, const std::filesystem::path& dir,
                           const std::string& file_name, const std::string& head) {
  std::optional<std::string> range;
  if (cache.head) range = fmt::format("{}..{}", *cache.head, head);

  auto found = scan(dir, file_name, range);
  if (!found && range && found.error().empty_log) {
    // New commits that do not touch the file (the cached head is known to be
    // an ancestor of HEAD here): nothing new to record.
    found = std::vector<IdCommit>{};
  } else if (!found && range) {
    cache.first_commits.clear();
    found = scan(dir, file_name, std::nullopt);
  }
  if (!found) return;  // the next derive tries again
  for (auto& [id, commit] : *found) cache.first_commits.try_emplace(std::move(id), std::move(commit));
  cache.head = head;
  cache.descends_from_head.reset();
}

// A start that cannot be put on one line of the batch check's input unchanged:
// a line feed would start another query and git reads a NUL as the line's end.
bool unsafe_for_batch(std::string_view start) {
  return start.find('\n') != std::string_view::npos || start.find('\0') != std::string_view::npos;
}

void refresh_commits(EvidenceCache& cache, const std::filesystem::path& dir,
                     const model::Document& document) {
  std::vector<std::string> starts;
  std::set<std::string, std::less<>> collected;
  for (const auto& task : document.tasks) {
    const auto* ev = first_evidence(task);
    if (ev == nullptr) continue;
    std::string range = render_range(*ev);
    std::string start(*range_start(range));
    if (cache.commits.contains(start) || collected.contains(start)) continue;
    if (unsafe_for_batch(start)) {
      cache.commits.emplace(std::move(start), std::nullopt);
      continue;
    }
    collected.insert(start);
    starts.push_back(std::move(start));
  }
  if (starts.empty()) return;

  process::Options options = git_options(dir);
  options.err = process::Sink::Discard;
  options.input.emplace();
  for (const auto& start : starts) options.input->append(fmt::format("{}{}\n", start, kCommitSuffix));

  auto run = spawn_git(git_command::batch_check(), options);
  if (!run || run->input_incomplete) {
    for (auto& start : starts) cache.commits.insert_or_assign(std::move(start), std::nullopt);
    return;
  }
  // The exit status is not consulted: every answer line counts.
  std::string output = text::utf8_lossy(run->out);
  std::size_t next = 0;
  for_each_line(output, [&](std::string_view line) {
    if (next >= starts.size()) return;  // extra lines are ignored
    cache.commits.insert_or_assign(std::move(starts[next]), batch_check_line(line));
    ++next;
  });
  // Starts left without an answer stay unrecorded and are asked again.
}

// Whether some task's evidence start has no recorded answer yet.
bool has_unknown_start(const EvidenceCache& cache, const model::Document& document) {
  return std::ranges::any_of(document.tasks, [&](const model::Task& task) {
    const auto* ev = first_evidence(task);
    return ev != nullptr && !cache.commits.contains(std::string(*range_start(render_range(*ev))));
  });
}

// Whether a refresh for `head` and `document` may change the content: the
// history check, the scan and the batch check each run only when one of these holds.
bool refresh_may_change(const EvidenceCache& cache, const std::string& head, const model::Document& document) {
  return (cache.head && *cache.head != head && cache.descends_from_head != head) ||
         needs_history_scan(cache, head, document) || has_unknown_start(cache, document);
}

}  // namespace

std::optional<std::string> batch_check_line(std::string_view line) {
  // A commit's answer is exactly "<object name> commit <size>". Anything else
  // ("<input> missing", "<input> ambiguous", another type) is not a commit;
  // requiring three words keeps an echoed input that contains " commit " from
  // passing for an answer.
  const std::vector<std::string_view> words = text::ascii_words(line);
  if (words.size() != 3 || words[1] != "commit") return std::nullopt;
  return std::string(words[0]);
}

void HeadMemo::prefetch(const std::filesystem::path& dir) {
  const std::lock_guard lock(mutex_);
  if (heads_.contains(dir) || pending_.contains(dir)) return;
  pending_.emplace(dir, process::start(git_argv(git_command::head()), git_options(dir)));
}

GitResult HeadMemo::resolve(const std::filesystem::path& dir) {
  const std::lock_guard lock(mutex_);
  auto it = heads_.find(dir);
  if (it != heads_.end()) return it->second;
  GitResult head;
  if (auto pending = pending_.find(dir); pending != pending_.end()) {
    process::Result<process::Started> asked = std::move(pending->second);
    pending_.erase(pending);
    head = conclude(git_command::head(), asked ? asked->finish() : std::unexpected(asked.error())).result;
  } else {
    head = resolve_head(dir);
  }
  return heads_.emplace(dir, std::move(head)).first->second;
}

EvidenceSnapshot evidence_refresh(SharedEvidenceCache& shared, const std::filesystem::path& task_file,
                                  const model::Document& document, HeadMemo* heads,
                                  const std::shared_ptr<const model::Document>& held) {
  const std::filesystem::path dir = git_directory(task_file);
  EvidenceSnapshot snapshot{heads != nullptr ? heads->resolve(dir) : resolve_head(dir)};

  std::lock_guard lock(EvidenceCacheAccess::mutex(shared));
  std::shared_ptr<EvidenceCache>& slot = EvidenceCacheAccess::entry(shared, task_file);
  if (!snapshot.head) return snapshot;
  // Content that this refresh leaves as it is is handed out as it is, with
  // no copy, even while earlier snapshots hold it.
  auto& unchanged = EvidenceCacheAccess::unchanged(shared);
  const bool seen = held != nullptr && held.get() == &document && unchanged && unchanged->content == slot &&
                    unchanged->head == *snapshot.head && unchanged->document.lock() == held;
  if (seen || !refresh_may_change(*slot, *snapshot.head, document)) {
    if (held != nullptr && held.get() == &document) unchanged = {slot, *snapshot.head, held};
    snapshot.cache = slot;
    return snapshot;
  }
  unchanged.reset();

  // Copy on write: a snapshot handed out earlier and still alive keeps the content
  // it was given. When no one else holds it, the acquire fence orders their last
  // reads (released by their reference drops) before our changes.
  if (slot.use_count() > 1) {
    slot = std::make_shared<EvidenceCache>(*slot);
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  EvidenceCache& cache = *slot;
  const std::string& head = *snapshot.head;
  forget_rewritten_history(cache, dir, head);
  if (needs_history_scan(cache, head, document)) {
    refresh_first_commits(cache, dir, git_file_name(task_file), head);
  }
  refresh_commits(cache, dir, document);
  snapshot.cache = slot;
  return snapshot;
}

// ---------------------------------------------------------------------------
// Verdicts

EvidenceAvailability EvidenceAvailability::available(std::string from, std::string to) {
  return {Available{std::move(from), std::move(to)}};
}

EvidenceAvailability EvidenceAvailability::unavailable(std::string reason) {
  return {Unavailable{std::move(reason)}};
}

EvidenceAvailability EvidenceAvailability::no_stable_id() {
  return unavailable(std::string(no_stable_id_reason));
}

void EvidenceAvailability::write_json(json::Writer& writer) const {
  writer.begin_object();
  if (const auto* a = if_available()) {
    writer.field("status", "available").field("from", a->from).field("to", a->to);
  } else {
    writer.field("status", "unavailable").field("reason", if_unavailable()->reason);
  }
  writer.end_object();
}

std::string EvidenceAvailability::to_json() const {
  std::string out;
  json::Writer writer(out);
  write_json(writer);
  return out;
}

EvidenceAvailability evidence_availability(const GitResult& head, const EvidenceCache& cache,
                                           std::string_view stable_id,
                                           const std::optional<std::string>& evidence) {
  if (!head) return EvidenceAvailability::unavailable(head.error());

  std::string start;
  std::optional<std::string_view> written_start;
  if (evidence) written_start = range_start(*evidence);
  if (written_start) {
    auto it = cache.commits.find(std::string(*written_start));
    if (it == cache.commits.end() || !it->second) {
      return EvidenceAvailability::unavailable(
          fmt::format("existing evidence start {} is not a commit in this repository", *written_start));
    }
    start = *it->second;
  } else {
    auto it = cache.first_commits.find(stable_id);
    if (it == cache.first_commits.end()) {
      return EvidenceAvailability::unavailable(
          fmt::format("stable ID {} was not found in the task file's git history", stable_id));
    }
    start = it->second;
  }

  if (start.empty() || start == *head) {
    return EvidenceAvailability::unavailable("evidence would be an empty HEAD..HEAD range");
  }
  return EvidenceAvailability::available(std::move(start), *head);
}

}  // namespace vorn::desktop
