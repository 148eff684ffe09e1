/*
 * Compares a parsed task document with itself, with the task files it references and with the
 * project's git history, and collects errors, warnings and skipped checks in a report.
 * Reconciler::reconcile builds a Run, whose constructor indexes the task IDs and whose finish()
 * goes through the stages in a fixed order. The git stage also returns the unchecked tasks with
 * usable evidence, which become the input of the optional semantic judge. Fixes are attached to
 * findings as proposed changes and are not applied here.
 */
#include "core/agents/reconcile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/taskfile/id.hpp"
#include "core/taskfile/parse.hpp"
#include "platform/process.hpp"

namespace vorn::reconcile {

namespace {

// ---- Running git -------------------------------------------------------------------
//
// Every command runs in the project root with an environment that cannot point
// git at another repository, index or object store, no credential prompt and no
// optional locks. The repository's own configuration cannot start programs:
// no fsmonitor hook, no textconv or external diff driver, no signature check,
// no colour codes in the output. Revisions taken from the task file always
// follow `--end-of-options`, so they are never read as options.

struct GitRun {
  bool ok = false;       // started and exited with status 0
  std::string out;       // standard output, decoded lossily as UTF-8
};

// A failed start and a non-zero exit both come back as ok == false with empty output, so callers
// cannot tell them apart.
GitRun run_git(const std::filesystem::path& root, std::vector<std::string> args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 3);
  // `-c` is an option of git itself and has to stand before the subcommand, which is the first
  // element of `args`.
  argv.insert(argv.end(), {"git", "-c", "core.fsmonitor=false"});
  for (auto& a : args) argv.push_back(std::move(a));
  process::Options options;
  options.cwd = root;
  // Git exports variables such as GIT_DIR to the hooks it runs, so they can be inherited when this
  // program is started from one.
  options.env_remove = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                        "GIT_COMMON_DIR"};
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  options.err = process::Sink::Discard;
  auto result = process::run(argv, options);
  if (!result || !result->status.success()) return {};
  // A commit message with invalid UTF-8 does not fail the run. The NUL and RS separators of the
  // log format are ASCII and survive the decoding.
  return {true, text::utf8_lossy(result->out)};
}

// Git ends its answers with a line break; "true\n" has to become "true" before it is compared.
std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// ---- Lines -------------------------------------------------------------------------

// 1-based line numbers of byte offsets: one more than the LF bytes before them.
class LineIndex {
 public:
  // Scanning forward leaves the offsets in ascending order, which the binary search in line_of
  // relies on.
  explicit LineIndex(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') breaks_.push_back(i);
  }
  std::uint64_t line_of(std::size_t offset) const {
    auto it = std::lower_bound(breaks_.begin(), breaks_.end(), offset);
    return static_cast<std::uint64_t>(it - breaks_.begin()) + 1;
  }

 private:
  std::vector<std::size_t> breaks_;
};

// ---- Referenced task files -----------------------------------------------------------

using fsio::Fd;

// Dead means the target or the ID in it is absent. PassedOver means the target exists but could
// not be judged, and it produces no finding.
enum class Reference : std::uint8_t { Alive, Dead, PassedOver };

// Reads a referenced file: only a regular file (a symbolic link to one is
// fine), never more than the limit plus one byte. Nothing when it cannot be
// read as such; a FIFO or a device is never opened for reading.
std::optional<std::pair<std::string, model::FileTime>> read_reference(const std::filesystem::path& path) {
  // O_NONBLOCK: should the entry turn into a FIFO after the look-up, opening it
  // must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer concerns the very file that is read
  // below, even if the path was replaced since the caller's stat.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max_reference_bytes) return std::nullopt;
  // The extra byte makes growth visible: a file that now exceeds the limit yields limit + 1 bytes
  // instead of looking like one that fits exactly.
  auto read = fsio::read_at_most(fd.get(), max_reference_bytes + 1);
  if (!read) return std::nullopt;
  std::string bytes = std::move(*read);
  if (bytes.size() > max_reference_bytes) return std::nullopt;  // grew past the limit
  model::FileTime modified{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                           static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  return std::pair{std::move(bytes), modified};
}

// Parses the target as a task file and looks for the referenced ID among its tasks. The work is
// repeated for each call; nothing is cached between references to the same file.
Reference check_reference(const std::filesystem::path& root, const model::value::Reference& ref) {
  // A relative target names a file of the project, whatever the caller's
  // working directory.
  const std::filesystem::path target = root / std::filesystem::path(ref.target);
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as dead just like a missing file.
  if (::stat(target.c_str(), &st) != 0) return Reference::Dead;
  if (!S_ISREG(st.st_mode)) return Reference::PassedOver;
  auto read = read_reference(target);
  if (!read) return Reference::PassedOver;
  auto& [bytes, modified] = *read;
  if (!text::is_valid_utf8(bytes)) return Reference::PassedOver;
  // The hash must be computed before the next statement moves `bytes` into the parser.
  model::SourceInfo source{target, modified, text::fnv1a64(bytes)};
  auto document = parse::parse_inner(std::move(bytes), std::move(source));
  if (!document) return Reference::PassedOver;
  for (const model::Task& task : document->tasks)
    if (task.id && *task.id == ref.id) return Reference::Alive;
  return Reference::Dead;
}

// ---- Findings ------------------------------------------------------------------------

FindingEvidence evidence(std::optional<std::uint64_t> line, std::string_view kind, std::string text,
                         std::optional<std::string> detail = std::nullopt) {
  return FindingEvidence{line, std::string(kind), std::move(text), std::move(detail)};
}

// Null when the token holds another type, so the result can serve directly as an `if` condition.
template <class V>
const V* value_of(const model::MetadataToken& token) {
  return std::get_if<V>(&token.value);
}

// ---- One run -------------------------------------------------------------------------

class Run {
 public:
  // Keeps references to all three arguments, which must outlive the Run. Tasks without an ID enter
  // neither index.
  Run(const Reconciler& reconciler, const model::Document& doc, const ReconcileOptions& options)
      : reconciler_(reconciler), doc_(doc), options_(options), lines_(doc.text) {
    for (std::size_t i = 0; i < doc.tasks.size(); ++i) {
      const model::Task& task = doc.tasks[i];
      if (!task.id) continue;
      ids_in_use_.insert(*task.id);
      // try_emplace leaves an existing entry alone, so a repeated ID keeps pointing to its first
      // task. Dependencies and semantic verdicts are resolved through this map.
      first_with_id_.try_emplace(*task.id, i);
    }
  }

  // Call it once: the report is moved out at the end. The stage order fixes the order of findings
  // within the errors and the warnings. When the git stage is skipped, the judge still runs if
  // requested, with no candidates.
  ReconcileReport finish() {
    duplicate_ids();
    nonstandard_checkboxes();
    per_task_checks();
    std::vector<SemanticCandidate> candidates = git_evidence();
    if (options_.semantic) semantic_check(candidates);
    return std::move(report_);
  }

 private:
  std::uint64_t line_of(const model::Task& task) const { return lines_.line_of(task.line_range.start); }

  // Stage 1: every second and later task carrying an ID already seen.
  void duplicate_ids() {
    std::unordered_set<std::string> referenced;  // IDs named by blocked-by or reference tokens
    // Needs its own pass before the search for duplicates, because a token naming an ID may stand
    // further down than the duplicate task.
    for (const model::Task& task : doc_.tasks) {
      for (const model::MetadataToken& token : task.tokens) {
        if (auto* b = value_of<model::value::BlockedBy>(token)) referenced.insert(b->id);
        if (auto* r = value_of<model::value::Reference>(token)) referenced.insert(r->id);
      }
    }
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < doc_.tasks.size(); ++i) {
      const model::Task& task = doc_.tasks[i];
      if (!task.id) continue;
      if (seen.insert(*task.id).second) continue;
      // The set covers the document's IDs and the replacements handed out so far. If three tasks
      // share an ID, the second and third therefore get different new ones.
      auto replacement = id::generate_task_id(ids_in_use_);
      if (!replacement) continue;
      ids_in_use_.insert(*replacement);
      auto token = std::find_if(task.tokens.begin(), task.tokens.end(), [](const model::MetadataToken& t) {
        return t.kind() == model::TokenKind::StableId;
      });
      // Without a stable-ID token there is nothing to point the finding's fix at, so the task is
      // passed by.
      if (token == task.tokens.end()) continue;
      ReconcileFinding f = finding_for_task(code::duplicate_id, *task.id,
                                            evidence(line_of(task), kind::stable_id, *task.id));
      // When some token names the ID, it is unclear which of the tasks it means, and renaming one
      // could break the link. The error is then reported without a fix or proposal.
      if (!referenced.contains(*task.id)) {
        // Addresses the task by its index `i`, since the ID is ambiguous at this point.
        f.fix = write::Change(write::change::UpsertToken{
            fmt::format("<!--t:{}-->", *replacement), model::value::StableId{*replacement}, i});
        f.proposal = FindingProposal::new_stable_id(*replacement);
      }
      report_.errors.push_back(std::move(f));
    }
  }

  // Stage 2.
  void nonstandard_checkboxes() {
    // These lines were not recognised as tasks, so the warning carries no task ID, just the line
    // number and text.
    for (const model::UnrecognizedTaskLikeLine& line : doc_.unrecognized) {
      ReconcileFinding f;
      f.code = code::nonstandard_checkbox;
      f.evidence.push_back(evidence(line.line, kind::source_line, line.text));
      report_.warnings.push_back(std::move(f));
    }
  }

  // Stage 3: completion claims, dependencies and references.
  void per_task_checks() {
    for (const model::Task& task : doc_.tasks) {
      if (!task.id) continue;
      const std::string& id = *task.id;
      // One Evidence token of whatever content satisfies this check; whether its commits exist is
      // examined in the git stage.
      if (task.checked && std::none_of(task.tokens.begin(), task.tokens.end(), [](const auto& t) {
            return t.kind() == model::TokenKind::Evidence;
          })) {
        report_.warnings.push_back(finding_for_task(
            code::completed_without_evidence, id,
            evidence(line_of(task), kind::completion_claim, std::string(completion_claim_text))));
      }
      for (const model::MetadataToken& token : task.tokens) {
        if (auto* blocked = value_of<model::value::BlockedBy>(token)) {
          // A dependency on a repeated ID is judged by the first task that carries it.
          auto first = first_with_id_.find(blocked->id);
          if (first == first_with_id_.end()) {
            report_.errors.push_back(finding_for_task(
                code::orphan_dependency, id, evidence(line_of(task), kind::dependency, blocked->id)));
          } else if (task.checked && !doc_.tasks[first->second].checked) {
            // Example: a checked task is blocked by another that is still open. Both exist, so
            // this is a warning about their states and not an error like the orphan case.
            report_.warnings.push_back(finding_for_task(code::completed_with_open_dependency, id,
                                                        evidence(std::nullopt, kind::dependency,
                                                                 blocked->id)));
          }
        } else if (auto* ref = value_of<model::value::Reference>(token)) {
          // Opens the target file for each reference token. Alive and PassedOver are both silent,
          // so an unreadable or oversized target is not reported as dead.
          if (check_reference(reconciler_.root, *ref) == Reference::Dead) {
            report_.errors.push_back(
                finding_for_task(code::dead_reference, id,
                                 evidence(line_of(task), kind::reference, ref->id, ref->target)));
          }
        }
      }
    }
  }

  // Stage 4: evidence ranges against the repository's history.
  std::vector<SemanticCandidate> git_evidence() {
    std::vector<SemanticCandidate> candidates;
    const auto& root = reconciler_.root;
    // Fails when git cannot be started as well as outside a repository; either way the stage is
    // recorded as skipped and yields no candidates.
    if (!run_git(root, {"rev-parse", "--is-inside-work-tree"}).ok) {
      report_.skipped.emplace_back(skip_git_unavailable);
      return candidates;
    }
    // In a shallow clone older commits are absent although they exist upstream, and the checks
    // below would report valid evidence as missing.
    auto shallow_run = run_git(root, {"rev-parse", "--is-shallow-repository"});
    const bool shallow = shallow_run.ok && trimmed(shallow_run.out) == "true";
    // `config --get` exits non-zero when the key is unset, which reads as "not a partial clone".
    auto promisor_run = run_git(root, {"config", "--get", "remote.origin.promisor"});
    const bool partial = promisor_run.ok && trimmed(promisor_run.out) == "true";
    // NUL separates hash and message because a commit message cannot contain one; RS then closes
    // the record. The log covers what HEAD reaches, and in a repository without commits the
    // command fails.
    auto log = run_git(root, {"log", "--no-color", "--no-textconv", "--no-ext-diff",
                              "--no-show-signature", "--format=%H%x00%B%x00%x1e"});
    if (!log.ok) {
      report_.skipped.emplace_back(skip_git_unavailable);
      return candidates;
    }
    // The tails are views into log.out, so `log` has to stay alive and unmodified until the loop
    // below is done.
    const std::vector<std::string_view> revert_tails = revert_tails_of(log.out);
    if (shallow || partial) {
      report_.skipped.emplace_back(skip_incomplete_history);
      return candidates;
    }

    for (const model::Task& task : doc_.tasks) {
      if (!task.id) continue;
      for (const model::MetadataToken& token : task.tokens) {
        auto* range = value_of<model::value::Evidence>(token);
        if (range == nullptr) continue;
        // Built up front and moved into exactly one place: the missing error, the reverted error
        // or the candidate.
        FindingEvidence range_evidence =
            evidence(std::nullopt, kind::commit_range, fmt::format("{}..{}", range->from, range->to));
        // Existence is tested before reverts, and both branches continue, so one token gives at
        // most one error.
        if (!commit_exists(root, range->from) || !commit_exists(root, range->to)) {
          report_.errors.push_back(
              finding_for_task(code::evidence_missing, *task.id, std::move(range_evidence)));
          continue;
        }
        if (reverted(revert_tails, range->from) || reverted(revert_tails, range->to)) {
          report_.errors.push_back(
              finding_for_task(code::evidence_reverted, *task.id, std::move(range_evidence)));
          continue;
        }
        // A checked task has nothing left to propose; candidates are open tasks whose evidence
        // held up.
        if (task.checked) continue;
        // Made for each evidence token, so a task with two valid ranges yields two candidates.
        SemanticCandidate candidate{*task.id, task.body, {std::move(range_evidence)}};
        // from..to leaves out the changes of `from` itself; starting at its parent, from^,
        // includes them. A root commit has no parent, so the diff fails and the candidate goes on
        // with the commit range alone. The closing "--" keeps the range from being read as a file
        // name.
        auto diff = run_git(root, {"diff", "--no-color", "--no-textconv", "--no-ext-diff",
                                   "--name-only", "--end-of-options",
                                   fmt::format("{}^..{}", range->from, range->to), "--"});
        if (diff.ok) {
          std::string_view out = diff.out;
          // "a.c\nb.c\n" gives a.c, then b.c, and then `out` is empty and the loop ends. A last
          // line without LF is taken whole.
          while (!out.empty()) {
            std::size_t lf = out.find('\n');
            std::string_view line = out.substr(0, lf);
            out = lf == std::string_view::npos ? std::string_view() : out.substr(lf + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            candidate.evidence.push_back(
                evidence(std::nullopt, kind::changed_file, std::string(line), std::string(line)));
          }
        }
        candidates.push_back(std::move(candidate));
      }
    }
    return candidates;
  }

  // The text after every "This reverts commit " in the commit messages of the
  // log. A message contains "This reverts commit {rev}" exactly when one of
  // its tails starts with rev, so the search per range end only looks at the
  // (few) revert messages instead of every commit.
  static std::vector<std::string_view> revert_tails_of(std::string_view log) {
    // The wording `git revert` puts into its default message; a revert described in other words is
    // not detected.
    static constexpr std::string_view marker = "This reverts commit ";
    std::vector<std::string_view> tails;
    for (std::string_view message : commit_messages(log)) {
      // Goes on searching after a hit, since one message may name several reverted commits.
      for (std::size_t at = message.find(marker); at != std::string_view::npos;
           at = message.find(marker, at + 1)) {
        tails.push_back(message.substr(at + marker.size()));
      }
    }
    return tails;
  }

  // The messages of the log's records "hash NUL message NUL RS", each record
  // trimmed; records without a NUL are dropped. Views into `log`.
  static std::vector<std::string_view> commit_messages(std::string_view log) {
    std::vector<std::string_view> messages;
    std::size_t pos = 0;
    // When no RS is left, `end` is the log's size and `pos` moves one past it, which ends the
    // loop. The line break after the last RS trims to an empty piece and is dropped for lack of a
    // NUL.
    while (pos <= log.size()) {
      std::size_t end = log.find('\x1e', pos);
      if (end == std::string_view::npos) end = log.size();
      std::string_view piece = text::trim_white_space(log.substr(pos, end - pos));
      pos = end + 1;
      std::size_t nul = piece.find('\0');
      if (nul == std::string_view::npos) continue;
      // The piece still ends with the NUL that closes the message. It has to go before the final
      // trim, or it would shield the line break that precedes it.
      std::string_view message = piece.substr(nul + 1);
      while (!message.empty() && message.front() == '\0') message.remove_prefix(1);
      while (!message.empty() && message.back() == '\0') message.remove_suffix(1);
      messages.push_back(text::trim_white_space(message));
    }
    return messages;
  }

  // A prefix test, so an abbreviated revision matches too: "1a2b3c" is found in a tail starting
  // with "1a2b3c4d".
  static bool reverted(const std::vector<std::string_view>& tails, std::string_view rev) {
    return std::any_of(tails.begin(), tails.end(),
                       [rev](std::string_view tail) { return tail.starts_with(rev); });
  }

  // Stage 5: the pluggable judge.
  void semantic_check(const std::vector<SemanticCandidate>& candidates) {
    // Asking for the semantic check without a judge installed is recorded as a skip, not treated
    // as a failure.
    if (!reconciler_.semantic) {
      report_.skipped.emplace_back(skip_no_semantic_reconciler);
      return;
    }
    SemanticOutcome outcome = reconciler_.semantic->review(doc_, candidates);
    for (const std::string& reason : outcome.skipped)
      report_.skipped.push_back(fmt::format("{}{}", skip_semantic_prefix, reason));
    for (SemanticVerdict& verdict : outcome.verdicts) {
      // A verdict may name an ID that is not in the document; `task` is then null and the finding
      // is still reported.
      auto first = first_with_id_.find(verdict.task_id);
      const model::Task* task = first == first_with_id_.end() ? nullptr : &doc_.tasks[first->second];
      // Completion is proposed for open tasks and for unknown IDs, but the fix below needs a real
      // task to change. A verdict on a checked task stays a plain warning.
      const bool proposes = verdict.complete && (task == nullptr || !task->checked);
      ReconcileFinding f;
      f.code = std::move(verdict.code);
      f.task_id = verdict.task_id;
      f.evidence = std::move(verdict.evidence);
      f.proposal = proposes ? FindingProposal::mark_done() : FindingProposal::none();
      if (proposes && task != nullptr)
        f.fix = write::Change(write::change::SetChecked{first->second, true});
      report_.warnings.push_back(std::move(f));
    }
  }

  const Reconciler& reconciler_;
  const model::Document& doc_;
  const ReconcileOptions& options_;
  LineIndex lines_;
  // Starts as the document's IDs and grows with each replacement generated in duplicate_ids.
  std::unordered_set<std::string> ids_in_use_;
  std::unordered_map<std::string, std::size_t> first_with_id_;  // ID -> first task carrying it
  ReconcileReport report_;
};

}  // namespace

error::Result<ReconcileReport> Reconciler::reconcile(const model::Document& document,
                                                     const ReconcileOptions& options) const {
  // The temporary Run lives until the end of this statement, so the references it holds stay
  // valid. This function adds no error path of its own.
  return Run(*this, document, options).finish();
}

bool commit_exists(const std::filesystem::path& root, std::string_view revision) {
  // "^{commit}" makes git resolve the name to a commit: an annotated tag on a commit passes, a
  // blob or tree fails. The doubled braces are fmt's escape for literal ones. `cat-file -e`
  // answers through its exit status.
  return run_git(root, {"cat-file", "-e", "--end-of-options", fmt::format("{}^{{commit}}", revision)}).ok;
}

// Leaves fix and proposal at their defaults; duplicate_ids fills them in afterwards where it has a
// replacement to offer.
ReconcileFinding finding_for_task(std::string_view code, std::string_view task_id,
                                  FindingEvidence evidence) {
  ReconcileFinding f;
  f.code = std::string(code);
  f.task_id = std::string(task_id);
  f.evidence.push_back(std::move(evidence));
  return f;
}

}  // namespace vorn::reconcile
