/*
 * Sends the contract and alignment commands through a test harness as a name plus a JSON argument
 * text, and compares the replies, mostly character for character. A fixture holds a temporary
 * folder and the harness; each test starts with no project open, so it can pin the answer for that
 * state first, and then writes a small task file and opens the folder as a project. From then on
 * the harness keeps the open project, and later calls depend on it. The prompt test also reads the
 * prompt constant itself and checks its structure.
 */
#include "desktop/commands/review.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/commands/board.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::ok;
using testing::rejected;
using testing::Reply;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// Initialised before main runs, for the effect of the call. The pointer is not read again, which
// is why it is marked maybe_unused.
[[maybe_unused]] const auto* const kEnvironment = vorn::testing::add_git_environment({.identity = false});

// Five open tasks with fixed ids, so the review test can give four of them different verdicts and
// leave eeeeee without one.
const std::string kTasks =
    "---\nvorn-spec: 1\n---\n- [ ] One <!--t:aaaaaa-->\n- [ ] Two <!--t:bbbbbb-->\n- [ ] Three <!--t:cccccc-->\n"
    "- [ ] Four <!--t:dddddd-->\n- [ ] Five <!--t:eeeeee-->\n";

class ReviewCommands : public ::testing::Test {
 protected:
  // Writes the task file before opening, since the project is opened on what the folder holds. The
  // path is made canonical because expected answers contain it as text, and a symlink in the
  // temporary path could make two spellings of one folder. A failed opening is recorded but the
  // root is still returned.
  fs::path open_project() {
    const fs::path root = fs::canonical(dir.path());
    write_file(root / "VORN.md", kTasks);
    auto opened = ops::DesktopOps(h.state()).open_project(root.string());
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return root;
  }
  // Builds the arguments with the JSON writer rather than by pasting, because the model replies
  // contain quotes and newlines that have to be escaped inside the raw string.
  static std::string review_args(std::string_view raw) {
    std::string out;
    json::Writer w(out);
    w.begin_object().field("raw", raw).end_object();
    return out;
  }

  // Declared before the harness, so it is destroyed after it and the folder outlives the state
  // that has it open.
  TempDir dir;
  Harness h;
};

TEST_F(ReviewCommands, ContractCheckReportsTheOpenProjectsContract) {
  EXPECT_EQ(h.call("contract_check", "{}"), rejected("no project is open"));
  const fs::path root = open_project();
  // A project without a contract is still a successful answer: the path is null and the absence is
  // reported as a finding.
  EXPECT_EQ(h.call("contract_check", "{}"),
            ok(R"({"contract_path":null,"enforcement":"guided","findings":[{"rule":"OPC001","severity":"error",)"
               R"("message":"no project contract found; expected .orlix/project.yaml under the project root",)"
               R"("path":".orlix/project.yaml"}]})"));

  fs::create_directories(root / ".orlix");
  // Each oddity here leads to one finding below: PLAN.md is not on disk (OPC002), main and copy
  // both name VORN.md (OPC004), and the skill file is absent (OPC005).
  write_file(root / ".orlix" / "project.yaml",
             "schema_version: 1\nproject: {id: demo, name: Demo}\n"
             "sources:\n  - {id: main, path: VORN.md}\n  - {id: copy, path: VORN.md}\n"
             "documents:\n  plan: {path: PLAN.md}\n"
             "policy:\n  skill: skills/missing.md\n");
  // Braces are doubled because the text goes through fmt::format, which turns each pair into one
  // and fills the single placeholder with the contract's full path.
  EXPECT_EQ(h.call("contract_check", "{}"),
            ok(fmt::format(
                R"({{"contract_path":"{}","enforcement":"guided","findings":[)"
                R"({{"rule":"OPC002","severity":"warning","message":"document mapped as `plan` does not exist","path":"PLAN.md"}},)"
                R"({{"rule":"OPC004","severity":"warning","message":"sources `main` and this entry share path `VORN.md`; )"
                R"(one should be removed or made auxiliary","path":"VORN.md"}},)"
                R"({{"rule":"OPC005","severity":"warning","message":"policy.skill references a file that does not exist",)"
                R"("path":"skills/missing.md"}}]}})",
                (root / ".orlix" / "project.yaml").string())));

  // With only the schema version the contract cannot be used at all, so the command fails instead
  // of listing findings. The test asks only that the message names the file.
  write_file(root / ".orlix" / "project.yaml", "schema_version: 1\n");
  const Reply invalid = h.call("contract_check", "{}");
  EXPECT_FALSE(invalid.ok);
  EXPECT_NE(invalid.text.find((root / ".orlix" / "project.yaml").string()), std::string::npos) << invalid.text;
}

TEST_F(ReviewCommands, AlignmentPromptIsOneFixedDocument) {
  // The reply taken before a project is open is the reference. Unknown keys, null arguments and an
  // open project must all leave it unchanged.
  const Reply bare = h.call("alignment_prompt", "{}");
  ASSERT_TRUE(bare.ok);
  EXPECT_EQ(h.call("alignment_prompt", R"({"sourcePath":"VORN.md","other":[1]})"), bare);
  open_project();
  EXPECT_EQ(h.call("alignment_prompt", "null"), bare);
  // The answer is a JSON string, so it is decoded before it is compared with the constant; the raw
  // reply still has its quotes and escapes.
  auto value = json::parse(bare.text);
  ASSERT_TRUE(value && value->as_string());
  EXPECT_EQ(*value->as_string(), kAlignmentPrompt);

  // Its sections in order: title, the four iron rules, the four steps, the
  // output template, the self-check.
  const std::string_view text = kAlignmentPrompt;
  const std::vector<std::string_view> order = {
      "# 任务：核对 VORN 与代码现实\n",
      "## 铁律\n",
      "1. **不确定就输出 `unknown`。**",
      "2. **任何 `done` 判定必须附带 `path:line` 引用**",
      "3. **你只提议，不改文件。**",
      "4. **不要因为「看起来应该做完了」而判定完成。**",
      "## 步骤\n",
      "### 第 1 步：取得任务清单\n",
      "`vorn list --all --json`",
      "任务多于 60 条时，只处理前 60 条并在 `truncated` 里说明。",
      "### 第 2 步：逐个任务收集证据\n",
      "git diff --name-only",
      "git log --oneline",
      "`rg`",
      "### 第 3 步：给出判定\n",
      "| `done` |", "| `partial` |", "| `not_started` |", "| `evidence_broken` |", "| `stale` |", "| `unknown` |",
      "### 第 4 步：输出\n",
      "```json\n",
      R"("schema": "vorn.alignment.v1")",
      R"("truncated": false)",
      R"("verdicts": [)",
      R"("percent": null)",
      "## 自检\n",
  };
  // Position just past the last match. Searching from there makes the list a check of order as
  // well as presence, and keeps one stretch of text from satisfying two entries.
  std::size_t at = 0;
  for (std::string_view part : order) {
    const std::size_t found = text.find(part, at);
    ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << part;
    at = found + part.size();
  }
  // The search starts at 1 to step over the heading's own marks at 0. A deeper heading such as ###
  // would be found too, as it contains the same characters, so the self-check must be the last
  // section.
  EXPECT_EQ(text.substr(text.find("## 自检\n")).find("## ", 1), std::string_view::npos);
  std::size_t checks = 0;
  // The leading newline ties the match to the start of a line, so a checkbox quoted inside a
  // sentence is not counted.
  for (std::size_t p = text.find("\n- [ ] "); p != std::string_view::npos; p = text.find("\n- [ ] ", p + 1)) ++checks;
  EXPECT_EQ(checks, 5u);
  // The template's example verdict passes the program's own check.
  const std::size_t open = text.find("```json\n") + 8;
  const std::string example(text.substr(open, text.find("```", open) - open));
  auto parsed = json::parse(example);
  ASSERT_TRUE(parsed) << example;
  EXPECT_EQ(parsed->find("verdicts")->as_array()->at(0).find("citations")->as_array()->size(), 2u);
}

TEST_F(ReviewCommands, AlignmentReviewSortsTheVerdicts) {
  EXPECT_EQ(h.call("alignment_review", review_args("{}")), rejected("no project is open"));
  open_project();
  // The project is open by now, so the missing key is the only thing left to refuse.
  EXPECT_EQ(h.call("alignment_review", R"({"sourcePath":"VORN.md"})"),
            rejected("invalid args `raw` for command `alignment_review`: command alignment_review missing required key raw"));
  EXPECT_EQ(h.call("alignment_review", review_args("All tasks look done to me.")),
            rejected("invalid alignment response: no JSON object found in the response"));

  // Prose and a code fence surround the object, so the command has to find the JSON within the
  // reply. Only the first verdict is acceptable. The others fail for one reason each: a repeated
  // task, an unknown id, done without a citation, percent 100 where 99 is the most, and a citation
  // with no line number.
  const std::string reply =
      "Here you go:\n```json\n{\"schema\":\"vorn.alignment.v1\",\"truncated\":true,\"verdicts\":["
      R"({"task_id":"aaaaaa","verdict":"done","confidence":"high","reason":"ok","citations":["src/a.cpp:3"],"percent":null},)"
      R"({"task_id":"aaaaaa","verdict":"unknown","confidence":"low","reason":"again","citations":[],"percent":null},)"
      R"({"task_id":"zzzzzz","verdict":"stale","confidence":"low","reason":"gone","citations":[],"percent":null},)"
      R"({"task_id":"bbbbbb","verdict":"done","confidence":"high","reason":"trust me","citations":[],"percent":null},)"
      R"({"task_id":"cccccc","verdict":"partial","confidence":"medium","reason":"most","citations":["b.ts:9"],"percent":100},)"
      R"({"task_id":"dddddd","verdict":"partial","confidence":"low","reason":"half","citations":["b.ts"],"percent":50})"
      "]}\n```\n";
  // Rejected entries keep the order of the reply. A task whose verdict was rejected does not count
  // as missing: bbbbbb, cccccc and dddddd appear only under rejected, and eeeeee, which got no
  // verdict, is alone under missing.
  EXPECT_EQ(h.call("alignment_review", review_args(reply)),
            ok(R"({"accepted":[{"task_id":"aaaaaa","verdict":"done","confidence":"high","reason":"ok",)"
               R"("citations":["src/a.cpp:3"],"percent":null}],"rejected":[)"
               R"({"task_id":"aaaaaa","reason":"duplicate verdict for the same task"},)"
               R"({"task_id":"zzzzzz","reason":"unknown task id; not present in the document"},)"
               R"({"task_id":"bbbbbb","reason":"a done or partial verdict requires at least one path:line citation"},)"
               R"({"task_id":"cccccc","reason":"percent must be between 1 and 99"},)"
               R"({"task_id":"dddddd","reason":"citation \"b.ts\" is not in path:line form"}],)"
               R"("missing":["eeeeee"],"truncated":true})"));
  // The format call has no arguments and only reduces the doubled braces, so raw is an empty
  // object. The answer is about the source path, which must belong to the open project.
  EXPECT_EQ(h.call("alignment_review", fmt::format(R"({{"raw":"{{}}","sourcePath":"NOPE.md"}})")),
            rejected("operation would create an invalid task line: source is not in the discovered project"));
}

}  // namespace
}  // namespace vorn::desktop
