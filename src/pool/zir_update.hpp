// Changing a Zir's stored profile. A new name, role or prompt is told in the chat of every
// active pool the Zir has todos in, and the coordinator of the first of those pools is asked,
// through one background run, whether the work needs re-coordinating.
//
// Each step (look-up, update, pool collection, every status line) takes the database lock on
// its own; events are sent and the follow-up started with the lock released.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"
#include "store/sqlite.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::pool {

// The argument of a profile change (snake_case keys, unknown keys skipped); absent and null
// keep the stored value. An empty `llm_provider_id` clears the provider.
struct UpdateZirInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::optional<std::string> system_prompt;
  std::optional<std::string> description;
  std::optional<std::string> llm_provider_id;
  std::optional<uint32_t> max_iterations;
  std::optional<uint32_t> task_timeout_secs;
};
VV_JSON_RECORD(UpdateZirInput);

// Writes the given fields of the Zir `id` (a given name is checked and trimmed first; a refused
// name writes nothing). An id that names no Zir is no error.
[[nodiscard]] std::expected<void, PoolError> db_update_zir(store::Connection& conn,
                                                           const UpdateZirInput& input);

// "Zir '<id>' not found" for an unknown Zir; a refused name or a store error of the look-up or
// the update as its text. Once the update is written the call succeeds.
[[nodiscard]] async::Task<std::expected<void, PoolError>> update_zir(
    std::shared_ptr<state::AppState> state, UpdateZirInput input);

}  // namespace vv::pool
