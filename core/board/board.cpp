#include "core/board/board.hpp"

#include <ctime>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "core/taskfile/parse.hpp"
#include "core/taskfile/projection.hpp"
#include "platform/json.hpp"

namespace vorn::desktop {

// ---------------------------------------------------------------------------
// Clock

Date SystemClock::local_today() const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) {
    // No local time zone to apply: the UTC date is the best there is.
    return Date{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  }
  return Date{std::chrono::year{local.tm_year + 1900},
              std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
              std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

Instant SystemClock::now_utc() const { return std::chrono::system_clock::now(); }

// ---------------------------------------------------------------------------
// Ranking

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..max_digits ASCII digits at `pos`.
std::optional<unsigned> read_number(std::string_view s, std::size_t& pos, std::size_t min_digits,
                                    std::size_t max_digits) {
  unsigned value = 0;
  std::size_t n = 0;
  while (pos < s.size() && n < max_digits && is_digit(s[pos])) {
    value = value * 10 + static_cast<unsigned>(s[pos] - '0');
    ++pos;
    ++n;
  }
  if (n < min_digits) return std::nullopt;
  return value;
}

// The sort key of a due text: the date as the number YYYYMMDD, or 99999999
// (after every real date) when there is none.
std::uint32_t due_number(const std::optional<std::string>& due) {
  const std::optional<Date> date = due ? parse_due_date(*due) : std::nullopt;
  if (!date) return 99999999;
  return static_cast<std::uint32_t>(static_cast<int>(date->year())) * 10000 +
         static_cast<unsigned>(date->month()) * 100 + static_cast<unsigned>(date->day());
}

// The first eight bytes of a text, big-endian, zero-padded.
std::uint64_t body_prefix(std::string_view body) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    v = (v << 8) | (i < body.size() ? static_cast<unsigned char>(body[i]) : 0u);
  }
  return v;
}

// DefaultRanker's order as sort keys: priority, due key and progress pack
// into one integer whose order is theirs, and the first eight bytes of the
// body into another (big-endian, zero-padded: their order is the bytes'
// order, and only equal prefixes need the whole bodies); ties keep the order
// of `index`.
struct RankKey {
  std::uint64_t urgency;
  std::uint64_t body_prefix;
  std::string_view body;
  std::size_t index;
};

RankKey rank_key(const DesktopTask& t, std::size_t index) {
  const std::uint64_t urgency = (std::uint64_t{t.priority.value_or(255)} << 32) |
                                (std::uint64_t{due_number(t.due)} << 1) | (t.progress.has_value() ? 0u : 1u);
  return RankKey{urgency, body_prefix(t.body), t.body, index};
}

bool ranks_before(const RankKey& a, const RankKey& b) {
  if (a.urgency != b.urgency) return a.urgency < b.urgency;
  if (a.body_prefix != b.body_prefix) return a.body_prefix < b.body_prefix;
  if (const int c = a.body.compare(b.body); c != 0) return c < 0;
  return a.index < b.index;
}

}  // namespace

std::optional<Date> parse_due_date(std::string_view text) {
  std::size_t pos = 0;
  const auto year = read_number(text, pos, 4, 4);
  if (!year || pos >= text.size() || text[pos] != '-') return std::nullopt;
  ++pos;
  const auto month = read_number(text, pos, 1, 2);
  if (!month || pos >= text.size() || text[pos] != '-') return std::nullopt;
  ++pos;
  const auto day = read_number(text, pos, 1, 2);
  if (!day || pos != text.size()) return std::nullopt;
  const Date date{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month},
                  std::chrono::day{*day}};
  if (!date.ok()) return std::nullopt;
  return date;
}

bool sort_by_urgency(const DesktopTask& a, const DesktopTask& b) {
  const unsigned pa = a.priority.value_or(255);
  const unsigned pb = b.priority.value_or(255);
  if (pa != pb) return pa < pb;
  const std::uint32_t da = due_number(a.due);
  const std::uint32_t db = due_number(b.due);
  if (da != db) return da < db;
  if (a.progress.has_value() != b.progress.has_value()) return a.progress.has_value();
  return a.body < b.body;
}

void DefaultRanker::rank(std::vector<DesktopTask>& tasks) const {
  if (tasks.size() < 2) return;
  // The same order as a stable sort by sort_by_urgency, with each task's keys
  // computed once and the tasks themselves moved once.
  std::vector<RankKey> keys;
  keys.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) keys.push_back(rank_key(tasks[i], i));
  std::ranges::sort(keys, ranks_before);
  // Apply the order in place, one cycle of the permutation at a time:
  // position k receives the task that stood at keys[k].index.
  std::vector<bool> placed(tasks.size(), false);
  for (std::size_t start = 0; start < tasks.size(); ++start) {
    if (placed[start] || keys[start].index == start) continue;
    DesktopTask held = std::move(tasks[start]);
    std::size_t k = start;
    while (keys[k].index != start) {
      tasks[k] = std::move(tasks[keys[k].index]);
      placed[k] = true;
      k = keys[k].index;
    }
    tasks[k] = std::move(held);
    placed[k] = true;
  }
}

// ---------------------------------------------------------------------------
// Backend

namespace {

// The four today buckets by number (overdue, today, upcoming, next); kBuckets
// stands for none.
constexpr std::size_t kBuckets = 4;

std::vector<DesktopTask>& bucket_list(TodayBuckets& buckets, std::size_t b) {
  std::vector<DesktopTask>* lists[kBuckets] = {&buckets.overdue, &buckets.today, &buckets.upcoming, &buckets.next};
  return *lists[b];
}

// The bucket of every task against `today` (kBuckets: none).
std::vector<std::uint8_t> bucket_places(const std::vector<DesktopTask>& tasks, Date today) {
  const std::chrono::sys_days today_days{today};
  Date week_end{today_days + std::chrono::days{7}};
  if (!week_end.ok()) week_end = today;
  std::vector<std::uint8_t> where(tasks.size(), kBuckets);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const DesktopTask& task = tasks[i];
    if (task.completed) continue;
    const std::optional<Date> due = task.due ? parse_due_date(*task.due) : std::nullopt;
    if (!due) {
      where[i] = 3;
    } else if (*due < today) {
      where[i] = 0;
    } else if (*due == today) {
      where[i] = 1;
    } else if (*due <= week_end) {
      where[i] = 2;
    }
  }
  return where;
}

// The buckets as DefaultRanker ranks them, with the task indices of each in
// that order: the indices are sorted, then the tasks copied once.
TodayBuckets ranked_buckets(const std::vector<DesktopTask>& tasks, Date today, BucketOrder& order) {
  const std::vector<std::uint8_t> where = bucket_places(tasks, today);
  std::vector<RankKey> keys[kBuckets];
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (where[i] != kBuckets) keys[where[i]].push_back(rank_key(tasks[i], i));
  }
  TodayBuckets buckets;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    std::ranges::sort(keys[b], ranks_before);
    std::vector<DesktopTask>& list = bucket_list(buckets, b);
    list.reserve(keys[b].size());
    order[b].clear();
    order[b].reserve(keys[b].size());
    for (const RankKey& key : keys[b]) {
      list.push_back(tasks[key.index]);
      order[b].push_back(static_cast<std::uint32_t>(key.index));
    }
  }
  return buckets;
}

// A task whose verdict the caller sets; it skips building the default verdict
// (a heap-held reason text) only to replace it.
DesktopTask task_awaiting_verdict() {
  return DesktopTask{
      .id = std::nullopt,
      .body = {},
      .completed = false,
      .column = std::nullopt,
      .indent_level = 0,
      .parent_id = std::nullopt,
      .due = std::nullopt,
      .priority = std::nullopt,
      .tags = {},
      .progress = std::nullopt,
      .failed_on = std::nullopt,
      .note = std::nullopt,
      .evidence = std::nullopt,
      .evidence_availability = {},
  };
}

DesktopTask from_row(projection::ProjectedTask&& row) {
  std::optional<std::string> evidence;
  if (!row.evidence.empty()) evidence = std::move(row.evidence.front());
  return DesktopTask{
      .id = std::move(row.id),
      .body = std::move(row.body),
      .completed = row.completed,
      .column = std::move(row.column_id),
      .indent_level = row.indent_level,
      .parent_id = std::move(row.parent_id),
      .due = std::move(row.due),
      .priority = row.priority,
      .tags = std::move(row.tags),
      .progress = row.progress,
      .failed_on = std::move(row.failed_on),
      .note = std::move(row.note),
      .evidence = std::move(evidence),
      .evidence_availability = {},
  };
}

// The same fields for a task that has no projected row (no stable ID).
DesktopTask from_parsed(const model::Document& document, const model::Task& task) {
  projection::TokenFold fold = projection::fold_tokens(task);
  DesktopTask t = task_awaiting_verdict();
  t.id = task.id;
  t.body = task.body;
  t.completed = task.checked;
  t.column = task.column;
  t.indent_level = task.level;
  if (task.parent) t.parent_id = document.tasks[*task.parent].id;
  if (fold.due) t.due = std::string(*fold.due);
  t.priority = fold.priority;
  t.tags = projection::split_list(fold.tags);
  t.progress = fold.progress;
  if (fold.failed_on) t.failed_on = std::string(*fold.failed_on);
  if (task.note) t.note = task.note->text;
  if (!fold.evidence.empty()) {
    t.evidence = fold.evidence.substr(0, fold.evidence.find(projection::LIST_SEPARATOR));
  }
  return t;
}

// Whether two tasks share a stable ID or two columns an id: the keys the
// projection's tables refuse to repeat.
bool repeats_a_key(const model::Document& document) {
  if (parse::repeats_an_id(document)) return true;
  std::unordered_set<std::string_view> columns;
  for (const model::Column& column : document.columns) {
    if (!columns.insert(column.id).second) return true;
  }
  return false;
}

// The hash of the file's bytes: recorded by the read, else the one the parser
// kept for that text, else computed over the text.
std::uint64_t revision_hash(const model::Document& document) {
  if (document.source) return document.source->hash;
  if (const std::optional<std::uint64_t> known = parse::known_hash(document.text)) return *known;
  return text::fnv1a64(document.text);
}

const std::optional<std::string>& parent_id(const model::Document& document, const model::Task& task) {
  static const std::optional<std::string> none;
  return task.parent ? document.tasks[*task.parent].id : none;
}

// Whether two parsed tasks give the same board task: every field
// `from_parsed` reads (the evidence verdict follows from the ID and the
// evidence token, under one HEAD and one evidence content).
bool reads_the_same(const model::Document& a_doc, const model::Task& a, const model::Document& b_doc,
                    const model::Task& b) {
  if (a.checked != b.checked || a.level != b.level || a.column != b.column ||
      a.note.has_value() != b.note.has_value()) {
    return false;
  }
  if (a.note && a.note->text != b.note->text) return false;
  if (parent_id(a_doc, a) != parent_id(b_doc, b)) return false;
  // The parser reads a task's ID, checkbox, body and tokens from its own line
  // alone, from where the checkbox and the body start: the same line bytes
  // with both at the same places read the same.
  auto within = [](const model::Document& doc, const model::Task& t) {
    return !t.line_range.empty() && t.line_range.end <= doc.text.size() && t.checkbox_range.start >= t.line_range.start &&
           t.body_range.start >= t.line_range.start;
  };
  if (within(a_doc, a) && within(b_doc, b)) {
    return a.checkbox_range.start - a.line_range.start == b.checkbox_range.start - b.line_range.start &&
           a.body_range.start - a.line_range.start == b.body_range.start - b.line_range.start &&
           a_doc.slice(a.line_range) == b_doc.slice(b.line_range);
  }
  if (a.id != b.id || a.body != b.body || a.tokens.size() != b.tokens.size()) return false;
  for (std::size_t k = 0; k < a.tokens.size(); ++k) {
    if (!(a.tokens[k].value == b.tokens[k].value)) return false;
  }
  return true;
}

// The tasks of an earlier board of the same file, handed out for the tasks of
// a new parse that read the same: moved out when nobody else holds that
// board, copied otherwise. Each earlier task is handed out at most once.
class EarlierTasks {
 public:
  explicit EarlierTasks(DeriveCache::Previous previous)
      : previous_(std::move(previous)),
        sole_(previous_.board.use_count() == 1),
        taken_(previous_.document->tasks.size(), false),
        new_index_(previous_.document->tasks.size(), kNotTaken) {
    // Out of the cache and held by no one else, nobody can reach the board
    // again; the fence orders the last reads of those who dropped it (their
    // releases) before the moves out of it.
    if (sole_) std::atomic_thread_fence(std::memory_order_acquire);
  }

  std::optional<DesktopTask> take(const model::Document& document, std::size_t index) {
    const model::Task& task = document.tasks[index];
    const std::optional<std::size_t> earlier = match(task, index);
    if (!earlier || taken_[*earlier]) return std::nullopt;
    const model::Document& before = *previous_.document;
    if (!reads_the_same(before, before.tasks[*earlier], document, task)) return std::nullopt;
    mark_taken(*earlier, index);
    const DesktopTask& kept = previous_.board->tasks[*earlier];
    if (sole_) return std::move(const_cast<DesktopTask&>(kept));
    return kept;
  }

  // The earlier board's own task list, for a new parse whose tasks stand at
  // the places of the earlier ones (as many, with the same stable ID at each
  // index: a tick, an edit, a token changed), when nobody else holds that
  // board. keep_in_place() then tells, task by task, whether the task at an
  // index stays as it is; the caller puts a new one there otherwise. No task
  // is moved; every task of the new parse is offered, in order.
  std::optional<std::vector<DesktopTask>> list_in_place(const model::Document& document) {
    const std::vector<model::Task>& before = previous_.document->tasks;
    std::vector<DesktopTask>& list = const_cast<std::vector<DesktopTask>&>(previous_.board->tasks);
    if (!sole_ || before.size() != document.tasks.size() || list.size() != before.size()) return std::nullopt;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i].id != document.tasks[i].id) return std::nullopt;
    }
    return std::move(list);
  }

  bool keep_in_place(const model::Document& document, std::size_t index) {
    const model::Document& before = *previous_.document;
    if (!reads_the_same(before, before.tasks[index], document, document.tasks[index])) return false;
    mark_taken(index, index);
    return true;
  }

  // The today buckets of the new board `tasks`, all of whose tasks were
  // offered to take() in order, ranked as DefaultRanker ranks them, with
  // their order: the taken tasks keep their places from the earlier buckets
  // and the others are merged in by rank. Nothing when the earlier board
  // kept no order or the taken tasks changed their relative order (their
  // ties would then rank otherwise).
  std::optional<std::pair<TodayBuckets, BucketOrder>> buckets(const std::vector<DesktopTask>& tasks, Date today) {
    if (!previous_.order || !in_order_) return std::nullopt;
    const BucketOrder& before = *previous_.order;
    // Out of the cache; when held by no one else, its bucket tasks move out.
    TodayBuckets& earlier_buckets = const_cast<TodayBuckets&>(previous_.board->today);
    const std::vector<std::uint8_t> where = bucket_places(tasks, today);
    std::vector<bool> taken_now(tasks.size(), false);
    for (const std::uint32_t n : new_index_) {
      if (n != kNotTaken) taken_now[n] = true;
    }
    std::pair<TodayBuckets, BucketOrder> out;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      std::vector<DesktopTask>& earlier_list = bucket_list(earlier_buckets, b);
      if (earlier_list.size() != before[b].size()) return std::nullopt;
      std::vector<RankKey> fresh;
      std::size_t members = 0;
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (where[i] != b) continue;
        ++members;
        if (!taken_now[i]) fresh.push_back(rank_key(tasks[i], i));
      }
      std::ranges::sort(fresh, ranks_before);
      std::vector<DesktopTask>& list = bucket_list(out.first, b);
      std::vector<std::uint32_t>& order = out.second[b];
      order.reserve(members);
      // The new index of the task at place `k` of the earlier bucket
      // (kNotTaken: it changed or went); nothing when that task left the
      // bucket, which the earlier order cannot serve.
      auto new_place = [&](std::size_t k) -> std::optional<std::uint32_t> {
        const std::uint32_t e = before[b][k];
        if (e >= new_index_.size()) return std::nullopt;
        const std::uint32_t n = new_index_[e];
        // A task that reads the same on the same day stays in its bucket.
        if (n != kNotTaken && where[n] != b) return std::nullopt;
        return n;
      };
      if (fresh.empty() && sole_) {
        // No task joins the bucket: it is the earlier list itself, closed up
        // over the tasks that left it; the ones before the first gap stay put.
        list = std::move(earlier_list);
        std::size_t kept = 0;
        for (std::size_t k = 0; k < before[b].size(); ++k) {
          const std::optional<std::uint32_t> n = new_place(k);
          if (!n) return std::nullopt;
          if (*n == kNotTaken) continue;
          if (kept != k) list[kept] = std::move(list[k]);
          ++kept;
          order.push_back(*n);
        }
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
        if (list.size() != members) return std::nullopt;
        continue;
      }
      list.reserve(members);
      std::size_t f = 0;
      auto fresh_before = [&](const RankKey* kept) {
        for (; f < fresh.size() && (kept == nullptr || ranks_before(fresh[f], *kept)); ++f) {
          list.push_back(tasks[fresh[f].index]);
          order.push_back(static_cast<std::uint32_t>(fresh[f].index));
        }
      };
      for (std::size_t k = 0; k < before[b].size(); ++k) {
        const std::optional<std::uint32_t> n = new_place(k);
        if (!n) return std::nullopt;
        if (*n == kNotTaken) continue;
        if (f < fresh.size()) {
          const RankKey key = rank_key(tasks[*n], *n);
          fresh_before(&key);
        }
        list.push_back(sole_ ? std::move(earlier_list[k]) : earlier_list[k]);
        order.push_back(*n);
      }
      fresh_before(nullptr);
      if (list.size() != members) return std::nullopt;
    }
    return out;
  }

 private:
  // The earlier task at `earlier` serves the new task at `index`.
  void mark_taken(std::size_t earlier, std::size_t index) {
    taken_[earlier] = true;
    if (last_taken_ && earlier <= *last_taken_) in_order_ = false;
    last_taken_ = earlier;
    new_index_[earlier] = static_cast<std::uint32_t>(index);
  }

  static constexpr std::uint32_t kNotTaken = std::numeric_limits<std::uint32_t>::max();

  // The earlier task in the same place, else the one with the same stable ID.
  std::optional<std::size_t> match(const model::Task& task, std::size_t index) {
    const std::vector<model::Task>& before = previous_.document->tasks;
    if (index < before.size() && before[index].id == task.id) return index;
    if (!task.id) return std::nullopt;
    if (!by_id_) {
      by_id_.emplace();
      by_id_->reserve(before.size());
      for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i].id) by_id_->emplace(*before[i].id, i);
      }
    }
    const auto it = by_id_->find(*task.id);
    if (it == by_id_->end()) return std::nullopt;
    return it->second;
  }

  DeriveCache::Previous previous_;
  bool sole_;
  std::vector<bool> taken_;
  // The new index of each earlier task taken; whether they were taken in
  // their earlier order.
  std::vector<std::uint32_t> new_index_;
  std::optional<std::size_t> last_taken_;
  bool in_order_ = true;
  std::optional<std::unordered_map<std::string_view, std::size_t>> by_id_;
};

}  // namespace

bool DesktopBackend::ranks_by_default() const {
  return dynamic_cast<const DefaultRanker*>(ranker.get()) != nullptr;
}

DesktopBackend DesktopBackend::with_clock(std::chrono::nanoseconds lock_timeout,
                                          std::shared_ptr<const Clock> clock) {
  DesktopBackend backend;
  backend.lock_timeout = lock_timeout;
  backend.clock = std::move(clock);
  backend.ranker = std::make_shared<DefaultRanker>();
  backend.evidence_cache = std::make_shared<SharedEvidenceCache>();
  backend.derive_cache = std::make_shared<DeriveCache>();
  return backend;
}

error::Result<DesktopSnapshot> DesktopBackend::derive_at(const std::filesystem::path& task_file,
                                                         const model::Document& document) const {
  DesktopBackend bound = *this;
  bound.path = task_file;
  return bound.derive(document);
}

error::Result<std::shared_ptr<const DesktopSnapshot>> DesktopBackend::derive_shared_at(
    const std::filesystem::path& task_file, const model::Document& document) const {
  DesktopBackend bound = *this;
  bound.path = task_file;
  return bound.derive_shared(document);
}

error::Result<DesktopSnapshot> DesktopBackend::derive(const model::Document& document) const {
  auto board = derive_shared(document);
  if (!board) return error::fail(std::move(board.error()));
  // Sole owner (no cache kept it): the board moves out instead of being copied.
  if (board->use_count() == 1) return std::move(const_cast<DesktopSnapshot&>(**board));
  return **board;
}

error::Result<std::shared_ptr<const DesktopSnapshot>> DesktopBackend::derive_shared_at(
    const std::filesystem::path& task_file, const std::shared_ptr<const model::Document>& document) const {
  DesktopBackend bound = *this;
  bound.path = task_file;
  return bound.derive_shared(document);
}

error::Status DesktopBackend::check_derives_at(const std::filesystem::path& task_file,
                                               const std::shared_ptr<const model::Document>& document) const {
  if (!repeats_a_key(*document)) return {};
  auto board = derive_shared_at(task_file, document);
  if (!board) return error::fail(std::move(board.error()));
  return {};
}

error::Result<std::shared_ptr<const DesktopSnapshot>> DesktopBackend::derive_shared(
    const model::Document& document) const {
  return derive_document(document, nullptr);
}

error::Result<std::shared_ptr<const DesktopSnapshot>> DesktopBackend::derive_shared(
    const std::shared_ptr<const model::Document>& document) const {
  return derive_document(*document, document);
}

error::Result<std::shared_ptr<const DesktopSnapshot>> DesktopBackend::derive_document(
    const model::Document& document, const std::shared_ptr<const model::Document>& shared) const {
  if (!path) return error::fail(error::Error::simple(error::Kind::NoProjectOpen));
  const std::filesystem::path& file = *path;

  // Git never fails a derive; the refresh releases the cache before returning.
  const EvidenceSnapshot evidence = evidence_refresh(*evidence_cache, file, document, heads.get(), shared);
  const Date today = clock->local_today();
  if (derive_cache) {
    if (auto kept = derive_cache->find(file, document, today, evidence)) return kept;
  }

  DesktopSnapshot snapshot;
  if (!repeats_a_key(document)) {
    // Each projected row holds its task's own fields by the projection's
    // rules, which is what `from_parsed` builds, and with no stable ID or
    // column id repeated the projection has nothing to refuse: the board is
    // built straight from the parsed tasks, without the database. A task
    // that reads as it did in the file's earlier board (same day, HEAD and
    // evidence) is taken from that board.
    std::optional<EarlierTasks> earlier;
    if (derive_cache && shared) {
      if (auto previous = derive_cache->take_previous(file, today, evidence)) earlier.emplace(std::move(*previous));
    }
    auto build = [&](std::size_t i) {
      DesktopTask t = from_parsed(document, document.tasks[i]);
      t.evidence_availability = t.id ? evidence_availability(evidence.head, *evidence.cache, *t.id, t.evidence)
                                     : EvidenceAvailability::no_stable_id();
      return t;
    };
    std::optional<std::vector<DesktopTask>> in_place;
    if (earlier) in_place = earlier->list_in_place(document);
    if (in_place) {
      // The earlier board's list, with only the tasks that read otherwise replaced.
      snapshot.tasks = std::move(*in_place);
      for (std::size_t i = 0; i < document.tasks.size(); ++i) {
        if (!earlier->keep_in_place(document, i)) snapshot.tasks[i] = build(i);
      }
    } else {
      snapshot.tasks.reserve(document.tasks.size());
      for (std::size_t i = 0; i < document.tasks.size(); ++i) {
        if (earlier) {
          if (std::optional<DesktopTask> kept = earlier->take(document, i)) {
            snapshot.tasks.push_back(std::move(*kept));
            continue;
          }
        }
        snapshot.tasks.push_back(build(i));
      }
    }
    std::optional<std::pair<TodayBuckets, BucketOrder>> ranked;
    if (earlier && ranks_by_default()) ranked = earlier->buckets(snapshot.tasks, today);
    earlier.reset();
    return finish(std::move(snapshot), file, document, today, evidence, shared, true, std::move(ranked));
  }

  // A repeated key: the projection gives its own refusal.
  snapshot.tasks.reserve(document.tasks.size());
  auto projected = projection::project_document(file, document);
  if (!projected) return std::unexpected(std::move(projected.error()));
  std::vector<projection::ProjectedTask>& rows = *projected;

  // Rows come back in line order, which for one file is the document order of
  // the tasks that have an ID, so each such task normally finds its row at the
  // cursor. Should that ever fail, the remaining rows are indexed by ID.
  std::size_t cursor = 0;
  std::optional<std::unordered_map<std::string_view, std::size_t>> by_id;
  auto take_row = [&](const std::string& id) -> std::optional<std::size_t> {
    if (!by_id) {
      if (cursor < rows.size() && rows[cursor].id == id) return cursor++;
      by_id.emplace();
      for (std::size_t i = cursor; i < rows.size(); ++i) by_id->emplace(rows[i].id, i);
    }
    auto it = by_id->find(id);
    if (it == by_id->end()) return std::nullopt;
    const std::size_t i = it->second;
    by_id->erase(it);  // the key views the row's ID, which the caller moves out
    return i;
  };

  for (const model::Task& task : document.tasks) {
    const std::optional<std::size_t> row = task.id ? take_row(*task.id) : std::nullopt;
    DesktopTask t = row ? from_row(std::move(rows[*row])) : from_parsed(document, task);
    t.evidence_availability = t.id ? evidence_availability(evidence.head, *evidence.cache, *t.id, t.evidence)
                                   : EvidenceAvailability::no_stable_id();
    snapshot.tasks.push_back(std::move(t));
  }
  return finish(std::move(snapshot), file, document, today, evidence);
}

std::shared_ptr<const DesktopSnapshot> DesktopBackend::finish(DesktopSnapshot snapshot,
                                                              const std::filesystem::path& file,
                                                              const model::Document& document, Date today,
                                                              const EvidenceSnapshot& evidence,
                                                              std::shared_ptr<const model::Document> shared,
                                                              bool direct,
                                                              std::optional<std::pair<TodayBuckets, BucketOrder>> ranked) const {
  // DefaultRanker's buckets are kept with their order, for the next board of the file.
  std::optional<BucketOrder> order;
  if (ranked) {
    snapshot.today = std::move(ranked->first);
    order = std::move(ranked->second);
  } else if (ranks_by_default()) {
    order.emplace();
    snapshot.today = ranked_buckets(snapshot.tasks, today, *order);
  } else {
    snapshot.today = today_buckets(snapshot.tasks, today, *ranker);
  }
  snapshot.project_path = error::display_path(file);
  const std::uint64_t revision = revision_hash(document);
  snapshot.revision = text::hex16(revision);
  snapshot.columns.reserve(document.columns.size());
  for (const model::Column& column : document.columns) {
    snapshot.columns.push_back(DesktopColumn{column.id, column.name, column.kind == "done"});
  }
  snapshot.completion_policy = document.frontmatter.completion_policy;
  // Built as a mutable value, so that `derive` may move it out when it is the only owner.
  std::shared_ptr<const DesktopSnapshot> board = std::make_shared<DesktopSnapshot>(std::move(snapshot));
  if (derive_cache) {
    derive_cache->keep(DeriveCache::Inputs{file, document.text, revision, today, evidence.head, evidence.cache},
                       board, std::move(shared), direct, std::move(order));
  }
  return board;
}

std::shared_ptr<const DesktopSnapshot> DeriveCache::find(const std::filesystem::path& file, const model::Document& document,
                                                 Date today, const EvidenceSnapshot& evidence) const {
  std::optional<std::uint64_t> revision;
  std::shared_ptr<const DesktopSnapshot> board;
  {
    const std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.inputs.file != file) continue;
      const Inputs& in = entry.inputs;
      const bool same_evidence = in.evidence == evidence.cache ||
                                 (in.evidence && evidence.cache && *in.evidence == *evidence.cache);
      if (in.today != today || in.head != evidence.head || !same_evidence) break;
      // The very parse the board was derived from has its text and revision.
      if (entry.document.get() != &document) {
        if (!revision) revision = revision_hash(document);
        if (in.revision != *revision || in.text != document.text) break;
      }
      board = entry.board;
      break;
    }
  }
  return board;
}

void DeriveCache::keep(Inputs inputs, std::shared_ptr<const DesktopSnapshot> kept,
                       std::shared_ptr<const model::Document> document, bool direct,
                       std::optional<BucketOrder> order) {
  std::list<Entry> dropped;  // released after the lock
  const std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto next = std::next(it);
    if (it->inputs.file == inputs.file) dropped.splice(dropped.end(), entries_, it);
    it = next;
  }
  entries_.push_front(Entry{std::move(inputs), std::move(kept), std::move(document), direct, std::move(order)});
  while (entries_.size() > capacity_) dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
}

std::optional<DeriveCache::Previous> DeriveCache::take_previous(const std::filesystem::path& file, Date today,
                                                                const EvidenceSnapshot& evidence) {
  std::list<Entry> taken;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->inputs.file != file) continue;
      const Inputs& in = it->inputs;
      const bool same_evidence = in.evidence == evidence.cache ||
                                 (in.evidence && evidence.cache && *in.evidence == *evidence.cache);
      if (!it->direct || !it->document || in.today != today || in.head != evidence.head || !same_evidence) {
        return std::nullopt;
      }
      taken.splice(taken.end(), entries_, it);
      break;
    }
  }
  if (taken.empty()) return std::nullopt;
  return Previous{std::move(taken.front().document), std::move(taken.front().board), std::move(taken.front().order)};
}

TodayBuckets DesktopBackend::today_buckets(const std::vector<DesktopTask>& tasks, Date today,
                                           const TaskRanker& ranker) {
  const std::vector<std::uint8_t> where = bucket_places(tasks, today);
  std::size_t counts[kBuckets + 1] = {};
  for (const std::uint8_t b : where) ++counts[b];

  TodayBuckets buckets;
  for (std::size_t b = 0; b < kBuckets; ++b) bucket_list(buckets, b).reserve(counts[b]);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (where[i] != kBuckets) bucket_list(buckets, where[i]).push_back(tasks[i]);
  }
  for (std::size_t b = 0; b < kBuckets; ++b) ranker.rank(bucket_list(buckets, b));
  return buckets;
}

// ---------------------------------------------------------------------------
// JSON

namespace {

void optional_u8(json::Writer& w, std::string_view key, const std::optional<std::uint8_t>& v) {
  w.key(key);
  if (v) {
    w.unsigned_integer(*v);
  } else {
    w.null();
  }
}

void task_list(json::Writer& w, std::string_view key, const std::vector<DesktopTask>& tasks) {
  w.key(key).begin_array();
  for (const DesktopTask& t : tasks) write_json(w, t);
  w.end_array();
}

}  // namespace

void write_json_fields(json::Writer& w, const DesktopTask& t) {
  w.field("id", t.id);
  w.field("body", t.body);
  w.field("completed", t.completed);
  w.field("column", t.column);
  w.field("indent_level", t.indent_level);
  w.field("parent_id", t.parent_id);
  w.field("due", t.due);
  optional_u8(w, "priority", t.priority);
  w.key("tags").begin_array();
  for (const std::string& tag : t.tags) w.string(tag);
  w.end_array();
  optional_u8(w, "progress", t.progress);
  w.field("failed_on", t.failed_on);
  w.field("note", t.note);
  w.field("evidence", t.evidence);
  w.key("evidence_availability");
  t.evidence_availability.write_json(w);
}

void write_json(json::Writer& w, const DesktopTask& t) {
  w.begin_object();
  write_json_fields(w, t);
  w.end_object();
}

std::string to_json(const DesktopTask& task) {
  std::string out;
  json::Writer w(out);
  write_json(w, task);
  return out;
}

void write_json_fields(json::Writer& w, const DesktopColumn& c) {
  w.field("id", c.id);
  w.field("name", c.name);
  w.field("done", c.done);
}

void write_json(json::Writer& w, const DesktopColumn& c) {
  w.begin_object();
  write_json_fields(w, c);
  w.end_object();
}

std::string_view completion_policy_name(model::CompletionPolicy policy) noexcept {
  return policy == model::CompletionPolicy::Strict ? "strict" : "normal";
}

void write_json(json::Writer& w, const DesktopSnapshot& s) {
  w.begin_object();
  w.field("project_path", s.project_path);
  w.field("revision", s.revision);
  w.key("columns").begin_array();
  for (const DesktopColumn& c : s.columns) write_json(w, c);
  w.end_array();
  task_list(w, "tasks", s.tasks);
  w.key("today").begin_object();
  task_list(w, "overdue", s.today.overdue);
  task_list(w, "today", s.today.today);
  task_list(w, "upcoming", s.today.upcoming);
  task_list(w, "next", s.today.next);
  w.end_object();
  w.field("completion_policy", completion_policy_name(s.completion_policy));
  w.end_object();
}

}  // namespace vorn::desktop
