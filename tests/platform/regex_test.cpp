/*
 * Checks a Unicode-aware regular expression wrapper: compiling patterns, searching, replacing,
 * escaping and sharing between threads. Tests compile through must_compile and then compare
 * matches, with offsets counted in bytes of the whole subject. The later tests cover failing
 * input: bad patterns, runaway backtracking and invalid UTF-8.
 */
#include "platform/regex.hpp"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::regex {
namespace {

// A failed compile is recorded, and the caller still gets a usable Regex so that the rest of the
// test can run.
Regex must_compile(std::string_view pattern, Options options = {}) {
  auto r = Regex::compile(pattern, options);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().message);
  if (!r) return *Regex::compile("(?!)");
  return std::move(*r);
}

TEST(Regex, UnicodeClassesAndAnchors) {
  struct Case {
    std::string_view pattern;
    std::string_view subject;
    bool matches;
  };
  // In the second "été" row, the "é" after "ét" is itself a word character, so there is no
  // boundary and no match. An ASCII-only \b would get both rows wrong.
  const Case cases[] = {
      // \s takes Unicode white space: the ideographic space and NBSP.
      {"^a\\sb$", "a\u3000b", true},
      {"^a\\sb$", "a\u00a0b", true},
      // \S is one non-space character, also outside ASCII.
      {"^\\S$", "字", true},
      // \b sees letters of every script as word characters.
      {"\\bété\\b", "un été chaud", true},
      {"\\bét\\b", "un été chaud", false},
      {"\\b字\\b", "字", true},
      // $ is the very end only: a trailing line feed is not skipped.
      {"a$", "a\n", false},
      {"a$", "a", true},
      {"(?m)a$", "a\nb", true},
      // Inline flags.
      {"(?i)<IMG\\b", "<img src=x>", true},
      {"(?s)a.b", "a\nb", true},
      {"a.b", "a\nb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(must_compile(c.pattern).is_match(c.subject), c.matches)
        << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, OptionsMatchTheInlineFlags) {
  EXPECT_TRUE(must_compile("abc", {.caseless = true}).is_match("xABCx"));
  EXPECT_TRUE(must_compile("a.b", {.dot_all = true}).is_match("a\nb"));
  EXPECT_TRUE(must_compile("^b", {.multiline = true}).is_match("a\nb"));
  EXPECT_FALSE(must_compile("^b").is_match("a\nb"));
}

TEST(Regex, GroupsAndOffsets) {
  // Both trailing groups are optional. On "key=" followed by "字" neither takes part, so the first
  // match ends right after the equals sign.
  auto re = must_compile("(\\w+)=(\\d+)?(x)?");
  auto m = re.find("key=字 a=12");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(re.capture_count(), 3u);
  EXPECT_EQ(m->size(), 4u);
  EXPECT_EQ(m->group(0), "key=");
  EXPECT_EQ(m->group(1), "key");
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(m->group(2), "");
  // The text of an unused group is empty, just like a group that matched nothing; matched() and
  // the npos offset tell the two apart.
  EXPECT_EQ(m->begin(2), std::string_view::npos);
  // Valid groups are 0 to 3; a higher number counts as unmatched.
  EXPECT_FALSE(m->matched(9));

  auto second = re.find("key=字 a=12", m->end());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)[1], "a");
  EXPECT_EQ((*second)[2], "12");
  // The search resumed at byte 4, yet offsets still count from the start of the subject: 4 bytes
  // for "key=", 3 for the ideograph and 1 for the space put "a" at 8.
  EXPECT_EQ(second->begin(), std::string_view("key=字 ").size());
}

TEST(Regex, FindAllAndEmptyMatches) {
  auto words = must_compile("[a-z]+");
  std::vector<std::string> found;
  for (const auto& m : words.find_all("ab, cd;ef")) found.emplace_back(m.group(0));
  EXPECT_EQ(found, (std::vector<std::string>{"ab", "cd", "ef"}));

  // An empty match advances one character (not one byte) each time.
  auto empty = must_compile("x*");
  // The empty matches fall at bytes 0, 1, 4 and 5, since the middle character takes three bytes,
  // which gives four dashes.
  EXPECT_EQ(empty.replace_all_literal("a字b", "-"), "-a-字-b-");
  EXPECT_EQ(empty.find_all("").size(), 1u);
  // The first match takes both letters and a second, empty one follows at the end, hence two
  // dashes.
  EXPECT_EQ(must_compile("x*").replace_all_literal("xx", "-"), "--");

  // Early stop.
  int seen = 0;
  // Returning false ends the loop: the first call gives 1 < 2 and goes on, the second gives 2 < 2
  // and stops before "c".
  words.for_each("a b c", [&](const Match&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(Regex, ReplaceWithCallback) {
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote, which would end a plain one.
  auto src = must_compile(R"re((?i)<img\b[^>]*?\bsrc\s*=\s*"([^"]*)")re");
  const std::string html = R"(<p><IMG alt="" src="a.png"><img src="b.png"></p>)";
  const std::string out = src.replace_all(html, [](const Match& m, std::string& o) {
    const std::string_view whole = m.group(0);
    // Offsets refer to the whole subject, so the match start is subtracted to index into the
    // match. For the first image that is 20 - 3 = 17 characters, up to and including the opening
    // quote.
    o.append(whole.substr(0, m.begin(1) - m.begin(0)));
    o.append("images/");
    o.append(m.group(1));
    // The closing quote belongs to the match but not to group 1, so it has to be written back.
    o.push_back('"');
  });
  EXPECT_EQ(out, R"(<p><IMG alt="" src="images/a.png"><img src="images/b.png"></p>)");
  EXPECT_EQ(must_compile("z").replace_all_literal("abc", "$1\\"), "abc");
  // The replacement is copied as it stands: "$1" is no group reference and the backslash escapes
  // nothing.
  EXPECT_EQ(must_compile("b").replace_all_literal("abc", "$1\\"), "a$1\\c");
}

TEST(Regex, EscapedLiteralsMatchOnlyThemselves) {
  const std::string_view literals[] = {
      "a.b", "[x]", "(a|b)*", "^$", "\\d+", "C++ {2}", "#tag - ~x & y", "张三.", "tab\there",
      "nul\0in"};
  for (std::string_view lit : literals) {
    const std::string pattern = fmt::format("^{}$", escape(lit));
    auto re = must_compile(pattern);
    EXPECT_TRUE(re.is_match(lit)) << pattern;
    // Only the literal: changing any one byte of it breaks the match.
    for (std::size_t i = 0; i < lit.size(); ++i) {
      // Replacing one byte of a multibyte character would leave invalid UTF-8, so only ASCII bytes
      // are changed.
      if ((static_cast<unsigned char>(lit[i]) & 0x80) != 0) continue;
      std::string other(lit);
      // A "q" becomes "r", so the copy differs from the literal in every round.
      other[i] = other[i] == 'q' ? 'r' : 'q';
      EXPECT_FALSE(re.is_match(other)) << pattern << " on " << other;
    }
  }
  // In an extended pattern the escaped space and '#' stay literal too.
  EXPECT_TRUE(must_compile("(?x)^" + escape("a #b") + "$").is_match("a #b"));
  EXPECT_EQ(escape("a.b_字"), "a\\.b_字");
}

TEST(Regex, CompileErrorsAreReported) {
  auto r = Regex::compile("a(b");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("missing closing parenthesis"), std::string::npos)
      << r.error().message;
  // Offset 3 is the end of the pattern, where the closing parenthesis was still awaited.
  EXPECT_EQ(r.error().offset, 3u);
  EXPECT_FALSE(Regex::compile("[z-a]").has_value());
}

TEST(Regex, MatchLimitCountsAsNoMatch) {
  // Catastrophic backtracking without JIT shortcuts: nested quantifiers on a
  // subject that almost matches.
  auto re = must_compile("^(a+)+$");
  // Forty letters can be divided among the nested repeats in 2^39 ways, and the final "!" makes
  // each of them fail. Without the letter that spoils it, the last check below matches at once.
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_FALSE(re.is_match(subject));
  EXPECT_TRUE(re.find_all(subject).empty());
  EXPECT_TRUE(re.is_match(std::string(40, 'a')));
}

TEST(Regex, InvalidUtf8SubjectsStillMatchTheirValidParts) {
  // 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte character that the following
  // space does not complete.
  const std::string subject = "ok \xff\xfe bad \xc3 end";
  EXPECT_TRUE(must_compile("end$").is_match(subject));
  EXPECT_EQ(must_compile("\\w+").find_all(subject).size(), 3u);  // ok, bad, end
  // In the pattern \xff means the character U+00FF, which is not the same as a raw 0xff byte in
  // the subject.
  EXPECT_FALSE(must_compile("\\xff").is_match(subject));
}

TEST(Regex, SharedBetweenThreads) {
  auto re = must_compile("(\\d+)");
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread adds only to its own
  // element, so no lock is needed.
  std::vector<int> sums(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        for (const auto& m : re.find_all("1 2 3 4")) sums[t] += std::stoi(std::string(m[1]));
    });
  }
  for (auto& th : threads) th.join();
  // Each pass adds 1 + 2 + 3 + 4 = 10, and 500 passes make 5000.
  for (int s : sums) EXPECT_EQ(s, 5000);
}

}  // namespace
}  // namespace vorn::regex
