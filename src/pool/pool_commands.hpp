// The pool list, creation, deletion and chat paging, and the Kois' creation, look-up,
// listing and palette.
//
// Each body takes the main database lock for its store step only; none emits an event.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "pool/zir_roster.hpp"
#include "state/app_state.hpp"
#include "store/pool_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::pool {

// The argument of the chat paging (snake_case keys or an array of three).
struct GetPoolMessagesInput {
  std::string session_id;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};
VV_JSON_RECORD(GetPoolMessagesInput);

inline constexpr int64_t kDefaultPoolMessagePage = 100;

// A Zir with its memory, todo and open-todo counts (its JSON: the Zir's keys, then these).
struct ZirListEntry : store::Zir {
  uint64_t memory_count = 0;
  uint64_t todo_count = 0;
  uint64_t active_todo_count = 0;
};
VV_JSON_RECORD(ZirListEntry);

// Twelve [colour, label] pairs and twenty-four icons, fixed.
struct ZirPalette {
  std::vector<std::vector<std::string>> colors;
  std::vector<std::string> icons;
};
VV_JSON_RECORD(ZirPalette);

[[nodiscard]] async::Task<std::expected<std::vector<store::PoolSession>, PoolError>>
list_pool_sessions(std::shared_ptr<state::AppState> state);

// The refusal of a project folder that is given but not there ("工作区文件夹不存在或无法访问：…");
// none for a folder that is there, an absent or a blank one (no folder).
[[nodiscard]] async::Task<std::optional<std::string>> missing_project_dir(
    std::optional<std::string> project_dir);

// A given project folder must exist.
[[nodiscard]] async::Task<std::expected<store::PoolSession, PoolError>> create_pool_session(
    std::shared_ptr<state::AppState> state, std::string name,
    std::optional<std::string> project_dir, std::optional<uint32_t> task_timeout_secs);

// Flags the pool's running Zir runs to stop first, then deletes the pool with its todos, chat
// and chat sessions. An unknown id deletes nothing and answers null.
[[nodiscard]] async::Task<std::expected<void, PoolError>> delete_pool_session(
    std::shared_ptr<state::AppState> state, std::string id);

[[nodiscard]] async::Task<std::expected<std::vector<store::PoolMessage>, PoolError>>
get_pool_messages(std::shared_ptr<state::AppState> state, GetPoolMessagesInput input);

[[nodiscard]] async::Task<std::expected<store::Zir, PoolError>> create_zir(
    std::shared_ptr<state::AppState> state, CreateZirInput input);

[[nodiscard]] async::Task<std::expected<std::optional<store::Zir>, PoolError>> get_zir(
    std::shared_ptr<state::AppState> state, std::string id);

[[nodiscard]] async::Task<std::expected<std::vector<ZirListEntry>, PoolError>> list_kois(
    std::shared_ptr<state::AppState> state);

[[nodiscard]] ZirPalette zir_palette();
[[nodiscard]] async::Task<std::expected<ZirPalette, PoolError>> get_zir_palette();

}  // namespace vv::pool
