// The check of an alignment-review reply: an AI agent was asked to judge every
// task of a task file against the code base and to answer with one JSON object
// ("vorn.alignment.v1"). This module pulls that object out of the raw reply,
// decodes it strictly and sorts the verdicts into those the program believes
// and those it rejects, listing the tasks that got no verdict. Nothing is
// written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/taskfile/model.hpp"

namespace vorn::prompt {

enum class VerdictKind : std::uint8_t { Done, Partial, NotStarted, EvidenceBroken, Stale, Unknown };
enum class Confidence : std::uint8_t { High, Medium, Low };

// "done", "partial", "not_started", "evidence_broken", "stale", "unknown".
std::string_view to_string(VerdictKind kind) noexcept;
// "high", "medium", "low".
std::string_view to_string(Confidence confidence) noexcept;

struct AlignmentVerdict {
  std::string task_id;
  VerdictKind verdict = VerdictKind::Unknown;
  Confidence confidence = Confidence::Low;
  std::string reason;
  std::vector<std::string> citations;
  std::optional<std::uint8_t> percent;
  friend bool operator==(const AlignmentVerdict&, const AlignmentVerdict&) = default;
};

struct RejectedVerdict {
  std::string task_id;
  std::string reason;
  friend bool operator==(const RejectedVerdict&, const RejectedVerdict&) = default;
};

struct AlignmentReviewReport {
  std::vector<AlignmentVerdict> accepted;  // reply order, as decoded
  std::vector<RejectedVerdict> rejected;   // reply order
  std::vector<std::string> missing;        // stable IDs no verdict claimed, ascending bytes
  bool truncated = false;                  // the agent judged only part of the list
  friend bool operator==(const AlignmentReviewReport&, const AlignmentReviewReport&) = default;
};

// Judges `reply` against the stable IDs of `document`. Fails only with
// InvalidAlignmentResponse: "no JSON object found in the response" or
// "response is not valid JSON: {reader's message}".
error::Result<AlignmentReviewReport> review_alignment(const model::Document& document,
                                                      std::string_view reply);

// The JSON text of the JSON object in `reply` (fenced block, whole reply, or
// first "{" to last "}"); nullopt when there is none.
std::optional<std::string_view> extract_json(std::string_view reply);

// "path:line": a non-blank path before the last ":", a line 1..4294967295
// after it (digits, one leading "+" allowed).
bool is_path_line(std::string_view citation) noexcept;

// The report as compact JSON: accepted, rejected, missing, truncated.
std::string report_json(const AlignmentReviewReport& report);

}  // namespace vorn::prompt
