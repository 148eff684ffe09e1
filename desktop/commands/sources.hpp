// The task-source commands: preview_adopt and apply_adopt take over an
// unmanaged Markdown checklist; column_setup_options, preview_columns and
// apply_columns give a managed source its columns. Previews write nothing;
// each apply carries the base hash of the preview the user confirmed.
#pragma once

#include <string_view>

namespace vorn::desktop {

class CommandTable;

inline constexpr std::string_view kAdoptProjectChanged =
    "project changed before adoption; review the current source again";

void register_source_commands(CommandTable& table);

}  // namespace vorn::desktop
