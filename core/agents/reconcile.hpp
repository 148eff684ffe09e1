// The reconciler: an audit of one parsed task document against itself and the
// project's git history. It reports duplicate stable IDs, checkbox lines the
// parser rejected, completed tasks without evidence, dependencies and
// references that lead nowhere or to unfinished work, and evidence ranges that
// name no commit or whose commits were reverted. Optionally it hands the open
// tasks that carry a valid evidence range to a pluggable semantic judge.
//
// It writes nothing: fixes are `write::Change` proposals a caller may apply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/taskfile/model.hpp"
#include "core/taskfile/write.hpp"

namespace vorn::reconcile {

// Skipped-check texts.
inline constexpr std::string_view skip_git_unavailable =
    "git evidence check skipped: git unavailable or not a repository";
inline constexpr std::string_view skip_incomplete_history =
    "git evidence check skipped: shallow or partial clone has incomplete history";
inline constexpr std::string_view skip_no_semantic_reconciler =
    "semantic check skipped: no semantic reconciler is configured";
// "semantic check skipped: {}" with each of the judge's own reasons.
inline constexpr std::string_view skip_semantic_prefix = "semantic check skipped: ";

// Finding codes.
namespace code {
inline constexpr std::string_view duplicate_id = "duplicate-id";
inline constexpr std::string_view nonstandard_checkbox = "nonstandard-checkbox";
inline constexpr std::string_view completed_without_evidence = "completed-without-evidence";
inline constexpr std::string_view orphan_dependency = "orphan-dependency";
inline constexpr std::string_view completed_with_open_dependency = "completed-with-open-dependency";
inline constexpr std::string_view dead_reference = "dead-reference";
inline constexpr std::string_view evidence_missing = "evidence-missing";
inline constexpr std::string_view evidence_reverted = "evidence-reverted";
}  // namespace code

// Evidence kinds.
namespace kind {
inline constexpr std::string_view stable_id = "stable-id";
inline constexpr std::string_view source_line = "source-line";
inline constexpr std::string_view completion_claim = "completion-claim";
inline constexpr std::string_view dependency = "dependency";
inline constexpr std::string_view reference = "reference";
inline constexpr std::string_view commit_range = "commit-range";
inline constexpr std::string_view changed_file = "changed-file";
}  // namespace kind

// The text of a "completion-claim" evidence item.
inline constexpr std::string_view completion_claim_text = "task is checked without a Git evidence range";

struct FindingEvidence {
  std::optional<std::uint64_t> line;  // 1-based line in the audited file
  std::string kind;
  std::string text;
  std::optional<std::string> detail;
  friend bool operator==(const FindingEvidence&, const FindingEvidence&) = default;
};

// What a finding proposes, in words a caller can show.
struct FindingProposal {
  enum class Kind : std::uint8_t { None, NewStableId, MarkDone };
  Kind kind = Kind::None;
  std::string new_id;  // the replacement ID for NewStableId; empty otherwise

  static FindingProposal none() { return {}; }
  static FindingProposal new_stable_id(std::string id) { return {Kind::NewStableId, std::move(id)}; }
  static FindingProposal mark_done() { return {Kind::MarkDone, {}}; }
  friend bool operator==(const FindingProposal&, const FindingProposal&) = default;
};

struct ReconcileFinding {
  std::string code;
  std::optional<std::string> task_id;
  std::vector<FindingEvidence> evidence;
  std::optional<write::Change> fix;
  FindingProposal proposal;
};

struct ReconcileReport {
  std::vector<ReconcileFinding> errors;
  std::vector<ReconcileFinding> warnings;
  std::vector<std::string> skipped;

  // Findings of both lists.
  std::size_t finding_count() const noexcept { return errors.size() + warnings.size(); }
};

// One open task with a valid evidence range, offered to the semantic judge.
struct SemanticCandidate {
  std::string task_id;
  std::string body;
  // The "commit-range" item, then one "changed-file" item per changed path.
  std::vector<FindingEvidence> evidence;
  friend bool operator==(const SemanticCandidate&, const SemanticCandidate&) = default;
};

struct SemanticVerdict {
  std::string task_id;
  std::string code;
  std::vector<FindingEvidence> evidence;
  bool complete = false;  // the judge holds the task to be complete
};

struct SemanticOutcome {
  std::vector<SemanticVerdict> verdicts;
  std::vector<std::string> skipped;  // the judge's reasons for giving no judgement
};

class SemanticReconciler {
 public:
  virtual ~SemanticReconciler() = default;
  virtual SemanticOutcome review(const model::Document& document,
                                 const std::vector<SemanticCandidate>& candidates) = 0;
};

struct ReconcileOptions {
  bool semantic = false;  // run the semantic check after the structural and git checks
};

struct Reconciler {
  std::filesystem::path root;  // git commands run here; relative reference targets resolve here
  std::unique_ptr<SemanticReconciler> semantic;  // absent unless a caller supplies a judge

  // Audits `document`. Never changes a file. No check fails the run: every
  // problem becomes a finding or a skipped-check text.
  error::Result<ReconcileReport> reconcile(const model::Document& document,
                                           const ReconcileOptions& options) const;
};

// True exactly when `git cat-file -e <revision>^{commit}` succeeds in `root`.
bool commit_exists(const std::filesystem::path& root, std::string_view revision);

// A finding with `code`, `task_id` set, the one evidence item, no fix and
// proposal None.
ReconcileFinding finding_for_task(std::string_view code, std::string_view task_id,
                                  FindingEvidence evidence);

// Largest referenced task file the reconciler reads (bigger files are passed over).
inline constexpr std::size_t max_reference_bytes = 2u * 1024u * 1024u;

}  // namespace vorn::reconcile
