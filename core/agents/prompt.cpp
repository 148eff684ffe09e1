/*
 * Turns an agent's raw reply into a report of accepted, rejected and missing verdicts.
 * review_alignment drives the flow: extract_json cuts the object out, json::parse and
 * read_response decode it, and then the verdicts are tested one by one in reply order. A decoding
 * problem fails the whole call, while a verdict that decodes but breaks a rule lands in the
 * rejected list with a reason. report_json serialises the result, using the same word tables that
 * decoding reads from.
 */
#include "core/agents/prompt.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/json.hpp"

namespace vorn::prompt {

namespace {

using error::Error;
using error::Kind;

// Indexed by the numeric value of VerdictKind in both directions, so the order must match the
// enum. "stale" sits at index 4, which is VerdictKind::Stale; a word added in the middle would
// shift the later ones.
constexpr std::array<std::string_view, 6> verdict_words = {
    "done", "partial", "not_started", "evidence_broken", "stale", "unknown"};
// Same contract with Confidence: index 0 is High, 2 is Low.
constexpr std::array<std::string_view, 3> confidence_words = {"high", "medium", "low"};

constexpr std::string_view fence = "```";

// The decoded reply before any rule is applied; task IDs and citations are still unchecked here.
struct AlignmentResponse {
  std::vector<AlignmentVerdict> verdicts;
  bool truncated = false;
};

Error invalid_response(std::string detail) {
  return Error::with_text(Kind::InvalidAlignmentResponse, std::move(detail));
}

// The index of the matched word becomes the enum value by a plain cast, so `words` must list E's
// enumerators in order and without gaps.
template <class E>
std::expected<E, json::Error> read_word(const json::Value& v, std::span<const std::string_view> words,
                                        const json::ReadOptions& opts) {
  auto i = json::read_variant(v, words, opts);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

// The field reads assign plain values without testing them; errors are picked up once, at
// finish(), so `out` must not be used before that call succeeds.
std::expected<AlignmentVerdict, json::Error> read_verdict(const json::Value& v,
                                                          const json::ReadOptions& opts) {
  auto rd = json::ObjectReader::open(v, "struct AlignmentVerdict", opts);
  if (!rd) return std::unexpected(std::move(rd.error()));
  AlignmentVerdict out;
  out.task_id = rd->required<std::string>("task_id");
  out.verdict = rd->required_with("verdict", [&](const json::Value& x) {
    return read_word<VerdictKind>(x, verdict_words, opts);
  });
  // Absent: low. Present (null included) it must be one of the words.
  if (rd->value().find("confidence") != nullptr) {
    out.confidence = rd->required_with("confidence", [&](const json::Value& x) {
      return read_word<Confidence>(x, confidence_words, opts);
    });
  }
  out.reason = rd->or_default<std::string>("reason", std::string());
  // Absent citations leave the list empty, which is not a decoding error. review_alignment later
  // rejects the verdict if its kind needs evidence.
  if (rd->value().find("citations") != nullptr) {
    out.citations = rd->required_with(
        "citations", [&](const json::Value& x) { return json::read_array<std::string>(x, opts); });
  }
  // Decoding does not apply the 1 to 99 range; review_alignment does, and for partial verdicts
  // alone.
  out.percent = rd->optional<std::uint8_t>("percent");
  if (auto done = rd->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// One malformed verdict fails the whole response, unlike a well-formed one that breaks a rule,
// which costs just that verdict.
std::expected<AlignmentResponse, json::Error> read_response(const json::Value& v) {
  const json::ReadOptions opts;
  auto rd = json::ObjectReader::open(v, "struct AlignmentResponse", opts);
  if (!rd) return std::unexpected(std::move(rd.error()));
  AlignmentResponse out;
  out.verdicts = rd->required_with(
      "verdicts", [&](const json::Value& x) -> std::expected<std::vector<AlignmentVerdict>, json::Error> {
        const json::Array* items = x.as_array();
        if (items == nullptr) return std::unexpected(json::invalid_type(x, "a sequence", opts));
        std::vector<AlignmentVerdict> verdicts;
        verdicts.reserve(items->size());
        for (const json::Value& item : *items) {
          auto verdict = read_verdict(item, opts);
          if (!verdict) return std::unexpected(std::move(verdict.error()));
          verdicts.push_back(std::move(*verdict));
        }
        return verdicts;
      });
  out.truncated = rd->or_default<bool>("truncated", false);
  if (auto done = rd->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// The citation in double quotes with the escapes of a debug string.
std::string debug_quoted(std::string_view citation) {
  // Borrows the JSON reader's description of an unexpected string for its quoting and escaping,
  // then cuts the leading "string " off when it is there.
  std::string described = json::unexpected(json::Value::string(std::string(citation)));
  constexpr std::string_view prefix = "string ";
  if (described.starts_with(prefix)) described.erase(0, prefix.size());
  return described;
}

}  // namespace

std::string_view to_string(VerdictKind kind) noexcept {
  return verdict_words[static_cast<std::size_t>(kind)];
}

std::string_view to_string(Confidence confidence) noexcept {
  return confidence_words[static_cast<std::size_t>(confidence)];
}

// Tries three shapes in order: a reply that already starts with "{", the first fenced block, then
// the span between the outermost braces. The result is a view into `reply`, so the reply must
// outlive it. The text is not validated here; whatever trails a leading "{" is left for the
// parser.
std::optional<std::string_view> extract_json(std::string_view reply) {
  const std::string_view trimmed = text::trim_white_space(reply);
  if (trimmed.starts_with('{')) return trimmed;

  if (const std::size_t open = trimmed.find(fence); open != std::string_view::npos) {
    const std::size_t after = open + fence.size();
    const std::size_t line_break = trimmed.find('\n', after);
    // Skips the rest of the opening fence line, such as the "json" in "```json". Without a line
    // break the body starts right after the fence. An unclosed block falls through to the brace
    // search.
    const std::size_t body = line_break == std::string_view::npos ? after : line_break + 1;
    if (const std::size_t close = trimmed.find(fence, body); close != std::string_view::npos) {
      return text::trim_white_space(trimmed.substr(body, close - body));
    }
  }

  // "Result: {"a":1} done" yields {"a":1}. A "}" that comes before the first "{" with none after
  // it gives nullopt.
  const std::size_t first = trimmed.find('{');
  const std::size_t last = trimmed.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return std::nullopt;
  }
  return trimmed.substr(first, last - first + 1);
}

bool is_path_line(std::string_view citation) noexcept {
  const std::size_t colon = citation.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (text::trim_white_space(citation.substr(0, colon)).empty()) return false;
  std::string_view line = citation.substr(colon + 1);
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty()) return false;
  std::uint64_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so `value` is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot wrap, however long the digit string is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return value >= 1;
}

error::Result<AlignmentReviewReport> review_alignment(const model::Document& document,
                                                      std::string_view reply) {
  const std::optional<std::string_view> json_text = extract_json(reply);
  if (!json_text) return error::fail(invalid_response("no JSON object found in the response"));
  auto value = json::parse(*json_text);
  if (!value) {
    return error::fail(invalid_response(fmt::format("response is not valid JSON: {}", value.error().display())));
  }
  auto response = read_response(*value);
  if (!response) {
    return error::fail(
        invalid_response(fmt::format("response is not valid JSON: {}", response.error().display())));
  }

  // Holds views into the document's task IDs. Tasks without an ID are left out, and repeated IDs
  // collapse into one entry.
  std::unordered_set<std::string_view> known;
  known.reserve(document.tasks.size());
  for (const model::Task& task : document.tasks)
    if (task.id) known.insert(*task.id);

  AlignmentReviewReport report;
  std::unordered_set<std::string_view> claimed;
  claimed.reserve(response->verdicts.size());
  for (AlignmentVerdict& v : response->verdicts) {
    const auto reject = [&](std::string reason) {
      report.rejected.push_back(RejectedVerdict{v.task_id, std::move(reason)});
    };
    // The order of the tests decides which reason is reported, since the first failure ends the
    // verdict. Unknown IDs are turned away before they can be claimed.
    if (!known.contains(v.task_id)) {
      reject("unknown task id; not present in the document");
      continue;
    }
    // The document's own copy of the ID outlives the verdicts.
    const std::string_view id = *known.find(v.task_id);
    // The claim happens before the evidence tests, so a verdict rejected further down still uses
    // up its task: a later verdict for it is a duplicate, and the task is not listed as missing.
    if (!claimed.insert(id).second) {
      reject("duplicate verdict for the same task");
      continue;
    }
    const bool needs_evidence = v.verdict == VerdictKind::Done || v.verdict == VerdictKind::Partial;
    if (needs_evidence && v.citations.empty()) {
      reject("a done or partial verdict requires at least one path:line citation");
      continue;
    }
    const auto bad = std::find_if(v.citations.begin(), v.citations.end(),
                                  [](const std::string& c) { return !is_path_line(c); });
    if (bad != v.citations.end()) {
      reject(fmt::format("citation {} is not in path:line form", debug_quoted(*bad)));
      continue;
    }
    // For a partial verdict 0 and 100 are refused, while an absent percent is fine. Other kinds
    // pass with whatever percent they carry.
    if (v.verdict == VerdictKind::Partial && v.percent && (*v.percent < 1 || *v.percent > 99)) {
      reject("percent must be between 1 and 99");
      continue;
    }
    report.accepted.push_back(std::move(v));
  }

  for (std::string_view id : known)
    if (!claimed.contains(id)) report.missing.emplace_back(id);
  // The set has no defined iteration order; sorting makes the list the same for the same input.
  std::sort(report.missing.begin(), report.missing.end());
  report.truncated = response->truncated;
  return report;
}

std::string report_json(const AlignmentReviewReport& report) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("accepted").begin_array();
  for (const AlignmentVerdict& v : report.accepted) {
    w.begin_object();
    w.field("task_id", v.task_id);
    w.field("verdict", to_string(v.verdict));
    w.field("confidence", to_string(v.confidence));
    w.field("reason", v.reason);
    w.key("citations").begin_array();
    for (const std::string& c : v.citations) w.string(c);
    w.end_array();
    // The key is written even without a value, as null, so accepted entries share one shape.
    w.key("percent");
    if (v.percent) {
      w.unsigned_integer(*v.percent);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("rejected").begin_array();
  for (const RejectedVerdict& r : report.rejected) {
    w.begin_object().field("task_id", r.task_id).field("reason", r.reason).end_object();
  }
  w.end_array();
  w.key("missing").begin_array();
  for (const std::string& id : report.missing) w.string(id);
  w.end_array();
  w.field("truncated", report.truncated);
  w.end_object();
  return out;
}

}  // namespace vorn::prompt
