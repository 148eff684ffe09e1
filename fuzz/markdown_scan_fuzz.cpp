// libFuzzer target: the Markdown adapter must report the same events whether it
// hands cmark-gfm the text as given or with task texts cut and inline markers
// read as letters, whatever the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/markdown.hpp"

namespace {

using namespace vorn::markdown;

bool same(const Heading& a, const Heading& b) {
  return a.start == b.start && a.level == b.level && a.setext == b.setext && a.pieces == b.pieces;
}

bool same(const ListItem& a, const ListItem& b) {
  return a.span == b.span && a.ordered == b.ordered && a.depth == b.depth;
}

template <typename T>
bool same_lists(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a blank prefix, as the task-file parser passes one.
  const std::size_t blank = data[0] % 16 == 0 ? data[0] / 16 : 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto elided = scan(text, blank, TaskText::Elide);
  auto full = scan(text, blank, TaskText::Full);
  if (elided.has_value() != full.has_value()) std::abort();
  if (!full) {
    if (elided.error().message != full.error().message) std::abort();
    return 0;
  }
  if (!same_lists(elided->headings, full->headings) || !same_lists(elided->list_items, full->list_items) ||
      elided->checkboxes != full->checkboxes)
    std::abort();
  return 0;
}
