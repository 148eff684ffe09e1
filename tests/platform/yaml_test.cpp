/*
 * Exercises the YAML layer from text to tree and back: scalar typing, tags, positions, refusals,
 * value equality and description, record reading with positioned errors, and rendering. Small
 * builders make expected trees by hand, while parse_ok and parse_error turn an input into a tree
 * or a message to compare. Many tests loop over a table of inputs and results, so a new case is
 * usually one more row. render_cases is shared by two tests: one compares exact text, the other
 * sends the same values through render, parse and render again. Apart from the nesting limit,
 * error texts are compared whole, positions included, so rewording a message means changing rows
 * here.
 */
#include "platform/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace yaml = vorn::yaml;
using yaml::Value;

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN never equals itself under the built-in comparison, so rows that expect it rely on Value
// equality treating two NaNs as equal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Value str(std::string s) { return Value::string(std::move(s)); }
// Takes a signed number only. Values above the int64 maximum are built with
// Value::unsigned_integer directly.
Value num(std::int64_t i) { return Value::integer(i); }
Value flt(double d) { return Value::floating(d); }
Value seq(std::vector<Value> items) { return Value::sequence(std::move(items)); }
// Takes a list of pairs rather than a std::map, so expected trees can hold a chosen order,
// repeated keys and keys that are not strings.
Value map(std::vector<std::pair<Value, Value>> entries) {
  return Value::mapping(std::move(entries));
}
Value tagged(std::string tag, Value v) { return Value::tagged(std::move(tag), std::move(v)); }

// Uses EXPECT rather than ASSERT, because ASSERT macros can only be used in functions that return
// void. After a failed parse the failure is recorded and the caller goes on with a
// default-constructed Value.
Value parse_ok(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value()) << "text: " << text << "\nerror: " << (v ? "" : v.error().message);
  return v ? *v : Value();
}

// Returns an empty string when the text unexpectedly parses, so the caller's comparison with a
// real message fails too and shows which row was involved.
std::string parse_error(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_FALSE(v.has_value()) << "text: " << text;
  return v ? std::string() : v.error().message;
}

// ---- Core schema ----------------------------------------------------------------

TEST(CoreSchema, ScalarsResolveByTheYaml12CoreSchema) {
  struct Case {
    std::string text;  // written after "v: "
    Value expected;
  };
  // Leading zeros stay decimal, so 007 is 7, while 0o17 is 1*8+7 = 15 and 0x1F is 16+15 = 31.
  // Number prefixes count in lower case only, which leaves 0O17 a string. The 64-bit edge is
  // exact: 2^64-1 is held as an unsigned integer and one more becomes a double. Words such as true
  // and null resolve in three spellings each, so tRUE and nULL stay strings.
  const std::vector<Case> cases = {
      // integers
      {"1", num(1)},
      {"0", num(0)},
      {"-12", num(-12)},
      {"+12", num(12)},
      {"-0", num(0)},
      {"007", num(7)},
      {"0o17", num(15)},
      {"0x1F", num(31)},
      {"0xff", num(255)},
      {"18446744073709551615", Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max())},
      {"-9223372036854775808", num(std::numeric_limits<std::int64_t>::min())},
      // beyond the 64-bit ranges: floats
      {"18446744073709551616", flt(18446744073709551616.0)},
      {"-9223372036854775809", flt(-9223372036854775809.0)},
      {"0x10000000000000000", flt(18446744073709551616.0)},
      // not integers of the core schema
      {"0o8", str("0o8")},
      {"0O17", str("0O17")},
      {"0X1F", str("0X1F")},
      {"0x", str("0x")},
      {"1_000", str("1_000")},
      {"12:30", str("12:30")},
      // floats
      {"1.0", flt(1.0)},
      {"1.", flt(1.0)},
      {".5", flt(0.5)},
      {"-.5", flt(-0.5)},
      {"1e3", flt(1000.0)},
      {"1E-2", flt(0.01)},
      {"+1.5e+2", flt(150.0)},
      {"1e400", flt(kInf)},
      {".inf", flt(kInf)},
      {"-.Inf", flt(-kInf)},
      {"+.INF", flt(kInf)},
      {".nan", flt(kNaN)},
      {".NaN", flt(kNaN)},
      {".NAN", flt(kNaN)},
      {"-.nan", str("-.nan")},
      {"nan", str("nan")},
      {"inf", str("inf")},
      {"1e", str("1e")},
      {"1.2.3", str("1.2.3")},
      {".", str(".")},
      // booleans: YAML 1.2 only
      {"true", Value::boolean(true)},
      {"True", Value::boolean(true)},
      {"TRUE", Value::boolean(true)},
      {"false", Value::boolean(false)},
      {"False", Value::boolean(false)},
      {"FALSE", Value::boolean(false)},
      {"tRUE", str("tRUE")},
      {"yes", str("yes")},
      {"no", str("no")},
      {"on", str("on")},
      {"off", str("off")},
      {"y", str("y")},
      // nulls
      {"~", Value::null()},
      {"null", Value::null()},
      {"Null", Value::null()},
      {"NULL", Value::null()},
      {"", Value::null()},
      {"nULL", str("nULL")},
      // quoted and block scalars are strings
      {"\"1\"", str("1")},
      {"'1'", str("1")},
      {"'true'", str("true")},
      {"\"~\"", str("~")},
      {"\"\"", str("")},
      {"\"x\n  y\"", str("x y")},
      {"'it''s'", str("it's")},
      {"\"a\\\"b\"", str("a\"b")},
      {"|\n  12\n", str("12\n")},
      {">-\n  a\n  b\n", str("a b")},
      {"! 12", str("12")},
      // explicit core tags
      {"!!str 1", str("1")},
      {"!!str true", str("true")},
      {"!!str", str("")},
      {"!!int \"7\"", num(7)},
      {"!!int 0x10", num(16)},
      {"!!float 1", flt(1.0)},
      {"!!float .inf", flt(kInf)},
      {"!!bool False", Value::boolean(false)},
      {"!!null ~", Value::null()},
      {"!!null", Value::null()},
  };
  for (const auto& c : cases) {
    // The key after the value shows that the value ends where it should. For the empty text it
    // makes "v: " a null rather than the end of input, and for a block scalar the extra blank line
    // before "next" must not be added to the string, which stays "12\n".
    const Value doc = parse_ok("v: " + c.text + "\nnext: 0\n");
    const Value* v = doc.get("v");
    ASSERT_NE(v, nullptr) << c.text;
    // The type is compared by itself so that a mismatch such as integer against float is reported
    // as one, apart from a wrong value of the right type.
    EXPECT_EQ(v->type(), c.expected.type()) << c.text;
    EXPECT_TRUE(*v == c.expected) << c.text << " gave " << yaml::describe(*v);
  }
}

TEST(CoreSchema, ExplicitTagsThatDoNotFitAreErrors) {
  // The position is that of the tag, column 4 after "v: ", not that of the text that fails to fit
  // it. A scalar tag with bad text names the text, while a tag of the wrong kind names the kind of
  // node it met.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v: !!int abc", "invalid value `abc` for tag `!!int` at line 1 column 4"},
      {"v: !!int 1.5", "invalid value `1.5` for tag `!!int` at line 1 column 4"},
      {"v: !!float x", "invalid value `x` for tag `!!float` at line 1 column 4"},
      {"v: !!bool yes", "invalid value `yes` for tag `!!bool` at line 1 column 4"},
      {"v: !!null 0", "invalid value `0` for tag `!!null` at line 1 column 4"},
      {"v: !!map x", "tag `!!map` does not fit a scalar at line 1 column 4"},
      {"v: !!str [a]", "tag `!!str` does not fit a sequence at line 1 column 4"},
      {"v: !!seq {a: 1}", "tag `!!seq` does not fit a mapping at line 1 column 4"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(CoreSchema, ScalarTextKeepsWhatWasWritten) {
  // The typed value and its spelling are kept side by side: 0x1F reads as the integer 31 but its
  // text is still 0x1F. Quotes are not part of the text, so '007' gives 007, and an empty value
  // gives an empty string rather than "null".
  const Value doc =
      parse_ok("hex: 0x1F\nfl: 1.50\ntilde: ~\nword: Null\nempty:\nb: True\ns: '007'\nl: [a]\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hex", "0x1F"}, {"fl", "1.50"}, {"tilde", "~"}, {"word", "Null"},
      {"empty", ""},   {"b", "True"},  {"s", "007"},
  };
  for (const auto& [key, text] : cases) EXPECT_EQ(doc.get(key)->scalar_text(), text) << key;
  EXPECT_FALSE(doc.get("l")->scalar_text().has_value());
  // Built values give their rendering.
  EXPECT_EQ(num(-5).scalar_text(), "-5");
  // A null built in code has no spelling to keep and gives "null", unlike the parsed ~ and empty
  // values above, which give back what was written.
  EXPECT_EQ(Value::null().scalar_text(), "null");
  EXPECT_EQ(tagged("!t", Value::boolean(true)).scalar_text(), "true");
}

// ---- Tags -----------------------------------------------------------------------

TEST(Tags, OtherTagsAreKeptAroundTheirValue) {
  struct Case {
    std::string text;
    Value expected;
  };
  // The value under a foreign tag is typed as if the tag were absent: !custom 5 holds an integer
  // and !custom "5" a string. !!binary is kept with its text undecoded. !!map and !!seq that fit
  // their node leave no wrapper behind. A tag with nothing after it wraps null.
  const std::vector<Case> cases = {
      {"!custom 5", tagged("!custom", num(5))},
      {"!custom \"5\"", tagged("!custom", str("5"))},
      {"!custom\n  '5'", tagged("!custom", str("5"))},
      {"&anchor !custom |\n  5\n", tagged("!custom", str("5\n"))},
      {"!custom", tagged("!custom", Value::null())},
      {"!!binary aGk=", tagged("!!binary", str("aGk="))},
      {"!<tag:example.com,2000:x> 1", tagged("!<tag:example.com,2000:x>", num(1))},
      {"!t {a: 1}", tagged("!t", map({{str("a"), num(1)}}))},
      {"!t [1]", tagged("!t", seq({num(1)}))},
      {"!!map {a: 1}", map({{str("a"), num(1)}})},
      {"!!seq [1]", seq({num(1)})},
  };
  for (const auto& c : cases) {
    const Value doc = parse_ok("v: " + c.text + "\nnext: 0\n");
    EXPECT_TRUE(*doc.get("v") == c.expected) << c.text << " gave " << yaml::describe(*doc.get("v"));
  }
  const Value v = parse_ok("!outer\na: 1\n");
  // type() reports the wrapper itself. Code that wants the kind of the content has to go through
  // untagged(), as two lines below.
  ASSERT_EQ(v.type(), Value::Type::Tagged);
  EXPECT_EQ(*v.tag(), "!outer");
  EXPECT_EQ(v.untagged().type(), Value::Type::Mapping);
  EXPECT_TRUE(*v.get("a") == num(1));  // lookups see through the tag
}

// ---- Tree shape -----------------------------------------------------------------

TEST(Parse, NodesCarryOneBasedMarks) {
  const Value v = parse_ok("a: 1\nlist:\n  - x\n  - {k: v}\n");
  const yaml::Mapping& m = *v.as_mapping();
  EXPECT_EQ(v.mark(), (yaml::Mark{1, 1}));
  EXPECT_EQ(m[0].first.mark(), (yaml::Mark{1, 1}));
  EXPECT_EQ(m[0].second.mark(), (yaml::Mark{1, 4}));
  EXPECT_EQ(m[1].first.mark(), (yaml::Mark{2, 1}));
  const Value& list = m[1].second;
  EXPECT_EQ(list.mark(), (yaml::Mark{3, 3}));
  EXPECT_EQ((*list.as_sequence())[0].mark(), (yaml::Mark{3, 5}));
  EXPECT_EQ((*list.as_sequence())[1].mark(), (yaml::Mark{4, 5}));
  // A byte-order mark does not shift positions.
  const Value bom = parse_ok(
      "\xEF\xBB\xBF"
      "a: !t 'x'\n");
  // The byte-order mark and the key need separate string literals in the input above, because a
  // hex escape takes in all hex digits that follow it and "\xBFa" would be read as a single
  // escape.
  EXPECT_TRUE(*bom.get("a") == tagged("!t", str("x")));
  EXPECT_EQ(bom.get("a")->mark(), (yaml::Mark{1, 4}));
  // Nor do CR LF line breaks.
  const Value crlf = parse_ok("a: 1\r\nb: !t \"x\"\r\nc: ~\r\n");
  EXPECT_TRUE(*crlf.get("b") == tagged("!t", str("x")));
  // As in the case before, the mark of a tagged value is the tag in column 4, not the quoted text
  // behind it.
  EXPECT_EQ(crlf.get("b")->mark(), (yaml::Mark{2, 4}));
  // The plain scalar must end before the carriage return, otherwise the text would be "~" plus a
  // stray control character and would no longer be null.
  EXPECT_EQ(crlf.get("c")->scalar_text(), "~");
}

TEST(Parse, MappingsKeepFileOrderDuplicatesAndAnyKey) {
  // The parser keeps both "b" entries. Complaining about a repeated key is the work of
  // MappingReader, when the field is read. The "?" line gives a sequence as key, and the plain
  // keys 1 and ~ are typed like values, so they become an integer and a null.
  const Value v = parse_ok("b: 1\na: 2\nb: 3\n? [x, y]\n: seq\n1: int\n~: nul\n");
  const Value expected = map({{str("b"), num(1)},
                              {str("a"), num(2)},
                              {str("b"), num(3)},
                              {seq({str("x"), str("y")}), str("seq")},
                              {num(1), str("int")},
                              {Value::null(), str("nul")}});
  EXPECT_TRUE(v == expected) << *yaml::render(v);
  EXPECT_TRUE(*v.get("b") == num(1));  // the first entry
  EXPECT_EQ(v.get("missing"), nullptr);
}

TEST(Parse, TextWithoutADocumentIsNull) {
  for (std::string_view text : {"", "   \n", "# only a comment\n", "\n# a\n  # b\n"}) {
    EXPECT_TRUE(parse_ok(text).is_null()) << text;
    // parse turns "no document" into null, which loses the difference from a document that holds
    // null. parse_document keeps it: the outer result says whether reading worked, the optional
    // inside says whether a document was there.
    auto doc = yaml::parse_document(text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_FALSE(doc->has_value()) << text;
  }
  // A bare document marker is a document holding null.
  auto bare = yaml::parse_document("---\n");
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(bare->has_value());
  EXPECT_TRUE((*bare)->is_null());
}

TEST(Parse, AliasesAreRefusedAndAnchorsAccepted) {
  EXPECT_EQ(parse_error("a: &x 1\nb: *x\n"), "aliases are not supported at line 2 column 4");
  EXPECT_EQ(parse_error("- &x [1, 2]\n- [*x]\n"), "aliases are not supported at line 2 column 4");
  const Value anchored = parse_ok("a: &x 1\nb: &y {c: 2}\n");
  EXPECT_TRUE(*anchored.get("a") == num(1));
  EXPECT_TRUE(*anchored.get("b") == map({{str("c"), num(2)}}));

  // The classic expansion bomb is refused at its first alias.
  std::string bomb =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each line from b to i is a list of nine aliases to the line before it. Expanded, a would hold
  // 9 strings, b 81, and i 9^9 = 387,420,489, from a text of a few hundred bytes.
  for (char name = 'b'; name <= 'i'; ++name) {
    const std::string prev(1, static_cast<char>(name - 1));
    bomb += std::string(1, name) + ": &" + std::string(1, name) + " [";
    // The comma goes before each alias but the first, so the line for b reads "b: &b [*a,*a, ...]"
    // with nine entries.
    for (int i = 0; i < 9; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  // In "b: &b [*a" the first star is the eighth character. An error there shows that reading
  // stopped before anything was expanded.
  EXPECT_EQ(parse_error(bomb), "aliases are not supported at line 2 column 8");
}

TEST(Parse, ASecondDocumentIsRefused) {
  // Unlike the other refusals this message carries no position.
  const std::string message =
      "deserializing from YAML containing more than one document is not supported";
  EXPECT_EQ(parse_error("a: 1\n---\nb: 2\n"), message);
  // A marker with nothing after it already opens a second document, so this text is refused
  // although that document would be empty.
  EXPECT_EQ(parse_error("a: 1\n---\n"), message);
  EXPECT_EQ(parse_error("--- 1\n--- 2\n"), message);
  // One document with its markers is fine.
  EXPECT_TRUE(*parse_ok("---\na: 1\n...\n").get("a") == num(1));
}

TEST(Parse, SyntaxErrorsCarryTheReadersMessageAndPosition) {
  // An unclosed quote is reported where its node starts. With a tag in front that is the tag: in
  // the !t row column 4, not column 7 where the quote stands. A doubled '' does not close a
  // single-quoted string. Without a final line break the same mistake gives a different message,
  // placed just past the end of the text: "a: \"open" has 8 characters, hence column 9.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: [1\nb: 2\n", "end of sequence flow not found at line 2 column 2"},
      {"a: 1\n b: 2\n", "illegal map value at line 2 column 3"},
      {"a: 1\n- b\n", "end of map not found at line 2 column 1"},
      {"a: \"open\n", "unterminated quoted scalar at line 1 column 4"},
      {"a: 'it''s\nb: 2\n", "unterminated quoted scalar at line 1 column 4"},
      {"a: !t \"x\\\"\n", "unterminated quoted scalar at line 1 column 4"},
      {"a: \"open", "illegal EOF in scalar at line 1 column 9"},
      {"a: *\n", "alias not found after * at line 1 column 5"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;

  // Nesting deep enough to exhaust a recursive reader is an error that says so.
  std::string block;
  // Builds 600 nested block mappings, each line indented one space more than the one above, so
  // depth is tested through indentation as well as through brackets.
  for (int i = 0; i < 600; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
  // The 5000 opening braces are never closed. The depth limit has to be reported before the reader
  // gets as far as noticing that.
  for (const std::string& deep : {std::string(5000, '[') + std::string(5000, ']'), std::string(5000, '{'), block}) {
    // Only the 19 characters before the number and the words after it are compared, so the limit
    // itself can change without touching this test, as long as all three inputs still exceed it.
    EXPECT_EQ(parse_error(deep).substr(0, 19), "YAML nesting deeper") << deep.substr(0, 20);
    EXPECT_TRUE(parse_error(deep).ends_with(" levels is not supported")) << parse_error(deep);
  }
}

// YAML allows no C0 control but tab, line feed and carriage return. A NUL must
// not make the reader guess another encoding and read other bytes.
TEST(Parse, ControlCharactersAreRefusedWhereTheyStand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("k\0:\0 \0v\0", 8), "control character U+0000 is not allowed in YAML at line 1 column 2"},
      {std::string("a: 1\nb: \"x\0y\"\n", 14), "control character U+0000 is not allowed in YAML at line 2 column 6"},
      {"a: \x01\n", "control character U+0001 is not allowed in YAML at line 1 column 4"},
      {"a: 1\n# \x1b[31m\n", "control character U+001B is not allowed in YAML at line 2 column 3"},
      {"a: x\x0by\n", "control character U+000B is not allowed in YAML at line 1 column 5"},
      {"a: x\x0cy\n", "control character U+000C is not allowed in YAML at line 1 column 5"},
      {"a: \"\\0\"\n", ""},  // the escape sequence is text, not the byte
  };
  for (const auto& [text, message] : cases) {
    // An empty message marks the row that is expected to parse. Its text holds a backslash and a
    // zero, which the double-quoted style turns into a string of one NUL byte.
    if (message.empty()) {
      ASSERT_TRUE(yaml::parse(text).has_value()) << text;
      EXPECT_EQ(*yaml::parse(text)->get("a")->as_string(), std::string(1, '\0'));
    } else {
      EXPECT_EQ(parse_error(text), message);
    }
  }
  // Tab and CR LF are allowed.
  const auto ok = yaml::parse("a:\t1\r\nb: 2\r\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->get("b")->as_i64(), 2);
}

// ---- Value ----------------------------------------------------------------------

TEST(Value, IntegerAccessorsAndEquality) {
  struct Case {
    Value v;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<double> f;
  };
  // The accessors give nothing instead of wrapping or truncating. -5 has no unsigned form, 2^63 is
  // one past the int64 maximum and so has no signed form, and 7 has both. The conversion goes one
  // way: integers can be read as a double, but the float 1.0 is not offered as an integer.
  const std::vector<Case> cases = {
      {num(-5), -5, std::nullopt, -5.0},
      {num(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min(),
       std::nullopt, -9223372036854775808.0},
      {Value::unsigned_integer(std::uint64_t{1} << 63), std::nullopt, std::uint64_t{1} << 63,
       9223372036854775808.0},
      {num(7), 7, 7, 7.0},
      {flt(1.0), std::nullopt, std::nullopt, 1.0},
      {str("1"), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.as_i64(), c.i64) << yaml::describe(c.v);
    EXPECT_EQ(c.v.as_u64(), c.u64) << yaml::describe(c.v);
    EXPECT_EQ(c.v.as_float(), c.f) << yaml::describe(c.v);
  }
  // The integer is split into a negative flag and a magnitude, so -3 becomes true and 3.
  EXPECT_EQ(num(-3).as_integer(), (Value::Integer{true, 3}));
  // Equality looks at data only: types, not marks, and NaN equals NaN.
  EXPECT_FALSE(num(1) == flt(1.0));
  EXPECT_FALSE(str("1") == num(1));
  EXPECT_TRUE(flt(kNaN) == flt(kNaN));
  // The parsed side has positions and the built side has none, yet they are equal. The round-trip
  // tests below depend on this.
  EXPECT_TRUE(parse_ok("[1, {a: b}]") == seq({num(1), map({{str("a"), str("b")}})}));
  EXPECT_FALSE(tagged("!a", num(1)) == tagged("!b", num(1)));
}

TEST(Describe, SerdeStyleTypeDescriptions) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::null(), "unit value"},
      {Value::boolean(true), "boolean `true`"},
      {num(5), "integer `5`"},
      {num(-3), "integer `-3`"},
      {Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max()),
       "integer `18446744073709551615`"},
      {flt(1.5), "floating point `1.5`"},
      {flt(1.0), "floating point `1.0`"},
      {flt(-0.0), "floating point `-0.0`"},
      {flt(1e20), "floating point `100000000000000000000.0`"},
      {flt(0.1), "floating point `0.1`"},
      {flt(kInf), "floating point `inf`"},
      {flt(-kInf), "floating point `-inf`"},
      {flt(kNaN), "floating point `NaN`"},
      {str("abc"), "string \"abc\""},
      {str("a\"b\\c\nd\te'"), "string \"a\\\"b\\\\c\\nd\\te'\""},
      {str(std::string("\x01\x7f", 2)), "string \"\\u{1}\\u{7f}\""},
      {str("中文"), "string \"中文\""},
      {seq({num(1)}), "sequence"},
      {map({}), "map"},
      {tagged("!custom", num(5)), "integer `5` with tag `!custom`"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(yaml::describe(v), text);
}

// ---- Record reading -------------------------------------------------------------

yaml::MappingReader open_ok(const Value& v) {
  // The second argument is the type description that a failed open names as what it expected.
  auto reader = yaml::MappingReader::open(v, "struct Record");
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().message);
  return std::move(*reader);
}

TEST(MappingReader, ReadsTypedFields) {
  const Value v =
      parse_ok("id: a\nname: !t B\ntype: ~\nflag: true\npolicy: strict\nversion: 0x1F\nnote:\n");
  const auto r = open_ok(v);
  EXPECT_EQ(r.required_string("id").value(), "a");
  EXPECT_EQ(r.required_string("name").value(), "B");  // tags are looked through
  // An explicit null and an absent key read the same through the optional accessors: both succeed
  // with no value.
  EXPECT_EQ(r.optional_string("type").value(), std::nullopt);
  EXPECT_EQ(r.optional_string("absent").value(), std::nullopt);
  EXPECT_EQ(r.optional_string("id").value(), "a");
  EXPECT_EQ(r.optional_bool("flag").value(), true);
  EXPECT_EQ(r.optional_bool("note").value(), std::nullopt);
  EXPECT_EQ(r.optional_bool("absent").value(), std::nullopt);
  // The enum readers return the position in the given list, counted from 0, so "strict" is 1.
  // Reordering the list changes the result.
  EXPECT_EQ(r.required_enum("policy", {"normal", "strict"}).value(), 1U);
  EXPECT_EQ(r.optional_enum("type", {"normal", "strict"}).value(), std::nullopt);
  EXPECT_EQ(r.optional_enum("absent", {"normal", "strict"}).value(), std::nullopt);
  // required_text takes a scalar of any type as it was written, where required_string accepts
  // strings only. The version stays 0x1F and does not become 31.
  EXPECT_EQ(r.required_text("version").value(), "0x1F");
  // The same null field is an empty text when required and no value when optional.
  EXPECT_EQ(r.required_text("note").value(), "");
  EXPECT_EQ(r.optional_text("note").value(), std::nullopt);
  EXPECT_EQ(r.optional_text("flag").value(), "true");
  EXPECT_TRUE(r.deny_unknown_fields({"id", "name", "type", "flag", "policy", "version", "note"}));
  // A missing field has no place of its own, so the error points at the start of the mapping.
  const auto missing = r.required("absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `absent` at line 1 column 1");
}

TEST(MappingReader, ErrorsAreSerdeStyleWithPositions) {
  using Read = std::function<std::optional<std::string>(const yaml::MappingReader&)>;
  // The readers return results of different value types. This reduces each to its error message,
  // so that one table can hold them all. A read that succeeds gives no value, which equals none of
  // the expected texts and fails the row.
  const auto message = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().message;
  };
  struct Case {
    std::string text;
    Read read;
    std::string expected;
  };
  // Each kind of error has its own anchor: a missing field the mapping, a duplicate the second
  // key, an unknown field its key, a wrong type or variant the value. In the tagged row the
  // position is that of the tag, while the description speaks of the plain integer below it.
  const std::vector<Case> cases = {
      {"id: a\n", [&](auto& r) { return message(r.required_string("name")); },
       "missing field `name` at line 1 column 1"},
      {"id: a\nid: b\n", [&](auto& r) { return message(r.optional("id")); },
       "duplicate field `id` at line 2 column 1"},
      {"id: a\nid: b\n", [&](auto& r) { return message(r.required_string("id")); },
       "duplicate field `id` at line 2 column 1"},
      {"id: a\nname: 5\n", [&](auto& r) { return message(r.required_string("name")); },
       "invalid type: integer `5`, expected a string at line 2 column 7"},
      {"name: !t 5\n", [&](auto& r) { return message(r.required_string("name")); },
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"type: [a]\n", [&](auto& r) { return message(r.optional_string("type")); },
       "invalid type: sequence, expected a string at line 1 column 7"},
      {"flag: yes\n", [&](auto& r) { return message(r.optional_bool("flag")); },
       "invalid type: string \"yes\", expected a boolean at line 1 column 7"},
      {"flag: 1\n", [&](auto& r) { return message(r.optional_bool("flag")); },
       "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {"policy: lenient\n",
       [&](auto& r) {
         // Two variants are joined with "or".
         return message(r.required_enum("policy", {"normal", "strict"}));
       },
       "unknown variant `lenient`, expected `normal` or `strict` at line 1 column 9"},
      {"mode: loose\n",
       [&](auto& r) {
         // With three variants the wording changes to "expected one of" and a comma-separated
         // list.
         return message(r.optional_enum("mode", {"observe", "guided", "enforced"}));
       },
       "unknown variant `loose`, expected one of `observe`, `guided`, `enforced` at line 1 column "
       "7"},
      {"policy: 5\n",
       [&](auto& r) {
         // A value that is not a string is a type error rather than an unknown variant, and the
         // variants take the place of the expected type.
         return message(r.required_enum("policy", {"normal", "strict"}));
       },
       "invalid type: integer `5`, expected `normal` or `strict` at line 1 column 9"},
      {"id: a\nextra: 1\n",
       [&](auto& r) {
         return message(r.deny_unknown_fields({"id", "name"}));
       },
       "unknown field `extra`, expected `id` or `name` at line 2 column 1"},
      {"id: a\n", [&](auto& r) { return message(r.deny_unknown_fields({})); },
       "unknown field `id`, there are no fields at line 1 column 1"},
      {"id: {a: 1}\n", [&](auto& r) { return message(r.required_text("id")); },
       "invalid type: map, expected a string at line 1 column 5"},
  };
  for (const auto& c : cases) {
    const Value v = parse_ok(c.text);
    const auto reader = open_ok(v);
    EXPECT_EQ(c.read(reader), c.expected) << c.text;
  }
}

TEST(MappingReader, NestedRecordsCarryTheirPathFirst) {
  const Value v = parse_ok("vorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: done\n");
  const Value& second = (*v.get("columns")->as_sequence())[1];
  // The prefix may be given with or without the trailing ": ". Both spellings have to end up as
  // "columns[1]: ", with no doubled separator.
  for (std::string prefix : {"columns[1]", "columns[1]: "}) {
    auto reader = yaml::MappingReader::open(second, "struct ColumnDefinition", prefix);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->path_prefix(), "columns[1]: ");
    const auto name = reader->required_string("name");
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().message, "columns[1]: missing field `name` at line 5 column 5");
    // invalid_type lets a caller who checks a value on its own report it in the reader's wording,
    // with the same prefix and the value's own position.
    EXPECT_EQ(reader->invalid_type(*reader->value().get("id"), "a number").message,
              "columns[1]: invalid type: string \"done\", expected a number at line 5 column 9");
  }
  const Value& columns = *v.get("columns");
  const auto not_a_record =
      yaml::MappingReader::open(columns, "struct ColumnDefinition", "columns");
  ASSERT_FALSE(not_a_record.has_value());
  EXPECT_EQ(not_a_record.error().message,
            "columns: invalid type: sequence, expected struct ColumnDefinition at line 3 column 3");
}

TEST(MappingReader, OpenAcceptsTaggedMappingsAndNullOnlyWhenAsked) {
  const Value tagged_map = parse_ok("!custom\nid: a\n");
  EXPECT_EQ(open_ok(tagged_map).required_string("id").value(), "a");

  const Value tilde = parse_ok("~");
  // Without the fourth argument a null is refused like any other value that is not a mapping.
  const auto refused = yaml::MappingReader::open(tilde, "struct FrontmatterData");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "invalid type: unit value, expected struct FrontmatterData at line 1 column 1");

  // With the fourth argument set, null opens as a record without fields. Required fields are then
  // reported missing at the position of the null.
  auto empty = yaml::MappingReader::open(tilde, "struct FrontmatterData", {}, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->required("vorn-spec").error().message,
            "missing field `vorn-spec` at line 1 column 1");
  // Null from empty text has no position.
  const Value nothing = parse_ok("");
  // There is no text to point at here, so the message ends without the "at line" part.
  auto from_nothing = yaml::MappingReader::open(nothing, "struct FrontmatterData", {}, true);
  ASSERT_TRUE(from_nothing.has_value());
  EXPECT_EQ(from_nothing->required("vorn-spec").error().message, "missing field `vorn-spec`");

  // The flag lets in null and nothing more: a sequence is still refused with it set.
  const auto list =
      yaml::MappingReader::open(parse_ok("- a\n"), "struct FrontmatterData", {}, true);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message,
            "invalid type: sequence, expected struct FrontmatterData at line 1 column 1");
}

// ---- Rendering ------------------------------------------------------------------

struct RenderCase {
  Value v;
  std::string text;
};

// Both the exact-text test and the round-trip test use this table, so each value here must also
// parse back to an equal value. Values that cannot be written belong in the last test instead.
std::vector<RenderCase> render_cases() {
  // A multi-line string becomes a block scalar. When its first line starts with a space the
  // indentation has to be stated: " a\nb" gives |2-, where two spaces are indentation and the
  // third is content. A trailing line break, a space before a break or a tag leads to double
  // quotes instead. Keys that are collections, multi-line strings or the 129-character string use
  // the "? " form. Sequences inside a mapping are not indented, sequences inside a sequence start
  // on the dash line.
  return {
      // scalars stay plain
      {Value::null(), "null"},
      {Value::boolean(true), "true"},
      {num(2), "2"},
      {num(-7), "-7"},
      {Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {flt(1.0), "1.0"},
      {flt(1.5), "1.5"},
      {flt(-0.0), "-0.0"},
      {flt(0.001), "0.001"},
      {flt(1e15), "1000000000000000.0"},
      {flt(1e20), "1e20"},
      {flt(1.5e-7), "1.5e-7"},
      {flt(0.1 + 0.2), "0.30000000000000004"},
      {flt(kInf), ".inf"},
      {flt(-kInf), "-.inf"},
      {flt(kNaN), ".nan"},
      // strings: plain when that reads back as the same string
      {str("abc"), "abc"},
      {str("yes"), "yes"},
      {str("it's"), "it's"},
      {str("a,b"), "a,b"},
      {str("中文"), "中文"},
      {str("a: b"), "'a: b'"},
      // strings that would read back as another type are quoted
      {str("1"), "'1'"},
      {str("007"), "'007'"},
      {str("0x1F"), "'0x1F'"},
      {str("1e3"), "'1e3'"},
      {str(".inf"), "'.inf'"},
      {str("true"), "'true'"},
      {str("~"), "'~'"},
      {str("null"), "'null'"},
      {str(""), "''"},
      // strings that need quoting for their characters
      {str("- a"), "'- a'"},
      {str("-"), "'-'"},
      {str("#x"), "'#x'"},
      {str("a #b"), "'a #b'"},
      {str("a:"), "'a:'"},
      {str("@x"), "'@x'"},
      {str("---x"), "'---x'"},
      {str("[a]"), "'[a]'"},
      {str("'q'"), "'''q'''"},
      {str(" lead"), "' lead'"},
      {str("trail "), "'trail '"},
      {str("tab\there"), "\"tab\\there\""},
      {str("bell\x07"), "\"bell\\a\""},
      {str("\xF0\x9F\x98\x80"), "\"\\U0001F600\""},
      // multi-line strings
      {str("a\nb"), "|-\n  a\n  b"},
      {str(" a\nb"), "|2-\n   a\n  b"},
      {str("a\n"), "\"a\\n\""},
      {str("a \nb"), "\"a \\nb\""},
      // collections in block style, flow when empty
      {seq({}), "[]"},
      {map({}), "{}"},
      {seq({num(1), str("x")}), "- 1\n- x"},
      {map({{str("a"), num(1)},
            {str("b"), seq({str("x"), str("y")})},
            {str("c"), map({{str("d"), str("e")}})},
            {str("e"), seq({})}}),
       "a: 1\nb:\n- x\n- y\nc:\n  d: e\ne: []"},
      {seq({seq({num(1), num(2)}), map({{str("a"), num(1)}, {str("b"), num(2)}})}),
       "- - 1\n  - 2\n- a: 1\n  b: 2"},
      {map({{str("text"), str("x\ny")}}), "text: |-\n  x\n  y"},
      {seq({str("x\ny")}), "- |-\n  x\n  y"},
      // keys of any kind
      {map({{str("1"), str("x")}, {num(1), str("y")}, {Value::null(), str("z")}}),
       "'1': x\n1: y\nnull: z"},
      {map({{seq({str("a"), str("b")}), str("v")}}), "? - a\n  - b\n: v"},
      {map({{str("a\nb"), str("v")}}), "? |-\n  a\n  b\n: v"},
      {map({{str(std::string(129, 'k')), num(1)}}), "? " + std::string(129, 'k') + "\n: 1"},
      // tags
      {tagged("!custom", num(5)), "!custom 5"},
      {tagged("!custom", str("5")), "!custom '5'"},
      {tagged("!!binary", str("aGk=")), "!!binary aGk="},
      {tagged("!<tag:example.com,2000:x>", num(1)), "!<tag:example.com,2000:x> 1"},
      {tagged("!t", seq({})), "!t []"},
      {tagged("!t", map({{str("a"), num(1)}})), "!t\na: 1"},
      {map({{str("k"), tagged("!t", seq({num(1)}))}}), "k: !t\n- 1"},
      {seq({tagged("!t", map({{str("a"), num(1)}}))}), "- !t\n  a: 1"},
      {seq({tagged("!t", str("a\nb"))}), "- !t \"a\\nb\""},
      {str("nel\u0085nbsp\u00a0"), "\"nel\\x85nbsp\u00a0\""},
  };
}

TEST(Render, WritesValuesAsAYamlWriterWould) {
  for (const auto& c : render_cases()) {
    const auto text = yaml::render(c.v);
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.text) << yaml::describe(c.v);
  }
  // A tag missing its "!" gets one.
  EXPECT_EQ(yaml::render(tagged("custom", num(1))), "!custom 1");
}

TEST(Render, RoundTripsThroughTheReader) {
  std::vector<Value> values;
  for (const auto& c : render_cases()) values.push_back(c.v);
  // Values as read from text.
  values.push_back(
      parse_ok("vorn-spec: 1\ncolumns:\n  - id: todo\n    name: To do\n"
               "completion-policy: strict\nextra: !x {k: [1, 'two', ~]}\n"));
  // A mapping as key, next to strings that need three different treatments: quoting for ": ",
  // quoting because empty, and an escape for the tab.
  values.push_back(parse_ok("? {a: 1}\n: [x, \"y: z\", '', \"\\t\"]\n"));
  for (const Value& v : values) {
    const auto text = yaml::render(v);
    ASSERT_TRUE(text.has_value()) << yaml::describe(v);
    const auto back = yaml::parse(*text);
    ASSERT_TRUE(back.has_value()) << *text << "\n" << back.error().message;
    // The value must survive, not just parse: a string "1" written without quotes would come back
    // as an integer and fail here.
    EXPECT_TRUE(*back == v) << *text;
    // Rendering the value read back must give the same text again, so repeated saving does not
    // keep changing a document.
    EXPECT_EQ(yaml::render(*back), text);
  }
}

// Nested values of every kind, with awkward strings, keys and tags.
class ValueGenerator {
 public:
  Value value(int depth) {
    Value v;
    // Choices 0 to 5 are scalars, 6 is a sequence, and 7 and 8 both fall to the default branch, a
    // mapping. Past depth 3 only the first six can be drawn, which ends the recursion.
    switch (pick(depth > 3 ? 6 : 9)) {
      case 0:
        v = Value::null();
        break;
      case 1:
        v = Value::boolean(pick(2) == 1);
        break;
      case 2:
        // Both draws are below 2^32, so the product stays near 4.3e15 at most and the difference
        // fits in 64 bits. Casting first makes the arithmetic signed, and most results come out
        // negative.
        v = num(static_cast<std::int64_t>(rng_()) - static_cast<std::int64_t>(rng_()) * 1000003);
        break;
      case 3:
        // 1e16 and 1e17 lie between 1e15, which is rendered in plain digits, and 1e20, which is
        // rendered with an exponent.
        v = flt(
            std::vector<double>{1.0, -0.5, 1e300, 1e-300, 3.14159, 1e16, 1e17, 0.00001}[pick(8)]);
        break;
      case 4:
      case 5:
        v = str(text());
        break;
      case 6: {
        yaml::Sequence items;
        // Zero to three items, so empty collections with their flow form turn up as well.
        for (std::size_t i = pick(4); i > 0; --i) items.push_back(value(depth + 1));
        v = Value::sequence(std::move(items));
        break;
      }
      default: {
        yaml::Mapping entries;
        // Keys start one level deeper than values, which keeps nested keys smaller. Repeated keys
        // can occur and are no problem, since mappings keep duplicates.
        for (std::size_t i = pick(4); i > 0; --i)
          entries.emplace_back(value(depth + 2), value(depth + 1));
        v = Value::mapping(std::move(entries));
      }
    }
    // The tag is put on once, after the kind is chosen, so any kind can carry one but a tag never
    // directly wraps another. render refuses that combination. Neither tag is one that the reader
    // resolves away.
    if (pick(10) == 0) v = tagged(pick(2) ? "!t" : "!!set", std::move(v));
    return v;
  }

 private:
  // n must be above zero. The result lies in 0 to n-1.
  std::size_t pick(std::size_t n) { return rng_() % n; }
  std::string text() {
    // The pieces are harmless alone or special to YAML, and joining them produces the hard cases:
    // "0o" and "1" look like an octal number, "1", "e" and "0" like a float, "-" and " " like a
    // list item. They are whole characters, not loose bytes, so the joined text stays encodable.
    static const std::vector<std::string> pieces = {
        " ",    "\n", ":",      "#",      "-",   "'",   "\"",
        "\\",   "\t", "a",      "1",      ".",   "é",   "\xF0\x9F\x98\x80",
        "?",    "[",  "{",      ",",      "!",   "&",   "*",
        "|",    ">",  "%",      "@",      "`",   "~",   "e",
        "0",    "x",  "\u0085", "\u00a0", "---", "...", "null",
        "true", "0o", "+",      "}",      "]",   "  ",  "\n\n",
        "b c"};
    std::string s;
    // Zero to five pieces, so the empty string is among the results.
    for (std::size_t i = pick(6); i > 0; --i) s += pieces[pick(pieces.size())];
    // About one string in twenty gets long enough to need the "? " form when it is used as a key.
    if (pick(20) == 0) s += std::string(130, 'k');
    return s;
  }
  // All draws come from this one engine, so adding or removing a pick anywhere changes the values
  // generated after it.
  std::mt19937 rng_{7};  // fixed seed: the same values on every run
};

TEST(Render, GeneratedValuesRoundTrip) {
  // One generator serves all rounds. Creating it inside the loop would restart the seed and test
  // the same value 3000 times.
  ValueGenerator gen;
  for (int i = 0; i < 3000; ++i) {
    const Value v = gen.value(0);
    const auto text = yaml::render(v);
    // The generator makes only values that can be written, so an empty result here is a failure
    // and not a case to skip.
    ASSERT_TRUE(text.has_value()) << yaml::describe(v);
    const auto back = yaml::parse(*text);
    ASSERT_TRUE(back.has_value()) << *text << "\n" << back.error().message;
    EXPECT_TRUE(*back == v) << *text;
    EXPECT_EQ(yaml::render(*back), text);
  }
}

TEST(Render, NothingForValuesThatCannotBeWritten) {
  // Text that is not valid UTF-8 is refused in keys as well as values, and so are a tag around a
  // tag and tags with characters such as a space or a brace. A bare "!" would not survive either:
  // the reader takes "! 12" as the plain string "12". The last row shows that one unwritable item
  // makes the whole render give nothing, rather than partial text.
  const std::vector<Value> cases = {
      str("bad \xFF utf-8"),
      map({{str("\xC0"), num(1)}}),
      tagged("!a", tagged("!b", num(1))),
      tagged("!bad tag", num(1)),
      tagged("!", num(1)),
      tagged("!!str", str("1")),  // a reader would resolve the tag away
      tagged("!!int", num(1)),
      seq({num(1), tagged("!{x}", num(2))}),
  };
  for (const auto& v : cases) EXPECT_FALSE(yaml::render(v).has_value()) << yaml::describe(v);
}

}  // namespace
