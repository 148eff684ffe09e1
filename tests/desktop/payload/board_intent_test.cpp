/*
 * Feeds small JSON texts to the readers for board intents and column setup selections, and
 * compares the outcome with an expected value or an exact error message. A table row flows through
 * `check`, which parses the text, calls the reader on the tree and then takes the branch that
 * matches the kind of expectation. The message tables pin both the wording and which of several
 * problems is reported first, so reordering checks in a reader can break them. The last test goes
 * the other way, from a selection to text.
 */
#include "desktop/payload/board_intent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "desktop/commands/dispatch.hpp"

namespace vorn::desktop::payload {
namespace {

using column_setup::ColumnHeadingSelection;
using column_setup::ColumnSetupSelection;
using Intent = DesktopIntent;

// The type of the initialiser picks the alternative: an `Intent` makes a success row, a string
// literal or `std::string` makes a failure row. T must therefore not be `std::string` itself.
template <class T>
using Expect = std::variant<T, std::string>;  // the value, or the reader's message

// One table row. It stays an aggregate so that the tables can be written as nested braces without
// a constructor.
template <class T>
struct Case {
  // Also streamed into each assertion, because the loop in `check` gives no other hint about which
  // row failed.
  const char* json;
  Expect<T> expect;
};

// T has to be named at the call, as in `check<Intent>({...}, read_intent)`, since it can't be
// deduced from a braced list; Reader is deduced. The function must return void because the ASSERT
// macros use a plain return. A failed ASSERT leaves the remaining rows unrun, while a failed
// EXPECT lets the loop go on.
template <class T, class Reader>
void check(const std::vector<Case<T>>& cases, Reader read) {
  for (const Case<T>& c : cases) {
    // Each row must be well-formed JSON, as only the reader's errors are under test. That includes
    // rows with a repeated key: the parser has to let `"id":"a","id":"b"` through for the reader
    // to report the duplicate.
    auto doc = json::parse(c.json);
    ASSERT_TRUE(doc.has_value()) << c.json;
    auto got = read(*doc, Call::options());
    // `get_if` gives null when the row holds a value, so this one test both picks the branch and
    // fetches the message.
    if (const std::string* message = std::get_if<std::string>(&c.expect)) {
      // Has to be fatal: the next line calls `error()`, which is meaningful only when there is no
      // value.
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().display(), *message) << c.json;
    } else {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().display();
      // Compares with `==` inside EXPECT_TRUE, so a mismatch prints the row's JSON but not the two
      // values.
      EXPECT_TRUE(*got == std::get<T>(c.expect)) << c.json;
    }
  }
}

// Leaving out `column` gives nullopt, the expected result both for `"column":null` and for an
// object without that key.
Intent add(std::string body, std::optional<std::string> column = std::nullopt) {
  return Intent{Intent::AddTask{std::move(body), std::move(column)}};
}
// The task id is fixed to "a", so rows using this helper must carry that id. The default scope
// mirrors what the reader fills in when `scope` is absent: `priority(2)` stands for id "a",
// priority 2, scope Task.
Intent priority(std::optional<std::uint8_t> p, PriorityScope scope = PriorityScope::Task) {
  return Intent{Intent::SetPriority{"a", p, scope}};
}
// Fixes the id to "a" and the column to "done"; only the target and the two optional members vary
// between rows.
Intent move(MoveTarget target, std::optional<std::string> note = std::nullopt,
            std::optional<EvidenceRange> evidence = std::nullopt) {
  return Intent{Intent::MoveTask{"a", "done", std::move(target), std::move(note), std::move(evidence)}};
}

// Shared by the object and the array tables. Messages are compared as whole strings, so the order
// of the names matters as much as their spelling; a new intent variant has to be added here in the
// position where the reader lists it.
const std::string kSevenVariants =
    "one of `add_task`, `set_completed`, `set_partial`, `set_failed`, `set_body`, `set_priority`, `move_task`";

// Covers accepted objects. The tag may stand anywhere among the members, and for the optional
// members null means the same as absent. Unknown members are skipped, as with `extra` in
// `set_body` or `task_id` beside `column_end`. A scope can be a plain string or a map with one key
// whose content is null or `{}`. Evidence can be an object or a two-element array in the order
// from, to. Priority takes both ends of the u8 range, 0 and 255.
TEST(IntentReader, Variants) {
  check<Intent>(
      {
          {R"({"type":"add_task","body":"x"})", add("x")},
          {R"({"body":"x","column":null,"type":"add_task"})", add("x")},
          {R"({"column":"doing","body":"x","type":"add_task"})", add("x", "doing")},
          {R"({"type":"set_completed","id":"a","completed":true})", Intent{Intent::SetCompleted{"a", true, {}, {}}}},
          {R"({"type":"set_completed","id":"a","completed":false,"note":"n","evidence":{"to":"t","from":"f"}})",
           Intent{Intent::SetCompleted{"a", false, "n", EvidenceRange{"f", "t"}}}},
          {R"({"type":"set_completed","id":"a","completed":true,"note":null,"evidence":null})",
           Intent{Intent::SetCompleted{"a", true, {}, {}}}},
          {R"({"type":"set_partial","id":"a","percent":40,"note":"half"})", Intent{Intent::SetPartial{"a", 40, "half"}}},
          {R"({"type":"set_failed","id":"a","note":"no"})", Intent{Intent::SetFailed{"a", "no"}}},
          {R"({"type":"set_body","id":"a","body":"b","extra":[1]})", Intent{Intent::SetBody{"a", "b"}}},
          {R"({"type":"set_priority","id":"a","priority":null})", priority(std::nullopt)},
          {R"({"type":"set_priority","id":"a"})", priority(std::nullopt)},
          {R"({"type":"set_priority","id":"a","priority":2,"scope":"subtree"})", priority(2, PriorityScope::Subtree)},
          {R"({"type":"set_priority","id":"a","priority":0,"scope":{"subtree":null}})",
           priority(0, PriorityScope::Subtree)},
          {R"({"type":"set_priority","id":"a","priority":255,"scope":{"task":{}}})", priority(255)},
          {R"({"type":"move_task","id":"a","column":"done","target":{"type":"column_start"}})",
           move(MoveTarget::column_start())},
          {R"({"type":"move_task","id":"a","column":"done","target":{"type":"column_end","task_id":"z"}})",
           move(MoveTarget::column_end())},
          {R"({"type":"move_task","id":"a","column":"done","target":{"task_id":"b","type":"after"},"note":"n",
               "evidence":["f","t"]})",
           move(MoveTarget::after("b"), "n", EvidenceRange{"f", "t"})},
      },
      read_intent);
}

// Covers rejected objects; the reader reports one problem and stops. With `percent` 300 and `note`
// 1, the message is about `note`, because it sorts before `percent`. Range and type are separate
// errors: 300 and -1 are integers outside 0 to 255, while 40.5, 5.0 and 1e2 are refused as
// floating point even when the number is whole. Null is fine for `priority` but not for `scope`,
// which has a default yet isn't optional.
TEST(IntentReader, Messages) {
  check<Intent>(
      {
          {R"({"body":"x"})", "missing field `type`"},
          {R"({"type":"add","body":"x"})", "unknown variant `add`, expected " + kSevenVariants},
          {R"({"type":7,"body":"x"})", "invalid type: integer `7`, expected variant identifier"},
          {R"({"type":"set_body","type":"set_body","id":"a","body":"b"})", "duplicate field `type`"},
          {R"("add_task")", "invalid type: string \"add_task\", expected internally tagged enum DesktopIntent"},
          {"null", "invalid type: null, expected internally tagged enum DesktopIntent"},
          {"12", "invalid type: integer `12`, expected internally tagged enum DesktopIntent"},
          {R"({"type":"add_task"})", "missing field `body`"},
          {R"({"type":"add_task","body":null})", "invalid type: null, expected a string"},
          {R"({"type":"add_task","body":"x","column":3})", "invalid type: integer `3`, expected a string"},
          {R"({"type":"set_partial","id":"a","percent":40})", "missing field `note`"},
          {R"({"type":"set_partial"})", "missing field `id`"},
          {R"({"type":"set_partial","id":"a","percent":300,"note":"n"})",
           "invalid value: integer `300`, expected u8"},
          {R"({"type":"set_partial","id":"a","percent":-1,"note":"n"})", "invalid value: integer `-1`, expected u8"},
          {R"({"type":"set_partial","id":"a","percent":40.5,"note":"n"})",
           "invalid type: floating point `40.5`, expected u8"},
          {R"({"type":"set_partial","id":"a","percent":1e2,"note":"n"})",
           "invalid type: floating point `100.0`, expected u8"},
          // Members are visited in key order, whatever their order in the text.
          {R"({"percent":300,"note":1,"type":"set_partial","id":"a"})", "invalid type: integer `1`, expected a string"},
          {R"({"type":"set_body","id":"a","id":"b","body":"x"})", "duplicate field `id`"},
          {R"({"type":"set_completed","id":"a","completed":"yes"})",
           "invalid type: string \"yes\", expected a boolean"},
          {R"({"type":"set_completed","id":"a","completed":true,"evidence":"f..t"})",
           "invalid type: string \"f..t\", expected struct EvidenceRange"},
          {R"({"type":"set_completed","id":"a","completed":true,"evidence":{"from":"f"}})", "missing field `to`"},
          {R"({"type":"set_priority","id":"a","scope":null})", "invalid type: null, expected string or map"},
          {R"({"type":"set_priority","id":"a","scope":"all"})", "unknown variant `all`, expected `task` or `subtree`"},
          {R"({"type":"set_priority","id":"a","scope":{}})", "invalid value: map, expected map with a single key"},
          {R"({"type":"set_priority","id":"a","scope":{"task":null,"subtree":null}})",
           "invalid value: map, expected map with a single key"},
          {R"({"type":"set_priority","id":"a","scope":{"all":null}})",
           "unknown variant `all`, expected `task` or `subtree`"},
          {R"({"type":"set_priority","id":"a","scope":{"task":1}})", "invalid type: integer `1`, expected unit"},
          {R"({"type":"set_priority","id":"a","scope":[]})", "invalid type: sequence, expected string or map"},
          {R"({"type":"set_priority","id":"a","priority":5.0})", "invalid type: floating point `5.0`, expected u8"},
          {R"({"type":"move_task","id":"a","column":"done"})", "missing field `target`"},
          {R"({"type":"move_task","id":"a","column":"done","target":{"type":"before"}})", "missing field `task_id`"},
          {R"({"type":"move_task","id":"a","column":"done","target":"column_end"})",
           "invalid type: string \"column_end\", expected internally tagged enum MoveTarget"},
          {R"({"type":"move_task","id":"a","column":"done","target":{"type":5}})",
           "invalid type: integer `5`, expected variant identifier"},
          {R"({"type":"move_task","id":"a","column":"done","target":{"type":"middle"}})",
           "unknown variant `middle`, expected one of `column_start`, `column_end`, `before`, `after`"},
          {R"({"type":"move_task","id":"a","column":"done","target":{}})", "missing field `type`"},
      },
      read_intent);
}

// In the array form the tag comes first and the fields follow by position. Lengths in messages
// leave the tag out, so `["add_task","x"]` has length 1. This form is stricter than the object
// form: `["add_task","x"]` fails although the column may be absent in an object, whereas the scope
// of `set_priority` and the note and evidence of `set_completed` may be cut off the end. Surplus
// elements are errors, except after `column_start`, which ignores them. A percent of 101 passes,
// since the reader checks only the u8 range.
TEST(IntentReader, ArrayForm) {
  check<Intent>(
      {
          {R"(["add_task","x",null])", add("x")},
          {R"(["add_task","x","doing"])", add("x", "doing")},
          {R"(["add_task","x"])", "invalid length 1, expected struct variant DesktopIntent::AddTask with 2 elements"},
          {R"(["set_body","a"])", "invalid length 1, expected struct variant DesktopIntent::SetBody with 2 elements"},
          {R"(["set_body","a","b"])", Intent{Intent::SetBody{"a", "b"}}},
          {R"(["set_body","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
          {R"(["set_priority","a",2])", priority(2)},
          {R"(["set_priority","a",null,"subtree"])", priority(std::nullopt, PriorityScope::Subtree)},
          {R"(["set_priority","a"])",
           "invalid length 1, expected struct variant DesktopIntent::SetPriority with 3 elements"},
          {R"(["set_priority","a",2,null])", "invalid type: null, expected string or map"},
          {R"(["set_completed","a",true])", Intent{Intent::SetCompleted{"a", true, {}, {}}}},
          {R"(["set_completed","a",true,"n",["f","t"]])",
           Intent{Intent::SetCompleted{"a", true, "n", EvidenceRange{"f", "t"}}}},
          {R"(["set_completed","a",true,null,null,"x"])", "invalid length 5, expected 4 elements in sequence"},
          {R"(["set_completed","a",true,null,["f"]])",
           "invalid length 1, expected struct EvidenceRange with 2 elements"},
          {R"(["set_partial","a",101,"n"])", Intent{Intent::SetPartial{"a", 101, "n"}}},
          {R"(["set_partial",5,101,"n"])", "invalid type: integer `5`, expected a string"},
          {R"(["move_task","a","done",["after","b"]])", move(MoveTarget::after("b"))},
          {R"(["move_task","a","done",["column_start","ignored",1]])", move(MoveTarget::column_start())},
          {R"(["move_task","a","done",["before"]])",
           "invalid length 0, expected struct variant MoveTarget::Before with 1 element"},
          {R"(["move_task","a","done",["before","b","c"]])", "invalid length 2, expected 1 element in sequence"},
          {R"([])", "missing field `type`"},
          {R"([3])", "invalid type: integer `3`, expected variant identifier"},
          {R"(["nope"])", "unknown variant `nope`, expected " + kSevenVariants},
      },
      read_intent);
}

// Unlike intents, these objects are checked for unknown members: `defaults_and_start` takes only
// `task_id` and `existing` only `headings`, and each heading only `name` and `done`. The plain
// `defaults` mode is the exception and ignores whatever else is there, even a `headings` of the
// wrong type.
TEST(SelectionReader, VariantsAndMessages) {
  using Mode = ColumnSetupSelection::Mode;
  // A default-constructed selection is the expected value for `"mode":"defaults"`, so changing the
  // struct's initial mode would break these rows.
  ColumnSetupSelection defaults;
  ColumnSetupSelection start{Mode::DefaultsAndStart, "t1", {}};
  ColumnSetupSelection existing{Mode::Existing, {}, {{"Todo", false}, {"Shipped", true}}};
  // An empty list is a valid choice of no headings; leaving the `headings` key out is an error
  // instead.
  ColumnSetupSelection empty{Mode::Existing, {}, {}};
  check<ColumnSetupSelection>(
      {
          {R"({"mode":"defaults"})", defaults},
          {R"({"mode":"defaults","task_id":"x","headings":7})", defaults},
          {R"({"task_id":"t1","mode":"defaults_and_start"})", start},
          {R"({"mode":"existing","headings":[{"name":"Todo","done":false},["Shipped",true]]})", existing},
          {R"({"mode":"existing","headings":[]})", empty},
          {R"(["defaults_and_start","t1"])", start},
          {R"({"mode":"defaults_and_start","task_id":"t1","extra":1})",
           "unknown field `extra`, expected `task_id`"},
          {R"({"mode":"existing","headings":[],"task_id":"t"})", "unknown field `task_id`, expected `headings`"},
          {R"({"mode":"existing","headings":[{"name":"A","done":false,"line":3}]})",
           "unknown field `line`, expected `name` or `done`"},
          {R"({"mode":"existing","headings":[{"name":"A"}]})", "missing field `done`"},
          {R"({"mode":"existing","headings":[["A"]]})",
           "invalid length 1, expected struct ColumnHeadingSelection with 2 elements"},
          {R"({"mode":"existing","headings":["A"]})",
           "invalid type: string \"A\", expected struct ColumnHeadingSelection"},
          {R"({"mode":"existing","headings":{"name":"A","done":true}})", "invalid type: map, expected a sequence"},
          {R"({"mode":"existing"})", "missing field `headings`"},
          {R"({"mode":"defaults_and_start"})", "missing field `task_id`"},
          {R"({"task_id":"t"})", "missing field `mode`"},
          {R"({"mode":1})", "invalid type: integer `1`, expected variant identifier"},
          {R"({"mode":"custom"})", "unknown variant `custom`, expected one of `defaults`, `defaults_and_start`, `existing`"},
          {R"("defaults")", "invalid type: string \"defaults\", expected internally tagged enum ColumnSetupSelection"},
      },
      read_column_setup_selection);
}

// The writer emits only the members that belong to the mode. That matters because the reader
// refuses foreign members in two of the modes, so an extra `"headings":[]` would not read back.
TEST(SelectionWriter, EchoesTheSelectionWithItsTag) {
  using Mode = ColumnSetupSelection::Mode;
  // The writer appends to `out` through a reference, so the string is declared first and outlives
  // it.
  auto text = [](const ColumnSetupSelection& s) {
    std::string out;
    json::Writer w(out);
    write_json(w, s);
    return out;
  };
  EXPECT_EQ(text({}), R"({"mode":"defaults"})");
  // The quote inside the id must come out as `\"`; unescaped, it would end the JSON string early.
  EXPECT_EQ(text({Mode::DefaultsAndStart, "t\"1", {}}), R"({"mode":"defaults_and_start","task_id":"t\"1"})");
  EXPECT_EQ(text({Mode::Existing, {}, {{"A", true}}}), R"({"mode":"existing","headings":[{"name":"A","done":true}]})");
}

}  // namespace
}  // namespace vorn::desktop::payload
