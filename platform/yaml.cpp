/*
 * Turns YAML text into an owned tree of values, writes such trees back as block-style YAML, and
 * gives record-like access to mappings with worded errors. For parsing, the text is first checked
 * for control characters, then yaml-cpp sends events to a builder that resolves scalars and stacks
 * up open collections; a refusal thrown inside an event ends the parse and comes back as an error.
 * Rendering runs the other way: each string is analysed, given a style and emitted while
 * indentation state is tracked. The mapping readers work on a finished tree and keep pointers into
 * it, so the tree has to outlive them.
 */
#include "platform/yaml.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <limits>
#include <streambuf>
#include <system_error>

#include "base/text.hpp"

namespace vorn::yaml {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// The magnitude of the smallest signed 64-bit integer, 2^63 = 9223372036854775808. It is one more
// than the largest positive value, so it cannot be negated as a signed number and is handled apart
// wherever magnitudes are turned into signed integers.
constexpr std::uint64_t kI64MinMagnitude = std::uint64_t{1} << 63;

// ---- Core schema --------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex has accepted. Setting bit 0x20 folds upper case to lower case,
// so 'A' and 'a' both give 10.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// An empty text gives false, not the usual vacuous true. This is what keeps a lone "+" or "-" from
// counting as an integer in resolve_int.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return !s.empty();
}

// Decimal text that the grammar already accepted, read without the process locale.
double decimal_to_double(std::string_view s) {
  // Created on the first call and kept for the life of the process. With the plain strtod, a
  // process locale that uses a decimal comma would stop reading "1.5" at the dot.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // The view may point into the middle of a longer text, while strtod_l needs a terminating NUL,
  // hence the copy.
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// The empty text counts as null, so an empty string has to be quoted when written to stay a
// string.
bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<Value> resolve_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);
  return std::nullopt;
}

// `[-+]?[0-9]+`, `0o[0-7]+` and `0x[0-9a-fA-F]+`. Integers outside the 64-bit
// ranges become floats.
std::optional<Value> resolve_int(std::string_view s) {
  // The prefixed forms take no sign: "-0x10" fails here, then fails the decimal digits test below,
  // and ends up as a string. A bare "0x" is too short for this branch and becomes a string as
  // well.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    const bool hex = s[1] == 'x';
    const std::string_view digits = s.substr(2);
    if (!all_of(digits, hex ? is_hex : is_octal)) return std::nullopt;
    const unsigned base = hex ? 16 : 8;
    std::uint64_t value = 0;
    double approx = 0;
    bool overflow = false;
    for (char c : digits) {
      const auto d = static_cast<unsigned>(hex_value(c));
      approx = approx * base + d;
      // Tests before multiplying whether value * base + d would pass 2^64 - 1. In base 16 with d =
      // 15 the limit is 2^60 - 1: sixteen "f" digits still fit, a seventeenth sets the flag. After
      // that the wrapped value is no longer used, since the result comes from approx, which is
      // kept up alongside for this case.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
      value = value * base + d;
    }
    return overflow ? Value::floating(approx) : Value::unsigned_integer(value);
  }
  const bool negative = !s.empty() && s[0] == '-';
  const std::string_view digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  if (!all_of(digits, is_digit)) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars reports a magnitude above 2^64 - 1 as out of range. A negative number has the
  // tighter limit of 2^63, so "-9223372036854775809" becomes a float although its digits fit in 64
  // bits, while "9223372036854775809" stays an integer.
  if (ec != std::errc{} || end != digits.data() + digits.size() ||
      (negative && magnitude > kI64MinMagnitude))
    return Value::floating(decimal_to_double(s));
  if (!negative) return Value::unsigned_integer(magnitude);
  // Negating 2^63 as a signed number is not possible, so the minimum is returned directly. The
  // line after it then handles magnitudes up to 2^63 - 1, where both the cast and the negation are
  // in range.
  if (magnitude == kI64MinMagnitude)
    return Value::integer(std::numeric_limits<std::int64_t>::min());
  return Value::integer(-static_cast<std::int64_t>(magnitude));
}

// `[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?`, `[-+]?\.(inf|Inf|INF)`
// and `\.nan|\.NaN|\.NAN`.
std::optional<Value> resolve_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return Value::floating(std::numeric_limits<double>::quiet_NaN());
  std::string_view rest = s;
  const bool negative = !rest.empty() && rest[0] == '-';
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF")
    return Value::floating(negative ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity());
  std::size_t i = 0;
  // Moves i past a run of digits and returns how many there were. The checks below use these
  // counts to tell a missing part from a present one.
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    return i - from;
  };
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    fraction = digits();
  }
  // Digits are needed on at least one side of the dot: "1." and ".5" pass, "." and "-" do not. An
  // exponent without digits, as in "1e", is turned down further on, so such words stay strings.
  if (whole == 0 && fraction == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // Text left over means that this is no number: "1.2.3" stops at index 3 of 5 and so stays a
  // string.
  if (i != rest.size()) return std::nullopt;
  return Value::floating(decimal_to_double(s));
}

// The value of an untagged plain scalar.
Value resolve_plain(std::string_view s) {
  if (is_null_word(s)) return Value::null();
  if (auto v = resolve_bool(s)) return *v;
  // Integers have to be tried before floats, because the float grammar also accepts plain digits:
  // in the other order "12" would become 12.0.
  if (auto v = resolve_int(s)) return *v;
  if (auto v = resolve_float(s)) return *v;
  return Value::string(std::string(s));
}

// A tag as this layer keeps it: local tags as written ("!x"), the core tags
// shortened to "!!name", every other global tag in verbatim form.
std::string display_tag(const std::string& tag) {
  // A core tag such as "tag:yaml.org,2002:binary" becomes "!!binary", and another global tag
  // "tag:example,x" becomes "!<tag:example,x>". writable_tag accepts these forms again when the
  // tree is rendered.
  if (tag.starts_with('!')) return tag;
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  return "!<" + tag + ">";
}

// The text begins with a space so that it can be put straight after a message; without a mark it
// is empty and the message stands alone.
std::string position(const std::optional<Mark>& mark) {
  return mark ? fmt::format(" at line {} column {}", mark->line, mark->column) : std::string();
}

// yaml-cpp counts lines and columns from 0, messages count them from 1.
Mark to_mark(const YAML::Mark& m) {
  return Mark{static_cast<std::size_t>(m.line) + 1, static_cast<std::size_t>(m.column) + 1};
}

// ---- Describing ---------------------------------------------------------------

std::string integer_text(const Value::Integer& i) {
  std::string digits = std::to_string(i.magnitude);
  if (i.negative) digits.insert(digits.begin(), '-');
  return digits;
}

// A float as serde shows it in messages: shortest digits, never an exponent, and
// ".0" added to whole numbers ("1.0", "inf", "NaN").
std::string float_message_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest doubles have 309 digits before the dot, and the
  // smallest ones need more than 320 characters for their leading zeros. Both fit in 400 with a
  // sign, which is why the result's error code is not looked at.
  std::array<char, 400> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  std::string out(buf.data(), res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Rust's debug form of a string: double quotes, the usual backslash escapes and
// \u{..} for control characters.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    // A byte that does not decode is shown as U+FFFD and skipped alone, so the loop always moves
    // on and resumes decoding at the next byte. A U+FFFD that is really in the text decodes
    // normally and is copied with its own length.
    const auto d = text::decode_utf8(s, i);
    const char32_t c = d ? d->code_point : U'\uFFFD';
    const std::size_t len = d ? d->length : 1;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else if (d)
          out.append(s.substr(i, len));
        else
          out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out + "\"";
}

// ---- Rendering ----------------------------------------------------------------

// A float as a YAML writer emits it (the shortest digits laid out the way ryu
// does: "1.0", "0.001", "1e20", "1.5e-7", ".inf", ".nan").
std::string float_yaml_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Scientific form gives the shortest digits that read back as the same double, together with the
  // exponent. The code below takes both apart and lays them out anew: 1234.5 arrives as
  // "1.2345e+03" and yields the digits "12345" and the exponent 3.
  std::array<char, 64> buf{};
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool negative = mantissa.starts_with('-');
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign, so "+20" has to lose its sign first; "-07"
  // is read as it is.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // kk is the position of the decimal point counted from the start of the digits, and it alone
  // picks the range of the layout. For 1234.5 it is 4, giving "1234" + "." + "5". For 0.001 it is
  // -2, giving "0." + "00" + "1".
  const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  std::string out = negative ? "-" : "";
  // Whole numbers below 10^16 are padded with zeros and get ".0", which makes them read back as
  // floats and not as integers: 1e15 has kk = 16 and is written out in full, 1e16 has kk = 17 and
  // becomes "1e16".
  if (length <= kk && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(kk - length), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
           digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// The canonical plain form of a null, boolean or number.
std::string plain_text(const Value& v) {
  // Strings and collections must not be passed in: the default branch would turn them into "null".
  switch (v.type()) {
    case Value::Type::Bool:
      return *v.as_bool() ? "true" : "false";
    case Value::Type::Int:
      return integer_text(*v.as_integer());
    case Value::Type::Float:
      return float_yaml_text(*v.as_float());
    default:
      return "null";
  }
}

bool is_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}
// NUL counts as a blank here, so an indicator character right before one is treated like one
// before a space.
bool is_blankz(char32_t c) { return c == ' ' || c == '\t' || c == 0 || is_break(c); }
// What a YAML writer may write as it is (everything else is escaped in double quotes).
bool is_printable(char32_t c) {
  return c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF);
}

// Gives nothing at the first byte sequence that is not valid UTF-8. For scalar() this means the
// string cannot be written, and rendering as a whole fails.
std::optional<std::u32string> decode_all(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_utf8(s, i);
    if (!d) return std::nullopt;
    out += d->code_point;
    i += d->length;
  }
  return out;
}

enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal };

// Which styles can hold a string, by the rules YAML writers apply.
struct Analysis {
  bool multiline = false;
  bool plain = true;
  bool single_quoted = true;
  bool literal = true;
};

// Looks at each character once with its neighbours and then rules out styles. Double quotes have
// no flag, since they can hold any decoded string through escapes and are what choose_style falls
// back on.
Analysis analyze(const std::u32string& s) {
  Analysis a;
  // With no characters there are no lines for a literal block. Plain stays allowed here;
  // choose_style turns an empty string to quotes because its plain form would read back as null.
  if (s.empty()) {
    a.literal = false;
    return a;
  }
  const std::u32string_view v(s);
  // At the start of a line "---" and "..." mark the start and end of a document, so a string
  // beginning with them must not be written plain.
  bool indicators = v.starts_with(U"---") || v.starts_with(U"...");
  bool leading = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, special = false;
  bool previous_space = false, previous_break = false, preceded_by_blank = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    const bool first = i == 0, last = i + 1 == s.size();
    const bool followed_by_blank = last || is_blankz(s[i + 1]);
    if (first) {
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(c) != std::u32string_view::npos)
        indicators = true;
      // These three act as indicators only before a blank or at the end: "-5" and "-a" raise no
      // flag here, "- a" and a lone "-" do.
      if ((c == '?' || c == ':' || c == '-') && followed_by_blank) indicators = true;
    } else {
      // Inside the text a colon matters only before a blank and a "#" only after one. "a:b" and
      // "a#b" can stay plain, while "a: b" would read as a mapping and "a #b" would lose its end
      // to a comment.
      if (c == ':' && followed_by_blank) indicators = true;
      if (c == '#' && preceded_by_blank) indicators = true;
    }
    // A tab is not in the printable set either, so a string with a tab in it ends up in double
    // quotes as \t.
    if (!is_printable(c) || c == 0x2028 || c == 0x2029) special = true;
    if (is_break(c)) a.multiline = true;
    if (c == ' ') {
      leading = leading || first;
      trailing_space = last;
      break_space = break_space || previous_break;
      previous_space = true;
      previous_break = false;
    } else if (is_break(c)) {
      leading = leading || first;
      trailing_break = last;
      space_break = space_break || previous_space;
      previous_break = true;
      previous_space = false;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_blank = is_blankz(c);
  }
  if (leading || trailing_space || trailing_break || a.multiline || indicators) a.plain = false;
  if (trailing_space) a.literal = false;
  // A space right after a line break would be folded away in plain and single-quoted text. A
  // literal block keeps it, so "a\n b" may still use that style.
  if (break_space) a.plain = a.single_quoted = false;
  // A space before a line break, as in "a \nb", rules out the literal block too, which leaves
  // double quotes with the break written as \n.
  if (space_break || special) a.plain = a.single_quoted = a.literal = false;
  return a;
}

// The style a string is written in. Strings that read back as another type are
// quoted; multi-line strings use a literal block unless it cannot hold them. A
// literal block ending in a line break would lose it when the surrounding
// whitespace is trimmed, and a tagged literal block after "- " or "? " is
// misread by some readers, so those strings go in double quotes.
Style choose_style(const std::string& utf8, const std::u32string& s, bool simple_key, bool tagged) {
  // Starts from the preferred style and then only moves to stronger ones, from plain to single to
  // double quotes. The order of the tests matters: plain text turned down in one step becomes
  // single-quoted and is checked again as such in the next. For example "true" resolves to a
  // boolean and gets single quotes, while "a\tb" goes from plain through single to double quotes
  // within this call.
  const Analysis a = analyze(s);
  Style style = Style::Plain;
  if (s.find(U'\n') != std::u32string::npos)
    style = Style::Literal;
  else if (resolve_plain(utf8).type() != Value::Type::String)
    style = Style::SingleQuoted;
  if (simple_key && a.multiline) style = Style::DoubleQuoted;
  if (style == Style::Plain && (!a.plain || (s.empty() && simple_key))) style = Style::SingleQuoted;
  if (style == Style::SingleQuoted && (!a.single_quoted || a.multiline))
    style = Style::DoubleQuoted;
  // back() needs a non-empty string. That holds here because the literal style was chosen only
  // after a line feed was found.
  if (style == Style::Literal && (!a.literal || simple_key || tagged || is_break(s.back())))
    style = Style::DoubleQuoted;
  return style;
}

// Puts the code point's bits into one to four bytes, six bits in each continuation byte. U+20AC,
// for example, becomes E2 82 AC. The input comes from decoded text, so ranges are not checked
// again.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The body of a double-quoted scalar. U+0085 and U+00A0 are written as \x
// escapes: some readers decode their one-letter escapes to a single byte.
std::string double_quoted_body(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    // Line breaks need their own test because the line feed counts as printable; written raw
    // inside double quotes, it would be folded into a space on reading.
    if (is_printable(c) && !is_break(c) && c != '"' && c != '\\') {
      append_utf8(out, c);
      continue;
    }
    switch (c) {
      case 0x00:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (c <= 0xFF)
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        else if (c <= 0xFFFF)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
          out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
    }
  }
  return out;
}

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
         std::string_view("-#;/?:@&=+$_.~*'()%").find(c) != std::string_view::npos;
}

// The tag as it is written before a node; nothing when it cannot be written, or
// when it is a core tag (a reader would resolve it away instead of keeping it).
std::optional<std::string> writable_tag(std::string tag) {
  // A tag without a leading "!" is taken as a local one: "x" is written "!x".
  if (!tag.starts_with('!')) tag.insert(0, "!");
  if (tag.starts_with("!<")) {
    if (tag.size() < 4 || !tag.ends_with('>')) return std::nullopt;
    for (char c : std::string_view(tag).substr(2, tag.size() - 3))
      if (!is_tag_char(c) && c != ',' && c != '[' && c != ']') return std::nullopt;
    // A verbatim core tag is brought into the short form so that the checks below apply to it too:
    // "!<tag:yaml.org,2002:str>" becomes "!!str" and is then turned down. The 3 accounts for "!<"
    // and ">". Other verbatim tags leave here without the stricter character test, since brackets
    // and commas are allowed in them.
    if (tag.substr(2, kCoreTagPrefix.size()) == kCoreTagPrefix)
      tag = "!!" + tag.substr(2 + kCoreTagPrefix.size(), tag.size() - 3 - kCoreTagPrefix.size());
    else
      return tag;
  }
  // A second "!" belongs to the prefix and not to the suffix, whose characters must not include
  // "!". A lone "!" or "!!" has an empty suffix and cannot be written.
  const std::string_view suffix = std::string_view(tag).substr(tag.starts_with("!!") ? 2 : 1);
  if (suffix.empty()) return std::nullopt;
  for (char c : suffix)
    if (!is_tag_char(c)) return std::nullopt;
  for (std::string_view core : {"!!str", "!!int", "!!float", "!!bool", "!!null", "!!seq", "!!map"})
    if (tag == core) return std::nullopt;
  return tag;
}

// Writes block-style YAML the way common YAML writers lay it out (two-space
// indentation, sequences in mappings not indented, "? " for keys that are not
// short single-line scalars). Tracks the same state such a writer keeps: the
// current indentation, the column, and whether the line so far is only
// indentation or indicators.
class Emitter {
 public:
  // False when the value cannot be written out.
  bool node(const Value& v, bool in_mapping, bool simple_key) {
    std::string tag;
    const Value* inner = &v;
    if (v.type() == Value::Type::Tagged) {
      // A tagged value gives a tag in front of its inner node, so two tags in a row have no
      // written form and end the rendering. On false the output is partial and the indentation
      // stack is not unwound; the emitter is of no further use then, and render discards it.
      auto written = writable_tag(*v.tag());
      inner = v.tagged_inner();
      if (!written || inner->type() == Value::Type::Tagged) return false;
      tag = std::move(*written);
    }
    switch (inner->type()) {
      case Value::Type::Sequence:
        write_tag(tag);
        if (inner->as_sequence()->empty()) return empty_collection("[", "]");
        return block_sequence(*inner->as_sequence(), in_mapping);
      case Value::Type::Mapping:
        write_tag(tag);
        if (inner->as_mapping()->empty()) return empty_collection("{", "}");
        return block_mapping(*inner->as_mapping());
      default:
        return scalar(*inner, tag, simple_key);
    }
  }

  std::string& text() { return out_; }

 private:
  // The column grows by bytes, not characters. It serves to compare with the indentation, which
  // consists of spaces, so wider characters in the text do no harm.
  void put(std::string_view s) {
    out_ += s;
    column_ += static_cast<int>(s.size());
  }
  void put_break() {
    out_ += '\n';
    column_ = 0;
  }
  // Writes a token with a space before it when one is needed and none is there yet. indention_ can
  // only stay true here, never become true: once anything but an indentation or an indicator like
  // "-" is on the line, the next write_indent has to break the line.
  void indicator(std::string_view s, bool need_space, bool is_whitespace, bool is_indention) {
    if (need_space && !whitespace_) put(" ");
    put(s);
    whitespace_ = is_whitespace;
    indention_ = indention_ && is_indention;
  }
  void write_indent() {
    const int indent = indent_ >= 0 ? indent_ : 0;
    // No break is made while the line holds nothing but indentation and indicators and still lies
    // left of the target column. That gives compact nesting: after "-" at column 1 a nested
    // sequence with indent 2 adds one space and continues as "- - x". After "a:" indention_ is
    // false and a new line starts.
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) put_break();
    while (column_ < indent) put(" ");
    whitespace_ = indention_ = true;
  }
  // Saves the old indent for decrease_indent, so both must be called in pairs. The start value -1
  // means that nothing is open: a top-level collection then begins at column 0, and a top-level
  // scalar indents its literal lines by 2.
  void increase_indent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0)
      indent_ = flow ? 2 : 0;
    else if (!indentless)
      indent_ += 2;
  }
  void decrease_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }
  void write_tag(const std::string& tag) {
    if (!tag.empty()) indicator(tag, true, false, false);
  }

  bool empty_collection(std::string_view open, std::string_view close) {
    indicator(open, true, true, false);
    indicator(close, false, false, false);
    return true;
  }

  bool block_sequence(const Sequence& items, bool in_mapping) {
    // A sequence that follows "key:" on the same line keeps the mapping's indent, which gives "a:"
    // and below it "- 1" in the same column. After "? " indention_ is still true, so the sequence
    // is indented as usual there. A tag written before this point also clears indention_.
    increase_indent(false, in_mapping && !indention_);
    for (const Value& item : items) {
      write_indent();
      indicator("-", true, false, true);
      if (!node(item, false, false)) return false;
    }
    decrease_indent();
    return true;
  }

  // A key fits on the line before ":" when it is a single-line scalar (or an
  // empty collection) of at most 128 bytes with its tag.
  static bool is_simple_key(const Value& key) {
    // The count uses the unquoted text and the tag as stored, so the written key can be longer
    // than 128 bytes. Nulls, booleans and numbers add nothing to it.
    std::size_t length = 0;
    const Value* inner = &key;
    if (key.type() == Value::Type::Tagged) {
      length += key.tag()->size();
      inner = key.tagged_inner();
    }
    if (const std::string* s = inner->as_string()) {
      // Text that does not decode is seen as having no line break. The wrong guess has no effect,
      // because scalar() then fails on the same text.
      for (char32_t c : decode_all(*s).value_or(U""))
        if (is_break(c)) return false;
      length += s->size();
    } else if (const Sequence* seq = inner->as_sequence()) {
      if (!seq->empty()) return false;
    } else if (const Mapping* map = inner->as_mapping()) {
      if (!map->empty()) return false;
    } else if (inner->type() == Value::Type::Tagged) {
      return false;
    }
    return length <= 128;
  }

  bool block_mapping(const Mapping& entries) {
    increase_indent(false, false);
    for (const auto& [key, value] : entries) {
      write_indent();
      if (is_simple_key(key)) {
        if (!node(key, true, true)) return false;
        indicator(":", false, false, false);
      } else {
        indicator("?", true, false, true);
        if (!node(key, true, false)) return false;
        // A key written after "?" may span several lines, so the ":" starts a line of its own at
        // the mapping's indent and can be followed by a nested collection in compact form.
        write_indent();
        indicator(":", true, false, true);
      }
      if (!node(value, true, false)) return false;
    }
    decrease_indent();
    return true;
  }

  bool scalar(const Value& v, const std::string& tag, bool simple_key) {
    const std::string text = v.as_string() ? *v.as_string() : plain_text(v);
    std::u32string str;
    Style style = Style::Plain;
    if (v.as_string() != nullptr) {
      // Decoding and the choice of style come before the tag is written, because the choice
      // depends on whether there is a tag.
      auto decoded = decode_all(text);
      if (!decoded) return false;
      str = std::move(*decoded);
      style = choose_style(text, str, simple_key, !tag.empty());
    }
    write_tag(tag);
    // Only a literal block makes use of this deeper indent for its lines; the other styles stay on
    // the current line and merely restore it afterwards.
    increase_indent(true, false);
    switch (style) {
      case Style::Plain:
        if (!whitespace_) put(" ");
        put(text);
        whitespace_ = indention_ = false;
        break;
      case Style::SingleQuoted: {
        std::string body;
        // In single quotes a quote is written twice and nothing else is escaped: it's becomes
        // 'it''s'.
        for (char c : text) body += c == '\'' ? std::string("''") : std::string(1, c);
        indicator("'", true, false, false);
        put(body);
        indicator("'", false, false, false);
        break;
      }
      case Style::DoubleQuoted:
        indicator("\"", true, false, false);
        put(double_quoted_body(str));
        indicator("\"", false, false, false);
        break;
      case Style::Literal:
        literal(str);
        break;
    }
    decrease_indent();
    return true;
  }

  // "|" with an indentation hint when the text starts with a blank or a break,
  // "-" since the text never ends with a break here; then the lines, indented.
  void literal(const std::u32string& s) {
    indicator("|", true, false, false);
    // A reader finds the indentation of a block from its first line with text, so leading spaces
    // would be taken for indentation. The hint fixes it at 2, the step that increase_indent uses.
    if (s.front() == ' ' || is_break(s.front())) put("2");
    put("-");
    put_break();
    // The line is fresh after the break, so both flags are set; otherwise the first write_indent
    // would add another break and with it an empty line to the text.
    indention_ = whitespace_ = true;
    bool line_start = true;
    for (char32_t c : s) {
      if (is_break(c)) {
        // Indentation is written only when a character follows, so empty lines inside the text
        // carry no spaces. The style rules leave the line feed as the sole break that gets here.
        put_break();
        indention_ = line_start = true;
        continue;
      }
      if (line_start) write_indent();
      line_start = false;
      std::string one;
      append_utf8(one, c);
      put(one);
      indention_ = false;
    }
    whitespace_ = false;
  }

  std::string out_;
  std::vector<int> indents_;
  int indent_ = -1;
  int column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
};

// ---- Record reading -----------------------------------------------------------

std::string normalize_prefix(std::string prefix) {
  // "jobs" becomes "jobs: ", while an empty prefix and one already ending in ": " stay as they
  // are, so a prefix that was normalized before can be passed in again.
  if (!prefix.empty() && !prefix.ends_with(": ")) prefix += ": ";
  return prefix;
}

Error located(const std::string& prefix, const std::optional<Mark>& mark,
              std::string_view message) {
  return Error{fmt::format("{}{}{}", prefix, message, position(mark))};
}

// Looks through tags but matches strings only: a key written 1 is an integer and is not found
// under "1".
bool key_is(const Value& key, std::string_view name) {
  const std::string* s = key.untagged().as_string();
  return s != nullptr && *s == name;
}

const Value& empty_mapping() {
  // Static, because a MappingReader keeps a pointer to its value and a local one would be gone
  // when open returns.
  static const Value empty = Value::mapping({});
  return empty;
}

// The text of serde's "unknown variant"/"unknown field" messages.
std::string unknown_name(std::string_view what, std::string_view name,
                         std::initializer_list<std::string_view> expected) {
  // With the names "a" and "b" the text reads: unknown field `x`, expected `a` or `b`. Without any
  // names it says that there are no fields.
  if (expected.size() == 0)
    return fmt::format("unknown {} `{}`, there are no {}s", what, name, what);
  return fmt::format("unknown {} `{}`, expected {}", what, name, one_of(expected));
}

// A read-only stream over the caller's text, so parsing copies nothing.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view s) {
    char* p = const_cast<char*>(s.data());  // only ever read
    // The whole text is set as the read area at once. Nothing refills it, so its end is the end of
    // the stream; the text has to stay alive as long as the buffer.
    setg(p, p, p + s.size());
  }
};

// Thrown from inside the event handler to stop the parse with our own error.
struct Refusal {
  Error error;
};

// Stops at the start of a further document.
class SecondDocumentGuard final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {
    throw Refusal{
        Error{"deserializing from YAML containing more than one document is not supported"}};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

// ---- Tree building ------------------------------------------------------------

namespace detail {

// Builds the owned tree from the parser's events, resolving scalars by the core
// schema. Aliases are refused at once, so an alias bomb costs nothing.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view text)
      : text_(text), offset_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0) {}

  // Moves the tree out, so it can be called once, after the document has been handled.
  std::optional<Value> take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& m, YAML::anchor_t) override {
    Value v;
    // The written form is kept so that scalar_text can give back "~" or "null" as the author of
    // the text wrote it, where the value itself is just null.
    v.written_ = std::string(null_text_at(m));
    v.set_mark(to_mark(m));
    add(std::move(v));
  }

  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override {
    throw Refusal{Error{"aliases are not supported" + position(to_mark(m))}};
  }

  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t,
                const std::string& text) override {
    add(scalar(m, tag, text));
  }

  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open_frame(m, tag, false);
  }
  void OnSequenceEnd() override { close_frame(); }

  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open_frame(m, tag, true);
  }
  void OnMapEnd() override { close_frame(); }

 private:
  // One collection whose end has not been seen. Tag and mark come with the start event and are
  // applied when the collection closes, since the finished value is built only then.
  struct Frame {
    bool mapping;
    Mark mark;
    std::string tag;
    std::vector<Value> items;  // for a mapping: key, value, key, value, ...
  };

  static Value marked(Value v, Mark mark) {
    v.set_mark(mark);
    return v;
  }

  [[noreturn]] static void refuse(std::string message, Mark mark) {
    throw Refusal{Error{message + position(mark)}};
  }

  std::string_view source_at(const YAML::Mark& m) const {
    // Mark positions are offsets into the text without its byte-order mark; adding the offset
    // makes them fit text_. A position outside the text gives an empty view instead of an
    // exception from substr.
    const std::size_t at = static_cast<std::size_t>(m.pos) + offset_;
    return m.pos < 0 || at > text_.size() ? std::string_view() : text_.substr(at);
  }

  // How a null was written: the parser reports every null form alike.
  std::string_view null_text_at(const YAML::Mark& m) const {
    const std::string_view rest = source_at(m);
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (!rest.starts_with(word)) continue;
      // The word has to end where the scalar ends: in "nullable" the "a" after "null" is no
      // separator, so it does not match. When no form fits, the result is the empty text.
      if (rest.size() == word.size() ||
          std::string_view(" \t\r\n,]}#").find(rest[word.size()]) != std::string_view::npos)
        return word;
    }
    return {};
  }

  // The text of the scalar whose node (properties included) starts at `m`,
  // from its first character on.
  std::string_view content_at(const YAML::Mark& m) const {
    // Skips blanks, comments, tags and anchors in whatever order they come: from `!x &a "hi"` the
    // result starts at the opening quote. quoted_at and check_closed both look at the first
    // character found here.
    const std::string_view rest = source_at(m);
    std::size_t i = 0;
    while (i < rest.size()) {
      const char c = rest[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '#') {
        while (i < rest.size() && rest[i] != '\n') ++i;
      } else if (c == '!' || c == '&') {
        while (i < rest.size() && !text::is_ascii_white_space(static_cast<unsigned char>(rest[i])))
          ++i;
      } else {
        break;
      }
    }
    return rest.substr(i);
  }

  // Whether a scalar is quoted or a block scalar; the parser only says so for
  // untagged scalars.
  bool quoted_at(const YAML::Mark& m) const {
    const std::string_view content = content_at(m);
    return !content.empty() && std::string_view("\"'|>").find(content[0]) != std::string_view::npos;
  }

  // The parser accepts a quoted scalar left open at the end of the text (when a
  // line break follows the opening quote's line) and swallows the rest of the
  // text into it; such a scalar has no closing quote.
  void check_closed(const YAML::Mark& m) const {
    const std::string_view content = content_at(m);
    if (content.empty() || (content[0] != '"' && content[0] != '\'')) return;
    const char quote = content[0];
    for (std::size_t i = 1; i < content.size(); ++i) {
      // In double quotes a backslash takes the next character with it, so \" does not close the
      // scalar. In single quotes a backslash is ordinary and the doubled quote plays that part:
      // 'it''s' ends at the last quote.
      if (quote == '"' && content[i] == '\\') {
        ++i;
      } else if (content[i] == quote) {
        if (quote == '\'' && i + 1 < content.size() && content[i + 1] == '\'') {
          ++i;
          continue;
        }
        return;
      }
    }
    refuse("unterminated quoted scalar", to_mark(m));
  }

  static Value plain(const std::string& text) {
    Value v = resolve_plain(text);
    // Keeps the source text of what is not a string, so that 1.10 can later be read as the text
    // "1.10" although its value is the float 1.1.
    if (v.type() != Value::Type::String) v.written_ = text;
    return v;
  }

  Value scalar(const YAML::Mark& m, const std::string& tag, const std::string& text) const {
    const Mark mark = to_mark(m);
    // yaml-cpp gives the tag "?" to untagged plain scalars and "!" to untagged quoted or block
    // scalars. Plain ones have no closing quote to check, and the others are strings whatever they
    // contain, so "12" in quotes is not a number.
    if (tag == "?") return marked(plain(text), mark);
    check_closed(m);
    if (tag == "!") return marked(Value::string(text), mark);
    if (tag.starts_with(kCoreTagPrefix)) {
      const std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
      std::optional<Value> v;
      if (name == "str") {
        v = Value::string(text);
      } else if (name == "int") {
        v = resolve_int(text);
      } else if (name == "float") {
        v = resolve_float(text);
        if (!v) {
          // Decimal integers already pass as floats above. This second try is for the prefixed
          // forms: !!float 0x10 gives 16.0.
          if (auto i = resolve_int(text)) v = Value::floating(*i->as_float());
        }
      } else if (name == "bool") {
        v = resolve_bool(text);
      } else if (name == "null") {
        if (is_null_word(text)) v = Value::null();
      } else if (name == "seq" || name == "map") {
        refuse(fmt::format("tag `!!{}` does not fit a scalar", name), mark);
      }
      if (v) {
        if (v->type() != Value::Type::String) v->written_ = text;
        return marked(std::move(*v), mark);
      }
      // The text does not fit the core type, as in !!int abc. Names in the core namespace that are
      // not listed, such as "binary", go on and are kept as tagged values.
      if (name == "str" || name == "int" || name == "float" || name == "bool" || name == "null")
        refuse(fmt::format("invalid value `{}` for tag `!!{}`", text, name), mark);
    }
    // With a tag of its own the scalar's inner type depends on how it was written: !x 1 holds an
    // integer, !x "1" a string. The parser's tag no longer tells the two apart, so the source text
    // is consulted.
    Value inner = quoted_at(m) ? Value::string(text) : plain(text);
    return marked(Value::tagged(display_tag(tag), marked(std::move(inner), mark)), mark);
  }

  void open_frame(const YAML::Mark& m, const std::string& tag, bool mapping) {
    stack_.push_back(Frame{mapping, to_mark(m), tag, {}});
  }

  void close_frame() {
    // The frame is taken off the stack before the value is added, so that add() puts the finished
    // collection into its parent, or makes it the root when no frame is left.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Value v;
    if (frame.mapping) {
      Mapping entries;
      entries.reserve(frame.items.size() / 2);
      // Keys and values arrived as one flat list, so entries are taken in pairs and keep their
      // order in the text. Duplicate keys are kept too; MappingReader::optional reports them when
      // such a key is asked for.
      for (std::size_t i = 0; i + 1 < frame.items.size(); i += 2)
        entries.emplace_back(std::move(frame.items[i]), std::move(frame.items[i + 1]));
      v = marked(Value::mapping(std::move(entries)), frame.mark);
    } else {
      v = marked(Value::sequence(std::move(frame.items)), frame.mark);
    }
    add(collection_tag(std::move(v), frame.tag, frame.mapping, frame.mark));
  }

  static Value collection_tag(Value v, const std::string& tag, bool mapping, Mark mark) {
    if (tag.empty() || tag == "?" || tag == "!") return v;
    if (tag.starts_with(kCoreTagPrefix)) {
      const std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
      // A matching core tag says nothing new and is dropped: !!map before a mapping. One of the
      // other core names listed below is refused, as with !!seq before a mapping, while a name
      // like "omap" stays as the tag "!!omap".
      if (name == (mapping ? "map" : "seq")) return v;
      for (std::string_view core : {"str", "int", "float", "bool", "null", "seq", "map"})
        if (name == core)
          refuse(
              fmt::format("tag `!!{}` does not fit a {}", name, mapping ? "mapping" : "sequence"),
              mark);
    }
    return marked(Value::tagged(display_tag(tag), std::move(v)), mark);
  }

  void add(Value v) {
    if (stack_.empty())
      root_ = std::move(v);
    else
      stack_.back().items.push_back(std::move(v));
  }

  std::string_view text_;
  std::size_t offset_;  // the parser's positions do not count a byte-order mark
  std::vector<Frame> stack_;
  std::optional<Value> root_;
};

}  // namespace detail

// ---- Value --------------------------------------------------------------------

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  const bool negative = i < 0;
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(i) + 1 : static_cast<std::uint64_t>(i);
  v.data_ = Integer{negative, magnitude};
  return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.data_ = Integer{false, u};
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

Value Value::sequence(Sequence items) {
  Value v;
  // Collections are held through shared pointers to const data, so copying a value shares its
  // children instead of copying the subtree, and no copy can change what another one sees.
  v.data_ = std::make_shared<const Sequence>(std::move(items));
  return v;
}

Value Value::mapping(Mapping entries) {
  Value v;
  v.data_ = std::make_shared<const Mapping>(std::move(entries));
  return v;
}

Value Value::tagged(std::string tag, Value inner) {
  Value v;
  v.data_ = std::make_shared<const Tagged>(Tagged{std::move(tag), std::move(inner)});
  return v;
}

// Relies on the enumerators of Type standing in the same order as the alternatives of data_; a
// change to one needs the same change to the other.
Value::Type Value::type() const noexcept { return static_cast<Type>(data_.index()); }

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<Value::Integer> Value::as_integer() const noexcept {
  if (const Integer* i = std::get_if<Integer>(&data_)) return *i;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  const Integer* i = std::get_if<Integer>(&data_);
  if (i == nullptr) return std::nullopt;
  if (!i->negative) {
    if (i->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(i->magnitude);
  }
  // The signed range reaches one further below zero than above it: a magnitude of 2^63 is allowed
  // here but not in the branch for positive numbers.
  if (i->magnitude == kI64MinMagnitude) return std::numeric_limits<std::int64_t>::min();
  if (i->magnitude > kI64MinMagnitude) return std::nullopt;
  return -static_cast<std::int64_t>(i->magnitude);
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  const Integer* i = std::get_if<Integer>(&data_);
  if (i == nullptr || i->negative) return std::nullopt;
  return i->magnitude;
}

std::optional<double> Value::as_float() const noexcept {
  if (const double* d = std::get_if<double>(&data_)) return *d;
  if (const Integer* i = std::get_if<Integer>(&data_)) {
    // Integers are accepted as floats as well. Above 2^53 a double cannot hold each integer, so
    // the result may be rounded.
    const double m = static_cast<double>(i->magnitude);
    return i->negative ? -m : m;
  }
  return std::nullopt;
}

const std::string* Value::as_string() const noexcept { return std::get_if<std::string>(&data_); }

const Sequence* Value::as_sequence() const noexcept {
  const auto* p = std::get_if<std::shared_ptr<const Sequence>>(&data_);
  return p ? p->get() : nullptr;
}

const Mapping* Value::as_mapping() const noexcept {
  const auto* p = std::get_if<std::shared_ptr<const Mapping>>(&data_);
  return p ? p->get() : nullptr;
}

const std::string* Value::tag() const noexcept {
  const auto* p = std::get_if<std::shared_ptr<const Tagged>>(&data_);
  return p ? &(*p)->tag : nullptr;
}

const Value* Value::tagged_inner() const noexcept {
  const auto* p = std::get_if<std::shared_ptr<const Tagged>>(&data_);
  return p ? &(*p)->value : nullptr;
}

const Value& Value::untagged() const noexcept {
  const Value* v = this;
  while (const Value* inner = v->tagged_inner()) v = inner;
  return *v;
}

// Returns the first entry with this key and does not notice duplicates, unlike
// MappingReader::optional. The pointer leads into the tree and is null both for a missing key and
// for a value that is no mapping.
const Value* Value::get(std::string_view key) const noexcept {
  const Mapping* entries = untagged().as_mapping();
  if (entries == nullptr) return nullptr;
  for (const auto& [k, v] : *entries)
    if (key_is(k, key)) return &v;
  return nullptr;
}

std::optional<std::string> Value::scalar_text() const {
  const Value& v = untagged();
  if (const std::string* s = v.as_string()) return *s;
  if (v.as_sequence() != nullptr || v.as_mapping() != nullptr) return std::nullopt;
  // The source text goes before the canonical form: 0x10 from a parsed text gives "0x10". A value
  // built in code has no source text and gets the form that render would use.
  if (v.written_) return *v.written_;
  return plain_text(v);
}

bool operator==(const Value& a, const Value& b) {
  // Types must agree first, so the integer 1 and the float 1.0 differ. Marks and written forms
  // play no part: 16 equals 0x10.
  if (a.data_.index() != b.data_.index()) return false;
  return std::visit(
      [&b]<typename T>(const T& x) {
        const T& y = std::get<T>(b.data_);
        if constexpr (std::is_same_v<T, double>) {
          // NaN is made equal to itself here, against the usual float rule, so that a tree
          // containing one equals its own copy.
          return x == y || (std::isnan(x) && std::isnan(y));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Tagged>>) {
          return x->tag == y->tag && x->value == y->value;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Sequence>> ||
                             std::is_same_v<T, std::shared_ptr<const Mapping>>) {
          // Compares the contents behind the pointers, element by element in order. Two mappings
          // with the same entries in another order are therefore different.
          return *x == *y;
        } else {
          return x == y;
        }
      },
      a.data_);
}

// ---- Parsing ------------------------------------------------------------------

namespace {

// YAML allows no C0 control character but tab, line feed and carriage return.
// yaml-cpp does not refuse them: a NUL even makes it guess UTF-16 and read
// other bytes than the ones the scalar checks here look at.
std::optional<Error> forbidden_control(std::string_view text) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c < 0x20 && c != '\t' && c != '\r') {
      return Error{fmt::format("control character U+{:04X} is not allowed in YAML at line {} column {}", c,
                               line, i - line_start + 1)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<Value>, Error> parse_document(std::string_view text) {
  // Has to run before the parser sees the text, since the builder's look-ups in the source depend
  // on both reading the same bytes.
  if (auto refused = forbidden_control(text)) return std::unexpected(std::move(*refused));
  ViewBuffer buffer(text);
  std::istream in(&buffer);
  try {
    YAML::Parser parser(in);
    detail::TreeBuilder builder(text);
    // No document at all, as in an empty text, is a success without a value; parse() turns it into
    // null.
    if (!parser.HandleNextDocument(builder)) return std::nullopt;
    SecondDocumentGuard guard;
    // Reads on behind the first document. A further document makes the guard throw, and then the
    // tree already built is dropped and the caller gets the error alone.
    parser.HandleNextDocument(guard);
    return builder.take();
  } catch (const Refusal& refusal) {
    return std::unexpected(refusal.error);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own text is "bad file", at a position that may be the start.
    return std::unexpected(Error{fmt::format("YAML nesting deeper than {} levels is not supported", e.depth())});
  } catch (const YAML::Exception& e) {
    const std::optional<Mark> mark =
        e.mark.is_null() ? std::nullopt : std::optional<Mark>(to_mark(e.mark));
    // Uses msg and not what(), because what() already contains a position in the library's own
    // wording. The DeepRecursion handler has to stand before this one, as that type derives from
    // YAML::Exception.
    return std::unexpected(Error{e.msg + position(mark)});
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
}

std::expected<Value, Error> parse(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return document->value_or(Value::null());
}

// ---- Describing and rendering -------------------------------------------------

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "unit value";
    case Value::Type::Bool:
      return fmt::format("boolean `{}`", *v.as_bool());
    case Value::Type::Int:
      return fmt::format("integer `{}`", integer_text(*v.as_integer()));
    case Value::Type::Float:
      return fmt::format("floating point `{}`", float_message_text(*v.as_float()));
    case Value::Type::String:
      return "string " + debug_quoted(*v.as_string());
    case Value::Type::Sequence:
      return "sequence";
    case Value::Type::Mapping:
      return "map";
    case Value::Type::Tagged:
      break;
  }
  // A tagged value describes its inner value first and then adds the tag: integer `1` with tag
  // `!x`.
  return fmt::format("{} with tag `{}`", describe(*v.tagged_inner()), *v.tag());
}

std::optional<std::string> render(const Value& v) {
  Emitter emitter;
  if (!emitter.node(v, false, false)) return std::nullopt;
  std::string& out = emitter.text();
  // Blanks at both ends of the output are trimmed. This is why choose_style keeps strings that end
  // in a line break out of literal blocks.
  const auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::size_t begin = 0, end = out.size();
  while (begin < end && is_space(out[begin])) ++begin;
  while (end > begin && is_space(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

// Three or more names give: one of `a`, `b`, `c`. With no names the text is empty, which
// unknown_name handles beforehand.
std::string one_of(std::initializer_list<std::string_view> names) {
  const auto* first = names.begin();
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", first[0]);
    case 2:
      return fmt::format("`{}` or `{}`", first[0], first[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i)
    out += fmt::format("{}`{}`", i == 0 ? "" : ", ", first[i]);
  return out;
}

// ---- MappingReader ------------------------------------------------------------

std::expected<MappingReader, Error> MappingReader::open(const Value& v, std::string_view expected,
                                                        std::string path_prefix) {
  return open(v, expected, std::move(path_prefix), false);
}

std::expected<MappingReader, Error> MappingReader::open(const Value& v, std::string_view expected,
                                                        std::string path_prefix,
                                                        bool null_as_empty) {
  std::string prefix = normalize_prefix(std::move(path_prefix));
  const Value& u = v.untagged();
  // The position of the inner value is preferred; the outer one fills in when that has none, as
  // can happen with values built in code.
  const std::optional<Mark> mark = u.mark() ? u.mark() : v.mark();
  if (u.as_mapping() != nullptr) return MappingReader(&u, std::move(prefix), mark);
  // Reads null as a mapping without entries when the caller allows it, so a key with nothing after
  // it can stand for a record with all its fields left out.
  if (null_as_empty && u.is_null()) return MappingReader(&empty_mapping(), std::move(prefix), mark);
  return std::unexpected(
      located(prefix, mark, fmt::format("invalid type: {}, expected {}", describe(u), expected)));
}

Error MappingReader::error_at(const Value& node, std::string message) const {
  const std::optional<Mark>& mark = node.mark() ? node.mark() : node.untagged().mark();
  return located(prefix_, mark, message);
}

Error MappingReader::invalid_type(const Value& node, std::string_view expected) const {
  return error_at(
      node, fmt::format("invalid type: {}, expected {}", describe(node.untagged()), expected));
}

std::expected<const Value*, Error> MappingReader::optional(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : *value_->as_mapping()) {
    if (!key_is(k, key)) continue;
    // The loop does not stop at the first hit, because a later duplicate has to be found. The
    // error points at the repeated key; duplicates of keys that are never asked for go unnoticed
    // here.
    if (found != nullptr)
      return std::unexpected(error_at(k, fmt::format("duplicate field `{}`", key)));
    found = &v;
  }
  return found;
}

std::expected<const Value*, Error> MappingReader::required(std::string_view key) const {
  auto found = optional(key);
  // A key whose value is null counts as given. required_string then reports the wrong type for it,
  // not a missing field. The error for a missing field uses the mapping's own position, as there
  // is no node to point at.
  if (found && *found == nullptr)
    return std::unexpected(located(prefix_, mark_, fmt::format("missing field `{}`", key)));
  return found;
}

std::expected<const Value*, Error> MappingReader::present(std::string_view key) const {
  auto found = optional(key);
  // Treats an explicit null like a missing key. The optional_ readers build on this, so "name: ~"
  // and no "name" at all give the same result.
  if (found && *found != nullptr && (*found)->untagged().is_null()) return nullptr;
  return found;
}

std::expected<std::string, Error> MappingReader::required_string(std::string_view key) const {
  auto node = required(key);
  if (!node) return std::unexpected(std::move(node.error()));
  if (const std::string* s = (*node)->untagged().as_string()) return *s;
  return std::unexpected(invalid_type(**node, "a string"));
}

std::expected<std::optional<std::string>, Error> MappingReader::optional_string(
    std::string_view key) const {
  auto node = present(key);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node == nullptr) return std::nullopt;
  if (const std::string* s = (*node)->untagged().as_string()) return *s;
  return std::unexpected(invalid_type(**node, "a string"));
}

std::expected<std::optional<bool>, Error> MappingReader::optional_bool(std::string_view key) const {
  auto node = present(key);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node == nullptr) return std::nullopt;
  if (auto b = (*node)->untagged().as_bool()) return *b;
  return std::unexpected(invalid_type(**node, "a boolean"));
}

std::expected<std::string, Error> MappingReader::required_text(std::string_view key) const {
  auto node = required(key);
  if (!node) return std::unexpected(std::move(node.error()));
  // Takes any scalar as text, so an unquoted 1.10 gives "1.10" where required_string would refuse
  // it. Null is a scalar too and gives its written form; optional_text returns no value in that
  // case.
  if (auto text = (*node)->scalar_text()) return std::move(*text);
  return std::unexpected(invalid_type(**node, "a string"));
}

std::expected<std::optional<std::string>, Error> MappingReader::optional_text(
    std::string_view key) const {
  auto node = present(key);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node == nullptr) return std::nullopt;
  if (auto text = (*node)->scalar_text()) return std::move(*text);
  return std::unexpected(invalid_type(**node, "a string"));
}

std::expected<std::size_t, Error> MappingReader::required_enum(
    std::string_view key, std::initializer_list<std::string_view> variants) const {
  auto node = required(key);
  if (!node) return std::unexpected(std::move(node.error()));
  const std::string* word = (*node)->untagged().as_string();
  if (word == nullptr) return std::unexpected(invalid_type(**node, one_of(variants)));
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants.begin()[i] == *word) return i;
  return std::unexpected(error_at(**node, unknown_name("variant", *word, variants)));
}

std::expected<std::optional<std::size_t>, Error> MappingReader::optional_enum(
    std::string_view key, std::initializer_list<std::string_view> variants) const {
  auto node = present(key);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node == nullptr) return std::nullopt;
  // Looks the key up a second time, now knowing that it is there and not null, so that the
  // matching and its error texts exist once.
  return required_enum(key, variants);
}

std::expected<void, Error> MappingReader::deny_unknown_fields(
    std::initializer_list<std::string_view> fields) const {
  for (const auto& [key, value] : *value_->as_mapping()) {
    // Uses the text of the key, so a key written 1 is compared as "1". A sequence or mapping as a
    // key has no text and is refused. The check ends at the first unknown key in the order of the
    // text.
    const auto name = key.scalar_text();
    if (!name) return std::unexpected(invalid_type(key, "field identifier"));
    bool known = false;
    for (std::string_view field : fields) known = known || field == *name;
    if (!known) return std::unexpected(error_at(key, unknown_name("field", *name, fields)));
  }
  return {};
}

}  // namespace vorn::yaml
