/*
 * Parses JSON text into a tree of Values that remember their source positions, writes JSON from
 * such a tree or from single calls, and checks a tree against expected types, names and fields.
 * Parser descends recursively over one index into the text, and parse_value() stamps each value's
 * span, which error_position() later turns into the place of a type error. Writer appends to the
 * caller's string and keeps a stack of open containers to decide on commas and indentation.
 * ObjectReader collects the lowest-ranked fault while fields are looked up, and finish() reports
 * it, so finish() has to come last.
 */
#include "platform/json.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>
#include <system_error>

namespace vorn::json {

// ---- Errors -------------------------------------------------------------------

std::string Error::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---- UTF-8 --------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence at s[i] (1-4), or 0 when the bytes there
// do not start one; `bad` then receives how many bytes form the maximal invalid
// prefix (at least 1), which lossy decoding replaces by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  // Past the end this gives 0x100, which lies outside every range below, so a sequence cut off by
  // the end of the text fails like one with a wrong byte and needs no length check of its own.
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  const unsigned b0 = byte(0);
  std::size_t need = 0;
  // Bounds for the second byte. Some lead bytes narrow them to shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4); later bytes use the full 80 to BF.
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  // For E2 82 41, need is 2; 82 passes at k = 1 and 41 fails at k = 2, so `bad` is 2 and decoding
  // resumes at 41.
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned b = byte(k);
    const unsigned l = k == 1 ? lo : 0x80;
    const unsigned h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // A shortcut for plain ASCII, the usual content, that avoids the call for each byte.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Expects a code point up to U+10FFFF and does not check for surrogates; callers rule those out.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `n` must be the nonzero length utf8_sequence() gave for the same place; the bytes are masked and
// joined without another check.
std::uint32_t decode_utf8(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

constexpr char kHex[] = "0123456789abcdef";

// 0: written as is; 'u': \u00xx; otherwise the letter of the short escape.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  // Every control character first gets the long form; the assignments after this replace it where
  // a short escape exists, so their order matters.
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 'x';  // check UTF-8
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

}  // namespace

// Copies unchanged bytes in runs: [start, i) is text already examined but not yet appended, and it
// is flushed before anything else is written. Invalid UTF-8 is replaced, so the appended text is
// valid UTF-8 whatever `s` holds.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char e = kEscape[c];
    if (e == 0) {
      ++i;
      continue;
    }
    if (e == 'x') {
      std::size_t bad = 0;
      const std::size_t n = utf8_sequence(s, i, &bad);
      // A valid sequence simply stays part of the current run.
      if (n != 0) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.append("\xEF\xBF\xBD");
      // Skips the whole invalid prefix, so one broken sequence yields one replacement character.
      i += bad;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    out.push_back('\\');
    if (e == 'u') {
      out.append("u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(e);
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// ---- Doubles ------------------------------------------------------------------

void append_double(std::string& out, double v) {
  // These names are not JSON. Writer::floating() keeps such values away from here, while
  // format_double() passes them on for messages.
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  // The sign is written first and taken off, so -0.0 comes out as "-0.0" and the layout below
  // deals with magnitudes alone.
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0.0) {
    out.append("0.0");
    return;
  }
  // Shortest round-trip digits, laid out as ryu's pretty printer does.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t epos = sci.find('e');
  std::string digits;
  digits.reserve(17);
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  {
    std::string_view e = sci.substr(epos + 1);
    // from_chars() does not accept a leading plus: "+03" has to become "03" before it reads as 3.
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // Number of zeros between the last digit and the decimal point; negative when the point falls
  // inside or before the digits.
  const int k = kk - length;
  // A whole number keeps ".0" so that it reads back as a float: 100 has digits "1", kk = 3 and k =
  // 2, which gives "100.0".
  if (0 <= k && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (0 < kk && kk <= 16) {
    // The point falls among the digits: 1234.5 has digits "12345" and kk = 4, so four digits go
    // before it.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small values get leading zeros: 0.001 has kk = -2, so two zeros precede the "1". The
    // smallest power of ten written this way is 0.00001.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    // The remaining values use an exponent: 1e16 has kk = 17 and gives "1e16", and 1e-6 has kk =
    // -5 and gives "1e-6". The point is left out when there is a single digit.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

std::string format_double(double v) {
  std::string out;
  append_double(out, v);
  return out;
}

// ---- Values -------------------------------------------------------------------

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  // Non-negative numbers are stored unsigned, so integer(5) and unsigned_integer(5) hold the same
  // alternative and compare equal. The signed alternative thus stands for negative numbers, which
  // read_signed() relies on.
  if (i >= 0) {
    v.data_ = static_cast<std::uint64_t>(i);
  } else {
    v.data_ = i;
  }
  return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.data_ = u;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.data_ = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::array() { return array(Array{}); }

Value Value::object() { return object(Object{}); }

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

// An unsigned value above the int64 maximum gives nothing instead of wrapping to a negative
// number.
std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return std::nullopt;
}

// A signed value gives nothing, because integer() stores only negative numbers that way.
std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

// Accepts all three number forms. Integers beyond 2^53 may be rounded, as a double cannot hold
// each of them exactly.
std::optional<double> Value::as_double() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  return std::nullopt;
}

const std::string* Value::as_string() const noexcept { return std::get_if<std::string>(&data_); }
const Array* Value::as_array() const noexcept { return std::get_if<Array>(&data_); }
Array* Value::as_array() noexcept { return std::get_if<Array>(&data_); }
const Object* Value::as_object() const noexcept { return std::get_if<Object>(&data_); }
Object* Value::as_object() noexcept { return std::get_if<Object>(&data_); }

// A linear search in member order. With duplicate keys the first one is found; a null result also
// covers a value that is no object.
const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = as_object();
  if (o == nullptr) return nullptr;
  for (const Member& m : *o)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  // Casting const away is allowed because this overload runs on a non-const object.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// An existing key keeps its place among the members and only its value changes; with duplicates
// that is the first. The value must be an object, which is checked by the assertion alone.
void Value::set(std::string_view key, Value v) {
  assert(is_object());
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  push_member(std::string(key), std::move(v));
}

// Appends without looking for the key, so it can create duplicates; set() is the call that avoids
// them. The member gets an empty key position, as it does not come from a text.
void Value::push_member(std::string key, Value v) {
  assert(is_object());
  as_object()->push_back(Member{std::move(key), std::move(v), {}});
}

void Value::push_back(Value v) {
  assert(is_array());
  as_array()->push_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) {
  // Different alternatives are never equal, so the integer 1 and the float 1.0 differ.
  if (a.data_.index() != b.data_.index()) return false;
  if (const auto* d = std::get_if<double>(&a.data_)) {
    // Bit patterns would tell 0.0 from -0.0; values are what JSON carries.
    return *d == std::get<double>(b.data_) || (std::isnan(*d) && std::isnan(std::get<double>(b.data_)));
  }
  return a.data_ == b.data_;
}

// ---- Reader -------------------------------------------------------------------

namespace {

// Recursive descent over s_, where i_ is the next byte not yet consumed. The first failure ends
// the parse and is passed up unchanged, so no state has to be restored on the way out.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth) : s_(text), remaining_depth_(max_depth) {}

  std::expected<Value, Error> run() {
    Value root;
    if (auto r = parse_value(root); !r) return std::unexpected(std::move(r.error()));
    skip_ws();
    // Whitespace may follow the single top-level value, but nothing else.
    if (i_ < s_.size()) return std::unexpected(peek_error("trailing characters"));
    return root;
  }

 private:
  using Status = std::expected<void, Error>;

  // serde_json's position: line and column of the byte before index `idx`.
  Error error_at_index(std::string_view message, std::size_t idx) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* base = s_.data();
    const char* p = base;
    const char* end = base + idx;
    while (true) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (nl == nullptr) break;
      ++line;
      p = static_cast<const char*>(nl) + 1;
      line_start = static_cast<std::size_t>(p - base);
    }
    return Error{std::string(message), line, idx - line_start};
  }
  // For a byte already consumed: i_ stands just after it, so the position names that byte.
  Error error(std::string_view message) const { return error_at_index(message, i_); }
  // For a byte only looked at: one is added to name it, capped so that at the end of the text the
  // last byte is named.
  Error peek_error(std::string_view message) const {
    return error_at_index(message, std::min(s_.size(), i_ + 1));
  }
  std::unexpected<Error> fail(std::string_view message) const { return std::unexpected(error(message)); }
  std::unexpected<Error> peek_fail(std::string_view message) const {
    return std::unexpected(peek_error(message));
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        // Lines advance only here. That is enough, because a raw newline inside a string is
        // rejected and no other token can contain one.
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // Position of the byte at index `idx` on the current line.
  Position at(std::size_t idx) const { return Position{line_, idx - line_start_ + 1}; }

  Status parse_value(Value& out) {
    skip_ws();
    if (i_ >= s_.size()) return peek_fail("EOF while parsing a value");
    const std::size_t first = i_;
    // Taken after the whitespace and before anything is consumed, so the span starts at the
    // value's own first byte.
    const Position begin = at(first);
    Status st;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        // Nothing is assigned for null: callers pass a freshly constructed Value, and it stays as
        // it is.
        st = parse_ident("ull");
        break;
      case 't':
        ++i_;
        st = parse_ident("rue");
        if (st) out = Value::boolean(true);
        break;
      case 'f':
        ++i_;
        st = parse_ident("alse");
        if (st) out = Value::boolean(false);
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        st = parse_number(out);
        break;
      case '"': {
        ++i_;
        std::string text;
        st = parse_string(text);
        if (st) out = Value::string(std::move(text));
        break;
      }
      case '[':
        // The counter drops before it is tested, so a limit of N allows N - 1 nested containers.
        // It is raised again after the container closes, which makes siblings count as one level.
        if (--remaining_depth_ == 0) return peek_fail("recursion limit exceeded");
        ++i_;
        st = parse_array(out);
        ++remaining_depth_;
        break;
      case '{':
        if (--remaining_depth_ == 0) return peek_fail("recursion limit exceeded");
        ++i_;
        st = parse_object(out);
        ++remaining_depth_;
        break;
      default:
        return peek_fail("expected value");
    }
    if (!st) return st;
    // The end is the column of the last byte consumed, while the start is that of the first:
    // "true" at the start of a text spans columns 1 to 4.
    out.set_span(begin, Position{line_, i_ - line_start_});
    return {};
  }

  Status parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      // The mismatching byte is consumed first, so the error points at it.
      if (s_[i_++] != expected) return fail("expected ident");
    }
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand and notes where the integer digits lie, then picks the
  // storage: unsigned, signed or double. from_chars() alone would accept forms that JSON forbids,
  // such as leading zeros.
  Status parse_number(Value& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    const std::size_t int_start = i_;
    const char c = s_[i_++];
    if (c == '0') {
      // A zero must stand alone before the point or exponent: 01 is rejected here, 0.1 and 0e1 go
      // on.
      if (i_ < s_.size() && digit(s_[i_])) return peek_fail("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    } else {
      return fail("invalid number");
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return peek_fail("EOF while parsing a value");
      if (!digit(s_[i_])) return peek_fail("invalid number");
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      // At least one exponent digit is required; unlike after the point, the byte is consumed
      // before the test, so fail() names it.
      if (!digit(s_[i_++])) return fail("invalid number");
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }

    if (!is_float) {
      std::uint64_t magnitude = 0;
      const auto r = std::from_chars(s_.data() + int_start, s_.data() + int_end, magnitude);
      // More digits than a uint64 can hold are no error: the number falls through to parse_float()
      // and loses precision, as 18446744073709551616 does.
      if (r.ec == std::errc()) {
        if (!negative) {
          out = Value::unsigned_integer(magnitude);
        } else if (magnitude == 0) {
          // An integer cannot carry the sign of "-0", so it is kept as a double.
          out = Value::floating(-0.0);
        } else if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          // The limit is one above the int64 maximum because -9223372036854775808 is valid.
          // Negating in unsigned arithmetic avoids signed overflow for exactly that number.
          out = Value::integer(static_cast<std::int64_t>(0 - magnitude));
        } else {
          return parse_float(out, start, negative, int_start, int_end);
        }
        return {};
      }
    }
    return parse_float(out, start, negative, int_start, int_end);
  }

  // Converts s_[start, i_), sign included, once the grammar has been checked. `d` is not used when
  // the conversion reports out of range.
  Status parse_float(Value& out, std::size_t start, bool negative, std::size_t int_start,
                     std::size_t int_end) {
    double d = 0;
    const auto r = std::from_chars(s_.data() + start, s_.data() + i_, d);
    if (r.ec == std::errc() && std::isfinite(d)) {
      out = Value::floating(d);
      return {};
    }
    // Out of range: an overflow is an error, an underflow reads as zero.
    if (overflows(int_start, int_end)) return fail("number out of range");
    // The sign survives an underflow: -1e-400 reads as -0.0.
    out = Value::floating(negative ? -0.0 : 0.0);
    return {};
  }

  // Whether the number s_[int_start, i_) is at least 10 in magnitude (its
  // first significant digit stands at a power of ten above zero).
  bool overflows(std::size_t int_start, std::size_t int_end) const {
    std::int64_t lead = 0;  // decimal exponent of the first nonzero digit
    bool found = false;
    for (std::size_t k = int_start; k < int_end; ++k) {
      if (s_[k] != '0') {
        lead = static_cast<std::int64_t>(int_end - k) - 1;
        found = true;
        break;
      }
    }
    std::size_t k = int_end;
    // The fraction matters only if all integer digits were zero; its first digit stands for 10^-1,
    // hence the distance from the point.
    if (!found && k < i_ && s_[k] == '.') {
      for (std::size_t f = k + 1; f < i_ && digit(s_[f]); ++f) {
        if (s_[f] != '0') {
          lead = -static_cast<std::int64_t>(f - k);
          found = true;
          break;
        }
      }
    }
    // All digits are zero, and no exponent can make that large.
    if (!found) return false;
    while (k < i_ && s_[k] != 'e' && s_[k] != 'E') ++k;
    std::int64_t exponent = 0;
    if (k < i_) {
      ++k;
      bool neg = false;
      if (s_[k] == '+' || s_[k] == '-') neg = s_[k++] == '-';
      for (; k < i_; ++k) {
        // Further digits are ignored once the exponent is this big, so a very long one cannot
        // overflow the int64 and still keeps its sign and huge size.
        if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (s_[k] - '0');
      }
      if (neg) exponent = -exponent;
    }
    return lead + exponent > 0;
  }

  // Starts just after the opening quote and ends just after the closing one. Unescaped text is
  // copied in runs from `start`, and the escapes between the runs are decoded straight into `out`.
  Status parse_string(std::string& out) {
    bool non_ascii = false;
    std::size_t start = i_;
    const std::size_t n = s_.size();
    while (true) {
      std::size_t j = i_;
      while (j < n) {
        const auto c = static_cast<unsigned char>(s_[j]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        non_ascii |= c >= 0x80;
        ++j;
      }
      if (j >= n) {
        // Moving to the end puts the error at the last byte of the text, not where the run began.
        i_ = n;
        return fail("EOF while parsing a string");
      }
      const char c = s_[j];
      if (c == '"') {
        out.append(s_.data() + start, j - start);
        i_ = j + 1;
        // Checked once at the end, and only when a byte of 0x80 or more was seen in the raw text;
        // decoded escapes are valid UTF-8 by themselves. The error therefore stands at the closing
        // quote.
        if (non_ascii && !valid_utf8(out)) return fail("invalid unicode code point");
        return {};
      }
      if (c == '\\') {
        out.append(s_.data() + start, j - start);
        i_ = j + 1;
        if (auto r = parse_escape(out); !r) return r;
        // The next run begins after the escape, so its source characters are not copied as well.
        start = i_;
        continue;
      }
      i_ = j + 1;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  std::expected<std::uint32_t, Error> hex4() {
    // Fewer than four bytes left counts as the end of the text, even if one of them is not a hex
    // digit.
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + static_cast<std::size_t>(k)];
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        ok = false;
      }
      v = (v << 4) | d;
    }
    // All four bytes are consumed even when one is wrong, so "invalid escape" points at the
    // fourth.
    i_ += 4;
    if (!ok) return fail("invalid escape");
    return v;
  }

  // Expects the backslash to be consumed already and appends the decoded character as UTF-8.
  Status parse_escape(std::string& out) {
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    const char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      default: return fail("invalid escape");
    }
    auto n = hex4();
    if (!n) return std::unexpected(std::move(n.error()));
    // The second half of a surrogate pair cannot come first.
    if (*n >= 0xDC00 && *n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (*n < 0xD800 || *n > 0xDBFF) {
      push_utf8(out, *n);
      return {};
    }
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    if (s_[i_++] != '\\') return fail("unexpected end of hex escape");
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    if (s_[i_++] != 'u') return fail("unexpected end of hex escape");
    auto n2 = hex4();
    if (!n2) return std::unexpected(std::move(n2.error()));
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    push_utf8(out, (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
    return {};
  }

  Status parse_array(Value& out) {
    Array items;
    bool first = true;
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return peek_fail("EOF while parsing a list");
      const char c = s_[i_];
      if (c == ']') break;
      if (first) {
        first = false;
      } else if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return peek_fail("EOF while parsing a value");
        // The bracket after a comma is caught here; left to the loop's own test, [1,] would pass
        // as a complete array.
        if (s_[i_] == ']') return peek_fail("trailing comma");
      } else {
        return peek_fail("expected `,` or `]`");
      }
      // The element is created first and parsed in place. The reference holds during the recursion
      // because nested calls fill their own lists.
      items.emplace_back();
      if (auto r = parse_value(items.back()); !r) return r;
    }
    ++i_;  // ']'
    out = Value::array(std::move(items));
    return {};
  }

  // Members are kept in text order, duplicates included; ObjectReader is what reports those.
  Status parse_object(Value& out) {
    Object members;
    bool first = true;
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return peek_fail("EOF while parsing an object");
      char c = s_[i_];
      if (c == '}') break;
      // A comma before the first member is not skipped, so {, fails below because it is no key.
      if (c == ',' && !first) {
        ++i_;
        skip_ws();
      } else if (first) {
        first = false;
      } else {
        return peek_fail("expected `,` or `}`");
      }
      if (i_ >= s_.size()) return peek_fail("EOF while parsing a value");
      c = s_[i_];
      if (c == '}') return peek_fail("trailing comma");
      if (c != '"') return peek_fail("key must be a string");
      ++i_;
      Member& m = members.emplace_back();
      if (auto r = parse_string(m.key); !r) return r;
      skip_ws();
      // Taken after the whitespace, so it names the byte just before the colon: in {"a" :1} that
      // is column 5, the space. Duplicate and unknown field errors use this position.
      m.key_end = Position{line_, i_ - line_start_};
      if (i_ >= s_.size()) return peek_fail("EOF while parsing an object");
      if (s_[i_] != ':') return peek_fail("expected `:`");
      ++i_;
      if (auto r = parse_value(m.value); !r) return r;
    }
    ++i_;  // '}'
    out = Value::object(std::move(members));
    return {};
  }

  std::string_view s_;
  // Must stay within s_.size(); each read is preceded by a bounds check.
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  // Index of the first byte of the current line; columns are distances from it, counted in bytes
  // rather than characters.
  std::size_t line_start_ = 0;
  std::size_t remaining_depth_;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  // A limit of 0 is raised to 1. Otherwise the first container would decrement the unsigned
  // counter past zero and lift the limit altogether.
  return Parser(text, std::max<std::size_t>(options.max_depth, 1)).run();
}

// ---- Writer -------------------------------------------------------------------

Writer::Writer(std::string& out, Style style) : out_(&out), style_(style) {}

void Writer::newline_indent() {
  // Indents by two spaces for each open container. The end functions pop their level before
  // calling this, which lines the closing bracket up with its parent.
  out_->push_back('\n');
  out_->append(stack_.size() * 2, ' ');
}

// Every value passes through here first. An array element gets its comma and new line here; in an
// object key() has already written them, so only the pending key is cleared. Misuse is caught by
// assertions alone.
void Writer::before_value() {
  if (stack_.empty()) {
    assert(!done_ && "one top-level value per writer");
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    assert(after_key_ && "a value in an object needs a key first");
    after_key_ = false;
    return;
  }
  if (!top.empty) out_->push_back(',');
  if (style_ == Style::Pretty) newline_indent();
  top.empty = false;
}

// Must be followed by exactly one value before the next key or the end of the object; after_key_
// holds that state.
Writer& Writer::key(std::string_view k) {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  Level& top = stack_.back();
  if (!top.empty) out_->push_back(',');
  if (style_ == Style::Pretty) newline_indent();
  top.empty = false;
  append_quoted(*out_, k);
  out_->append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_->push_back('{');
  stack_.push_back(Level{true, true});
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_->push_back('[');
  stack_.push_back(Level{false, true});
  return *this;
}

Writer& Writer::end_object() {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  // An empty container stays on one line as {} even in the pretty style.
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_->push_back('}');
  // The outermost container has closed, so the document is finished and another top-level value
  // trips the assertion in before_value().
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::end_array() {
  assert(!stack_.empty() && !stack_.back().object);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_->push_back(']');
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(*out_, s);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  before_value();
  // The longest result has 20 characters, the int64 minimum with its sign, so the conversion
  // cannot run out of room and its status is not tested.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::floating(double v) {
  before_value();
  // JSON has no notation for NaN or the infinities, so null takes their place and the value does
  // not read back as a number.
  if (std::isfinite(v)) {
    append_double(*out_, v);
  } else {
    out_->append("null");
  }
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_->append(v ? "true" : "false");
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_->append("null");
  if (stack_.empty()) done_ = true;
  return *this;
}

// Inserted unchecked and with its own layout, so the caller has to pass exactly one complete JSON
// value; commas and keys are still managed around it.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_->append(json);
  if (stack_.empty()) done_ = true;
  return *this;
}

// Goes through the same public calls as a caller would, so a tree can be written inside a
// container opened by hand. It recurses once for each nesting level, and the dereferences hold
// because each accessor matches the type tested.
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return null();
    case Value::Type::Bool: return boolean(*v.as_bool());
    case Value::Type::UInt: return unsigned_integer(*v.as_u64());
    case Value::Type::Int: return integer(*v.as_i64());
    case Value::Type::Float: return floating(*v.as_double());
    case Value::Type::String: return string(*v.as_string());
    case Value::Type::Array:
      begin_array();
      for (const Value& item : *v.as_array()) value(item);
      return end_array();
    case Value::Type::Object:
      begin_object();
      for (const Member& m : *v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

// False before the first value and while a container is still open.
bool Writer::complete() const noexcept { return done_ && stack_.empty(); }

std::string write(const Value& v, bool pretty) {
  std::string out;
  Writer w(out, pretty ? Writer::Style::Pretty : Writer::Style::Compact);
  w.value(v);
  return out;
}

// ---- Messages -----------------------------------------------------------------

namespace {

// Rust's debug form of a string: quotes, \0 \t \r \n \\ \" escapes, and
// \u{hex} for characters that are not printable or extend a grapheme.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(s, i, &bad);
    std::uint32_t cp = 0xFFFD;
    if (n == 0) {
      // `bad` is at least 1, so the loop advances on broken input too; each invalid prefix shows
      // as one U+FFFD.
      n = bad;
    } else {
      cp = decode_utf8(s, i, n);
    }
    switch (cp) {
      case 0: out.append("\\0"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      default: {
        bool printable = false;
        if (cp < 0x80) {
          printable = cp >= 0x20 && cp < 0x7F;
        } else if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) {
          switch (u_charType(static_cast<UChar32>(cp))) {
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_SURROGATE:
            case U_PRIVATE_USE_CHAR:
            case U_UNASSIGNED:
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
            case U_SPACE_SEPARATOR:
              printable = false;
              break;
            default:
              printable = true;
          }
        }
        if (printable) {
          push_utf8(out, cp);
        } else {
          out.append(fmt::format("\\u{{{:x}}}", cp));
        }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Gives the middle part of a type or value error, as in: invalid type: boolean `true`, expected a
// string. Containers are named by kind only, so a message does not grow with their contents.
std::string unexpected(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::UInt: return fmt::format("integer `{}`", *v.as_u64());
    case Value::Type::Int: return fmt::format("integer `{}`", *v.as_i64());
    case Value::Type::Float: return fmt::format("floating point `{}`", format_double(*v.as_double()));
    case Value::Type::String: return "string " + debug_string(*v.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return {};
}

// Three or more names give "one of `a`, `b`, `c`", two give "`a` or `b`", and none gives an empty
// text, which is why the callers here treat an empty list separately.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.append(", ");
        out.append(fmt::format("`{}`", names[i]));
      }
      return out;
    }
  }
}

// A scalar is reported at its last byte, a container just before its opening bracket: a bracket in
// column 5 gives column 4.
Position error_position(const Value& v) {
  if (v.is_array() || v.is_object()) {
    const Position b = v.begin();
    if (b.line == 0) return {};
    return Position{b.line, b.column - 1};
  }
  return v.end();
}

Error error_at(std::string message, Position where, const ReadOptions& options) {
  Error e{std::move(message), 0, 0};
  // Without a usable position the line stays 0, and display() then shows the message alone.
  if (options.positions && where.line != 0) {
    e.line = where.line;
    e.column = where.column;
  }
  return e;
}

// For a value of the wrong kind; invalid_value() serves the right kind with a value outside the
// accepted range.
Error invalid_type(const Value& v, std::string_view expected, const ReadOptions& options) {
  return error_at(fmt::format("invalid type: {}, expected {}", unexpected(v), expected),
                  error_position(v), options);
}

Error invalid_value(const Value& v, std::string_view expected, const ReadOptions& options) {
  return error_at(fmt::format("invalid value: {}, expected {}", unexpected(v), expected),
                  error_position(v), options);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field_message(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field_message(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_field_message(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}

std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

namespace detail {

std::expected<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                               std::string_view expected, const ReadOptions& o) {
  if (v.type() == Value::Type::UInt) {
    const std::uint64_t u = *v.as_u64();
    // The comparison is made unsigned, so `max` must not be negative. With limits -128 and 127,
    // 200 is refused here and -129 by the check on `min` below.
    if (u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
    return std::unexpected(invalid_value(v, expected, o));
  }
  if (v.type() == Value::Type::Int) {
    const std::int64_t i = *v.as_i64();
    // Only the lower limit needs a test, since a signed value is negative and so below any `max`
    // of zero or more.
    if (i >= min) return i;
    return std::unexpected(invalid_value(v, expected, o));
  }
  return std::unexpected(invalid_type(v, expected, o));
}

std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max,
                                                  std::string_view expected, const ReadOptions& o) {
  if (v.type() == Value::Type::UInt) {
    const std::uint64_t u = *v.as_u64();
    if (u <= max) return u;
    return std::unexpected(invalid_value(v, expected, o));
  }
  // A negative number is still an integer, so it is reported as a wrong value, not a wrong type.
  if (v.type() == Value::Type::Int) return std::unexpected(invalid_value(v, expected, o));
  return std::unexpected(invalid_type(v, expected, o));
}

std::expected<std::string, Error> read_string(const Value& v, const ReadOptions& o) {
  if (const std::string* s = v.as_string()) return *s;
  return std::unexpected(invalid_type(v, "a string", o));
}

std::expected<bool, Error> read_bool(const Value& v, const ReadOptions& o) {
  if (auto b = v.as_bool()) return *b;
  return std::unexpected(invalid_type(v, "a boolean", o));
}

std::expected<double, Error> read_double(const Value& v, const ReadOptions& o) {
  // Integers are accepted as well, because as_double() converts them.
  if (auto d = v.as_double()) return *d;
  return std::unexpected(invalid_type(v, "f64", o));
}

}  // namespace detail

// Gives the index of the name that matches exactly, case included, so `names` has to be in the
// order the caller maps from. `expected_kind` appears only when the value is not a string.
std::expected<std::size_t, Error> read_variant(const Value& v, std::span<const std::string_view> names,
                                               const ReadOptions& options,
                                               std::string_view expected_kind) {
  const std::string* s = v.as_string();
  if (s == nullptr) return std::unexpected(invalid_type(v, expected_kind, options));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *s) return i;
  return std::unexpected(error_at(unknown_variant_message(*s, names), error_position(v), options));
}

// The pointers lead into `object`, so it must outlive the result and not gain or lose members
// meanwhile. Anything but an object gives an empty list.
std::vector<const Member*> members_in_order(const Value& object, MemberOrder order) {
  std::vector<const Member*> out;
  const Object* members = object.as_object();
  if (members == nullptr) return out;
  out.reserve(members->size());
  for (const Member& m : *members) out.push_back(&m);
  // A stable sort, so duplicate keys keep their order in the text.
  if (order == MemberOrder::Sorted)
    std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  return out;
}

// ---- ObjectReader -------------------------------------------------------------

namespace {
// A shared empty stand-by that keeps object_ from being null, so the loops over members need no
// test.
const Object& empty_object() {
  static const Object empty;
  return empty;
}
const Array& empty_array() {
  static const Array empty;
  return empty;
}
}  // namespace

std::expected<ObjectReader, Error> ObjectReader::open(const Value& v, std::string_view expecting,
                                                      ReadOptions options) {
  // The type is settled here, which lets the other methods assume an object. The reader keeps a
  // pointer to `v`, so the value must outlive it.
  if (!v.is_object()) return std::unexpected(invalid_type(v, expecting, options));
  return ObjectReader(&v, options);
}

ObjectReader::ObjectReader(const Value* v, ReadOptions options)
    : value_(v), object_(v->as_object() ? v->as_object() : &empty_object()), options_(options) {
  const std::size_t n = object_->size();
  rank_.resize(n);
  claimed_.assign(n, false);
  if (options_.order == MemberOrder::Text) {
    std::iota(rank_.begin(), rank_.end(), std::size_t{0});
  } else {
    // `order` lists member indexes by sorted place, and rank_ is its inverse. For the keys c, a,
    // b, order is 1, 2, 0 and rank_ becomes 2, 0, 1: member c is handled last.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return (*object_)[a].key < (*object_)[b].key;
    });
    for (std::size_t pos = 0; pos < n; ++pos) rank_[order[pos]] = pos;
  }
}

// Finds the member with the lowest rank among those named `key` and sets `rank` only if there is
// one. The request is remembered even when the key is absent, since finish() lists the requested
// names as the known ones.
const Value* ObjectReader::lookup(std::string_view key, std::size_t* rank) {
  if (std::find(requested_.begin(), requested_.end(), key) == requested_.end())
    requested_.emplace_back(key);
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t first = none;
  std::size_t second = none;
  const Object& members = *object_;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != key) continue;
    // Every duplicate is claimed, so it counts as a duplicate and not also as an unknown field.
    claimed_[i] = true;
    if (first == none || rank_[i] < rank_[first]) {
      // The former best is never ranked after the former second, so it can take that place without
      // a comparison.
      second = first;
      first = i;
    } else if (second == none || rank_[i] < rank_[second]) {
      second = i;
    }
  }
  if (second != none)
    fault(rank_[second], error_at(duplicate_field_message(key), members[second].key_end, options_));
  if (first == none) return nullptr;
  *rank = rank_[first];
  return &members[first].value;
}

void ObjectReader::fault(std::size_t rank, Error e) {
  // The lowest rank wins, so the reported error depends on the members' order and not on the order
  // in which fields are requested. On equal ranks the earlier fault stays.
  if (!fault_ || rank < fault_->rank) fault_ = Fault{rank, std::move(e)};
}

void ObjectReader::missing(std::string_view key) {
  // Missing fields rank after every member, so a fault in an existing member is reported first;
  // among themselves they keep the order of these calls.
  fault(object_->size() + missing_count_++,
        error_at(missing_field_message(key), value_->end(), options_));
}

// Claims a field whose value is not wanted, so it is not reported as unknown; duplicates of it are
// still faults.
void ObjectReader::known(std::string_view key) {
  std::size_t rank = 0;
  (void)lookup(key, &rank);
}

// Call it after all lookups: a member not requested by then counts as unknown when unknown fields
// are denied.
std::expected<void, Error> ObjectReader::finish() {
  if (deny_unknown_) {
    std::vector<std::string_view> names(requested_.begin(), requested_.end());
    const Object& members = *object_;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (claimed_[i]) continue;
      // Unknown members compete by rank with the faults found earlier, so an unknown first member
      // wins over a bad value in a later one.
      fault(rank_[i], error_at(unknown_field_message(members[i].key, names), members[i].key_end, options_));
    }
  }
  if (fault_) return std::unexpected(fault_->error);
  return {};
}

// ---- ArrayReader --------------------------------------------------------------

ArrayReader::ArrayReader(const Value& v, ReadOptions options)
    : value_(&v), items_(v.as_array() ? v.as_array() : &empty_array()), options_(options) {
  assert(v.is_array());
}

Error ArrayReader::length_error(std::size_t n, std::string_view expecting) const {
  return error_at(invalid_length_message(n, expecting), value_->end(), options_);
}

// Reports items left unread, giving the full length and not the number left: three items with two
// read give "invalid length 3".
std::expected<void, Error> ArrayReader::finish(std::string_view expecting) const {
  if (next_ < items_->size()) return std::unexpected(length_error(items_->size(), expecting));
  return {};
}

}  // namespace vorn::json
