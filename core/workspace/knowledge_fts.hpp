// Two functions over the knowledge_fts table that give what the full-text
// engine's own bm25() and snippet() give, bit for bit and byte for byte, at a
// fraction of their cost on large documents and common terms:
//
// - rank_matches: bm25 (k1 1.2, b 0.75, every column weighted 1) of every
//   match with the engine's arithmetic, so values and so the order of hits are
//   the same. One pass over the matches gathers what the scores need; with one
//   phrase its document frequency is the number of rows the pass saw, so the
//   phrase is not looked up a second time. Each match's row size comes with
//   it in the same pass (a join on the size table) instead of a statement
//   step per row; and only the hits a caller takes are put in order.
// - knowledge_snippet(knowledge_fts, column, open, close, ellipsis, tokens):
//   the engine's snippet choice (best-scoring window, sentence starts, matches
//   joined where they overlap) over token boundaries found by one pass of our
//   own instead of two passes of the tokenizer over the whole text; the pass
//   stops where no later window can beat the best one found. Which
//   characters start or continue a token is asked of the table's tokenizer once
//   per character and remembered for the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "platform/sqlite.hpp"

namespace vorn::knowledge {

inline constexpr std::string_view kSnippetFunction = "knowledge_snippet";

// Registers the snippet function and what rank_matches uses on `db`.
sqlite::Status register_search_functions(sqlite::Connection& db);

// One match of a full-text query with its rank (lower is better).
struct RankedRow {
  double rank;
  std::int64_t row;
};

// The matches of a ranking, handed out in the order "ORDER BY rank" gives:
// best first, equal ranks by row. They are kept as a heap, so that a caller
// that takes the best few does not pay for putting all of them in order.
class RankedMatches {
 public:
  explicit RankedMatches(std::vector<RankedRow> rows);
  std::size_t size() const noexcept { return heap_.size(); }
  bool empty() const noexcept { return heap_.empty(); }
  // The best match not yet handed out; nothing when all have been.
  std::optional<RankedRow> next();

 private:
  std::vector<RankedRow> heap_;
};

// Every row of knowledge_fts that matches `match` with its bm25 rank. The
// functions must have been registered on `db`.
sqlite::Result<RankedMatches> rank_matches(sqlite::Connection& db, std::string_view match);

// The snippets of some rows that match `match`, as knowledge_snippet(knowledge_fts,
// `arguments`) gives them, in one pass over the matches from the lowest of the
// rows to the highest instead of one query per row: row -> snippet, nothing
// where the snippet is NULL. A row that does not match has no entry.
sqlite::Result<std::unordered_map<std::int64_t, std::optional<std::string>>> snippets_of(
    sqlite::Connection& db, std::string_view match, std::vector<std::int64_t> rows, std::string_view arguments);

}  // namespace vorn::knowledge
