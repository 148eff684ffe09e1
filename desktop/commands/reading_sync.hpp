// The reading sync commands: reading_sync_now (one two-way run on the blocking
// pool, its progress as "reading://sync-progress"), reading_sync_cancel, and
// the live link's reading_sync_watch_start, reading_sync_watch_stop and
// reading_sync_watch_status.
#pragma once

namespace vorn::desktop {

class CommandTable;

void register_reading_sync_commands(CommandTable& table);

}  // namespace vorn::desktop
