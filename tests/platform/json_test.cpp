/*
 * Pins the JSON library to exact text: what the writer emits, what the reader accepts, and the
 * wording and position of each refusal. Most tests are tables of input and expected output, passed
 * through small helpers that turn a result or an error into one string. Record tests go a layer
 * up: text is parsed to a Value, an ObjectReader or ArrayReader takes fields from it, and `finish`
 * gives the verdict on the record as a whole. The last part mutates a document with a fixed
 * pseudo-random sequence and checks that accepted text survives a round trip.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = vorn::json;

namespace {

// `append_quoted` adds to an existing string, so each call starts from an empty one and the result
// holds just this literal.
std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// The reader's verdict on a text: the compact rewrite, or the error with its position.
std::string verdict(std::string_view text) {
  auto v = json::parse(text);
  // The prefix keeps a refusal from being mistaken for rewritten JSON, so one table can hold
  // either.
  if (!v) return "error: " + v.error().display();
  return json::write(*v);
}

// ---- Writer -------------------------------------------------------------------

TEST(JsonWriter, EscapesStringsAsSerdeJsonDoes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {{"\0", 1}, R"("\u0000")"},
      {"\x01\x07", R"("\u0001\u0007")"},
      {"\b", R"("\b")"},
      {"\t", R"("\t")"},
      {"\n", R"("\n")"},
      {"\x0b", R"("\u000b")"},
      {"\f", R"("\f")"},
      {"\r", R"("\r")"},
      {"\x1b\x1f", R"("\u001b\u001f")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a/b</script>", R"("a/b</script>")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", "\"line\xe2\x80\xa8sep\xe2\x80\xa9\""},
      // Invalid UTF-8: one U+FFFD per maximal invalid sequence.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
      {"\xe2\x82z", "\"\xef\xbf\xbdz\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    // The bytes are printed in escaped form, since several inputs hold control characters or
    // broken UTF-8.
    EXPECT_EQ(quoted(c.in), c.out) << "input bytes: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(JsonWriter, FormatsDoublesInShortestRoundTripForm) {
  struct Case {
    double in;
    std::string_view out;
  };
  // The cases on either side of a limit fix where the notation changes: 1e15 is written out and
  // 1e16 is not, 0.00001 is written out and 0.000001 becomes 1e-6. Whole numbers in plain form get
  // `.0`, so they read back as floating. 9007199254740993 is 2^53 + 1, which no double can hold,
  // so the literal itself is already 9007199254740992.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {1234.5678, "1234.5678"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-1.5, "-1.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::format_double(c.in), c.out);
    // And what was written reads back as the same double.
    auto back = json::parse(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    // Negative and positive zero compare equal here, so the sign of -0.0 is checked by the text
    // above alone.
    EXPECT_EQ(back->as_double(), c.in) << c.out;
  }
  std::string out;
  json::Writer w(out);
  // JSON has no NaN or infinity, so these become null, while the finite number after them is
  // written as usual.
  w.begin_array()
      .floating(std::nan(""))
      .floating(std::numeric_limits<double>::infinity())
      .floating(-std::numeric_limits<double>::infinity())
      .floating(3.0)
      .end_array();
  EXPECT_EQ(out, "[null,null,null,3.0]");
}

TEST(JsonWriter, CompactKeepsKeyOrderAndIntegers) {
  std::string out;
  json::Writer w(out);
  // Uses the largest unsigned and the smallest signed 64-bit value, both beyond what a double
  // holds exactly. The smallest is spelled as a subtraction because 9223372036854775808 does not
  // fit a signed literal. `raw` puts its text in as it is, and the writer still sets the comma
  // after it.
  w.begin_object()
      .field("version", std::uint64_t{18446744073709551615u})
      .field("at", "2024-05-01T10:00:00+02:00")
      .field("delta", std::int64_t{-9223372036854775807 - 1})
      .field("ok", true)
      .key("none")
      .null()
      .key("raw")
      .raw(R"({"pre":[1]})")
      .key("list")
      .begin_array()
      .end_array()
      .key("map")
      .begin_object()
      .end_object()
      .end_object();
  // Holds once the outermost object is closed.
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(out,
            R"({"version":18446744073709551615,"at":"2024-05-01T10:00:00+02:00",)"
            R"("delta":-9223372036854775808,"ok":true,"none":null,"raw":{"pre":[1]},"list":[],"map":{}})");
}

TEST(JsonWriter, PrettyMatchesSerdeJsonPrettyFormatter) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  // Mixes filled and empty containers at several depths, since the pretty style treats the two
  // differently.
  w.begin_object()
      .field("ai-feed-spec", std::uint64_t{2})
      .key("sessions")
      .begin_array()
      .begin_object()
      .field("source", "claude")
      .key("title")
      .null()
      .key("changed_files")
      .begin_array()
      .string("a.md")
      .string("b.md")
      .end_array()
      .key("empty_list")
      .begin_array()
      .end_array()
      .key("empty_map")
      .begin_object()
      .end_object()
      .key("nested")
      .begin_array()
      .begin_array()
      .integer(1)
      .end_array()
      .begin_object()
      .end_object()
      .end_array()
      .end_object()
      .end_array()
      .end_object();
  // Two spaces per level, with each member or element on its own line. Empty containers stay
  // closed up as [] and {}, also as the last element of a list, and the text ends without a
  // newline.
  const std::string_view golden =
      "{\n"
      "  \"ai-feed-spec\": 2,\n"
      "  \"sessions\": [\n"
      "    {\n"
      "      \"source\": \"claude\",\n"
      "      \"title\": null,\n"
      "      \"changed_files\": [\n"
      "        \"a.md\",\n"
      "        \"b.md\"\n"
      "      ],\n"
      "      \"empty_list\": [],\n"
      "      \"empty_map\": {},\n"
      "      \"nested\": [\n"
      "        [\n"
      "          1\n"
      "        ],\n"
      "        {}\n"
      "      ]\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(out, golden);
  // The DOM writer gives the same text, and reading it back and writing it
  // again changes nothing.
  auto dom = json::parse(out);
  ASSERT_TRUE(dom.has_value()) << dom.error().display();
  // The second argument selects the pretty style; the tree writer must agree with the streaming
  // writer byte for byte.
  EXPECT_EQ(json::write(*dom, true), golden);

  std::string scalars;
  // A scalar at the top level gets no indent or line break, and a document need not be an object
  // or array.
  json::Writer(scalars, json::Writer::Style::Pretty).string("x");
  EXPECT_EQ(scalars, "\"x\"");
  EXPECT_EQ(json::write(json::Value::array(), true), "[]");
  EXPECT_EQ(json::write(json::Value::object(), true), "{}");
}

// ---- Reader -------------------------------------------------------------------

TEST(JsonReader, AcceptsValidTextAndKeepsNumberKinds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Integers stay exact up to the 64-bit limits: 18446744073709551615 is kept, and one more
  // becomes the double 1.8446744073709552e19. `-0` turns into a floating value because an integer
  // cannot hold the sign. Numbers too small for a double go to zero with their sign. A surrogate
  // pair is joined: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600. Repeated keys are
  // both kept, in order.
  const Case cases[] = {
      {" {\"b\":1, \"a\" : [true,false,null]}\n\r\t ", R"({"b":1,"a":[true,false,null]})"},
      {"0", "0"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"-0", "-0.0"},
      {"1.0", "1.0"},
      {"1E2", "100.0"},
      {"0.1e1", "1.0"},
      {"2.5e-3", "0.0025"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d")", "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xc3\xa9\xe4\xb8\xad\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      {"\"\xe2\x80\xa8\x7f\"", "\"\xe2\x80\xa8\x7f\""},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"[[],{}]", "[[],{}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.in), c.out) << c.in;

  auto v = json::parse("[7, -7, 7.0, 1e2]");
  ASSERT_TRUE(v.has_value());
  // `as_array` gives a pointer into `v`, so the reference is good only while `v` lives.
  const json::Array& a = *v->as_array();
  // The kind follows the spelling, not the value: no sign gives UInt, a minus gives Int, and a
  // fraction or an exponent gives Float even for a whole number like 1e2.
  EXPECT_EQ(a[0].type(), json::Value::Type::UInt);
  EXPECT_EQ(a[1].type(), json::Value::Type::Int);
  EXPECT_EQ(a[2].type(), json::Value::Type::Float);
  EXPECT_EQ(a[3].type(), json::Value::Type::Float);
  // A UInt that fits is also given as signed, but -7 has no unsigned form, and 7.0 is not turned
  // into an integer although it is whole.
  EXPECT_EQ(a[0].as_i64(), 7);
  EXPECT_EQ(a[1].as_u64(), std::nullopt);
  EXPECT_EQ(a[2].as_i64(), std::nullopt);
  EXPECT_EQ(a[3].as_double(), 100.0);
}

TEST(JsonReader, RefusesWithSerdeJsonMessagesAndPositions) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"/* note */ 1", "expected value at line 1 column 1"},
      {"[1] // note", "trailing characters at line 1 column 5"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n}", "trailing characters at line 3 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"00.5", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e309]", "number out of range at line 1 column 9"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\U0041")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"ok\xed\xa0\x80\"", "invalid unicode code point at line 1 column 7"},
      {"{\"\xc3\":1}", "invalid unicode code point at line 1 column 4"},
      {"[\xc3\xa9]", "expected value at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.in);
    // Stops the test if the text was accepted, since the next line needs an error to look at.
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().display(), c.error) << testing::PrintToString(std::string(c.in));
  }
  // The message and the position are also there apart.
  auto e = json::parse("[1,]").error();
  // `display` joins these three; callers that word their own message can take them one by one.
  EXPECT_EQ(e.message, "trailing comma");
  EXPECT_EQ(e.line, 1u);
  EXPECT_EQ(e.column, 4u);
}

TEST(JsonReader, LimitsNestingDepth) {
  // Opening bracket 127 is the last one allowed by default, and the 128th is refused at its own
  // column, before its partner is looked for.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(json::parse(deep).error().display(), "recursion limit exceeded at line 1 column 128");
  // Objects count towards the limit like arrays. The text is also never closed, so the depth must
  // be noticed before the end of input is.
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(json::parse(objects).error().message, "recursion limit exceeded");
  // A hostile depth fails cleanly instead of exhausting the stack.
  EXPECT_EQ(json::parse(std::string(1'000'000, '[')).error().message, "recursion limit exceeded");
  // The limit is the depth that is refused, not the last one allowed: with 2, the first bracket
  // passes and the second fails, in line with the refusal at 128 above.
  EXPECT_EQ(json::parse("[[1]]", json::ParseOptions{.max_depth = 2}).error().display(),
            "recursion limit exceeded at line 1 column 2");
}

TEST(JsonReader, RecordsPositionsOfValuesAndKeys) {
  // The space before the second colon is deliberate; it shows how `key_end` treats white space.
  const std::string_view text =
      "{\n"
      "  \"a\": \"xy\",\n"
      "  \"b\" : [1, {}]\n"
      "}";
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value());
  // Both ends are inclusive: `begin` is the first byte of the value and `end` its last, here the
  // opening and the closing brace.
  EXPECT_EQ(v->begin(), (json::Position{1, 1}));
  EXPECT_EQ(v->end(), (json::Position{4, 1}));
  const json::Object& o = *v->as_object();
  EXPECT_EQ(o[0].value.begin(), (json::Position{2, 8}));
  EXPECT_EQ(o[0].value.end(), (json::Position{2, 11}));
  // For `"a":` the byte before the colon is the closing quote, at column 5.
  EXPECT_EQ(o[0].key_end, (json::Position{2, 5}));
  // `key_end` is the byte just before the colon, which here is the space at column 6 and not the
  // quote at column 5.
  EXPECT_EQ(o[1].key_end, (json::Position{2 + 1, 6}));
  EXPECT_EQ(o[1].value.begin(), (json::Position{3, 9}));
  EXPECT_EQ(o[1].value.end(), (json::Position{3, 15}));
  // The inner object ends at column 14, one before the bracket that closes the list around it.
  EXPECT_EQ((*o[1].value.as_array())[1].end(), (json::Position{3, 14}));
}

TEST(JsonReader, RoundTripsCanonicalCompactText) {
  // Compact texts spelled the way the writer spells them, with unknown members, an empty key, a
  // repeated key, deep nesting and the integer limits, so that writing them back changes nothing
  // beyond the one escape handled below.
  const std::string_view texts[] = {
      R"({"version":1,"at":"2024-05-01T10:00:00.123+02:00","file":"VORN.md","op":"board-add","bytes":120,"blob":"v000001.snap"})",
      R"({"z":[1,-2,3.5,1e21,1.5e-7,-0.0,true,false,null],"a":{"":"","k":"\u0000\u001f\"\\\n\t"},"x":"/é\u2028"})",
      R"([{"a":1,"a":2,"unknown":{"deep":[[[]]]}},"𝄞 中文",18446744073709551615,-9223372036854775808])",
  };
  for (std::string_view t : texts) {
    auto v = json::parse(t);
    ASSERT_TRUE(v.has_value()) << t << ": " << v.error().display();
    // \u2028 is the one escape that reads back to a character written raw.
    std::string expected(t);
    // Six characters of escape become three bytes of UTF-8. Only the first match is replaced,
    // which is enough because one text holds it, once.
    if (auto p = expected.find("\\u2028"); p != std::string::npos)
      expected.replace(p, 6, "\xe2\x80\xa8");
    EXPECT_EQ(json::write(*v), expected);
    auto again = json::parse(json::write(*v));
    ASSERT_TRUE(again.has_value());
    // Equality leaves positions out: in the text with the escape, the rewritten string is shorter,
    // so its end lies at another column and the two values still compare equal.
    EXPECT_EQ(*again, *v);
  }
}

// ---- Record reading ------------------------------------------------------------

struct Entry {
  std::uint64_t version = 0;
  std::string at;
  std::string file;
  // Both a missing member and an explicit null leave this empty.
  std::optional<std::string> title;
  // Narrower than the integers the parser keeps, so range checks can be tested with 255 and 300.
  std::uint8_t percent = 0;
  bool hidden = false;
};

// Reads an entry as the record readers of the program do; the error display or "ok".
std::string read_entry(std::string_view text, bool deny_unknown = false, Entry* out = nullptr) {
  auto v = json::parse(text);
  if (!v) return "syntax: " + v.error().display();
  // The name is what error texts say was expected when the value is not an object.
  auto r = json::ObjectReader::open(*v, "struct Entry");
  if (!r) return r.error().display();
  // Set before any field is named; unknown members are judged in `finish`, when the names are
  // known.
  if (deny_unknown) r->deny_unknown_fields();
  Entry e;
  // The field calls do not report faults themselves. They hand back a value in any case, so what
  // is in `e` counts only once `finish` has succeeded. The order of the calls is also the order in
  // which an unknown field message lists the names.
  e.version = r->required<std::uint64_t>("version");
  e.at = r->required<std::string>("at");
  e.file = r->required<std::string>("file");
  e.title = r->optional<std::string>("title");
  e.percent = r->or_default<std::uint8_t>("percent", 0);
  e.hidden = r->or_default<bool>("hidden", false);
  if (auto done = r->finish(); !done) return done.error().display();
  // Written only on success, so a caller's entry is untouched by a failed read.
  if (out != nullptr) *out = e;
  return "ok";
}

TEST(JsonRecordReader, ReportsTheFaultSerdeReports) {
  struct Case {
    std::string_view in;
    std::string_view result;
    // Left out in most rows, which then accept unknown members.
    bool deny = false;
  };
  // A fault in a value is placed at its last byte: `"1"` fills columns 12 to 14 and is reported at
  // 14. Arrays and objects are reported at the byte before their opening bracket, so a top-level
  // `[1]` gives column 0. Repeated and unknown fields point at the byte before the colon, and a
  // missing field at the closing brace. If `version` comes twice and the second has the wrong
  // type, the repetition wins, because it is noticed before the value is read.
  const Case cases[] = {
      {R"({"version":1,"at":"t","file":"f"})", "ok"},
      {R"({"version":1,"at":"t","file":"f","title":null,"extra":[1,{"x":2}]})", "ok"},
      {R"({"version":1,"at":"x"})", "missing field `file` at line 1 column 22"},
      {"{}", "missing field `version` at line 1 column 2"},
      {"{\n}", "missing field `version` at line 2 column 1"},
      {R"({"version":1,"version":2,"at":"t","file":"f"})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":1,"at":"t","file":"f","title":null,"title" :null})",
       "duplicate field `title` at line 1 column 54"},
      {R"({"version":"1","at":"t","file":"f"})", "invalid type: string \"1\", expected u64 at line 1 column 14"},
      {R"({"version":1.0,"at":"t","file":"f"})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 14"},
      {R"({"version":-1,"at":"t","file":"f"})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"version":null,"at":"t","file":"f"})", "invalid type: null, expected u64 at line 1 column 15"},
      {R"({"version":1,"at":true,"file":"f"})", "invalid type: boolean `true`, expected a string at line 1 column 22"},
      {R"({"version":1,"at": [1],"file":"f"})", "invalid type: sequence, expected a string at line 1 column 19"},
      {R"({"version":1,"at":{},"file":"f"})", "invalid type: map, expected a string at line 1 column 18"},
      {R"({"version":1,"at":"t","file":"f","title":5})", "invalid type: integer `5`, expected a string at line 1 column 42"},
      // The first fault in member order wins, whatever order the fields are asked in.
      {R"({"file":5,"at":"t","version":"x"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"version":"x","version":1,"at":"t","file":"f"})", "invalid type: string \"x\", expected u64 at line 1 column 14"},
      {R"({"version":1,"version":"x","at":5})", "duplicate field `version` at line 1 column 22"},
      {R"({"at":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      // Faults in values come before missing fields.
      {R"({"file":"f","hidden":"no"})", "invalid type: string \"no\", expected a boolean at line 1 column 25"},
      // Ranges of small integers.
      {R"({"version":1,"at":"t","file":"f","percent":255})", "ok"},
      {R"({"version":1,"at":"t","file":"f","percent":300})", "invalid value: integer `300`, expected u8 at line 1 column 46"},
      {R"({"version":1,"at":"t","file":"f","percent":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 45"},
      {R"({"version":1,"at":"t","file":"f","percent":40.5})",
       "invalid type: floating point `40.5`, expected u8 at line 1 column 47"},
      {R"({"version":1,"at":"t","file":"f","percent":null})", "invalid type: null, expected u8 at line 1 column 47"},
      // Unknown members: ignored, or refused when the record denies them.
      {R"({"version":1,"at":"t","file":"f","line":3})", "ok"},
      {R"({"version":1,"line":3,"at":"t","file":"f"})",
       "unknown field `line`, expected one of `version`, `at`, `file`, `title`, `percent`, `hidden` at line 1 column 19",
       true},
      {R"({"line":3,"version":"x"})",
       "unknown field `line`, expected one of `version`, `at`, `file`, `title`, `percent`, `hidden` at line 1 column 7",
       true},
      // Not an object.
      {R"("x")", "invalid type: string \"x\", expected struct Entry at line 1 column 3"},
      {"[1]", "invalid type: sequence, expected struct Entry at line 1 column 0"},
      {"null", "invalid type: null, expected struct Entry at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_entry(c.in, c.deny), c.result) << c.in;

  Entry e;
  // The members are in another order than the fields are asked for, which must make no difference,
  // and `version` is the largest value a u64 holds.
  ASSERT_EQ(read_entry(R"({"title":"T","file":"f","at":"t","version":18446744073709551615,"percent":7})", false, &e),
            "ok");
  EXPECT_EQ(e.version, 18446744073709551615u);
  EXPECT_EQ(e.title, "T");
  EXPECT_EQ(e.percent, 7);
  // Not in the text, so it has the default given in `read_entry`.
  EXPECT_FALSE(e.hidden);
}

TEST(JsonRecordReader, ConvertsEachTypeWithSerdeExpectations) {
  // Each row reads one JSON value as four types; a column holds either the converted value as text
  // or the error.
  struct Case {
    std::string_view in;
    std::string_view i64, u32, f64, text;
  };
  // The wrong kind is an invalid type, the right kind outside the range an invalid value.
  // 4294967296 is 2^32, one too many for u32, and 9223372036854775808 is 2^63, one too many for
  // i64. Integers convert to f64, even at the cost of digits, but a floating value is not turned
  // into an integer.
  const Case cases[] = {
      {"5", "5", "5", "5.0", "invalid type: integer `5`, expected a string"},
      {"-5", "-5", "invalid value: integer `-5`, expected u32", "-5.0", "invalid type: integer `-5`, expected a string"},
      {"4294967296", "4294967296", "invalid value: integer `4294967296`, expected u32", "4294967296.0",
       "invalid type: integer `4294967296`, expected a string"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected u32", "9.223372036854776e18",
       "invalid type: integer `9223372036854775808`, expected a string"},
      {"1e21", "invalid type: floating point `1e21`, expected i64", "invalid type: floating point `1e21`, expected u32",
       "1e21", "invalid type: floating point `1e21`, expected a string"},
      {"\"7\"", "invalid type: string \"7\", expected i64", "invalid type: string \"7\", expected u32",
       "invalid type: string \"7\", expected f64", "7"},
      {"false", "invalid type: boolean `false`, expected i64", "invalid type: boolean `false`, expected u32",
       "invalid type: boolean `false`, expected f64", "invalid type: boolean `false`, expected a string"},
  };
  // Without positions the error text ends after the expectation, so the table need not carry
  // columns.
  const json::ReadOptions no_pos{.positions = false};
  for (const Case& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v.has_value());
    auto i = json::read<std::int64_t>(*v, no_pos);
    EXPECT_EQ(i ? std::to_string(*i) : i.error().display(), c.i64) << c.in;
    auto u = json::read<std::uint32_t>(*v, no_pos);
    EXPECT_EQ(u ? std::to_string(*u) : u.error().display(), c.u32) << c.in;
    auto d = json::read<double>(*v, no_pos);
    EXPECT_EQ(d ? json::format_double(*d) : d.error().display(), c.f64) << c.in;
    auto s = json::read<std::string>(*v, no_pos);
    EXPECT_EQ(s ? *s : s.error().display(), c.text) << c.in;
  }
  // One below the smallest i8, yet well inside i32, so the same value is refused by one read and
  // taken by the other.
  auto neg = json::parse("-129").value();
  EXPECT_EQ(json::read<std::int8_t>(neg, no_pos).error().message, "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(json::read<std::int32_t>(neg, no_pos).value(), -129);
  auto any = json::parse("[null]").value();
  // Reading as a pointer gives the address of the value itself and copies nothing, so the value
  // must outlive the pointer.
  EXPECT_EQ(json::read<const json::Value*>(any).value(), &any);
}

TEST(JsonRecordReader, DescribesStringsAsRustDebugDoes) {
  struct Case {
    std::string_view json_text;
    std::string_view description;
  };
  const Case cases[] = {
      {R"("plain")", R"(string "plain")"},
      {R"("q\"b\\s\/")", R"(string "q\"b\\s/")"},
      {R"("\t\n\r\u0000\u0007\u007f")", R"(string "\t\n\r\0\u{7}\u{7f}")"},
      {R"("é中😀")", "string \"é中😀\""},
      {R"("e\u0301")", R"(string "e\u{301}")"},
      {R"("a\u00a0b\u200bc\u2028")", R"(string "a\u{a0}b\u{200b}c\u{2028}")"},
      {R"("'")", R"(string "'")"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.json_text);
    ASSERT_TRUE(v.has_value()) << c.json_text;
    EXPECT_EQ(json::unexpected(*v), c.description);
  }
  // Floating values keep their `.0`, so the text tells them from integers; strings, numbers and
  // booleans show their value, and the others are only named.
  EXPECT_EQ(json::unexpected(json::Value::floating(3.0)), "floating point `3.0`");
  EXPECT_EQ(json::unexpected(json::Value::floating(-0.5)), "floating point `-0.5`");
  EXPECT_EQ(json::unexpected(json::Value::integer(-3)), "integer `-3`");
  EXPECT_EQ(json::unexpected(json::Value::boolean(false)), "boolean `false`");
  // A Value made without arguments is null.
  EXPECT_EQ(json::unexpected(json::Value()), "null");
  EXPECT_EQ(json::unexpected(json::Value::array()), "sequence");
  EXPECT_EQ(json::unexpected(json::Value::object()), "map");
}

TEST(JsonRecordReader, FormatsNameListsAndSupportsVariants) {
  using Names = std::vector<std::string_view>;
  // The wording depends on how many names there are: none gives a sentence of its own, one stands
  // alone, two are joined by `or`, and three or more follow `one of`.
  EXPECT_EQ(json::unknown_field_message("x", Names{}), "unknown field `x`, there are no fields");
  EXPECT_EQ(json::unknown_field_message("line", Names{"name", "done"}), "unknown field `line`, expected `name` or `done`");
  EXPECT_EQ(json::unknown_field_message("x", Names{"task_id"}), "unknown field `x`, expected `task_id`");
  EXPECT_EQ(json::unknown_variant_message("x", Names{}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(json::unknown_variant_message("x", Names{"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");

  const Names states{"running", "waiting", "unread", "seen", "failed", "handled"};
  auto doc = json::parse(R"(["seen", "done", 5, null])").value();
  const json::Array& a = *doc.as_array();
  // The result is the place in the list, counted from 0: `seen` comes after three others.
  EXPECT_EQ(json::read_variant(a[0], states).value(), 3u);
  EXPECT_EQ(json::read_variant(a[1], states).error().display(),
            "unknown variant `done`, expected one of `running`, `waiting`, `unread`, `seen`, `failed`, `handled` "
            "at line 1 column 15");
  EXPECT_EQ(json::read_variant(a[2], states).error().display(),
            "invalid type: integer `5`, expected variant identifier at line 1 column 18");
  // The last argument replaces the default expectation, `variant identifier`, for variants that
  // may take another form than a string.
  EXPECT_EQ(json::read_variant(a[3], states, {.positions = false}, "string or map").error().display(),
            "invalid type: null, expected string or map");
}

TEST(JsonRecordReader, DenyUnknownWithNoFieldsAndSortedOrder) {
  // `b` comes twice, on either side of `a`, and sorts after it, so the order of visiting decides
  // which fault is met first.
  auto v = json::parse(R"({"b":5,"a":"x","b":6})").value();
  {
    auto r = json::ObjectReader::open(v, "struct Empty").value();
    r.deny_unknown_fields();
    // No field was asked for, so the very first member is unknown, and the message uses the form
    // for an empty list.
    EXPECT_EQ(r.finish().error().display(), "unknown field `b`, there are no fields at line 1 column 4");
  }
  {
    // Text order: the wrong type of `b` comes first.
    auto r = json::ObjectReader::open(v, "struct S").value();
    (void)r.required<std::uint64_t>("a");
    (void)r.required<std::string>("b");
    // The second `b` would be a repetition, but the wrong type at column 6 stands earlier in the
    // text and is the one fault reported.
    EXPECT_EQ(r.finish().error().display(), "invalid type: integer `5`, expected a string at line 1 column 6");
  }
  {
    // Sorted order (a decoded argument map): `a` is visited first; no positions.
    const json::ReadOptions sorted{.positions = false, .order = json::MemberOrder::Sorted};
    auto r = json::ObjectReader::open(v, "struct S", sorted).value();
    (void)r.required<std::string>("b");
    (void)r.required<std::uint64_t>("a");
    // Asking for `b` first does not matter. Its wrong type is just as real, but `a` is visited
    // before it.
    EXPECT_EQ(r.finish().error().display(), "invalid type: string \"x\", expected u64");
  }
  {
    // The duplicate of `b` is found at the second `b`, after `a` was read fine.
    const json::ReadOptions sorted{.positions = false, .order = json::MemberOrder::Sorted};
    auto r = json::ObjectReader::open(v, "struct S", sorted).value();
    (void)r.required<std::string>("a");
    (void)r.required<std::uint64_t>("b");
    EXPECT_EQ(r.finish().error().display(), "duplicate field `b`");
  }
  {
    std::string keys;
    // Equal keys keep their text order when sorted, so b=5 stays before b=6; otherwise which of
    // the two counts as the repetition would be left to chance.
    for (const json::Member* m : json::members_in_order(v, json::MemberOrder::Sorted))
      keys += m->key + "=" + json::write(m->value) + " ";
    EXPECT_EQ(keys, "a=\"x\" b=5 b=6 ");
    // A value that is not an object has no members and gives an empty list, not an error.
    EXPECT_TRUE(json::members_in_order(json::Value::array(), json::MemberOrder::Text).empty());
  }
  {
    // `known` fields count for deny_unknown_fields and for duplicates.
    auto r = json::ObjectReader::open(v, "struct S").value();
    r.deny_unknown_fields();
    // Names the field without reading it, so no type is checked, yet a second `b` is still a
    // fault.
    r.known("b");
    (void)r.required<std::string>("a");
    EXPECT_EQ(r.finish().error().display(), "duplicate field `b` at line 1 column 18");
  }
}

// An inner record that the text may give as an object or as a two-element array.
struct Heading {
  std::string name;
  bool done = false;
};

// Chooses the form by the type of the value; whatever is not an array goes to the ObjectReader,
// which words the error for a wrong type. The options are passed on, so positions and member order
// follow the outer record.
std::expected<Heading, json::Error> read_heading(const json::Value& v, const json::ReadOptions& o) {
  if (v.is_array()) {
    json::ArrayReader a(v, o);
    Heading h;
    // Array elements are taken by position, so the order of these calls is the format. The text
    // passed along is used if the array ends too early. Unlike the object fields below, each
    // `next` gives its error at once.
    auto name = a.next<std::string>("struct ColumnHeadingSelection with 2 elements");
    if (!name) return std::unexpected(name.error());
    auto done = a.next<bool>("struct ColumnHeadingSelection with 2 elements");
    if (!done) return std::unexpected(done.error());
    // Refuses elements left over after the two that were read.
    if (auto f = a.finish(); !f) return std::unexpected(f.error());
    return Heading{*name, *done};
  }
  auto r = json::ObjectReader::open(v, "struct ColumnHeadingSelection", o);
  if (!r) return std::unexpected(r.error());
  // Applies to this record alone: the outer reader's own setting covers only the outer members.
  r->deny_unknown_fields();
  Heading h;
  h.name = r->required<std::string>("name");
  h.done = r->required<bool>("done");
  // Faults met by the two calls above come out here, so `h` may be returned only after this check.
  if (auto f = r->finish(); !f) return std::unexpected(f.error());
  return h;
}

std::string read_selection(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "syntax: " + v.error().display();
  auto r = json::ObjectReader::open(*v, "struct variant ColumnSetupSelection::Existing");
  if (!r) return r.error().display();
  r->deny_unknown_fields();
  // The tag that picks the variant is part of the object, so it has to be named or it would be
  // refused as unknown. Naming it first also puts it first in the list of expected fields.
  r->known("mode");
  // The nested reads use the outer reader's options, so their errors carry positions in the same
  // way.
  const auto& opts = r->options();
  // Reads a field through a function of the caller's. An error it returns is kept as the fault of
  // that member and comes out of `finish` like any other.
  auto headings = r->required_with("headings", [&](const json::Value& list) -> std::expected<std::vector<Heading>, json::Error> {
    const json::Array* items = list.as_array();
    // The wrong type is worded with the same helper and expectation style as the built-in reads,
    // so the error looks no different.
    if (items == nullptr) return std::unexpected(json::invalid_type(list, "a sequence", opts));
    std::vector<Heading> out;
    for (const json::Value& item : *items) {
      auto h = read_heading(item, opts);
      // The first bad heading ends the list; those after it are not looked at.
      if (!h) return std::unexpected(h.error());
      out.push_back(*h);
    }
    return out;
  });
  // Has to come before `headings` is used, since after a fault its content means nothing.
  if (auto f = r->finish(); !f) return f.error().display();
  std::string out;
  for (const Heading& h : headings) out += h.name + (h.done ? "+" : "-") + ";";
  return out;
}

TEST(JsonRecordReader, NestedRecordsAndArrayForms) {
  struct Case {
    std::string_view in;
    std::string_view result;
  };
  // Inner faults keep their place in the whole text: the missing `done` is reported at column 46,
  // the brace that closes the inner object. A short array is reported at its closing bracket with
  // the number of elements it has. In the row with `"done":1`, the wrong type wins over the
  // missing `name` and over the later `extra`.
  const Case cases[] = {
      {R"({"mode":"existing","headings":[{"name":"Todo","done":false},["Done",true]]})", "Todo-;Done+;"},
      {R"({"mode":"existing","headings":[]})", ""},
      {R"({"mode":"existing","headings":[{"name":"Todo","line":3}]})",
       "unknown field `line`, expected `name` or `done` at line 1 column 52"},
      {R"({"mode":"existing","headings":[{"name":"Todo"}]})", "missing field `done` at line 1 column 46"},
      {R"({"mode":"existing","headings":[["Todo"]]})",
       "invalid length 1, expected struct ColumnHeadingSelection with 2 elements at line 1 column 39"},
      {R"({"mode":"existing","headings":[["Todo",true,1]]})",
       "invalid length 3, expected fewer elements in array at line 1 column 46"},
      {R"({"mode":"existing","headings":{}})", "invalid type: map, expected a sequence at line 1 column 30"},
      {R"({"headings":[{"done":1}],"extra":1})", "invalid type: integer `1`, expected a boolean at line 1 column 22"},
      {R"({"mode":"existing","extra":1})",
       "unknown field `extra`, expected `mode` or `headings` at line 1 column 26"},
      {R"({"mode":"existing"})", "missing field `headings` at line 1 column 19"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_selection(c.in), c.result) << c.in;
}

TEST(JsonRecordReader, ArrayReaderTrailingOptionals) {
  auto v = json::parse(R"(["id", true])").value();
  json::ArrayReader a(v, {.positions = false});
  EXPECT_EQ(a.next<std::string>("struct variant DesktopIntent::SetCompleted with 4 elements").value(), "id");
  EXPECT_EQ(a.next<bool>("struct variant DesktopIntent::SetCompleted with 4 elements").value(), true);
  // Past the end an optional element is empty and not an error, which lets a shorter array leave
  // out its last parts.
  EXPECT_EQ(a.next_optional<std::string>().value(), std::nullopt);
  EXPECT_TRUE(a.at_end());
  EXPECT_TRUE(a.finish().has_value());
  // The same place is an error for a required element. The length in it is the number of elements
  // the array has, and the rest is the text passed to this call.
  EXPECT_EQ(a.next<std::string>("struct variant DesktopIntent::SetBody with 2 elements").error().display(),
            "invalid length 2, expected struct variant DesktopIntent::SetBody with 2 elements");
}

TEST(JsonValue, BuildsAndEditsObjectsInOrder) {
  json::Value rec = json::parse(R"({"source":"a","unknown":{"keep":[1,2]},"acked_at":null})").value();
  // The key exists, so its value is replaced where it stands, and the members around it, unknown
  // ones included, keep their order.
  rec.set("acked_at", json::Value::integer(1700000000000));
  // A new key is put at the end.
  rec.set("task_id", json::Value::string("t-1"));
  EXPECT_EQ(json::write(rec), R"({"source":"a","unknown":{"keep":[1,2]},"acked_at":1700000000000,"task_id":"t-1"})");
  // A signed value that is not negative is stored as UInt, as the parser does it. Without that,
  // built and parsed values would differ although they are written alike.
  EXPECT_EQ(json::Value::integer(5).type(), json::Value::Type::UInt);
  EXPECT_EQ(json::Value::integer(5), json::Value::unsigned_integer(5));
  // The kind is part of equality: 1 and 1.0 are written differently and are different values.
  EXPECT_NE(json::Value::integer(1), json::Value::floating(1.0));
  // A missing key gives a null pointer, so callers have to check before they follow it; the next
  // line may, because `source` is known to be there.
  EXPECT_EQ(rec.find("missing"), nullptr);
  EXPECT_EQ(*rec.find("source")->as_string(), "a");
}

}  // namespace

namespace {

// Byte-level mutations of a document that exercises every token: whatever the
// reader accepts must write back to text that reads as the same value, and
// whatever it refuses must carry a position inside the text.
TEST(JsonReader, MutatedInputsRoundTripOrFailWithPosition) {
  // Covers escapes, a surrogate pair, raw UTF-8, an empty key, nested empty containers and numbers
  // of each kind, so that small edits land in many parts of the reader.
  const std::string seed =
      "{\"a\": [1, -2, 3.5e-3, 18446744073709551615, true, false, null],\n"
      " \"s\": \"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00 \xe4\xb8\xad\",\n"
      " \"o\": {\"\": {}, \"k\": [[], [{}]]}, \"n\": -0.0e+1}";
  // If the seed itself were refused, most mutations would be refused too and the test would say
  // little.
  ASSERT_TRUE(json::parse(seed).has_value());
  // Besides the bytes of JSON syntax it has a control character, 0x7f, and lone lead and
  // continuation bytes, so edits also break strings and their UTF-8.
  const char alphabet[] = "{}[]\",:\\/ \n0123456789.-+eEtrufalsn\x01\x7f\x80\xbf\xc3\xe2\xed\xf0\xff";
  // A fixed start gives the same mutations in each run, so a failure can be repeated. It must not
  // be 0, since shifts and exclusive ors of 0 stay 0.
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(next() % 3);
    // The check for empty text guards the remainder below, which would otherwise divide by zero.
    for (int k = 0; k < edits && !text.empty(); ++k) {
      const std::size_t at = next() % text.size();
      // The array's last byte is the NUL that ends the literal; subtracting 1 keeps it from being
      // picked.
      const char c = alphabet[next() % (sizeof alphabet - 1)];
      // Replaces the byte at `at`, puts a new one before it, or removes it.
      switch (next() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1);
      }
    }
    auto v = json::parse(text);
    if (!v) {
      const json::Error& e = v.error();
      EXPECT_GE(e.line, 1u) << text;
      // Text with n newlines has n + 1 lines, so a fault after the last newline is still within
      // the bound.
      EXPECT_LE(e.line, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1) << text;
      // A loose bound, the size of the whole text and not of the line. Column 0 is allowed, as for
      // a fault right after a newline.
      EXPECT_LE(e.column, text.size()) << text;
      continue;
    }
    ++accepted;
    // Both styles must keep the value. Comparing it with `back` works although the white space
    // differs, because equality leaves positions out.
    for (bool pretty : {false, true}) {
      const std::string written = json::write(*v, pretty);
      auto back = json::parse(written);
      ASSERT_TRUE(back.has_value()) << text << "\n-> " << written << "\n" << back.error().display();
      EXPECT_EQ(*back, *v) << text;
      // Writing must also settle after one pass: the text made from the value read back is the
      // same again.
      EXPECT_EQ(json::write(*back, pretty), written);
    }
  }
  // Guards against a run in which nearly everything was refused and the round trip was hardly
  // tried.
  EXPECT_GT(accepted, 100u);
}

}  // namespace

// An empty optional still writes its key, with null as the value, so the set of keys does not
// depend on the data. A filled one is written like the plain type, escapes included.
TEST(JsonWriter, OptionalFieldsWriteNullWhenEmpty) {
  std::string out;
  vorn::json::Writer w(out);
  w.begin_object()
      .field("a", std::optional<std::string>("x\"y"))
      .field("b", std::optional<std::string>())
      .field("c", std::optional<std::int64_t>(-3))
      .field("d", std::optional<std::int64_t>())
      .end_object();
  EXPECT_EQ(out, R"({"a":"x\"y","b":null,"c":-3,"d":null})");
}
