// Handing work to a Zir directly and stopping it: the task dispatch (with a pool, a mention
// line posted as "user" and handed to the mention dispatch; without one, a todo activated at
// once and awaited), the cancel of a Zir's runs, and the mention dispatch over a given text.
//
// The database lock is held only for the look-ups and inserts, never across a dispatch or a
// run; the cancel holds only the active-run registry's lock, for the whole look-up and
// flagging.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::pool {

struct DispatchZirTaskReply {
  bool success = false;
  std::string reply;
  std::optional<int64_t> result_message_id;
};
VV_JSON_RECORD(DispatchZirTaskReply);

struct PoolMentionReply {
  bool dispatched = true;
};
VV_JSON_RECORD(PoolMentionReply);

// The posted line: "@!" + name + " [Priority: " + priority + "]" + the time-out tag when
// `timeout_secs` is given and not 0 + " " + task.
std::string dispatch_mention_text(std::string_view name, std::string_view priority,
                                  std::optional<uint32_t> timeout_secs, std::string_view task);
// {"target_zir", "priority", "timeout_secs"} as compact JSON text; an absent limit is null.
std::string dispatch_mention_metadata(std::string_view zir_id, std::string_view priority,
                                      std::optional<uint32_t> timeout_secs);

// With a pool (any text, the empty one too) it answers once the mention dispatch has started
// the todo; in a paused pool the todo waits for the resume, and the answer is not successful
// with kPausedPoolQueueText as its reply. Without a pool it answers after the Zir's run.
[[nodiscard]] async::Task<std::expected<DispatchZirTaskReply, PoolError>> dispatch_zir_task(
    std::shared_ptr<state::AppState> state, std::string zir_id, std::string task,
    std::optional<std::string> pool_session_id, std::optional<std::string> priority,
    std::optional<uint32_t> timeout_secs);

// Flags the Zir's run in the pool, or with no (or an empty) pool every run of
// that Zir; fails when none is registered. The Zir id is used as given.
[[nodiscard]] async::Task<std::expected<void, PoolError>> cancel_zir_task(
    std::shared_ptr<state::AppState> state, std::string zir_id,
    std::optional<std::string> pool_session_id);

// Nothing is posted first and the chat's sender rules do not apply.
[[nodiscard]] async::Task<std::expected<PoolMentionReply, PoolError>> handle_pool_mention(
    std::shared_ptr<state::AppState> state, std::string sender_id, std::string pool_session_id,
    std::string content);

}  // namespace vv::pool
