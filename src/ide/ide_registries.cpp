/*
 * Ends one terminal's shell, or does nothing when it has none.
 */
#include "ide/ide_registries.hpp"

namespace vv::ide {

void end_ide_terminal(IdeTerminal terminal) {
  if (terminal.shell) terminal.shell->end();
}

}  // namespace vv::ide
