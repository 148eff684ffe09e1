// The one place every command group is registered.
#include "desktop/commands/ai.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/commands/capture.hpp"
#include "desktop/commands/credential.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/external.hpp"
#include "desktop/commands/history.hpp"
#include "desktop/commands/knowledge.hpp"
#include "desktop/commands/reading.hpp"
#include "desktop/commands/reading_sync.hpp"
#include "desktop/commands/review.hpp"
#include "desktop/commands/scan.hpp"
#include "desktop/commands/sources.hpp"
#include "desktop/commands/session.hpp"
#include "desktop/commands/workspace.hpp"

namespace vorn::desktop {

// The table is built on the first call. Initialisation of a function-local static is thread-safe,
// so callers arriving together wait for the same finished table, and later calls return a
// reference to that one const object.
const CommandTable& commands() {
  // The lambda fills a mutable local so that the static itself can be const: nothing is added once
  // it has returned. A group whose register function is not called in here has no commands in this
  // table.
  static const CommandTable table = [] {
    CommandTable t;
    register_board_commands(t);
    register_ai_commands(t);
    register_review_commands(t);
    register_credential_commands(t);
    register_workspace_commands(t);
    register_knowledge_commands(t);
    register_external_commands(t);
    register_auth_commands(t);
    register_source_commands(t);
    register_history_commands(t);
    register_session_commands(t);
    register_reading_sync_commands(t);
    register_reading_commands(t);
    register_scan_commands(t);
    register_capture_commands(t);
    return t;
  }();
  return table;
}

}  // namespace vorn::desktop
