// The board backend of one task file: derives the board the front end draws
// (columns, tasks, today's due-date buckets, git evidence) from a parsed task
// file. The board's write operations live beside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/board/git_evidence.hpp"
#include "core/error.hpp"
#include "core/taskfile/model.hpp"

namespace vorn::json {
class Writer;
}

namespace vorn::desktop {

// ---------------------------------------------------------------------------
// Clock

using Date = std::chrono::year_month_day;
using Instant = std::chrono::system_clock::time_point;

// Source of today's date and the current instant. Implementations must be
// usable from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::string debug() const = 0;
  // Today's calendar date in the operating system's local time zone.
  virtual Date local_today() const = 0;
  // The current instant (UTC).
  virtual Instant now_utc() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::string debug() const override { return "SystemClock"; }
  Date local_today() const override;
  Instant now_utc() const override;
};

// ---------------------------------------------------------------------------
// Board values

struct DesktopTask {
  std::optional<std::string> id;
  std::string body;
  bool completed = false;
  std::optional<std::string> column;
  std::uint64_t indent_level = 0;
  std::optional<std::string> parent_id;
  std::optional<std::string> due;          // last due token, as written
  std::optional<std::uint8_t> priority;    // last priority token
  std::vector<std::string> tags;           // line order
  std::optional<std::uint8_t> progress;    // first progress token
  std::optional<std::string> failed_on;    // first failure token
  std::optional<std::string> note;
  std::optional<std::string> evidence;     // first evidence token, "{from}..{to}"
  EvidenceAvailability evidence_availability = EvidenceAvailability::no_stable_id();
  friend bool operator==(const DesktopTask&, const DesktopTask&) = default;
};

struct DesktopColumn {
  std::string id;
  std::string name;
  bool done = false;  // the column's declared type is exactly "done"
  friend bool operator==(const DesktopColumn&, const DesktopColumn&) = default;
};

// Open tasks by due date, each list ranked by urgency.
struct TodayBuckets {
  std::vector<DesktopTask> overdue;
  std::vector<DesktopTask> today;
  std::vector<DesktopTask> upcoming;  // after today, at most 7 days ahead
  std::vector<DesktopTask> next;      // no due date, or one that is not a date
  friend bool operator==(const TodayBuckets&, const TodayBuckets&) = default;
};

struct DesktopSnapshot {
  std::string project_path;  // lossy UTF-8
  std::string revision;      // FNV-1a 64 of the file, 16 hex digits
  std::vector<DesktopColumn> columns;
  std::vector<DesktopTask> tasks;  // document order, not ranked
  TodayBuckets today;
  model::CompletionPolicy completion_policy = model::CompletionPolicy::Normal;
  friend bool operator==(const DesktopSnapshot&, const DesktopSnapshot&) = default;
};

// ---------------------------------------------------------------------------
// Ranking

// A due text read as a calendar date: a four-digit year, "-", a month of one or
// two digits, "-", a day of one or two digits, naming a real date.
std::optional<Date> parse_due_date(std::string_view text);

// True when `a` sorts before `b`: priority ascending (none counts as 255), then
// the due date ascending (none or unreadable last), then tasks with progress
// first, then the body byte by byte.
bool sort_by_urgency(const DesktopTask& a, const DesktopTask& b);

// Reorders a today bucket in place. Implementations must be usable from any thread.
class TaskRanker {
 public:
  virtual ~TaskRanker() = default;
  virtual std::string debug() const = 0;
  virtual void rank(std::vector<DesktopTask>& tasks) const = 0;
};

// A stable sort by `sort_by_urgency`.
class DefaultRanker final : public TaskRanker {
 public:
  std::string debug() const override { return "DefaultRanker"; }
  void rank(std::vector<DesktopTask>& tasks) const override;
};

// ---------------------------------------------------------------------------
// Backend

// The task indices of each today bucket (overdue, today, upcoming, next) in
// its ranked order.
using BucketOrder = std::array<std::vector<std::uint32_t>, 4>;

// Boards derived before, one per task file (the most recently derived
// `capacity` files), shared by a backend and all its copies. A board depends
// only on the file's text, today's date, HEAD and the evidence cache content
// the refresh hands out; a derive whose inputs all equal an earlier one's
// returns that board again instead of projecting and ranking the whole file
// once more.
// Thread-safe.
class DeriveCache {
 public:
  static constexpr std::size_t default_capacity = 256;
  explicit DeriveCache(std::size_t capacity = default_capacity) : capacity_(capacity) {}

  struct Inputs {
    std::filesystem::path file;
    std::string text;
    // The hash the board's revision is written from: the one recorded when the
    // document was read from a file, else the hash of its text. A document read
    // from the file and the same text parsed elsewhere share it.
    std::uint64_t revision = 0;
    Date today;
    GitResult head;
    std::shared_ptr<const EvidenceCache> evidence;
    friend bool operator==(const Inputs&, const Inputs&) = default;
  };

  // The board derived from exactly these inputs, if it is still kept.
  std::shared_ptr<const DesktopSnapshot> find(const std::filesystem::path& file, const model::Document& document,
                                              Date today, const EvidenceSnapshot& evidence) const;
  // Keeps `board` as the board of its inputs (replacing the file's earlier
  // one). `document` is the shared parse it was derived from, when the
  // caller had one, and `direct` tells a board built straight from the
  // parsed tasks (one task for each, in order); `order`, when known, is the
  // order of its buckets as DefaultRanker ranks them.
  void keep(Inputs inputs, std::shared_ptr<const DesktopSnapshot> board,
            std::shared_ptr<const model::Document> document = nullptr, bool direct = false,
            std::optional<BucketOrder> order = std::nullopt);

  // The file's earlier board, built straight from the parse kept with it,
  // when it was derived on `today` with this very HEAD and evidence content:
  // its tasks still hold for every task of a new text of the file that reads
  // the same. The board leaves the cache (the derive that takes it keeps
  // the new one).
  struct Previous {
    std::shared_ptr<const model::Document> document;
    std::shared_ptr<const DesktopSnapshot> board;
    std::optional<BucketOrder> order;
  };
  std::optional<Previous> take_previous(const std::filesystem::path& file, Date today,
                                        const EvidenceSnapshot& evidence);

 private:
  struct Entry {
    Inputs inputs;
    std::shared_ptr<const DesktopSnapshot> board;
    std::shared_ptr<const model::Document> document;
    bool direct = false;
    std::optional<BucketOrder> order;
  };
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently kept first
};
using DeriveCacheHandle = std::shared_ptr<DeriveCache>;

// Board intents and what applying one leaves behind (core/desktop_intent.hpp).
struct DesktopIntent;
struct AppliedIntent;

// The board backend of one task file. Copies share the clock, the ranker and
// the evidence cache, and copy the rest.
struct DesktopBackend {
  std::optional<std::filesystem::path> path;  // absent until a project is opened
  std::chrono::nanoseconds lock_timeout{0};   // how long writers wait for the file lock
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const TaskRanker> ranker;
  EvidenceCacheHandle evidence_cache;
  // Boards already derived, reused while their inputs are unchanged; absent: none kept.
  DeriveCacheHandle derive_cache;
  // HEAD as resolved earlier in the operation this copy serves (see
  // HeadMemo); absent: every derive asks git.
  HeadMemoHandle heads;

  // A backend without a path, with a new DefaultRanker, an empty evidence
  // cache and an empty derive cache.
  static DesktopBackend with_clock(std::chrono::nanoseconds lock_timeout,
                                   std::shared_ptr<const Clock> clock);

  // The board of `document`, the parsed content of the backend's file. Git
  // failures only show up as unavailable evidence; a backend without a path
  // fails with NoProjectOpen, a document that cannot be projected (a repeated
  // stable ID) with the projection's error.
  error::Result<DesktopSnapshot> derive(const model::Document& document) const;
  // The same board as one shared value: a kept board is handed out as it is,
  // without the copy `derive` makes, for callers that only read it.
  error::Result<std::shared_ptr<const DesktopSnapshot>> derive_shared(const model::Document& document) const;
  // The same for a shared parse, which the derive cache keeps beside the
  // board: the next derive of the file, of a text that differs in a few
  // tasks, takes the tasks that read the same from that board instead of
  // building them again.
  error::Result<std::shared_ptr<const DesktopSnapshot>> derive_shared(
      const std::shared_ptr<const model::Document>& document) const;

  // Derives `document` as the file at `task_file`, on a copy of this backend
  // bound to that path.
  error::Result<DesktopSnapshot> derive_at(const std::filesystem::path& task_file,
                                           const model::Document& document) const;
  error::Result<std::shared_ptr<const DesktopSnapshot>> derive_shared_at(const std::filesystem::path& task_file,
                                                                         const model::Document& document) const;
  error::Result<std::shared_ptr<const DesktopSnapshot>> derive_shared_at(
      const std::filesystem::path& task_file, const std::shared_ptr<const model::Document>& document) const;

  // Whether `document` derives as the file at `task_file`: what deriving it
  // would fail with, without the board. Git never fails a derive and only a
  // repeated key can, so a document without one is not derived at all (and
  // HEAD is not asked for).
  error::Status check_derives_at(const std::filesystem::path& task_file,
                                 const std::shared_ptr<const model::Document>& document) const;

  // Applies one board intent to the bound task file under its advisory lock and
  // returns the file as re-read after the write, with the new task's ID for an
  // add. Defined in core/desktop_intent.cpp.
  error::Result<AppliedIntent> apply_intent(const DesktopIntent& intent) const;
  // Applies the intent and derives the board of the file as written.
  error::Result<DesktopSnapshot> mutate(const DesktopIntent& intent) const;

  // The rest of a derive once the tasks are built: buckets (`ranked` when
  // they were already ranked, with their order), revision and columns; keeps
  // the board in the derive cache (with the shared parse, when there is one,
  // whether the tasks were built straight from it, and the buckets' order).
  std::shared_ptr<const DesktopSnapshot> finish(
      DesktopSnapshot snapshot, const std::filesystem::path& file, const model::Document& document, Date today,
      const EvidenceSnapshot& evidence, std::shared_ptr<const model::Document> shared = nullptr, bool direct = false,
      std::optional<std::pair<TodayBuckets, BucketOrder>> ranked = std::nullopt) const;

  // The ranker is DefaultRanker, whose order the board can keep and extend.
  bool ranks_by_default() const;

  // derive_shared of `document`, which `shared` owns when it is not null.
  error::Result<std::shared_ptr<const DesktopSnapshot>> derive_document(
      const model::Document& document, const std::shared_ptr<const model::Document>& shared) const;

  // The today buckets of `tasks` against `today`, each ranked by `ranker`.
  static TodayBuckets today_buckets(const std::vector<DesktopTask>& tasks, Date today,
                                    const TaskRanker& ranker);
};

// ---------------------------------------------------------------------------
// JSON

// The keys of a task, in order, into an object the caller has opened (callers
// that add keys of their own after them use this one).
void write_json_fields(json::Writer& writer, const DesktopTask& task);
// A task as one JSON object.
void write_json(json::Writer& writer, const DesktopTask& task);
std::string to_json(const DesktopTask& task);

// {"id":..,"name":..,"done":..} without the braces / with them.
void write_json_fields(json::Writer& writer, const DesktopColumn& column);
void write_json(json::Writer& writer, const DesktopColumn& column);

// A snapshot as one object, keys in field order; `today` is an object with the
// keys overdue, today, upcoming and next, `completion_policy` "normal" or "strict".
void write_json(json::Writer& writer, const DesktopSnapshot& snapshot);

// "normal" or "strict".
std::string_view completion_policy_name(model::CompletionPolicy policy) noexcept;

}  // namespace vorn::desktop
