#include "core/taskfile/model.hpp"

#include <algorithm>

namespace vorn::model {

std::string_view to_string(CompletionPolicy policy) noexcept {
  return policy == CompletionPolicy::Strict ? "Strict" : "Normal";
}

bool Task::partial() const noexcept {
  if (checked) return false;
  return std::any_of(tokens.begin(), tokens.end(), [](const MetadataToken& t) {
    const TokenKind k = t.kind();
    return k == TokenKind::Progress || k == TokenKind::Failed;
  });
}

std::vector<std::string> Document::duplicate_ids() const {
  std::vector<std::string_view> ids;
  ids.reserve(tasks.size());
  for (const Task& t : tasks)
    if (t.id) ids.emplace_back(*t.id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> out;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1] && (out.empty() || out.back() != ids[i])) out.emplace_back(ids[i]);
  }
  return out;
}

const Task* Document::task(std::string_view id) const noexcept {
  for (const Task& t : tasks)
    if (t.id && *t.id == id) return &t;
  return nullptr;
}

}  // namespace vorn::model
