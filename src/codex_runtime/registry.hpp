// The registries through which turns, approvals and file captures of the agent runtime are
// found, and the one operation that delivers events to a registered turn.
//
// Every entry made for an app-server connection carries that connection's generation, so an
// entry of an earlier connection never matches a later one. A turn is identified by its
// shared `TurnState` (compared by identity) together with its generation. The registries live
// in `CodexRuntime` (runtime_handle.hpp), each behind its own `AsyncMutex`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent_core/update_policy.hpp"
#include "async/channel.hpp"
#include "codex_runtime/provider_watch.hpp"
#include "file_journal/turn_capture.hpp"
#include "platform/process_tree.hpp"
#include "store/records/agent_event.hpp"

namespace vv::codex_runtime {

using store::AgentEvent;

// Shared by one interactive turn's entries in every registry.
struct TurnState {
  // Raised when the user cancels the turn; read by other tasks without a lock.
  std::atomic<bool> cancelled{false};
  // When the turn was made, on the clock of the processes' start times: every process the
  // runtime starts for the turn starts later.
  const std::uint64_t started_ticks = platform::process_clock_now();
};

// A runtime turn: (generation, thread id, turn id).
using TurnKey = std::tuple<std::uint64_t, std::string, std::string>;

struct TurnIdentity {
  std::shared_ptr<TurnState> turn_state;
  std::uint64_t generation = 0;
  bool operator==(const TurnIdentity& o) const {
    return turn_state.get() == o.turn_state.get() && generation == o.generation;
  }
};

struct ActiveTurn {
  // Batches that arrived before the turn id was known, in arrival order.
  std::vector<std::pair<std::optional<std::string>, std::vector<AgentEvent>>> pending_events;
  std::optional<std::string> turn_id;
  std::shared_ptr<TurnState> turn_state;
  std::uint64_t generation = 0;
  async::Sender<AgentEvent> events_tx;
  // What the runtime reported of the turn, for `watch_turn_provider`.
  ProviderWatch watch;
  TurnIdentity identity() const { return {turn_state, generation}; }
};

enum class ApprovalKind : std::uint8_t {
  kMcpElicitation = 0,
  kMcpElicitationPersistable = 1,
  kCommandOrFileChange = 2,
};

struct PendingApproval {
  nlohmann::json request_id;
  std::string thread_id;
  std::shared_ptr<TurnState> turn_state;
  std::uint64_t generation = 0;
  ApprovalKind kind = ApprovalKind::kCommandOrFileChange;
};

struct ApprovalPolicy {
  std::shared_ptr<TurnState> turn_state;
  std::uint64_t generation = 0;
  bool confirm_shell_commands = false;
  bool confirm_file_writes = false;
  bool confirm_mcp_tool_calls = false;
  TurnIdentity identity() const { return {turn_state, generation}; }
};

struct ThreadTokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t model_context_window = 0;
};

struct ThreadProgress {
  std::map<std::string, std::uint32_t> turn_iterations;
  std::map<std::string, ThreadTokenUsage> token_usage;
};

// The interactive turn a session is running.
struct SessionTurn {
  std::optional<std::uint64_t> generation;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> capture_key;
  agent_core::UpdatePolicyRun run_guard;
  std::shared_ptr<TurnState> turn_state;
};

// The record that ties a turn's file capture to the runtime thread and turn it belongs to,
// stored in `turn_captures` under the capture's turn key.
struct SessionCapture {
  std::optional<std::uint64_t> generation;
  file_journal::TurnCapture capture;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  // The gate keeps counting the run while the record exists.
  agent_core::UpdatePolicyRun run_guard;
  // Turns the runtime reported completed on this thread while the record existed.
  std::set<std::string> completed_turns;
  // Set while the turn runs and its completion has not been processed.
  bool running = false;
};

// The (key, capture) of every record made for the connection of `generation`, in map order.
std::vector<std::pair<std::string, file_journal::TurnCapture>> captures_on_runtime(
    const std::map<std::string, SessionCapture>& captures, std::uint64_t generation);

struct CodexRuntime;

// Delivers a batch of events to the thread's registered turn when its identity matches; a
// terminal batch (done, cancelled or error anywhere) ends the registration and removes the
// turn's approval policy.
[[nodiscard]] async::Task<void> release_active_turn(const CodexRuntime& runtime,
                                                    const std::string& thread_id,
                                                    std::vector<AgentEvent> batch,
                                                    TurnIdentity identity);

// Like `release_active_turn`, but while the route does not know its turn id yet the batch
// waits in the route (with `turn_id`) behind the notifications already waiting there.
[[nodiscard]] async::Task<void> route_or_hold(const CodexRuntime& runtime,
                                              const std::string& thread_id,
                                              std::optional<std::string> turn_id,
                                              std::vector<AgentEvent> batch, TurnIdentity identity);

// The delivery step of `release_active_turn` for a caller that already holds `active_turns`
// (`turns` is the locked map, `it` the thread's route): the batch becomes one cancelled event
// when the turn was cancelled; a terminal batch removes the route and, under
// `approval_policies`, the turn's policy.
[[nodiscard]] async::Task<void> deliver_to_route(const CodexRuntime& runtime,
                                                 std::map<std::string, ActiveTurn>& turns,
                                                 std::map<std::string, ActiveTurn>::iterator it,
                                                 std::vector<AgentEvent> batch);

bool is_terminal_event(const AgentEvent& event);

}  // namespace vv::codex_runtime
