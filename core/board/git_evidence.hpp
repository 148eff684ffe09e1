// Git evidence for the board: whether the project's history offers a commit
// range that proves a task's work, from the commit that first added the task's
// stable ID to the task file (or from the start of the evidence range written
// on the task) up to the current HEAD.
//
// Git is always the `git` tool run as a child process in the task file's
// directory (never a shell, never the repository's files read directly). Every
// call is hardened against configuration and attributes of the repository:
// no colour, no textconv or external diff drivers, no signature checks, literal
// pathspecs, no fsmonitor hook, `--end-of-options` before revisions, and an
// environment without GIT_DIR and friends. Error texts always show the plain
// argument list (for example "git rev-parse --verify HEAD^{commit} failed").
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/taskfile/model.hpp"
#include "platform/process.hpp"

namespace vorn::json {
class Writer;
}

namespace vorn::desktop {

// ---------------------------------------------------------------------------
// Running git

// Standard output of a git command (lossily decoded, trimmed, never empty) or
// the text of its failure as the user reads it.
using GitResult = std::expected<std::string, std::string>;

// One git invocation: `args` is the argument list as error texts show it;
// `argv` is what the child receives after the program name (hardening options
// added). Built only by the functions of `git_command` below.
struct GitCommand {
  std::vector<std::string> args;
  std::vector<std::string> argv;
};

// Every argument list the board hands to git.
namespace git_command {
// "rev-parse --verify {revision}^{commit}": the full object name of a commit.
GitCommand verify_commit(std::string_view revision);
// "rev-parse --verify HEAD^{commit}".
GitCommand head();
// "log --reverse --format=commit:%H -p [range] -- {file}": the file's history,
// oldest first, with patches.
GitCommand id_history(const std::optional<std::string>& range, std::string_view file_name);
// "cat-file --batch-check": revisions read from standard input.
GitCommand batch_check();
// "merge-base --is-ancestor {ancestor} {descendant}": answers by exit status.
GitCommand is_ancestor(std::string_view ancestor, std::string_view descendant);
}  // namespace git_command

// The directory git runs in for a task file: its parent, or "." when it has none.
std::filesystem::path git_directory(const std::filesystem::path& task_file);

// Runs git in `dir` with standard input closed.
// - git cannot be started: "git is unavailable: {system error text}";
// - git fails: its trimmed standard error, or "git {args} failed" when that is empty;
// - git succeeds with blank output: "git {args} returned no commit";
// - otherwise: the trimmed standard output.
GitResult run_git(const std::filesystem::path& dir, const GitCommand& command);

// Resolves HEAD to the full object name of its commit.
GitResult resolve_head(const std::filesystem::path& dir);

// Whether commit `ancestor` is reachable from commit `descendant` (a commit is
// its own ancestor). Git answers by exit status: 0 yes, 1 no; anything else is
// a failure, reported with the texts of `run_git` ("git is unavailable: {}", the
// trimmed standard error, or "git {args} failed").
std::expected<bool, std::string> is_ancestor(const std::filesystem::path& dir,
                                             std::string_view ancestor,
                                             std::string_view descendant);

// ---------------------------------------------------------------------------
// History scan

// A stable ID and the commit whose diff first added a line carrying its marker.
using IdCommit = std::pair<std::string, std::string>;

// Scans the log of `file_name` (oldest first, `range` such as "a..b" or the
// whole history) for added lines carrying "<!--t:{id}-->" and returns each ID
// once with the oldest commit of the range that adds it, in history order.
// Errors are the texts of `run_git` (an empty log is "... returned no commit").
std::expected<std::vector<IdCommit>, std::string> scan_id_history(
    const std::filesystem::path& dir, std::string_view file_name,
    const std::optional<std::string>& range);

// Reads the output of the history log (exposed for tests and benchmarks).
std::vector<IdCommit> parse_id_history(std::string_view log_output);

// ---------------------------------------------------------------------------
// Checking an evidence range given by the user

// Two git revisions as written into a task's evidence token "🔗{from}..{to}".
struct EvidenceRange {
  std::string from;
  std::string to;
  friend bool operator==(const EvidenceRange&, const EvidenceRange&) = default;
};

// Accepts a range that starts at a commit and ends at the current HEAD of the
// repository holding `task_file`. Refusals are `error::Kind::InvalidTaskLine`
// with the git error text, "evidence range must not be empty", "evidence
// range must end at current HEAD" or "evidence range start {from} is not an
// ancestor of {to}". Does not touch any cache.
error::Status validate_evidence_range(const std::filesystem::path& task_file,
                                      const EvidenceRange& range);

// ---------------------------------------------------------------------------
// Evidence cache

// Hashes a text key, also when looked up by a string view.
struct TextKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

// What the history scans and batch checks found for one task file.
struct EvidenceCache {
  // Looked up once per task on every derive, so hashed rather than ordered.
  using FirstCommits = std::unordered_map<std::string, std::string, TextKeyHash, std::equal_to<>>;

  // The task file this content describes; absent until the first refresh.
  std::optional<std::filesystem::path> path;
  // HEAD up to which `first_commits` is complete; absent until a scan succeeds.
  std::optional<std::string> head;
  // The last HEAD confirmed to descend from `head`, so that a HEAD which moved
  // while no task needed a scan is not asked about again on every refresh.
  std::optional<std::string> descends_from_head;
  // Stable ID -> oldest commit whose added lines carry its marker.
  FirstCommits first_commits;
  // Evidence start as written -> its commit's full object name, or nothing
  // when git does not report it as a commit.
  std::map<std::string, std::optional<std::string>> commits;

  friend bool operator==(const EvidenceCache&, const EvidenceCache&) = default;
};

// The evidence caches of one board backend and all its copies, one per task
// file (the most recently used `capacity` files are kept), behind one mutex.
// Create it with `std::make_shared<SharedEvidenceCache>()` and hand the
// `EvidenceCacheHandle` to every copy of the backend.
class SharedEvidenceCache {
 public:
  // As many as a project may have sources, so a merged snapshot never evicts its own files.
  static constexpr std::size_t default_capacity = 256;

  explicit SharedEvidenceCache(std::size_t capacity = default_capacity);
  SharedEvidenceCache(const SharedEvidenceCache&) = delete;
  SharedEvidenceCache& operator=(const SharedEvidenceCache&) = delete;

  // A copy of the content kept for `task_file`, if any (for tests and diagnostics).
  std::optional<EvidenceCache> content(const std::filesystem::path& task_file) const;
  // The task files with a cache, most recently used first.
  std::vector<std::filesystem::path> paths() const;

 private:
  friend struct EvidenceCacheAccess;

  std::size_t capacity_;
  mutable std::mutex mutex_;
  // Most recently used first. Entries are shared with the snapshots handed out and
  // copied before a refresh changes one that a snapshot still holds.
  std::list<std::shared_ptr<EvidenceCache>> entries_;
  // The last refresh that found nothing to change: its content (held, so a
  // change always copies it first and the content is never changed in
  // place while it is named here), HEAD and parse (not kept alive by this).
  struct Unchanged {
    std::shared_ptr<const EvidenceCache> content;
    std::string head;
    std::weak_ptr<const model::Document> document;
  };
  std::optional<Unchanged> unchanged_;
};

using EvidenceCacheHandle = std::shared_ptr<SharedEvidenceCache>;

// What a derive needs from the refresh: HEAD (or the git error resolving it)
// and the task file's cache content as it was at the refresh (empty when HEAD did
// not resolve). The content is immutable: later refreshes copy before they change
// it, so a snapshot is as good as a private copy without copying on every derive.
struct EvidenceSnapshot {
  GitResult head;
  std::shared_ptr<const EvidenceCache> cache = std::make_shared<const EvidenceCache>();
};

// HEAD of each folder resolved once for the span of one operation (a board
// write with the board that follows it, or one snapshot of several sources),
// so the derives of that operation share one "rev-parse" instead of asking git
// again a few milliseconds later. A memo is made for one operation and
// dropped with it: every later operation asks git afresh. Thread-safe.
class HeadMemo {
 public:
  // Starts asking git for HEAD of `dir` and returns at once, so that the
  // operation's other work (reading, parsing, writing the task file) runs
  // while git does; `resolve` then takes the answer. Nothing happens when
  // `dir` was asked about already. A question nobody takes the answer of is
  // ended (git killed and reaped) with the memo.
  void prefetch(const std::filesystem::path& dir);

  // HEAD of `dir`: the answer given earlier in this operation, else git's.
  GitResult resolve(const std::filesystem::path& dir);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, GitResult> heads_;
  std::map<std::filesystem::path, process::Result<process::Started>> pending_;
};
using HeadMemoHandle = std::shared_ptr<HeadMemo>;

// Brings the task file's cache up to date for `document` and returns HEAD and
// a copy of it. HEAD comes from `heads` when given, else from git. Scans the file's history only when HEAD moved and some task
// without an evidence range still lacks its first commit (only the new
// commits once a scan succeeded), and resolves all unknown evidence starts in
// one batch check. Never fails: git failures end up in the snapshot.
// `held`, when given, is the shared parse `document` is: a refresh for the
// same parse, HEAD and content as the last one that found nothing to change
// finds nothing again without looking at every task.
EvidenceSnapshot evidence_refresh(SharedEvidenceCache& cache, const std::filesystem::path& task_file,
                                  const model::Document& document, HeadMemo* heads = nullptr,
                                  const std::shared_ptr<const model::Document>& held = nullptr);

// Reads one answer line of "cat-file --batch-check": the full object name when
// git reports a commit, nothing otherwise.
std::optional<std::string> batch_check_line(std::string_view line);

// ---------------------------------------------------------------------------
// Verdicts

// Whether an evidence range can be offered for a task, and which.
struct EvidenceAvailability {
  struct Available {
    std::string from;  // full object name of the range start
    std::string to;    // full object name of HEAD
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Unavailable {
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };

  std::variant<Available, Unavailable> value;

  static EvidenceAvailability available(std::string from, std::string to);
  static EvidenceAvailability unavailable(std::string reason);
  // The verdict of a task without a stable ID: "task has no stable ID".
  static EvidenceAvailability no_stable_id();

  bool is_available() const noexcept { return std::holds_alternative<Available>(value); }
  const Available* if_available() const noexcept { return std::get_if<Available>(&value); }
  const Unavailable* if_unavailable() const noexcept { return std::get_if<Unavailable>(&value); }

  // Writes {"status":"available","from":...,"to":...} or
  // {"status":"unavailable","reason":...} as one value of `writer`.
  void write_json(json::Writer& writer) const;
  // The same object as compact JSON text.
  std::string to_json() const;

  friend bool operator==(const EvidenceAvailability&, const EvidenceAvailability&) = default;
};

inline constexpr std::string_view no_stable_id_reason = "task has no stable ID";

// The verdict for a task with stable ID `stable_id` whose first evidence token
// renders as `evidence` ("{from}..{to}"), against HEAD and a cache copy.
EvidenceAvailability evidence_availability(const GitResult& head, const EvidenceCache& cache,
                                           std::string_view stable_id,
                                           const std::optional<std::string>& evidence);

}  // namespace vorn::desktop
