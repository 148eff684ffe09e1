// libFuzzer target: parse_inner must never crash, hang or break the model's
// invariants, whatever the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.hpp"
#include "core/taskfile/parse.hpp"

namespace {

// Aborts instead of using assert, so a broken rule stops the fuzzer even in a build with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Works only from the finished document: the ranges are byte offsets into doc.text, and each
// stored string must equal the slice it was taken from.
void check_invariants(const vorn::model::Document& doc) {
  const std::size_t n = doc.text.size();
  // Half-open range test: an empty range at the very end, start and end both n, still passes.
  auto in_text = [&](vorn::model::Range r) { return r.start <= r.end && r.end <= n; };
  for (std::size_t i = 0; i < doc.tasks.size(); ++i) {
    const auto& t = doc.tasks[i];
    check(in_text(t.line_range) && in_text(t.line_with_break) && in_text(t.checkbox_range));
    check(in_text(t.body_range) && in_text(t.tokens_range));
    check(t.body_range.end <= t.tokens_range.start);
    check(doc.slice(t.body_range) == t.body);
    check((t.level == 0) == t.indent.empty());
    // A parent comes earlier in the list and sits at a lower level, so following parents always
    // ends.
    if (t.parent) check(*t.parent < i && doc.tasks[*t.parent].level < t.level);
    // Tokens must lie in order without overlap inside tokens_range; last carries the end of the
    // previous one, and gaps between them are allowed.
    std::size_t last = t.tokens_range.start;
    for (const auto& tok : t.tokens) {
      check(tok.range.start >= last && tok.range.end <= t.tokens_range.end);
      check(doc.slice(tok.range) == tok.raw);
      last = tok.range.end;
    }
    if (t.note) check(in_text(t.note->line_with_break) && t.id.has_value());
  }
  for (const auto& c : doc.columns) check(in_text(c.heading_range) && in_text(c.range));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!vorn::text::is_valid_utf8(text)) return 0;
  // Half the inputs get a valid frontmatter so the fuzzer reaches the body quickly.
  if (size > 0 && (data[0] & 1)) text = "---\nvorn-spec: 1\ncolumns: [{id: a, name: A}, {id: d, name: D, type: done}]\n---\n" + text.substr(1);
  auto doc = vorn::parse::parse_inner(std::move(text));
  if (doc) check_invariants(*doc);
  return 0;
}
