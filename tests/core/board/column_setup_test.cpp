// Column setup on documents in memory: heading options, the frontmatter forms
// the rewrite accepts and refuses, line endings, the start task's move and the
// diff budget.
#include "core/board/column_setup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/taskfile/parse.hpp"

namespace vorn::column_setup {
namespace {

using Mode = ColumnSetupSelection::Mode;

// Parses a test document. The check is EXPECT and not ASSERT because ASSERT returns without a
// value, which a function with a result cannot do. On a parse error the test is marked as failed
// and goes on with an empty document.
model::Document doc(std::string text) {
  auto parsed = parse::parse_inner(std::move(text));
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().display());
  return parsed ? std::move(*parsed) : model::Document{};
}

// The three selection builders match the three ways to set up columns: default columns, default
// columns plus a task to move into the doing column, and headings already in the file. For the
// last, the order of the vector becomes the order of the columns.
ColumnSetupSelection defaults() { return {}; }
ColumnSetupSelection start(std::string id) { return {Mode::DefaultsAndStart, std::move(id), {}}; }
ColumnSetupSelection existing(std::vector<ColumnHeadingSelection> headings) {
  return {Mode::Existing, {}, std::move(headings)};
}

// Wraps a message in the text shared by most refusals. Errors about task IDs have their own
// wording and are compared without it.
std::string refusal(std::string_view message) {
  return fmt::format("operation would create an invalid task line: {}", message);
}

// The frontmatter block written for the default columns, with LF breaks. Just the last one carries
// a type. The CR LF case cannot use this constant and spells the block out with its own breaks.
const std::string kDefinitions =
    "columns:\n  - {id: vorn, name: \"待办\"}\n  - {id: doing, name: \"进行中\"}\n"
    "  - {id: done, name: \"已完成\", type: done}\n";

TEST(HeadingOptions, SelectableOnlyForStandaloneUniqueHeadings) {
  const model::Document d = doc(
      "---\nvorn-spec: 1\n---\n"
      "## Plain\n"             // line 4
      " ## Indented\n"         // 5
      "Underlined\n----------\n"  // 6
      "## \n"                  // 8: empty
      "- ## In a list\n"       // 9
      "## Twice\n"             // 10
      "## Twice\n"             // 11
      "## `code` part\n"       // 12
      "# Level one\n");
  // The two reasons for refusing a heading: it is not a standalone, single-line, non-empty ##
  // heading, or its name occurs more than once. Both copies of a repeated name are refused, since
  // a name alone could not tell them apart.
  const std::string single(std::string("仅支持独立、单行且非空的 ## 二级标题。"));
  const std::string twice(std::string("标题重名，无法唯一定位；请先重命名。"));
  // The name is the heading's plain text: the backticks around "code" are gone from the last
  // entry.
  const std::vector<ColumnHeadingOption> expected = {
      {"Plain", std::nullopt, 4, true},       {"Indented", single, 5, false},
      {"Underlined", single, 6, false},        {"", single, 8, false},
      {"In a list", single, 9, false},         {"Twice", twice, 10, false},
      {"Twice", twice, 11, false},             {"code part", std::nullopt, 12, true},
  };
  EXPECT_EQ(heading_options(d), expected);
  // A heading in the frontmatter's place is not a body heading.
  EXPECT_TRUE(heading_options(doc("---\nvorn-spec: 1\n---\n")).empty());
}

// The expected result is the whole file text, so a change to bytes outside the setup also fails
// the case.
struct RewriteCase {
  std::string name;
  std::string input;
  ColumnSetupSelection selection;
  std::string proposed;
  std::vector<ColumnPlan> columns;
};

TEST(ConfigureColumns, Rewrites) {
  // The last two flags of a plan say whether the column is of type done and whether its heading is
  // newly added. A reused heading has false in the last place, as the doing column does in the
  // second case.
  const std::vector<ColumnPlan> all_created = {
      {"vorn", "待办", false, true}, {"doing", "进行中", false, true}, {"done", "已完成", true, true}};
  // Without a columns key the block goes right after the opening "---"; with an empty one-line
  // list it goes under the existing key. Only the brackets are removed there: "columns: []  # none
  // yet" keeps one space before them and two after, which leaves three before the comment. New
  // lines use CR LF if the whole file does, otherwise LF. The moved task loses its two spaces of
  // indent, and its note and subtask lose the same two, so "    - [ ] child" becomes "  - [ ]
  // child" and their nesting is kept.
  const std::vector<RewriteCase> cases = {
      {"defaults on a bare file", "---\nvorn-spec: 1\n---\n", defaults(),
       "---\n" + kDefinitions + "vorn-spec: 1\n---\n\n## 待办\n\n## 进行中\n\n## 已完成\n\n", all_created},
      {"an existing default heading is reused", "---\nvorn-spec: 1\n---\n## 进行中\n- [ ] a <!--t:aaaaaa-->",
       defaults(),
       "---\n" + kDefinitions + "vorn-spec: 1\n---\n## 进行中\n- [ ] a <!--t:aaaaaa-->\n\n## 待办\n\n## 已完成\n\n",
       {{"vorn", "待办", false, true}, {"doing", "进行中", false, false}, {"done", "已完成", true, true}}},
      {"existing headings in the chosen order", "---\nvorn-spec: 1\n---\n## A\n## B\n",
       existing({{"B", true}, {"A", false}}),
       "---\ncolumns:\n  - {id: column1, name: \"B\", type: done}\n  - {id: column2, name: \"A\"}\n"
       "vorn-spec: 1\n---\n## A\n## B\n",
       {{"column1", "B", true, false}, {"column2", "A", false, false}}},
      {"an empty list with a comment", "---\nvorn-spec: 1\ncolumns: []  # none yet\ntitle: x\n---\n## A\n",
       existing({{"A", false}}),
       "---\nvorn-spec: 1\ncolumns:   # none yet\n  - {id: column1, name: \"A\"}\ntitle: x\n---\n## A\n",
       {{"column1", "A", false, false}}},
      {"a quoted key", "---\nvorn-spec: 1\n\"columns\": [ ]\n---\n## A\n", existing({{"A", false}}),
       "---\nvorn-spec: 1\n\"columns\": \n  - {id: column1, name: \"A\"}\n---\n## A\n",
       {{"column1", "A", false, false}}},
      {"CR LF everywhere", "---\r\nvorn-spec: 1\r\n---\r\n- [ ] a <!--t:aaaaaa-->\r\n", defaults(),
       "---\r\ncolumns:\r\n  - {id: vorn, name: \"待办\"}\r\n  - {id: doing, name: \"进行中\"}\r\n"
       "  - {id: done, name: \"已完成\", type: done}\r\nvorn-spec: 1\r\n---\r\n- [ ] a <!--t:aaaaaa-->\r\n"
       "\r\n## 待办\r\n\r\n## 进行中\r\n\r\n## 已完成\r\n\r\n",
       all_created},
      {"mixed breaks get LF", "---\r\nvorn-spec: 1\n---\n## A\n", existing({{"A", false}}),
       "---\r\ncolumns:\n  - {id: column1, name: \"A\"}\nvorn-spec: 1\n---\n## A\n", {{"column1", "A", false, false}}},
      {"a quote in a name is escaped", "---\nvorn-spec: 1\n---\n## Say \"hi\"\n", existing({{"Say \"hi\"", false}}),
       "---\ncolumns:\n  - {id: column1, name: \"Say \\\"hi\\\"\"}\nvorn-spec: 1\n---\n## Say \"hi\"\n",
       {{"column1", "Say \"hi\"", false, false}}},
      {"the start task moves with continuation lines, note and subtask",
       "---\nvorn-spec: 1\n---\n"
       "- [ ] other <!--t:bbbbbb-->\n"
       "  - [ ] start #tag <!--t:aaaaaa-->\n"
       "    ↳ the note <!--n:aaaaaa-->\n"
       "    - [ ] child <!--t:cccccc-->\n"
       "- [ ] last <!--t:dddddd-->\n",
       start("aaaaaa"),
       "---\n" + kDefinitions + "vorn-spec: 1\n---\n"
       "- [ ] other <!--t:bbbbbb-->\n"
       "- [ ] last <!--t:dddddd-->\n"
       "\n## 待办\n\n## 进行中\n"
       "- [ ] start #tag <!--t:aaaaaa-->\n"
       "  ↳ the note <!--n:aaaaaa-->\n"
       "  - [ ] child <!--t:cccccc-->\n"
       "\n## 已完成\n\n",
       all_created},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Document d = doc(c.input);
    auto preview = configure_columns("VORN.md", d, c.selection);
    ASSERT_TRUE(preview.has_value()) << preview.error().display();
    EXPECT_EQ(preview->proposed, c.proposed);
    EXPECT_EQ(preview->columns, c.columns);
    EXPECT_EQ(preview->selection, c.selection);
    EXPECT_EQ(preview->source_path, "VORN.md");
    // The hash covers the full source text as read, before the change, and so ties the preview to
    // the exact bytes it was computed from.
    EXPECT_EQ(preview->base_hash, text::fnv1a64_hex(c.input));
    // The diff must lead from the input to the proposed text and match what the history module
    // computes for the same pair.
    EXPECT_EQ(preview->diff, history::diff_lines(c.input, c.proposed).value());
  }
}

// Here display is the complete error text, whether or not it was built with refusal().
struct RefusalCase {
  std::string name;
  std::string input;
  ColumnSetupSelection selection;
  std::string display;
};

TEST(ConfigureColumns, Refusals) {
  // One document serves many cases: A is unique, B is repeated, aaaaaa is already completed and
  // the last task has no ID. Starting aaaaaa is refused for being completed, although the task
  // without an ID would be a reason too.
  const std::string plain = "---\nvorn-spec: 1\n---\n## A\n## B\n## B\n- [x] done <!--t:aaaaaa-->\n- [ ] b\n";
  std::vector<ColumnHeadingSelection> many;
  // Makes H0 to H64, one more than the 64 allowed. None of them exists in the document, yet the
  // refusal names the count, so the count is checked before the headings are looked up.
  for (int i = 0; i < 65; ++i) many.push_back({fmt::format("H{}", i), false});
  // Choosing A twice is refused even though the done flags differ, because the name alone
  // identifies a choice. In the code fence case the appended headings would fall inside the open
  // fence and not be headings at all, so the result is checked as well as the input. In the last
  // case the task is indented by two spaces and its continuation line by one, so two spaces cannot
  // be taken off both.
  const std::vector<RefusalCase> cases = {
      {"already configured", "---\nvorn-spec: 1\ncolumns:\n  - {id: a, name: A}\n---\n## A\n", defaults(),
       refusal("当前来源已有列定义；此入口只初始化任务列，不覆盖已有配置。")},
      {"no heading chosen", plain, existing({}), refusal("请选择 1 至 64 个现有二级标题。")},
      {"65 headings chosen", plain, existing(many), refusal("请选择 1 至 64 个现有二级标题。")},
      {"a heading twice", plain, existing({{"A", false}, {"A", true}}), refusal("不能重复选择同一个标题。")},
      {"a duplicate heading", plain, existing({{"B", false}}),
       refusal("所选标题不存在或无法唯一定位，请重新读取来源。")},
      {"a missing heading", plain, existing({{"C", false}}),
       refusal("所选标题不存在或无法唯一定位，请重新读取来源。")},
      {"a default name on a duplicate heading", "---\nvorn-spec: 1\n---\n## 待办\n## 待办\n", defaults(),
       refusal("默认列名称与歧义标题冲突，请先选择唯一的现有二级标题。")},
      {"a flow mapping", "---\n# c\n{vorn-spec: 1}\n---\n## A\n", existing({{"A", false}}),
       refusal("暂不支持保真修改行内 YAML 映射；请使用块式 frontmatter。")},
      {"an empty list over two lines", "---\nvorn-spec: 1\ncolumns: [\n]\n---\n## A\n", existing({{"A", false}}),
       refusal("暂不支持保真修改此 columns 写法；空列请使用 columns: []。")},
      {"an empty block list", "---\nvorn-spec: 1\ncolumns:\n---\n## A\n", existing({{"A", false}}),
       refusal("暂不支持保真修改此 columns 写法；空列请使用 columns: []。")},
      {"a heading only inside a code fence after the change", "---\nvorn-spec: 1\n---\n```\n", defaults(),
       refusal("新列标题无法被识别；请检查未闭合代码块或重复标题。")},
      {"a bad start ID", plain, start("ABC"),
       "invalid task ID `ABC`; expected at least 6 lowercase base36 characters"},
      {"an unknown start task", plain, start("zzzzzz"), "task not found: zzzzzz"},
      {"a completed start task", plain, start("aaaaaa"),
       refusal("只能通过此入口推进未归列且未完成的任务，请重新读取当前状态。")},
      {"a duplicate start ID", "---\nvorn-spec: 1\n---\n- [ ] a <!--t:aaaaaa-->\n- [ ] b <!--t:aaaaaa-->\n",
       start("aaaaaa"), "duplicate task ID: aaaaaa"},
      {"another task without a stable ID", "---\nvorn-spec: 1\n---\n- [ ] a <!--t:aaaaaa-->\n- [ ] b\n",
       start("aaaaaa"), "task has no stable ID; select it by index or assign an ID first"},
      {"a continuation line less indented than the task",
       "---\nvorn-spec: 1\n---\n  - [ ] a <!--t:aaaaaa-->\n lazy line\n", start("aaaaaa"),
       refusal("任务续行缩进无法保真移动。")},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = configure_columns("VORN.md", doc(c.input), c.selection);
    // If a case is accepted by mistake, the proposed text is printed to show what would have been
    // written.
    ASSERT_FALSE(preview.has_value()) << preview->proposed;
    EXPECT_EQ(preview.error().display(), c.display);
  }
}

// The budget is (old lines + 1) * (new lines + 1), at most 4,000,000. It is tested first on bare
// texts and then through configure_columns.
TEST(ConfigureColumns, DiffBudget) {
  EXPECT_EQ(line_count(""), 0u);
  EXPECT_EQ(line_count("a"), 1u);
  EXPECT_EQ(line_count("a\n"), 1u);
  // A last line without a break still counts, and CR LF is a single break, so this text has two
  // lines: "a" and an empty one.
  EXPECT_EQ(line_count("a\r\n\n"), 2u);
  EXPECT_TRUE(check_diff_budget(std::string(1999, '\n'), std::string(1999, '\n')).has_value());  // 2000 * 2000
  // One more line on one side gives 2000 * 2001 = 4,002,000, just over the budget.
  EXPECT_FALSE(check_diff_budget(std::string(1999, '\n'), std::string(2000, '\n')).has_value());

  // Choosing one heading adds two frontmatter lines: L lines become L + 2, and
  // (L + 1) * (L + 3) passes 4,000,000 from L = 1999 on (1999 * 2001 still fits).
  const auto with_lines = [](int lines) {
    std::string text = "---\nvorn-spec: 1\n---\n## A\n";
    // Counting starts at 4 because the text above already has four lines; the result has exactly
    // the requested number.
    for (int i = 4; i < lines; ++i) text += "x\n";
    return text;
  };
  // 1998 lines become 2000, and 1999 * 2001 = 3,999,999 fits by one.
  auto fits = configure_columns("VORN.md", doc(with_lines(1998)), existing({{"A", false}}));
  EXPECT_TRUE(fits.has_value()) << fits.error().display();
  // 1999 lines become 2001, and 2000 * 2002 = 4,004,000 does not fit. The whole request is then
  // refused, and no preview without a diff is returned.
  auto over = configure_columns("VORN.md", doc(with_lines(1999)), existing({{"A", false}}));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), refusal("当前文件超过安全差异预览预算，请先缩小来源文件后重试。"));
}

}  // namespace
}  // namespace vorn::column_setup
