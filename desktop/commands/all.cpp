// The one place every command group is registered.
#include "desktop/commands/board.hpp"
#include "desktop/commands/dispatch.hpp"

namespace vorn::desktop {

const CommandTable& commands() {
  static const CommandTable table = [] {
    CommandTable t;
    register_board_commands(t);
    return t;
  }();
  return table;
}

}  // namespace vorn::desktop
