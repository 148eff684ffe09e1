#include "core/taskfile/model.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

bool Document::repeats_an_id() const noexcept {
  // An open-addressing table of the IDs seen, at most half full: a hash of
  // each ID's first eight bytes and length picks its first slot, and equal
  // IDs always meet in one probe run. No allocation per ID.
  std::size_t slots = 16;
  while (slots < tasks.size() * 2) slots *= 2;
  std::vector<const std::string*> table(slots, nullptr);
  const std::size_t mask = slots - 1;
  for (const Task& t : tasks) {
    if (!t.id) continue;
    const std::string& id = *t.id;
    std::uint64_t head = 0;
    std::memcpy(&head, id.data(), std::min<std::size_t>(id.size(), sizeof head));
    std::uint64_t h = (head ^ (id.size() * 0x9E3779B97F4A7C15ULL)) * 0xD6E8FEB86659FD93ULL;
    h ^= h >> 32;
    for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
      const std::string*& seen = table[slot];
      if (seen == nullptr) {
        seen = &id;
        break;
      }
      if (*seen == id) return true;
    }
  }
  return false;
}

const Task* Document::task(std::string_view id) const noexcept {
  for (const Task& t : tasks)
    if (t.id && *t.id == id) return &t;
  return nullptr;
}

}  // namespace vorn::model
