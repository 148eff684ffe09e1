// The review commands: contract_check (the open project's contract findings),
// alignment_prompt (the built-in instructions an agent is given to judge the
// task list against the code) and alignment_review (the agent's reply judged
// against a source's tasks). None of them writes anything.
#pragma once

#include <string_view>

namespace vorn::desktop {

class CommandTable;

void register_review_commands(CommandTable& table);

// The alignment prompt: one fixed Markdown document, the same on every call.
extern const std::string_view kAlignmentPrompt;

}  // namespace vorn::desktop
