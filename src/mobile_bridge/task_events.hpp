// What the agent of a phone task is doing, told to the relay and to the front end.
//
// The task run hands the runtime's JSON events of its agent run to `pump_task_events` through
// a channel. The pump turns the few that matter (the turn's start, a tool item's start and
// end) into task events: each gets a random event id when it is converted, is announced at
// once as "mobile_task_changed" {"kind", "payload", "taskId"}, and waits in a queue (at most
// 128; later ones are announced but not queued) for the relay. One body is posted per tick of
// half a second, oldest first, with the same event id on every retry; a post that fails or
// takes more than 5 seconds keeps its body at the head. Once the channel has closed, the pump
// ends when the queue is empty or 10 seconds later. Time is the account's clock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/account_state.hpp"
#include "async/channel.hpp"
#include "async/task.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"
#include "state/app_state.hpp"

namespace vv::mobile_bridge {

inline constexpr std::size_t kTaskEventQueueLimit = 128;

struct TaskEvent {
  std::string kind;
  nlohmann::json payload;
};

// The task event a runtime event stands for, if any.
std::optional<TaskEvent> task_event_of(const nlohmann::json& runtime_event);

[[nodiscard]] async::Task<void> pump_task_events(std::shared_ptr<account::AccountState> account,
                                                 std::shared_ptr<state::AppState> state,
                                                 std::string task_id, std::string lease_token,
                                                 async::Receiver<nlohmann::json> events);

// Body of `mobile_bridge_task_events`: the relay's answer, unchanged.
[[nodiscard]] async::Task<std::expected<nlohmann::json, MobileBridgeError>>
mobile_bridge_task_events(std::shared_ptr<account::AccountState> account, std::string session_id,
                          std::uint64_t after_seq);

}  // namespace vv::mobile_bridge
