// IDE terminals: a shell on a pseudo-terminal per front-end id, its output pumped to the
// front end as "ide-terminal-output" events.
//
// The shell is `pwsh` when it is on PATH, else $SHELL, else /bin/sh, started in the project
// folder as the leader of a session and process group of its own, with TERM=xterm-256color and
// COLORTERM=truecolor. Each terminal's output pump is a task on the runtime that reads the
// pseudo-terminal, emits one event per read and, once the output ends, reaps the shell. A
// terminal created again under an id in use ends the old shell first. Awaited inside tasks on
// the runtime; the registry lock is held for one step at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "ide/ide_error.hpp"
#include "ide/ide_registries.hpp"
#include "util/event_sink.hpp"

namespace vv::ide {

inline constexpr std::string_view kTerminalOutputEvent = "ide-terminal-output";
inline constexpr std::uint16_t kDefaultCols = 80;
inline constexpr std::uint16_t kDefaultRows = 24;

// The shell program a new terminal runs.
std::string terminal_shell_program();

[[nodiscard]] async::Task<std::expected<void, IdeError>> create_terminal(
    async::Runtime& runtime, EventSink& events, TerminalRegistry& registry, std::string id,
    std::string project_dir, std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows);
[[nodiscard]] async::Task<std::expected<void, IdeError>> write_terminal(TerminalRegistry& registry,
                                                                        std::string id,
                                                                        std::string data);
// Answers for any id; a registered terminal takes the new size.
[[nodiscard]] async::Task<std::expected<void, IdeError>> resize_terminal(TerminalRegistry& registry,
                                                                         std::string id,
                                                                         std::uint16_t cols,
                                                                         std::uint16_t rows);
[[nodiscard]] async::Task<std::expected<void, IdeError>> destroy_terminal(
    TerminalRegistry& registry, std::string id);

}  // namespace vv::ide
