/*
 * Reports how the open project's contract holds up and how an agent's reply compares with a task
 * source. These two commands decode their arguments, call a DesktopOps method, and turn its report
 * into JSON or its error into a failure. The contract check holds the backend lock just long
 * enough to copy the project root and does its file work on that copy. The prompt command is the
 * exception and returns fixed text.
 */
#include "desktop/commands/review.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/agents/contract.hpp"
#include "core/agents/prompt.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/commands/dispatch.hpp"

namespace vorn::desktop {
namespace fs = std::filesystem;

// The header's extern declaration, included above, gives this const external linkage; without it
// the constant would be private to this file. The raw string delimiter lets quotes and code fences
// stand unescaped, so the closing sequence must not occur within the text.
const std::string_view kAlignmentPrompt = R"PROMPT(# 任务：核对 VORN 与代码现实

逐条判断任务清单里每个任务记录的状态是否与代码库的实际情况一致，然后输出结构化结果。

## 铁律

1. **不确定就输出 `unknown`。** 回答 `unknown` 不是失败，而是正确答案；误报会让用户永久关掉这个功能。
2. **任何 `done` 判定必须附带 `path:line` 引用**，指向你实际读过的实现代码；没有引用的 `done` 会被程序拒收。
3. **你只提议，不改文件。** 不要编辑任何 `.md` 或源代码文件，也不要运行 `vorn done`。
4. **不要因为「看起来应该做完了」而判定完成。** 判据是代码里存在实现，而不是任务描述听起来合理。

## 步骤

### 第 1 步：取得任务清单

运行 `vorn list --all --json`，按返回的顺序处理任务，每个任务给出一个结论，不得遗漏。任务多于 60 条时，只处理前 60 条并在 `truncated` 里说明。

### 第 2 步：逐个任务收集证据

按下面的顺序查找，命中即停：

1. **Git 证据区间**：任务带有证据标记 `from..to` 时，运行 `git diff --name-only from..to` 和 `git log --oneline from..to`；提交不存在或已被回滚，判为 `evidence_broken`。
2. **精确搜索**：用 `rg` 搜索任务正文里的名词与标识符，中文和英文两种写法都要搜。
3. **来源注释**：任务下方有 `path:line` 形式的来源说明时，打开那个位置，确认任务来源的代码注释是否还在；注释消失通常说明已经处理。
4. **阅读实现**：最后阅读实现代码本身，这是判定 `done` 的唯一依据。

### 第 3 步：给出判定

每个任务从下表选一个判定：

| verdict | 含义 |
|---|---|
| `done` | 读到了实现，功能确实存在；必须附 `path:line` |
| `partial` | 部分实现；说明已完成和缺失的部分，可给 `percent`（1–99） |
| `not_started` | 明确没有任何实现痕迹 |
| `evidence_broken` | 证据提交不存在或已被回滚 |
| `stale` | 任务描述的事已不再适用 |
| `unknown` | 无法判定；拿不准时就选它 |

### 第 4 步：输出

只输出一个 JSON 代码块，不要输出其他任何内容：

```json
{
  "schema": "vorn.alignment.v1",
  "truncated": false,
  "verdicts": [
    {
      "task_id": "k3x9ab",
      "verdict": "done",
      "confidence": "high",
      "reason": "登录表单和校验逻辑都已实现",
      "citations": ["src/auth/login.ts:42", "src/auth/validate.ts:17"],
      "percent": null
    }
  ]
}
```

字段说明：

- `task_id` 必须来自第 1 步的清单。
- `confidence` 取 `high`、`medium` 或 `low`；`low` 表示需要人工复核。
- `citations` 是 `path:line` 数组；`done` 和 `partial` 必填，其余判定可以为空。
- `percent` 只用于 `partial`，取 1 到 99 的整数。

## 自检

- [ ] 每个输入任务都有一条判定
- [ ] 每个 `done` 至少有一条引用
- [ ] 每条引用都是你实际打开过的位置
- [ ] 每个拿不准的情况都写了 `unknown`，而不是猜测
- [ ] 没有修改任何文件
)PROMPT";

namespace ops {

Outcome<contract::ContractReport> DesktopOps::contract_check() const {
  // Filled inside the block below, whose end releases the guard. The path is copied because the
  // backend's root may change once the lock is gone.
  fs::path root;
  {
    auto guard = lock_backend();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!(**guard).root) return std::unexpected(std::string(kNoProjectOpen));
    root = *(**guard).root;
  }
  // Loading and checking run without the lock: a board write is not held up.
  auto loaded = contract::load_contract(root);
  if (!loaded) return std::unexpected(loaded.error().display());
  // Loading has three outcomes: an error, no contract, or a contract. No contract is not treated
  // as a failure: the checker gets two empty optionals with the root and answers with its own
  // result.
  if (!*loaded) return contract::check_contract(std::nullopt, std::nullopt, root);
  return contract::check_contract((*loaded)->path, (*loaded)->contract, root);
}

Outcome<prompt::AlignmentReviewReport> DesktopOps::alignment_review_source(
    std::string_view raw, const std::optional<std::string>& source) const {
  auto read = read_source(source);
  if (!read) return std::unexpected(std::move(read.error()));
  // The pair holds the target first and the document second; the reply is judged against the
  // document.
  auto report = prompt::review_alignment(read->second, raw);
  if (!report) return std::unexpected(report.error().display());
  return std::move(*report);
}

}  // namespace ops

namespace {

Answer contract_check_command(Call& call) {
  AppState* state = call.state<AppState>();
  if (call.failed()) return call.rejection();
  auto report = ops::DesktopOps(*state).contract_check();
  if (!report) return failure(std::move(report.error()));
  return contract::report_json(*report);
}

// Writes the prompt as a JSON string, since answers are JSON text and the prompt's quotes and line
// breaks have to be escaped. The state's value is not used, so the text depends on no project.
Answer alignment_prompt_command(Call& call) {
  (void)call.state<AppState>();
  if (call.failed()) return call.rejection();
  std::string out;
  json::Writer writer(out);
  writer.string(kAlignmentPrompt);
  return out;
}

Answer alignment_review_command(Call& call) {
  AppState* state = call.state<AppState>();
  // The reply stays plain text here, so one that cannot be judged fails in the review and not in
  // argument decoding.
  auto raw = call.required<std::string>("raw");
  auto source = call.optional_path("sourcePath");
  if (call.failed()) return call.rejection();
  auto report = ops::DesktopOps(*state).alignment_review_source(raw, source);
  if (!report) return failure(std::move(report.error()));
  return prompt::report_json(*report);
}

}  // namespace

void register_review_commands(CommandTable& table) {
  table.add("contract_check", contract_check_command);
  table.add("alignment_prompt", alignment_prompt_command);
  table.add("alignment_review", alignment_review_command);
}

}  // namespace vorn::desktop
