#include "core/workspace/knowledge_fts.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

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

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// The sum of the sizes in a size-table blob over the indexed columns (title
// and body; the identifier column is not indexed), as the engine's own total
// for a row is; false when the blob ends early.
bool decode_row_size(const void* data, int bytes, int& total) {
  const auto* blob = static_cast<const unsigned char*>(data);
  const auto size = static_cast<std::size_t>(bytes < 0 ? 0 : bytes);
  std::size_t pos = 0;
  total = 0;
  for (int column = 0; column < 3; ++column) {
    std::uint64_t value = 0;
    if (!read_varint(blob, size, pos, value)) return false;
    if (column > 0) total += static_cast<int>(static_cast<std::uint32_t>(value));
  }
  return true;
}

// What one ranking pass gathers: the table's figures, read at its first row,
// and for each matching row (they come in ascending rowid order) its phrase
// counts and its size. The scores are worked out last, once every figure
// they need is known.
struct Pass {
  bool started = false;
  int phrases = 0;
  sqlite3_int64 rows = 0;      // rows in the table
  sqlite3_int64 tokens = 0;    // tokens in the table
  std::vector<double> idf;     // per phrase; for one phrase, only known after the pass
  std::vector<std::int64_t> rowids;
  std::vector<double> counts;  // `phrases` per matching row
  std::vector<int> sizes;      // per matching row
  bool size_missing = false;   // a match whose size row is missing or unreadable
};

constexpr char kPassPointer[] = "knowledge_rank_pass";
constexpr char kPassFunction[] = "knowledge_rank_terms";

double inverse_frequency(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

int start_pass(const Fts5ExtensionApi* api, Fts5Context* fts, Pass& pass) {
  pass.started = true;
  pass.phrases = api->xPhraseCount(fts);
  int rc = api->xRowCount(fts, &pass.rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &pass.tokens);
  if (rc != SQLITE_OK || pass.phrases == 1) return rc;
  // With one phrase, the rows it is found in are the rows the pass sees; with
  // several, each is counted over the table on its own.
  for (int i = 0; i < pass.phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    pass.idf.push_back(inverse_frequency(pass.rows, hits));
  }
  return SQLITE_OK;
}

// knowledge_rank_terms(knowledge_fts, pass, sz): adds the current row, whose
// size-table blob is `sz`, to the pass.
void gather(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int count, sqlite3_value** args) {
  Pass* pass = count == 2 ? static_cast<Pass*>(sqlite3_value_pointer(args[0], kPassPointer)) : nullptr;
  if (pass == nullptr) {
    sqlite3_result_error(ctx, "knowledge_rank_terms is for the knowledge search only", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!pass->started) rc = start_pass(api, fts, *pass);
  // Each phrase's matches in the row, in any column (weights are all 1). The
  // phrase's own position list is walked: the engine's list of all matches
  // across phrases holds the same ones, at a higher price.
  for (int phrase = 0; rc == SQLITE_OK && phrase < pass->phrases; ++phrase) {
    Fts5PhraseIter it;
    int column = 0;
    int offset = 0;
    double found = 0.0;
    for (rc = api->xPhraseFirst(fts, phrase, &it, &column, &offset); rc == SQLITE_OK && column >= 0;
         api->xPhraseNext(fts, &it, &column, &offset)) {
      found += 1.0;
    }
    pass->counts.push_back(found);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  int size = -1;
  if (sqlite3_value_type(args[1]) == SQLITE_NULL ||
      !decode_row_size(sqlite3_value_blob(args[1]), sqlite3_value_bytes(args[1]), size)) {
    pass->size_missing = true;
  }
  pass->sizes.push_back(size);
  pass->rowids.push_back(api->xRowid(fts));
}

// The engine's bm25 expression, term for term and in its order, so that the
// rounding is the same.
double score(const Pass& pass, std::size_t row) {
  const double average = static_cast<double>(pass.tokens) / static_cast<double>(pass.rows);
  const double length = static_cast<double>(pass.sizes[row]);
  double sum = 0.0;
  for (int i = 0; i < pass.phrases; ++i) {
    const double f = pass.counts[row * static_cast<std::size_t>(pass.phrases) + static_cast<std::size_t>(i)];
    sum += pass.idf[static_cast<std::size_t>(i)] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * length / average)));
  }
  return -1.0 * sum;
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
[[gnu::always_inline]] inline char32_t read_character(const unsigned char* text, std::size_t size, std::size_t& pos) {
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

// White space as the engine's snippet looks for it before a sentence: space,
// tab, LF and CR (not the task format's set, which has form feed too).
bool is_sentence_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The tokens of a text as byte ranges, as the tokenizer finds them, read only
// as far as they are asked for. With `firsts`, also the positions of the
// tokens that begin a sentence: the first, and each one preceded by white
// space that follows a full stop or a colon.
class TokenReader {
 public:
  TokenReader(const Fts5ExtensionApi* api, Fts5Context* fts, std::string_view text, std::vector<Token>& tokens,
              std::vector<int>* firsts)
      : api_(api), fts_(fts), text_(text), tokens_(tokens), firsts_(firsts) {
    tokens_.clear();
    if (firsts_ != nullptr) firsts_->clear();
  }

  // Looks the classes of the ASCII characters up, once per text.
  int start() {
    for (unsigned char b = 0; b < 128; ++b) {
      ascii_[b] = character_classes[b].load(std::memory_order_relaxed);
      if (ascii_[b] == 0) {
        const char one = static_cast<char>(b);
        if (const int rc = classify(api_, fts_, b, std::string_view(&one, 1), ascii_[b]); rc != SQLITE_OK) return rc;
      }
    }
    return SQLITE_OK;
  }

  // Reads on until `count` tokens are known or the text ends; to its end when
  // `count` is negative.
  int read_until(std::int64_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    std::size_t pos = pos_;
    while (count < 0 || static_cast<std::int64_t>(tokens_.size()) < count) {
      // Separators up to the next character that starts a token.
      std::size_t start = 0;
      for (;;) {
        if (pos >= size) {
          pos_ = pos;
          return SQLITE_OK;
        }
        start = pos;
        std::uint8_t cls = 0;
        if (bytes[pos] < 0x80) {
          cls = ascii_[bytes[pos++]];
        } else {
          const char32_t c = read_character(bytes, size, pos);
          if (c >= kCodePoints || (cls = character_classes[c].load(std::memory_order_relaxed)) == 0) {
            if (const int rc = classify(api_, fts_, c, text_.substr(start, pos - start), cls); rc != SQLITE_OK) {
              return rc;
            }
          }
        }
        if ((cls & kStarts) != 0) break;
        if (!is_sentence_space(bytes[pos - 1])) before_ = bytes[pos - 1];
      }
      if (firsts_ != nullptr) {
        if (tokens_.empty()) {
          firsts_->push_back(0);
        } else if (is_sentence_space(bytes[start - 1]) && (before_ == '.' || before_ == ':')) {
          firsts_->push_back(static_cast<int>(tokens_.size()));
        }
      }
      // The characters that continue it.
      std::size_t end = pos;
      while (pos < size) {
        if (bytes[pos] < 0x80) {
          if ((ascii_[bytes[pos]] & kContinues) == 0) break;
          end = ++pos;
          continue;
        }
        const std::size_t at = pos;
        const char32_t c = read_character(bytes, size, pos);
        std::uint8_t cls = 0;
        if (c >= kCodePoints || (cls = character_classes[c].load(std::memory_order_relaxed)) == 0) {
          if (const int rc = classify(api_, fts_, c, text_.substr(at, pos - at), cls); rc != SQLITE_OK) return rc;
        }
        if ((cls & kContinues) == 0) break;
        end = pos;
      }
      tokens_.push_back(Token{static_cast<int>(start), static_cast<int>(end)});
      // The token's last byte, or that of the character that ended it (which
      // is read with the token and is no white space).
      before_ = bytes[pos - 1];
    }
    pos_ = pos;
    return SQLITE_OK;
  }

 private:
  const Fts5ExtensionApi* api_;
  Fts5Context* fts_;
  std::string_view text_;
  std::vector<Token>& tokens_;
  std::vector<int>* firsts_;
  std::uint8_t ascii_[128] = {};
  std::size_t pos_ = 0;
  // The last byte before the current position that is not white space (0
  // before the first): what a token's white space follows.
  unsigned char before_ = 0;
};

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
  std::vector<int> firsts;  // the sentence starts of the column `tokens` holds
  int tokenized = -1;       // the column `tokens` holds
  std::optional<TokenReader> reader;
  // A column's matches in the order the engine gives them, with the score of
  // the window each one starts and where that window would begin.
  struct Hit {
    int offset;
    int score;
    int adjusted;
  };
  std::vector<Hit> hits;
  std::vector<int> best_from;  // the best window score of hits[i..]
  for (int column = 0; column < columns; ++column) {
    if (wanted >= 0 && wanted != column) continue;
    const char* text = nullptr;
    int text_size = 0;
    if ((rc = api->xColumnText(fts, column, &text, &text_size)) != SQLITE_OK) return rc;
    const std::string_view doc(text == nullptr ? "" : text, static_cast<std::size_t>(text_size));
    reader.emplace(api, fts, doc, tokens, &firsts);
    if ((rc = reader->start()) != SQLITE_OK) return rc;
    tokenized = column;
    int size = 0;
    if ((rc = api->xColumnSize(fts, column, &size)) != SQLITE_OK) return rc;
    hits.clear();
    bool ascending = true;
    for (int i = 0; i < instances; ++i) {
      int phrase = 0;
      int col = 0;
      int offset = 0;
      if ((rc = api->xInst(fts, i, &phrase, &col, &offset)) != SQLITE_OK) return rc;
      if (col != column) continue;
      if (offset > size) return SQLITE_CORRUPT_VTAB;
      Hit hit{offset, 0, 0};
      if ((rc = window_score(api, fts, instances, size, seen, column, offset, length, hit.score, &hit.adjusted)) !=
          SQLITE_OK) {
        return rc;
      }
      if (!hits.empty() && offset < hits.back().offset) ascending = false;
      hits.push_back(hit);
    }
    best_from.assign(hits.size() + 1, 0);
    for (std::size_t i = hits.size(); i-- > 0;) best_from[i] = std::max(hits[i].score, best_from[i + 1]);
    const bool sentences = size > length;

    for (std::size_t i = 0; i < hits.size(); ++i) {
      const int offset = hits[i].offset;
      // The text is read only as far as the sentence starts matter. With the
      // matches in order, a later match's window starts at its own offset or
      // at a sentence start at or after the last one known before this match,
      // so no window still to come can score more than the best window of the
      // matches from there on, plus a sentence start's bonus; once the best
      // so far reaches that, nothing can replace it (only a higher score
      // does), and the rest of the text is not read.
      if (ascending) {
        // The last sentence start known at or before `offset`.
        const auto after = std::upper_bound(firsts.begin(), firsts.end(), offset);
        const int known = after == firsts.begin() ? 0 : *(after - 1);
        const auto from = std::lower_bound(hits.begin(), hits.end(), known,
                                           [](const Hit& h, int at) { return h.offset < at; }) -
                          hits.begin();
        const int bound = sentences ? best_from[static_cast<std::size_t>(from)] + (known == 0 ? 120 : 100)
                                    : best_from[i];
        if (best_score >= bound) break;
      }
      if (hits[i].score > best_score) {
        best_score = hits[i].score;
        best_column = column;
        best_start = hits[i].adjusted;
        column_size = size;
      }
      if (!sentences) continue;
      if ((rc = reader->read_until(static_cast<std::int64_t>(offset) + 1)) != SQLITE_OK) return rc;
      if (firsts.empty()) continue;
      // The last sentence start at or before the match (the first token is one).
      const auto j = static_cast<std::size_t>(std::upper_bound(firsts.begin(), firsts.end(), offset) - firsts.begin()) - 1;
      if (firsts[j] < offset) {
        int score = 0;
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

  const char* text = nullptr;
  int text_size = 0;
  if ((rc = api->xColumnText(fts, best_column, &text, &text_size)) != SQLITE_OK) return rc;
  if (column_size == 0 && (rc = api->xColumnSize(fts, best_column, &column_size)) != SQLITE_OK) return rc;
  if (text == nullptr) {
    null = true;
    return SQLITE_OK;
  }
  // The window's tokens: through its last one, or all of them for a window of
  // one token or less, which marks the whole text.
  if (best_column != tokenized) {
    reader.emplace(api, fts, std::string_view(text, static_cast<std::size_t>(text_size)), tokens, nullptr);
    if ((rc = reader->start()) != SQLITE_OK) return rc;
  }
  if ((rc = reader->read_until(length <= 1 ? -1 : static_cast<std::int64_t>(best_start) + length)) != SQLITE_OK) {
    return rc;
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

constexpr char kRowsPointer[] = "knowledge_rows";
constexpr char kKeptFunction[] = "knowledge_kept";

// knowledge_kept(rows, rowid): whether the row is one of `rows` (ascending).
void kept(sqlite3_context* ctx, int, sqlite3_value** args) {
  const auto* rows = static_cast<const std::vector<std::int64_t>*>(sqlite3_value_pointer(args[0], kRowsPointer));
  if (rows == nullptr) {
    sqlite3_result_error(ctx, "knowledge_kept is for the knowledge search only", -1);
    return;
  }
  sqlite3_result_int(ctx, std::binary_search(rows->begin(), rows->end(), sqlite3_value_int64(args[1])) ? 1 : 0);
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
  rc = sqlite3_create_function_v2(handle, kKeptFunction, 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, kept, nullptr,
                                  nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite::Error{rc, rc, sqlite3_errstr(rc)});
  rc = api->xCreateFunction(api, kPassFunction, handle, gather, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite::Error{rc, rc, sqlite3_errstr(rc)});
  rc = api->xCreateFunction(api, std::string(kSnippetFunction).c_str(), nullptr, snippet, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite::Error{rc, rc, sqlite3_errstr(rc)});
  return {};
}

sqlite::Result<RankedMatches> rank_matches(sqlite::Connection& db, std::string_view match) {
  sqlite3* handle = db.raw();
  auto failure = [handle](int rc) {
    return std::unexpected(sqlite::Error{rc & 0xff, sqlite3_extended_errcode(handle), sqlite3_errmsg(handle)});
  };
  // The pass function is a condition that no row meets, so the statement
  // hands every match to it without stepping any out. Each match brings its
  // row of the size table, looked up by rowid as the matches come: the
  // engine's own lookup of a row's size costs a statement step per row, and a
  // pass of its own over the size table walks the rows between the matches
  // too. A match without a size row still reaches the function (with NULL).
  const std::string sql = fmt::format(
      "SELECT count(*) FROM knowledge_fts LEFT JOIN knowledge_fts_docsize d ON d.id = knowledge_fts.rowid "
      "WHERE knowledge_fts MATCH ?1 AND {}(knowledge_fts, ?2, d.sz)",
      kPassFunction);
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr);
  if (rc != SQLITE_OK) return failure(rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  Pass pass;
  rc = sqlite3_bind_text(raw, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(raw, 2, &pass, kPassPointer, nullptr);
  if (rc != SQLITE_OK) return failure(rc);
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return failure(rc);
  stmt.reset();
  // A match without a size, as the engine finds it.
  if (pass.size_missing) {
    return std::unexpected(sqlite::Error{SQLITE_CORRUPT, SQLITE_CORRUPT_VTAB, sqlite3_errstr(SQLITE_CORRUPT_VTAB)});
  }
  if (pass.phrases == 1) pass.idf.push_back(inverse_frequency(pass.rows, static_cast<sqlite3_int64>(pass.rowids.size())));

  std::vector<RankedRow> rows;
  rows.reserve(pass.rowids.size());
  for (std::size_t i = 0; i < pass.rowids.size(); ++i) rows.push_back(RankedRow{score(pass, i), pass.rowids[i]});
  return RankedMatches(std::move(rows));
}

namespace {

// The engine's order for rank is ascending, equal ranks in the order the
// matches came, which is by row: `a` comes after `b`.
bool comes_after(const RankedRow& a, const RankedRow& b) {
  return a.rank > b.rank || (a.rank == b.rank && a.row > b.row);
}

}  // namespace

RankedMatches::RankedMatches(std::vector<RankedRow> rows) : heap_(std::move(rows)) {
  std::make_heap(heap_.begin(), heap_.end(), comes_after);
}

std::optional<RankedRow> RankedMatches::next() {
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), comes_after);
  const RankedRow best = heap_.back();
  heap_.pop_back();
  return best;
}

sqlite::Result<std::unordered_map<std::int64_t, std::optional<std::string>>> snippets_of(
    sqlite::Connection& db, std::string_view match, std::vector<std::int64_t> rows, std::string_view arguments) {
  std::unordered_map<std::int64_t, std::optional<std::string>> out;
  if (rows.empty()) return out;
  std::sort(rows.begin(), rows.end());
  sqlite3* handle = db.raw();
  auto failure = [handle](int rc) {
    return std::unexpected(sqlite::Error{rc & 0xff, sqlite3_extended_errcode(handle), sqlite3_errmsg(handle)});
  };
  // The row bounds go to the engine, which then walks only the matches between
  // them; the rows in between that are not wanted are passed over before
  // their snippet is made.
  const std::string sql = fmt::format(
      "SELECT rowid, {}(knowledge_fts, {}) FROM knowledge_fts WHERE knowledge_fts MATCH ?1 AND rowid >= ?2 "
      "AND rowid <= ?3 AND {}(?4, rowid)",
      kSnippetFunction, arguments, kKeptFunction);
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr);
  if (rc != SQLITE_OK) return failure(rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  rc = sqlite3_bind_text(raw, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(raw, 2, rows.front());
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(raw, 3, rows.back());
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(raw, 4, &rows, kRowsPointer, nullptr);
  if (rc != SQLITE_OK) return failure(rc);
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    std::optional<std::string> snippet;
    if (text != nullptr) snippet.emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
    out.emplace(sqlite3_column_int64(raw, 0), std::move(snippet));
  }
  if (rc != SQLITE_DONE) return failure(rc);
  return out;
}

}  // namespace vorn::knowledge
