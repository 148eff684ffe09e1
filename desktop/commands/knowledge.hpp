// The knowledge index's commands (knowledge_scan, knowledge_list,
// knowledge_search, knowledge_read, knowledge_confirm) and the overview
// across projects (overview_summary).
//
// Each decodes its arguments first, then needs the registry store of the
// managed workspace::WorkspaceState (refused with kRegistryUnavailable
// without one). knowledge_scan walks and reads a whole project folder, so it
// runs on the blocking pool; the others are synchronous.
#pragma once

namespace vorn::desktop {

class CommandTable;

void register_knowledge_commands(CommandTable& table);

}  // namespace vorn::desktop
