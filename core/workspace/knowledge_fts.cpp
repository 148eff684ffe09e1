#include "core/workspace/knowledge_fts.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::knowledge {
namespace {

// The constants of the engine's bm25.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// A SQLite varint: seven bits a byte, the most significant group first, and a
// ninth byte that carries eight. False when the blob ends inside one.
bool read_varint(const unsigned char* data, std::size_t size, std::size_t& pos, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= size) return false;
    const unsigned char byte = data[pos++];
    if (i == 8) {
      out = (out << 8) | byte;
      return true;
    }
    out = (out << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return true;
  }
  return true;
}

// The row sizes of the whole table, read once per ranking statement when it
// needs them.
struct Sizes {
  bool loaded = false;
  std::vector<std::int64_t> rowids;  // ascending
  std::vector<int> tokens;           // tokens of the indexed columns of each row
};

// What one ranking statement works with, set up at its first row.
struct Query {
  int phrases = 0;
  double average = 0;          // tokens per row over the table
  std::vector<double> idf;     // per phrase
  std::vector<double> counts;  // per phrase, for the row at hand
  bool bulk = false;           // sizes from `sizes` instead of a lookup per row
  Sizes sizes;
  std::size_t cursor = 0;      // where the last row was found in `sizes` (rows come in rowid order)
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

constexpr char kSizesPointer[] = "knowledge_sizes";
constexpr char kRowSizeFunction[] = "knowledge_row_size";

// knowledge_row_size(sizes, id, sz), called for each row of the size table by
// load_sizes: adds the sum of the sizes of the row's indexed columns (title and
// body; the identifier column is not indexed), as the engine's own total is.
// A row whose sizes cannot be read is left out (the engine's lookup takes it).
void add_row_size(sqlite3_context* ctx, int, sqlite3_value** args) {
  auto* sizes = static_cast<Sizes*>(sqlite3_value_pointer(args[0], kSizesPointer));
  if (sizes == nullptr) {
    sqlite3_result_error(ctx, "knowledge_row_size is for the knowledge search only", -1);
    return;
  }
  const auto* blob = static_cast<const unsigned char*>(sqlite3_value_blob(args[2]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[2]));
  std::size_t pos = 0;
  int total = 0;
  for (int column = 0; column < 3; ++column) {
    std::uint64_t value = 0;
    if (!read_varint(blob, size, pos, value)) return;
    if (column > 0) total += static_cast<int>(static_cast<std::uint32_t>(value));
  }
  sizes->rowids.push_back(sqlite3_value_int64(args[1]));
  sizes->tokens.push_back(total);
}

// Reads the size table in one statement: the rows are handed to
// knowledge_row_size inside it rather than stepped out one by one, which costs
// a third as much.
int load_sizes(sqlite3* db, Sizes& sizes) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(knowledge_row_size(?1, id, sz)) FROM knowledge_fts_docsize", -1, &raw,
                              nullptr);
  if (rc != SQLITE_OK) return rc;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if ((rc = sqlite3_bind_pointer(raw, 1, &sizes, kSizesPointer, nullptr)) != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return rc;
  // A table is read in row order; should it ever not be, the lookups still hold.
  if (!std::is_sorted(sizes.rowids.begin(), sizes.rowids.end())) {
    std::vector<std::size_t> order(sizes.rowids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes.rowids[a] < sizes.rowids[b]; });
    Sizes sorted;
    for (const std::size_t i : order) {
      sorted.rowids.push_back(sizes.rowids[i]);
      sorted.tokens.push_back(sizes.tokens[i]);
    }
    sizes = std::move(sorted);
  }
  sizes.loaded = true;
  return SQLITE_OK;
}

int setup(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, Query& q) {
  q.phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  q.average = static_cast<double>(tokens) / static_cast<double>(rows);
  sqlite3_int64 fewest = rows;
  for (int i = 0; i < q.phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    q.idf.push_back(idf);
    fewest = std::min(fewest, hits);
  }
  q.counts.assign(static_cast<std::size_t>(q.phrases), 0.0);
  // One pass over the size table costs about what a tenth of its rows cost
  // looked up one by one; a query cannot match more rows than its rarest phrase.
  q.bulk = fewest * 8 >= rows;
  if (q.bulk) return load_sizes(db, q.sizes);
  return SQLITE_OK;
}

// The tokens of the current row, from the size table read in one pass when the
// query uses it and the row is in it, else from the engine.
int row_tokens(const Fts5ExtensionApi* api, Fts5Context* fts, Query& q, int& tokens) {
  const Sizes& sizes = q.sizes;
  if (q.bulk && sizes.loaded) {
    const std::int64_t rowid = api->xRowid(fts);
    const auto from = sizes.rowids.begin() + static_cast<std::ptrdiff_t>(std::min(q.cursor, sizes.rowids.size()));
    auto at = std::lower_bound(from, sizes.rowids.end(), rowid);
    if (at == sizes.rowids.end() || *at != rowid) at = std::lower_bound(sizes.rowids.begin(), sizes.rowids.end(), rowid);
    if (at != sizes.rowids.end() && *at == rowid) {
      q.cursor = static_cast<std::size_t>(at - sizes.rowids.begin());
      tokens = sizes.tokens[q.cursor];
      return SQLITE_OK;
    }
  }
  return api->xColumnSize(fts, -1, &tokens);
}

void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  auto* db = static_cast<sqlite3*>(api->xUserData(fts));
  auto* q = static_cast<Query*>(api->xGetAuxdata(fts, 0));
  if (q == nullptr) {
    auto fresh = std::make_unique<Query>();
    if (const int rc = setup(api, fts, db, *fresh); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    q = fresh.get();
    const int rc = api->xSetAuxdata(fts, fresh.release(), [](void* p) { delete static_cast<Query*>(p); });
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }

  // Each phrase's matches in the row, in any column (weights are all 1). The
  // phrase's own position list is walked: the engine's list of all matches
  // across phrases holds the same ones, at a higher price.
  int rc = SQLITE_OK;
  for (int phrase = 0; rc == SQLITE_OK && phrase < q->phrases; ++phrase) {
    Fts5PhraseIter it;
    int column = 0;
    int offset = 0;
    double count = 0.0;
    for (rc = api->xPhraseFirst(fts, phrase, &it, &column, &offset); rc == SQLITE_OK && column >= 0;
         api->xPhraseNext(fts, &it, &column, &offset)) {
      count += 1.0;
    }
    q->counts[static_cast<std::size_t>(phrase)] = count;
  }
  int tokens = 0;
  if (rc == SQLITE_OK) rc = row_tokens(api, fts, *q, tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  // The engine's expression, term for term and in its order, so that the
  // rounding is the same.
  const double length = static_cast<double>(tokens);
  double score = 0.0;
  for (int i = 0; i < q->phrases; ++i) {
    const double f = q->counts[static_cast<std::size_t>(i)];
    score += q->idf[static_cast<std::size_t>(i)] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * length / q->average)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}


// ---- Snippets ------------------------------------------------------------------------------------

// What the tokenizer does with a character, asked once per process: bit 0 set
// once known, bit 1 when the character starts a token, bit 2 when it continues
// one (a letter or digit does both; a combining mark only continues).
constexpr std::uint8_t kKnown = 1;
constexpr std::uint8_t kStarts = 2;
constexpr std::uint8_t kContinues = 4;
constexpr char32_t kCodePoints = 0x110000;
std::atomic<std::uint8_t> character_classes[kCodePoints];

struct Probe {
  int tokens = 0;
  int first_end = -1;
};

int probe_token(void* context, int flags, const char*, int, int, int end) {
  auto* probe = static_cast<Probe*>(context);
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  if (probe->tokens++ == 0) probe->first_end = end;
  return SQLITE_OK;
}

int classify(const Fts5ExtensionApi* api, Fts5Context* fts, char32_t code, std::string_view bytes, std::uint8_t& out) {
  if (code < kCodePoints) {
    out = character_classes[code].load(std::memory_order_relaxed);
    if (out != 0) return SQLITE_OK;
  }
  Probe alone;
  int rc = api->xTokenize(fts, bytes.data(), static_cast<int>(bytes.size()), &alone, probe_token);
  if (rc != SQLITE_OK) return rc;
  // A character is at most four bytes.
  char after_letter[8] = {'a'};
  const std::size_t after_size = 1 + std::min<std::size_t>(bytes.size(), sizeof after_letter - 1);
  std::memcpy(after_letter + 1, bytes.data(), after_size - 1);
  Probe after;
  rc = api->xTokenize(fts, after_letter, static_cast<int>(after_size), &after, probe_token);
  if (rc != SQLITE_OK) return rc;
  out = kKnown;
  if (alone.tokens > 0) out |= kStarts;
  if (after.first_end == static_cast<int>(after_size)) out |= kContinues;
  if (code < kCodePoints) character_classes[code].store(out, std::memory_order_relaxed);
  return SQLITE_OK;
}

// Reads one character the way the tokenizer does (so that both agree on where
// characters begin and end, even in malformed text): a lead byte and every
// continuation byte after it; surrogates, noncharacters U+FFFE/U+FFFF and
// overlong forms of ASCII read as U+FFFD.
char32_t read_character(const unsigned char* text, std::size_t size, std::size_t& pos) {
  static constexpr unsigned char kLead[64] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};
  char32_t c = text[pos++];
  if (c >= 0xc0) {
    c = kLead[c - 0xc0];
    while (pos < size && (text[pos] & 0xc0) == 0x80) c = (c << 6) + (0x3f & text[pos++]);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

struct Token {
  int start;
  int end;
};

// The tokens of a text as byte ranges, as the tokenizer finds them; at most
// `limit` of them (all when it is negative).
int tokenize(const Fts5ExtensionApi* api, Fts5Context* fts, std::string_view text, std::int64_t limit,
             std::vector<Token>& tokens) {
  tokens.clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // The classes of ASCII characters, looked up once per call.
  std::uint8_t ascii[128];
  for (unsigned char b = 0; b < 128; ++b) {
    ascii[b] = character_classes[b].load(std::memory_order_relaxed);
    if (ascii[b] == 0) {
      const char one = static_cast<char>(b);
      if (const int rc = classify(api, fts, b, std::string_view(&one, 1), ascii[b]); rc != SQLITE_OK) return rc;
    }
  }
  std::size_t pos = 0;
  while (limit < 0 || static_cast<std::int64_t>(tokens.size()) < limit) {
    // Separators up to the next character that starts a token.
    std::size_t start = 0;
    for (;;) {
      if (pos >= size) return SQLITE_OK;
      start = pos;
      std::uint8_t cls = 0;
      if (bytes[pos] < 0x80) {
        cls = ascii[bytes[pos++]];
      } else {
        const char32_t c = read_character(bytes, size, pos);
        if (c >= kCodePoints || (cls = character_classes[c].load(std::memory_order_relaxed)) == 0) {
          if (const int rc = classify(api, fts, c, text.substr(start, pos - start), cls); rc != SQLITE_OK) return rc;
        }
      }
      if ((cls & kStarts) != 0) break;
    }
    // The characters that continue it.
    std::size_t end = pos;
    while (pos < size) {
      if (bytes[pos] < 0x80) {
        if ((ascii[bytes[pos]] & kContinues) == 0) break;
        end = ++pos;
        continue;
      }
      const std::size_t at = pos;
      const char32_t c = read_character(bytes, size, pos);
      std::uint8_t cls = 0;
      if (c >= kCodePoints || (cls = character_classes[c].load(std::memory_order_relaxed)) == 0) {
        if (const int rc = classify(api, fts, c, text.substr(at, pos - at), cls); rc != SQLITE_OK) return rc;
      }
      if ((cls & kContinues) == 0) break;
      end = pos;
    }
    tokens.push_back(Token{static_cast<int>(start), static_cast<int>(end)});
  }
  return SQLITE_OK;
}

// The token positions of a column that begin a sentence: the first, and each
// one preceded by white space that follows a full stop or a colon.
std::vector<int> sentence_starts(std::string_view text, const std::vector<Token>& tokens) {
  std::vector<int> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i == 0) {
      out.push_back(0);
      continue;
    }
    int j = tokens[i].start - 1;
    char c = 0;
    for (; j >= 0; --j) {
      c = text[static_cast<std::size_t>(j)];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    if (j != tokens[i].start - 1 && (c == '.' || c == ':')) out.push_back(static_cast<int>(i));
  }
  return out;
}

// The score of the window of `length` tokens from `from` in a column: 1000 for
// each phrase found in it, 1 for each repeat; and where the window would best
// start to centre what it found.
int window_score(const Fts5ExtensionApi* api, Fts5Context* fts, int instances, int size, std::vector<unsigned char>& seen,
                 int column, int from, int length, int& score, int* adjusted) {
  std::fill(seen.begin(), seen.end(), 0);
  int first = -1;
  int last = 0;
  score = 0;
  const std::int64_t end = static_cast<std::int64_t>(from) + length;
  for (int i = 0; i < instances; ++i) {
    int phrase = 0;
    int col = 0;
    int offset = 0;
    if (const int rc = api->xInst(fts, i, &phrase, &col, &offset); rc != SQLITE_OK) return rc;
    if (col == column && offset >= from && offset < end) {
      score += seen[static_cast<std::size_t>(phrase)] != 0 ? 1 : 1000;
      seen[static_cast<std::size_t>(phrase)] = 1;
      if (first < 0) first = offset;
      last = offset + api->xPhraseSize(fts, phrase);
    }
  }
  if (adjusted != nullptr) {
    std::int64_t start = first - (length - (last - first)) / 2;
    if (start + length > size) start = size - length;
    if (start < 0) start = 0;
    *adjusted = static_cast<int>(start);
  }
  return SQLITE_OK;
}

// The matches of one column in order, overlapping ones joined: [start, end]
// in token positions, start -1 when there are no more.
struct Matches {
  const Fts5ExtensionApi* api;
  Fts5Context* fts;
  int column;
  int next = 0;
  int count = 0;
  int start = -1;
  int end = -1;

  int advance() {
    start = -1;
    end = -1;
    while (next < count) {
      int phrase = 0;
      int col = 0;
      int offset = 0;
      if (const int rc = api->xInst(fts, next, &phrase, &col, &offset); rc != SQLITE_OK) return rc;
      if (col == column) {
        const int last = offset - 1 + api->xPhraseSize(fts, phrase);
        if (start < 0) {
          start = offset;
          end = last;
        } else if (offset <= end) {
          if (last > end) end = last;
        } else {
          break;
        }
      }
      ++next;
    }
    return SQLITE_OK;
  }
};

// How many tokens of a column the snippet can look at: windows start at or
// before the last match, sentence starts matter up to it, and the window shows
// `length` tokens. A window of one token or less marks the whole text.
std::int64_t token_limit(const Fts5ExtensionApi* api, Fts5Context* fts, int instances, int column, int length) {
  if (length <= 1) return -1;
  int last = 0;
  for (int i = 0; i < instances; ++i) {
    int phrase = 0;
    int col = 0;
    int offset = 0;
    if (api->xInst(fts, i, &phrase, &col, &offset) != SQLITE_OK) return -1;
    if (col == column) last = std::max(last, offset);
  }
  return static_cast<std::int64_t>(last) + length + 1;
}

// Text as the engine's snippet appends it: up to the first NUL byte.
void append(std::string& out, const char* text, std::size_t length) {
  const void* nul = std::memchr(text, '\0', length);
  out.append(text, nul == nullptr ? length : static_cast<std::size_t>(static_cast<const char*>(nul) - text));
}
void append(std::string& out, std::string_view text) { append(out, text.data(), text.size()); }

std::string_view value_text(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// The snippet of the current row into `out`; `null` when the chosen column
// holds no text, which the engine answers with NULL.
int build_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value** args, std::string& out, bool& null) {
  const int wanted = sqlite3_value_int(args[0]);
  const std::string_view open = value_text(args[1]);
  const std::string_view close = value_text(args[2]);
  const std::string_view ellipsis = value_text(args[3]);
  const int length = sqlite3_value_int(args[4]);
  const int columns = api->xColumnCount(fts);

  int best_column = wanted >= 0 ? wanted : 0;
  int best_start = 0;
  int best_score = 0;
  int column_size = 0;
  std::vector<unsigned char> seen(static_cast<std::size_t>(api->xPhraseCount(fts)), 0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  if (rc != SQLITE_OK) return rc;

  std::vector<Token> tokens;
  int tokenized = -1;  // the column `tokens` holds
  for (int column = 0; column < columns; ++column) {
    if (wanted >= 0 && wanted != column) continue;
    const char* text = nullptr;
    int text_size = 0;
    if ((rc = api->xColumnText(fts, column, &text, &text_size)) != SQLITE_OK) return rc;
    const std::string_view doc(text == nullptr ? "" : text, static_cast<std::size_t>(text_size));
    if ((rc = tokenize(api, fts, doc, token_limit(api, fts, instances, column, length), tokens)) != SQLITE_OK) {
      return rc;
    }
    tokenized = column;
    const std::vector<int> firsts = sentence_starts(doc, tokens);
    int size = 0;
    if ((rc = api->xColumnSize(fts, column, &size)) != SQLITE_OK) return rc;
    for (int i = 0; i < instances; ++i) {
      int phrase = 0;
      int col = 0;
      int offset = 0;
      if ((rc = api->xInst(fts, i, &phrase, &col, &offset)) != SQLITE_OK) return rc;
      if (col != column) continue;
      if (offset > size) return SQLITE_CORRUPT_VTAB;
      int score = 0;
      int adjusted = 0;
      if ((rc = window_score(api, fts, instances, size, seen, column, offset, length, score, &adjusted)) != SQLITE_OK) {
        return rc;
      }
      if (score > best_score) {
        best_score = score;
        best_column = column;
        best_start = adjusted;
        column_size = size;
      }
      if (!firsts.empty() && size > length) {
        std::size_t j = 0;
        for (; j + 1 < firsts.size(); ++j) {
          if (firsts[j + 1] > offset) break;
        }
        if (firsts[j] < offset) {
          if ((rc = window_score(api, fts, instances, size, seen, column, firsts[j], length, score, nullptr)) !=
              SQLITE_OK) {
            return rc;
          }
          score += firsts[j] == 0 ? 120 : 100;
          if (score > best_score) {
            best_score = score;
            best_column = column;
            best_start = firsts[j];
            column_size = size;
          }
        }
      }
    }
  }

  const char* text = nullptr;
  int text_size = 0;
  if ((rc = api->xColumnText(fts, best_column, &text, &text_size)) != SQLITE_OK) return rc;
  if (column_size == 0 && (rc = api->xColumnSize(fts, best_column, &column_size)) != SQLITE_OK) return rc;
  if (text == nullptr) {
    null = true;
    return SQLITE_OK;
  }
  if (best_column != tokenized) {
    const std::string_view doc(text, static_cast<std::size_t>(text_size));
    if ((rc = tokenize(api, fts, doc, token_limit(api, fts, instances, best_column, length), tokens)) != SQLITE_OK) {
      return rc;
    }
  }

  Matches matches{api, fts, best_column};
  if ((rc = api->xInstCount(fts, &matches.count)) != SQLITE_OK) return rc;
  if ((rc = matches.advance()) != SQLITE_OK) return rc;
  const int range_start = best_start;
  const int range_end = best_start + length - 1;
  if (best_start > 0) append(out, ellipsis);
  while (matches.start >= 0 && matches.start < best_start) {
    if ((rc = matches.advance()) != SQLITE_OK) return rc;
  }

  // The window's tokens with the matches marked, as the engine's highlighter
  // walks them.
  int offset = 0;
  for (int position = 0; position < static_cast<int>(tokens.size()); ++position) {
    const Token& token = tokens[static_cast<std::size_t>(position)];
    if (range_end > 0) {
      if (position > range_end) break;  // the rest changes nothing
      if (position < range_start) continue;
      if (range_start != 0 && position == range_start) offset = token.start;
    }
    if (position == matches.start) {
      append(out, text + offset, static_cast<std::size_t>(token.start - offset));
      append(out, open);
      offset = token.start;
    }
    if (position == matches.end) {
      if (range_end > 0 && matches.start < range_start) append(out, open);
      append(out, text + offset, static_cast<std::size_t>(token.end - offset));
      append(out, close);
      offset = token.end;
      if ((rc = matches.advance()) != SQLITE_OK) return rc;
    }
    if (range_end > 0 && position == range_end) {
      append(out, text + offset, static_cast<std::size_t>(token.end - offset));
      offset = token.end;
      if (position >= matches.start && position < matches.end) append(out, close);
    }
  }
  if (range_end >= column_size - 1) {
    append(out, text + offset, static_cast<std::size_t>(text_size - offset));
  } else {
    append(out, ellipsis);
  }
  return SQLITE_OK;
}

void snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int count, sqlite3_value** args) {
  if (count != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function snippet()", -1);
    return;
  }
  std::string out;
  bool null = false;
  if (const int rc = build_snippet(api, fts, args, out, null); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (null) return;  // the result stays NULL
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

sqlite::Status register_search_functions(sqlite::Connection& db) {
  sqlite3* handle = db.raw();
  fts5_api* api = nullptr;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle, "SELECT fts5(?1)", -1, &raw, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    rc = sqlite3_step(raw);
    rc = sqlite3_finalize(raw);
  }
  if (rc != SQLITE_OK || api == nullptr) {
    return std::unexpected(sqlite::Error{SQLITE_ERROR, SQLITE_ERROR, "the full-text engine is not available"});
  }
  rc = sqlite3_create_function_v2(handle, kRowSizeFunction, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, add_row_size,
                                  nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite::Error{rc, rc, sqlite3_errstr(rc)});
  rc = api->xCreateFunction(api, std::string(kRankFunction).c_str(), handle, rank, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite::Error{rc, rc, sqlite3_errstr(rc)});
  rc = api->xCreateFunction(api, std::string(kSnippetFunction).c_str(), nullptr, snippet, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite::Error{rc, rc, sqlite3_errstr(rc)});
  return {};
}

sqlite::Result<std::vector<RankedRow>> rank_matches(sqlite::Connection& db, std::string_view match) {
  sqlite3* handle = db.raw();
  auto failure = [handle](int rc) {
    return std::unexpected(sqlite::Error{rc & 0xff, sqlite3_extended_errcode(handle), sqlite3_errmsg(handle)});
  };
  const std::string sql =
      "SELECT rowid, " + std::string(kRankFunction) + "(knowledge_fts) FROM knowledge_fts WHERE knowledge_fts MATCH ?1";
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr);
  if (rc != SQLITE_OK) return failure(rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  rc = sqlite3_bind_text(raw, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return failure(rc);
  std::vector<RankedRow> rows;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    rows.push_back(RankedRow{sqlite3_column_double(raw, 1), sqlite3_column_int64(raw, 0)});
  }
  if (rc != SQLITE_DONE) return failure(rc);
  // The engine's order for rank: ascending, equal ranks in the order the
  // matches came (by row).
  std::stable_sort(rows.begin(), rows.end(), [](const RankedRow& a, const RankedRow& b) { return a.rank < b.rank; });
  return rows;
}

}  // namespace vorn::knowledge
