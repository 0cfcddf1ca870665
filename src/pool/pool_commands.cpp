/*
 * Command bodies for pools and Zirs. Each awaits the shared database lock, runs its store calls on
 * that connection and, in most bodies, maps a store error to a kDatabase PoolError. Pool creation
 * first checks its folder on a blocking worker. Deletion brackets the row removal with two
 * cancellations of the pool's runs. The Zir listing adds per-Zir counts read under the same hold
 * of the lock, and the palette is a fixed table.
 */
#include "pool/pool_commands.hpp"

#include "state/app_state.hpp"
#include "store/pool_store.hpp"
#include "store/records/pool_row_json.hpp"
#include "store/records/zir_json_schema.hpp"
#include "store/settings/workspace_folder.hpp"
#include "store/zir_store.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::pool {

// limit and offset may be omitted; get_pool_messages then uses kDefaultPoolMessagePage and 0.
VV_JSON_SCHEMA(GetPoolMessagesInput, "GetPoolMessagesInput",
               json::field("session_id", &GetPoolMessagesInput::session_id),
               json::field("limit", &GetPoolMessagesInput::limit, json::kDefault),
               json::field("offset", &GetPoolMessagesInput::offset, json::kDefault))

VV_JSON_DEFINE(ZirListEntry,
               json::extend_schema<ZirListEntry>(
                   "ZirListEntry", store::kZirJsonSchema,
                   json::field("memory_count", &ZirListEntry::memory_count),
                   json::field("todo_count", &ZirListEntry::todo_count),
                   json::field("active_todo_count", &ZirListEntry::active_todo_count)))

VV_JSON_SCHEMA(ZirPalette, "ZirPalette", json::field("colors", &ZirPalette::colors),
               json::field("icons", &ZirPalette::icons))

async::Task<std::expected<std::vector<store::PoolSession>, PoolError>> list_pool_sessions(
    std::shared_ptr<state::AppState> state) {
  auto conn = co_await state->db->lock();
  auto pools = store::db_list_pool_sessions(*conn);
  if (!pools) co_return std::unexpected(PoolError(pools.error()));
  co_return std::move(*pools);
}

async::Task<std::optional<std::string>> missing_project_dir(
    std::optional<std::string> project_dir) {
  // An absent folder, or one made only of white space such as "  ", needs no check and yields no
  // refusal.
  if (!project_dir || utf8::trim_white_space(*project_dir).empty()) co_return std::nullopt;
  // The filesystem check runs through run_blocking; the lambda captures project_dir by reference,
  // which stays alive because this coroutine awaits the call.
  co_return co_await async::run_blocking(
      [&] { return store::missing_workspace_refusal(*project_dir); });
}

async::Task<std::expected<store::PoolSession, PoolError>> create_pool_session(
    std::shared_ptr<state::AppState> state, std::string name,
    std::optional<std::string> project_dir, std::optional<uint32_t> task_timeout_secs) {
  // A refusal text becomes a kFailed error before the lock is taken, so no pool row is written for
  // a missing folder.
  if (auto missing = co_await missing_project_dir(project_dir)) {
    co_return std::unexpected(PoolError(std::move(*missing)));
  }
  auto conn = co_await state->db->lock();
  // An absent timeout is stored as 0.
  auto pool =
      store::db_create_pool_session(*conn, name, project_dir, task_timeout_secs.value_or(0));
  if (!pool) co_return std::unexpected(PoolError(pool.error()));
  co_return std::move(*pool);
}

async::Task<std::expected<void, PoolError>> delete_pool_session(
    std::shared_ptr<state::AppState> state, std::string id) {
  // The pool's runs are asked to stop before its rows go and again after: a run that registered
  // in between looked at its rows before they went, so the second flag finds it; one that
  // registers later finds its pool gone.
  (void)co_await state->running_tasks->cancel_pool(id, state::PoolRuns::kAll);
  {
    auto conn = co_await state->db->lock();
    if (auto gone = store::db_delete_pool_session(*conn, id); !gone) {
      co_return std::unexpected(PoolError(gone.error()));
    }
  }
  (void)co_await state->running_tasks->cancel_pool(id, state::PoolRuns::kAll);
  co_return std::expected<void, PoolError>{};
}

async::Task<std::expected<std::vector<store::PoolMessage>, PoolError>> get_pool_messages(
    std::shared_ptr<state::AppState> state, GetPoolMessagesInput input) {
  auto conn = co_await state->db->lock();
  // Defaults apply per field: input {session_id "p1"} asks for 100 messages starting at offset 0,
  // while {session_id "p1", offset 200} asks for 100 starting at 200.
  auto page = store::db_list_pool_messages_page(*conn, input.session_id,
                                                input.limit.value_or(kDefaultPoolMessagePage),
                                                input.offset.value_or(0));
  if (!page) co_return std::unexpected(PoolError(page.error()));
  co_return std::move(*page);
}

async::Task<std::expected<store::Zir, PoolError>> create_zir(std::shared_ptr<state::AppState> state,
                                                             CreateZirInput input) {
  auto conn = co_await state->db->lock();
  // The insert's result is returned as it stands, with no error mapping in this body.
  co_return db_insert_zir(*conn, input);
}

async::Task<std::expected<std::optional<store::Zir>, PoolError>> get_zir(
    std::shared_ptr<state::AppState> state, std::string id) {
  auto conn = co_await state->db->lock();
  // An id that matches nothing yields an empty optional rather than an error.
  auto zir = store::db_find_zir(*conn, id);
  if (!zir) co_return std::unexpected(PoolError(zir.error()));
  co_return std::move(*zir);
}

async::Task<std::expected<std::vector<ZirListEntry>, PoolError>> list_kois(
    std::shared_ptr<state::AppState> state) {
  // The lock stays held across the listing and every per-Zir count, so all entries are read under
  // one hold.
  auto conn = co_await state->db->lock();
  auto kois = store::db_list_kois(*conn);
  if (!kois) co_return std::unexpected(PoolError(kois.error()));
  std::vector<ZirListEntry> out;
  out.reserve(kois->size());
  for (auto& z : *kois) {
    // The entry takes over the moved Zir's fields, and its three counts start at 0.
    ZirListEntry e{std::move(z)};
    // A count that cannot be read is shown as 0.
    auto memories = store::db_count_owner_memories(*conn, e.id);
    e.memory_count = memories ? static_cast<uint64_t>(*memories) : 0;
    auto todos = store::db_list_zir_todos(*conn, e.id);
    if (todos) {
      e.todo_count = todos->size();
      for (const auto& t : *todos) e.active_todo_count += store::zir_todo_is_open(t) ? 1 : 0;
    }
    out.push_back(std::move(e));
  }
  co_return out;
}

ZirPalette zir_palette() {
  ZirPalette p;
  p.colors = {{"#7c6af7", "Violet"}, {"#4ecdc4", "Teal"},   {"#45b7d1", "Sky"},
              {"#f7b731", "Gold"},   {"#fc5c65", "Coral"},  {"#26de81", "Emerald"},
              {"#a55eea", "Purple"}, {"#fd9644", "Orange"}, {"#778ca3", "Steel"},
              {"#eb3b5a", "Rose"},   {"#20bf6b", "Green"},  {"#2d98da", "Blue"}};
  // Twenty-four icon strings in a fixed order, served as they are written.
  p.icons = {"\U0001F419", "\U0001F988",       "\U0001F42C", "\U0001F991", "\U0001F433",
             "\U0001F41F", "\U0001F990",       "\U0001F980", "\U0001F916", "\U0001F4CA",
             "\U0001F3A8", "\U0001F4BB",       "\U0001F52C", "\U0001F4DD", "\U0001F6E1\uFE0F",
             "\U0001F310", "\U0001F9E0",       "\u26A1",     "\U0001F527", "\U0001F4C1",
             "\U0001F3AF", "\U0001F3D7\uFE0F", "\U0001F50D", "\U0001F4E1"};
  return p;
}

async::Task<std::expected<ZirPalette, PoolError>> get_zir_palette() {
  // Wraps the fixed palette in the same task-and-expected shape as the other commands; it never
  // yields an error.
  co_return zir_palette();
}

}  // namespace vv::pool
