// The capture commands: capture_list (the notes waiting to be sorted),
// capture_append (save a note), capture_delete, capture_triage (turn a note
// into a task of a source and mark it sorted, each side reported on its own)
// and capture_migrate_inbox (the legacy inbox taken over as notes, once).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::reading {
class ReadingState;
}

namespace vorn::desktop {

class CommandTable;
struct AppState;

inline constexpr std::string_view kTriageProjectChanged = "project changed before triage; select the source again";

void register_capture_commands(CommandTable& table);

// The whole triage: the note's text, the task, the mark, then the board and
// the list as they are now. Fails only before the task exists.
std::expected<std::string, std::string> capture_triage_body(const reading::ReadingState& reading, AppState& app,
                                                            std::string_view id, const std::optional<std::string>& column,
                                                            const std::optional<std::string>& source,
                                                            const std::optional<std::string>& project_path);

}  // namespace vorn::desktop
