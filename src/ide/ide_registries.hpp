// The IDE pane's per-run registries that the application state holds: open terminals and the
// recursive file watchers, each map behind its own asynchronous lock. Both are empty at start;
// the IDE pane fills them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "async/mutex.hpp"
#include "platform/process.hpp"

namespace vv::ide {

// One terminal: its shell process and, optionally, the pseudo-terminal that carries it.
struct IdeTerminal {
  std::shared_ptr<platform::ChildProcess> process;
  std::shared_ptr<void> pty;
};

// Releases the pseudo-terminal, then kills the process (a failure to kill is ignored).
void end_ide_terminal(IdeTerminal terminal);

// A running recursive watcher; dropping it stops it and its thread.
class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
};

struct TerminalRegistry {
  async::AsyncMutex<std::map<std::string, IdeTerminal>> terminals;
};

struct WatcherRegistry {
  async::AsyncMutex<std::map<std::string, std::unique_ptr<FileWatcher>>> watchers;
};

}  // namespace vv::ide
