// The IDE pane's per-run registries that the application state holds: open terminals and the
// recursive file watchers, each map behind its own asynchronous lock. Both are empty at start;
// the IDE pane fills them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "async/mutex.hpp"

namespace vv::ide {

// The input side of one open terminal's shell. Calls are made under the registry lock, so
// one at a time.
class TerminalShell {
 public:
  virtual ~TerminalShell() = default;
  // Writes every byte as typed input; an error when the terminal cannot take it.
  [[nodiscard]] virtual std::error_code write(std::string_view bytes) = 0;
  // Passes a new size in character cells on to the terminal.
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Closes the input and ends the shell with its process group; failures are ignored.
  virtual void end() = 0;
};

struct IdeTerminal {
  std::shared_ptr<TerminalShell> shell;
};

// Ends the terminal's shell (a failure to end it is ignored).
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
