// The history and rewrite commands: history_list (a task source's restore
// points, newest first), history_preview (one restore point against the
// current file) and apply_rewrite (a whole new text for the file, written
// under its lock after a restore point, when the file still has the text the
// preview was made from).
#pragma once

#include <string>
#include <string_view>

namespace vorn::desktop {

class CommandTable;

inline constexpr std::string_view kRewriteProjectChanged =
    "project changed since rewrite preview; review the source again";
inline constexpr std::string_view kNoSourceSelected = "no source selected";

void register_history_commands(CommandTable& table);

namespace ops {

// The fingerprint a rewrite preview carries: SipHash-1-3 with both keys zero
// over the text's bytes and one 0xFF byte, as 16 lowercase hex digits. It only
// ties a preview to the file text at write time.
std::string base_hash(std::string_view text);

}  // namespace ops
}  // namespace vorn::desktop
