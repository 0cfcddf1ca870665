// What an interactive turn's commands leave running when the turn is stopped.
//
// The runtime runs a turn's shell commands as processes of its own ("background terminals")
// that outlive a "turn/interrupt": a stopped turn's build, server or loop would run on. So the
// dispatch notes the runtime's process id of every command a turn starts, and a stop of the
// turn, once the interrupt settled, asks the runtime to terminate each of them
// ("thread/backgroundTerminals/terminate"). What is still running after that the program ends
// itself: the processes under the runtime child that carry the turn's thread in their
// environment (the runtime gives every command CODEX_THREAD_ID) and started between the
// turn's start and the interrupt, each with everything below it. A thread runs one turn at a
// time, so nothing of another turn, of another thread or of the runtime itself is touched.
//
// Lock: `turn_commands`, alone, for one look-up or change.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "async/task.hpp"
#include "codex_runtime/registry.hpp"
#include "codex_runtime/runtime_handle.hpp"

namespace vv::codex_runtime {

struct AppServerClient;

// The variable the runtime names a command's thread with.
inline constexpr const char* kCommandThreadVariable = "CODEX_THREAD_ID";

// For the dispatch: notes the command an "item/started" names (a "commandExecution" item
// with a process id) under its turn; a "turn/completed" that did not end in an interrupt
// forgets its turn's commands, and a "turn/started" the older turns of its thread.
[[nodiscard]] async::Task<void> note_turn_commands(const CodexRuntime& runtime,
                                                   std::uint64_t generation,
                                                   const std::string& method,
                                                   const nlohmann::json& params);

// Ends every process the stopped turn's commands started, as described above, and forgets
// the turn's commands. Bounded (a few seconds); never fails: a failure is logged.
[[nodiscard]] async::Task<void> end_turn_commands(const CodexRuntime& runtime,
                                                  std::shared_ptr<AppServerClient> client,
                                                  std::string thread_id, std::string turn_id,
                                                  std::shared_ptr<TurnState> turn_state);

// Forgets every turn's commands of the connection (its tree has ended).
[[nodiscard]] async::Task<void> forget_turn_commands(const CodexRuntime& runtime,
                                                     std::uint64_t generation);

}  // namespace vv::codex_runtime
