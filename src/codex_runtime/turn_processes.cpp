/*
 * Records, per connection generation, thread and turn, the runtime's process ids of the commands a
 * turn starts, and ends them when the turn is stopped. `note_turn_commands` adds ids from
 * "item/started" and prunes the map on "turn/started" and on a "turn/completed" that was not
 * interrupted. `end_turn_commands` takes the stopped turn's ids out of the map, asks the runtime
 * to terminate each, then watches the matching processes under the runtime child for a grace
 * period before ending what is left itself. `forget_turn_commands` drops a whole generation. All
 * three share `turn_commands`.
 */
#include "codex_runtime/turn_processes.hpp"

#include <algorithm>
#include <chrono>

#include "codex_runtime/client.hpp"
#include "codex_runtime/payload.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/service_log.hpp"
#include "platform/process_tree.hpp"
#include "util/log.hpp"

namespace vv::codex_runtime {

namespace {

using namespace std::chrono_literals;

// Each terminate request; the runtime answers at once when it is well.
constexpr auto kTerminateLimit = 5s;
// How long the runtime's own terminate may take to show before the program ends the rest.
constexpr auto kTerminateGrace = 2s;
// Interval between checks during the grace period: with a 2 s grace that is about 40 checks.
constexpr auto kGracePoll = 50ms;
// The program's own stop of what is left.
constexpr auto kLeftoverStopLimit = 5s;

// Returns a static null JSON when `params` is not an object or has no "item", so callers can read
// fields without checking first.
const nlohmann::json& item_of(const nlohmann::json& params) {
  static const nlohmann::json none;
  if (!params.is_object()) return none;
  auto it = params.find("item");
  return it == params.end() ? none : *it;
}

// The `status` of `params.turn`; nothing when `params` is not an object or has no `turn`.
std::optional<std::string> turn_status(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  auto turn = params.find("turn");
  if (turn == params.end()) return std::nullopt;
  return json_str_field(*turn, "status");
}

}  // namespace

async::Task<void> note_turn_commands(const CodexRuntime& runtime, std::uint64_t generation,
                                     const std::string& method, const nlohmann::json& params) {
  const auto thread_id = json_str_field(params, "threadId");
  if (!thread_id) co_return;
  if (method == "item/started") {
    const auto& item = item_of(params);
    const auto turn_id = json_str_field(params, "turnId");
    const auto process_id = json_str_field(item, "processId");
    // Only command executions that carry both a turn id and a process id are noted; every other
    // item is ignored.
    if (!turn_id || !process_id || json_str_field(item, "type") != "commandExecution") co_return;
    auto commands = co_await runtime.turn_commands->lock();
    // `operator[]` creates an empty id list the first time a (generation, thread, turn) key is
    // seen.
    auto& ids = (*commands)[{generation, *thread_id, *turn_id}];
    // A repeated "item/started" for the same process is noted once.
    if (std::ranges::find(ids, *process_id) == ids.end()) ids.push_back(*process_id);
    co_return;
  }
  const bool started = method == "turn/started";
  if (!started && method != "turn/completed") co_return;
  std::optional<std::string> turn_id;
  if (params.is_object() && params.contains("turn"))
    turn_id = json_str_field(params.at("turn"), "id");
  if (!turn_id) co_return;
  // An interrupted turn's commands wait for the stop that interrupted it.
  if (!started && turn_status(params) == "interrupted") co_return;
  auto commands = co_await runtime.turn_commands->lock();
  // On "turn/started" every other turn of this thread and generation is forgotten, since a thread
  // runs one turn at a time; on completion only that turn is. Entries of other generations or
  // threads are kept.
  std::erase_if(*commands, [&](const auto& entry) {
    const auto& [gen, thread, turn] = entry.first;
    if (gen != generation || thread != *thread_id) return false;
    return started ? turn != *turn_id : turn == *turn_id;
  });
}

async::Task<void> forget_turn_commands(const CodexRuntime& runtime, std::uint64_t generation) {
  auto commands = co_await runtime.turn_commands->lock();
  std::erase_if(*commands,
                [&](const auto& entry) { return std::get<0>(entry.first) == generation; });
}

async::Task<void> end_turn_commands(const CodexRuntime& runtime,
                                    std::shared_ptr<AppServerClient> client, std::string thread_id,
                                    std::string turn_id, std::shared_ptr<TurnState> turn_state) {
  // Nothing started after this belongs to the stopped turn.
  const std::uint64_t settled = platform::process_clock_now();
  std::vector<std::string> process_ids;
  {
    auto commands = co_await runtime.turn_commands->lock();
    // `extract` removes the entry, so the ids are forgotten even if terminating fails; a missing
    // key leaves the list empty and no request is sent.
    auto node = commands->extract({client->generation, thread_id, turn_id});
    if (node) process_ids = std::move(node.mapped());
  }
  platform::Clock& clock = *runtime.clock;
  for (const auto& process_id : process_ids) {
    // Each request is bounded by `kTerminateLimit` and its outcome is ignored, so a failed or
    // timed-out request does not stop the loop.
    nlohmann::json params = {{"threadId", thread_id}, {"processId", process_id}};
    (void)co_await platform::with_time_limit(
        clock, kTerminateLimit,
        app_server_request(client->transport, "thread/backgroundTerminals/terminate",
                           std::move(params)));
  }

  pid_t root = 0;
  std::string marker;
  {
    // The pid and tree marker are copied under the process lock, which is released before the
    // polling below.
    auto process = co_await client->process.lock();
    if (process->stopped) co_return;  // the whole tree has ended
    root = static_cast<pid_t>(process->pid);
    marker = process->child.tree_marker();
  }
  // Selects processes whose environment holds CODEX_THREAD_ID=<thread> and that started between
  // the turn's start and `settled`.
  const platform::MemberSelection turns_processes{
      std::string(kCommandThreadVariable) + "=" + thread_id, turn_state->started_ticks, settled};
  const auto grace_end = clock.steady_now() + kTerminateGrace;
  // Returns quietly as soon as no selected process runs; otherwise checks again every `kGracePoll`
  // until the grace ends.
  while (platform::selected_members_run(root, marker, turns_processes)) {
    if (clock.steady_now() >= grace_end) {
      log::warn(kServiceLogTarget, "A stopped Codex turn left processes running; ending them",
                {{"thread_id", thread_id}, {"turn_id", turn_id}});
      auto ended = co_await platform::with_time_limit(
          clock, kLeftoverStopLimit, platform::end_selected_members(root, marker, turns_processes));
      // An empty result means the time limit ran out; a set value means the stop itself reported
      // an error.
      if (!ended || *ended) {
        log::error(kServiceLogTarget, "Could not end the processes of a stopped Codex turn",
                   {{"thread_id", thread_id},
                    {"error", ended ? ended->message() : std::string("timed out")}});
      }
      // Only one forced stop is tried, whatever its outcome.
      co_return;
    }
    co_await clock.sleep_for(kGracePoll);
  }
}

}  // namespace vv::codex_runtime
