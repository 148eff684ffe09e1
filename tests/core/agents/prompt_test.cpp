/*
 * Checks how an agent's reply about a task document becomes an alignment report, and how that
 * report is printed as JSON. A reply passes through two stages: text is cut out and decoded, where
 * one fault fails the whole call, and then each verdict is judged by itself and either accepted or
 * rejected with a reason. Stable IDs that no verdict claimed end up in the missing list. The tests
 * share one small document and two builders, so a table row holds only the part of the reply that
 * matters to it. Most tests are tables whose row name is printed on failure.
 */
#include "core/agents/prompt.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace vorn;
using prompt::AlignmentReviewReport;
using prompt::AlignmentVerdict;
using prompt::Confidence;
using prompt::RejectedVerdict;
using prompt::VerdictKind;

// A task document with three stable IDs (listed out of order) and one task
// without an ID.
model::Document document() {
  // The IDs are stored as ccc333, aaa111, bbb222, while the tests expect missing IDs in sorted
  // order, so a report that merely followed document order would fail.
  model::Document doc;
  for (const char* id : std::initializer_list<const char*>{"ccc333", "aaa111", nullptr, "bbb222"}) {
    model::Task task;
    // The null entry leaves the ID unset. That task must never show up in a missing list, since no
    // verdict could name it.
    if (id != nullptr) task.id = id;
    task.body = "task";
    doc.tasks.push_back(task);
  }
  return doc;
}

// Doubled braces are literal braces to fmt. The tail lands after the closing bracket of the list,
// so it has to bring its own leading comma. An empty list with the tail ,"truncated":null gives 61
// characters, the null ending at column 60, which is the column the decode error reports.
std::string reply_with(std::string_view verdicts, std::string_view tail = "") {
  return fmt::format(R"({{"schema":"vorn.alignment.v1","verdicts":[{}]{}}})", verdicts, tail);
}

// The defaults match what decoding yields for omitted fields: low confidence, empty reason, no
// citations and no percent. The braces take the fields in another order than the parameters, with
// confidence and reason ahead of the citations.
AlignmentVerdict verdict(std::string id, VerdictKind kind, std::vector<std::string> citations = {},
                         std::optional<std::uint8_t> percent = std::nullopt,
                         Confidence confidence = Confidence::Low, std::string reason = "") {
  return AlignmentVerdict{std::move(id), kind, confidence, std::move(reason), std::move(citations), percent};
}

// A done verdict is accepted only with a citation, so this carries one and leaves the other
// optional fields out. Its 66 characters count towards the error columns expected below.
const std::string done_a = R"({"task_id":"aaa111","verdict":"done","citations":["src/a.cpp:12"]})";

// Where the JSON object is taken from, and how the reply is decoded.
TEST(ReviewAlignment, FindsAndDecodesTheReplyObject) {
  struct Case {
    std::string name;
    std::string reply;
    std::string outcome;  // "ok" or the error's display text
  };
  const std::string invalid = "invalid alignment response: ";
  // The text before the verdict is 42 characters, the verdict 66 and the closing brackets 2, so
  // the object is 110 long. With " Done." appended, the first stray letter sits at column 112.
  const std::string object = reply_with(done_a);
  // A closed fence wins over braces: the fenced prose row fails although a good object follows the
  // fence. Otherwise the span from the first opening to the last closing brace is used, except
  // that a reply starting with a brace is decoded whole, so text after it is an error. Columns
  // count within the text taken, not within the reply.
  const std::vector<Case> cases = {
      {"bare object", "  \n" + object + "\n", "ok"},
      {"fenced block", "```json\n" + object + "\n```", "ok"},
      {"fenced block in prose", "Here it is:\n```json\n" + object + "\n```\nThanks!", "ok"},
      {"fence without line break", "Result: ```" + object + "```", "ok"},
      {"object in prose", "Sure. " + object + " Hope that helps.", "ok"},
      {"unclosed fence falls back to braces", "```json\n" + object + " and more", "ok"},
      {"empty fenced block", "Nothing:\n```json\n```",
       invalid + "response is not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"fenced prose", "See\n```\nno json here\n```\n" + object,
       invalid + "response is not valid JSON: expected ident at line 1 column 2"},
      {"text after a leading object", object + " Done.",
       invalid + "response is not valid JSON: trailing characters at line 1 column 112"},
      {"closing brace before opening brace", "oops } then {", invalid + "no JSON object found in the response"},
      {"no braces", "I could not check the tasks.", invalid + "no JSON object found in the response"},
      {"empty reply", " \n\t", invalid + "no JSON object found in the response"},
      {"not an object", "```\n[1]\n```",
       invalid + "response is not valid JSON: invalid type: sequence, expected struct AlignmentResponse at line 1 column 0"},
      {"missing verdicts", R"({"truncated":true})",
       invalid + "response is not valid JSON: missing field `verdicts` at line 1 column 18"},
      {"truncated null", reply_with("", R"(,"truncated":null)"),
       invalid + "response is not valid JSON: invalid type: null, expected a boolean at line 1 column 60"},
      {"unknown verdict word", reply_with(R"({"task_id":"aaa111","verdict":"finished"})"),
       invalid + "response is not valid JSON: unknown variant `finished`, expected one of `done`, `partial`, "
                 "`not_started`, `evidence_broken`, `stale`, `unknown` at line 1 column 82"},
      {"confidence word is case-sensitive",
       reply_with(R"({"task_id":"aaa111","verdict":"unknown","confidence":"High"})"),
       invalid + "response is not valid JSON: unknown variant `High`, expected one of `high`, `medium`, `low` "
                 "at line 1 column 101"},
      {"key given twice", reply_with(R"({"task_id":"aaa111","verdict":"unknown","task_id":"bbb222"})"),
       invalid + "response is not valid JSON: duplicate field `task_id` at line 1 column 91"},
      {"percent above 255", reply_with(R"({"task_id":"aaa111","verdict":"partial","percent":300})"),
       invalid + "response is not valid JSON: invalid value: integer `300`, expected u8 at line 1 column 95"},
      {"negative percent", reply_with(R"({"task_id":"aaa111","verdict":"done","percent":-1})"),
       invalid + "response is not valid JSON: invalid value: integer `-1`, expected u8 at line 1 column 91"},
      {"citation not a string", reply_with(R"({"task_id":"aaa111","verdict":"done","citations":[12]})"),
       invalid + "response is not valid JSON: invalid type: integer `12`, expected a string at line 1 column 94"},
      {"reason null", reply_with(R"({"task_id":"aaa111","verdict":"done","reason":null})"),
       invalid + "response is not valid JSON: invalid type: null, expected a string at line 1 column 92"},
  };
  const model::Document doc = document();
  for (const Case& c : cases) {
    auto report = prompt::review_alignment(doc, c.reply);
    // Success and failure are folded into one string, so a single comparison covers both and a
    // mismatch prints the actual error.
    const std::string outcome = report ? "ok" : report.error().display();
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (report) {
      // Each row that decodes holds the same single verdict, so the same result is due however the
      // object was wrapped.
      EXPECT_EQ(report->accepted, (std::vector{verdict("aaa111", VerdictKind::Done, {"src/a.cpp:12"})})) << c.name;
      EXPECT_EQ(report->missing, (std::vector<std::string>{"bbb222", "ccc333"})) << c.name;
    } else {
      // The kind is checked besides the text: a reply without an object and one with a bad field
      // both report the same kind.
      EXPECT_EQ(report.error().kind(), error::Kind::InvalidAlignmentResponse);
    }
  }
}

TEST(ReviewAlignment, EmptyVerdictListLeavesEveryStableIdMissing) {
  // The schema key is left out here, and so is truncated: the first is not required and the second
  // defaults to false.
  auto report = prompt::review_alignment(document(), R"({"verdicts":[]})");
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(*report, (AlignmentReviewReport{{}, {}, {"aaa111", "bbb222", "ccc333"}, false}));
  EXPECT_EQ(prompt::report_json(*report),
            R"({"accepted":[],"rejected":[],"missing":["aaa111","bbb222","ccc333"],"truncated":false})");
}

// Each verdict goes through the tests in order; the first failing one decides.
TEST(ReviewAlignment, JudgesEveryVerdictInReplyOrder) {
  struct Case {
    std::string name;
    // Holds the elements of the verdicts array without its brackets, joined by commas where there
    // are several.
    std::string verdicts;
    std::vector<AlignmentVerdict> accepted;
    std::vector<RejectedVerdict> rejected;
    // A rejected verdict removes its ID from this list as well, provided the ID is in the
    // document.
    std::vector<std::string> missing;
  };
  const std::string no_citation = "a done or partial verdict requires at least one path:line citation";
  const std::string unknown_id = "unknown task id; not present in the document";
  const std::string duplicate = "duplicate verdict for the same task";
  const std::string percent = "percent must be between 1 and 99";
  // An unknown ID is reported as unknown even on its second appearance, so that test precedes the
  // duplicate one. IDs are compared case-sensitively. The percent range of 1 to 99 binds partial
  // verdicts only: done with 150 is kept, partial with 100 is rejected, and null counts as absent.
  // Values over 255 never get this far, because decoding already fails the whole reply.
  const std::vector<Case> cases = {
      {"all fields kept as decoded",
       R"({"task_id":"aaa111","verdict":"partial","confidence":"high","reason":"half","citations":["a:1","b c/d.rs:+7"],"percent":50,"extra":[1]})",
       {verdict("aaa111", VerdictKind::Partial, {"a:1", "b c/d.rs:+7"}, 50, Confidence::High, "half")},
       {},
       {"bbb222", "ccc333"}},
      {"done needs a citation, unknown does not",
       R"({"task_id":"aaa111","verdict":"done"},{"task_id":"bbb222","verdict":"unknown","confidence":"medium"})",
       {verdict("bbb222", VerdictKind::Unknown, {}, std::nullopt, Confidence::Medium)},
       {{"aaa111", no_citation}},
       {"ccc333"}},
      {"citations of other verdicts are checked when present",
       R"({"task_id":"aaa111","verdict":"stale","citations":["src/a.cpp"]},{"task_id":"bbb222","verdict":"not_started","citations":["x.md:3"]})",
       {verdict("bbb222", VerdictKind::NotStarted, {"x.md:3"})},
       {{"aaa111", R"(citation "src/a.cpp" is not in path:line form)"}},
       {"ccc333"}},
      {"the first bad citation is named, escaped",
       R"({"task_id":"aaa111","verdict":"done","citations":["ok.rs:1","tab\there:\"q\"\\:0","x:y"]})",
       {},
       {{"aaa111", R"(citation "tab\there:\"q\"\\:0" is not in path:line form)"}},
       {"bbb222", "ccc333"}},
      {"control characters in a citation",
       R"({"task_id":"aaa111","verdict":"evidence_broken","citations":["a\u0001\u0000\n\r:0"]})",
       {},
       {{"aaa111", R"(citation "a\u{1}\0\n\r:0" is not in path:line form)"}},
       {"bbb222", "ccc333"}},
      {"a duplicate is rejected even when the first was rejected",
       R"({"task_id":"aaa111","verdict":"done"},)" + done_a,
       {},
       {{"aaa111", no_citation}, {"aaa111", duplicate}},
       {"bbb222", "ccc333"}},
      {"a duplicate of an accepted verdict",
       done_a + "," + done_a,
       {verdict("aaa111", VerdictKind::Done, {"src/a.cpp:12"})},
       {{"aaa111", duplicate}},
       {"bbb222", "ccc333"}},
      {"unknown IDs are rejected each time and claim nothing",
       R"({"task_id":"zzz999","verdict":"unknown"},{"task_id":"zzz999","verdict":"unknown"},{"task_id":"AAA111","verdict":"unknown"})",
       {},
       {{"zzz999", unknown_id}, {"zzz999", unknown_id}, {"AAA111", unknown_id}},
       {"aaa111", "bbb222", "ccc333"}},
      {"partial percent bounds",
       R"({"task_id":"aaa111","verdict":"partial","citations":["a:1"],"percent":0},)"
       R"({"task_id":"bbb222","verdict":"partial","citations":["a:1"],"percent":100},)"
       R"({"task_id":"ccc333","verdict":"partial","citations":["a:1"],"percent":null})",
       {verdict("ccc333", VerdictKind::Partial, {"a:1"})},
       {{"aaa111", percent}, {"bbb222", percent}},
       {}},
      {"percent outside partial is kept",
       R"({"task_id":"aaa111","verdict":"done","citations":["a:1"],"percent":150},)"
       R"({"task_id":"bbb222","verdict":"partial","citations":["a:1"],"percent":99},)"
       R"({"task_id":"ccc333","verdict":"partial","citations":["a:1"],"percent":1})",
       {verdict("aaa111", VerdictKind::Done, {"a:1"}, 150), verdict("bbb222", VerdictKind::Partial, {"a:1"}, 99),
        verdict("ccc333", VerdictKind::Partial, {"a:1"}, 1)},
       {},
       {}},
      {"a rejected verdict still claims its task",
       R"({"task_id":"ccc333","verdict":"partial","citations":["a:1"],"percent":100})",
       {},
       {{"ccc333", percent}},
       {"aaa111", "bbb222"}},
  };
  const model::Document doc = document();
  for (const Case& c : cases) {
    // The truncated flag is set in every row to show that it reaches the report whatever happens
    // to the verdicts.
    auto report = prompt::review_alignment(doc, reply_with(c.verdicts, R"(,"truncated":true)"));
    // A fatal check, because the lines below dereference the report. It ends the whole test, so
    // later rows do not run after a failed decode.
    ASSERT_TRUE(report.has_value()) << c.name << ": " << report.error().display();
    EXPECT_EQ(report->accepted, c.accepted) << c.name;
    EXPECT_EQ(report->rejected, c.rejected) << c.name;
    EXPECT_EQ(report->missing, c.missing) << c.name;
    EXPECT_TRUE(report->truncated) << c.name;
  }
}

TEST(ReviewAlignment, CitationForm) {
  struct Case {
    std::string_view citation;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"src/main.rs:12", true},     {"src/main.rs:+12", true},   {"src/main.rs:12:4", true},
      {"C:\\x\\y.cpp:4294967295", true}, {"a:007", true},      {"  x :1", true},
      {"src/main.rs", false},       {":12", false},              {"  :12", false},
      {"src/main.rs: 12", false},   {"src/main.rs:0", false},    {"src/main.rs:-1", false},
      {"src/main.rs:4294967296", false}, {"src/main.rs:", false}, {"src/main.rs:+", false},
      {"src/main.rs:++1", false},   {"src/main.rs:12 ", false},  {"src/main.rs:１２", false},
      {"src/main.rs:99999999999999999999999", false},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt::is_path_line(c.citation), c.ok) << c.citation;
}

TEST(ReviewAlignment, ReportJsonKeysAndWords) {
  AlignmentReviewReport report;
  // The report is filled by hand, so the printer is tested apart from the review. It prints what
  // it is given: the second verdict is partial without a citation, which the review would have
  // rejected.
  report.accepted = {verdict("aaa111", VerdictKind::EvidenceBroken, {"a:1"}, std::nullopt, Confidence::Medium, "r"),
                     verdict("bbb222", VerdictKind::Partial, {}, 40)};
  report.rejected = {{"zzz999", "unknown task id; not present in the document"}};
  report.missing = {"ccc333"};
  report.truncated = true;
  // Fields at their defaults are still written out, as null, an empty string or an empty list, and
  // the order of the keys is fixed by this comparison.
  EXPECT_EQ(prompt::report_json(report),
            R"({"accepted":[{"task_id":"aaa111","verdict":"evidence_broken","confidence":"medium","reason":"r",)"
            R"("citations":["a:1"],"percent":null},{"task_id":"bbb222","verdict":"partial","confidence":"low",)"
            R"("reason":"","citations":[],"percent":40}],"rejected":[{"task_id":"zzz999","reason":"unknown task id; )"
            R"(not present in the document"}],"missing":["ccc333"],"truncated":true})");
}

}  // namespace
