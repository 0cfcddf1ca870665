#include "ide/ide_registries.hpp"

namespace vv::ide {

void end_ide_terminal(IdeTerminal terminal) {
  terminal.pty.reset();
  if (terminal.process) (void)terminal.process->kill();
}

}  // namespace vv::ide
