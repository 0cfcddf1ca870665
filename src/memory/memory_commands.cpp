/*
 * Wraps the store's memory queries as tasks. Each command locks the shared database connection,
 * runs one store call, and turns a store failure into a kDatabase MemoryError carrying the store's
 * text. Writes use a time taken before the lock, from the app's clock when an app handle exists
 * and from utc_now otherwise. Listing returns every row, with total set to how many rows there
 * are.
 */
#include "memory/memory_commands.hpp"

#include "memory/memory_writes.hpp"
#include "platform/clock.hpp"
#include "store/memory_store.hpp"
#include "util/json/record.hpp"

namespace vv::memory {

VV_JSON_SCHEMA(MemoryList, "MemoryList", json::field("memories", &MemoryList::memories),
               json::field("total", &MemoryList::total))

namespace {

// Falls back to utc_now when the state has no app handle, so commands still run without one.
UtcTime now_of(const state::AppState& state) {
  return state.app_handle != nullptr ? state.app_handle->clock().now() : utc_now();
}

// total is just the row count, so an empty result gives an empty list with total 0.
MemoryResult<MemoryList> as_list(store::StoreResult<std::vector<store::Memory>> rows) {
  if (!rows) return std::unexpected(MemoryError(rows.error()));
  const auto total = static_cast<uint64_t>(rows->size());
  return MemoryList{std::move(*rows), total};
}

// For void results a success carries nothing; otherwise the value is moved out of the store
// result.
template <class T>
MemoryResult<T> as_result(store::StoreResult<T> r) {
  if (!r) return std::unexpected(MemoryError(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

async::Task<MemoryResult<MemoryList>> list_memories(std::shared_ptr<state::AppState> state) {
  auto conn = co_await state->db->lock();
  co_return as_list(store::db_list_memories(*conn));
}

async::Task<MemoryResult<MemoryList>> list_memories_for_zir(std::shared_ptr<state::AppState> state,
                                                            std::string zir_id) {
  auto conn = co_await state->db->lock();
  co_return as_list(store::db_list_memories_by_owner(*conn, zir_id));
}

async::Task<MemoryResult<store::Memory>> add_memory(std::shared_ptr<state::AppState> state,
                                                    std::string content,
                                                    std::optional<std::string> category,
                                                    std::optional<double> confidence) {
  // The time is read before awaiting the lock, so it marks when the command began rather than when
  // the lock was granted.
  const auto now = now_of(*state);
  const std::string chosen = category.value_or(std::string(kDefaultCategory));
  auto conn = co_await state->db->lock();
  // db_add_memory may refresh an existing near-duplicate instead of inserting, so the returned
  // memory can have an older id and created_at.
  co_return as_result(
      db_add_memory(*conn, content, chosen, confidence.value_or(kDefaultConfidence), now));
}

async::Task<MemoryResult<void>> delete_memory(std::shared_ptr<state::AppState> state,
                                              std::string memory_id) {
  const auto now = now_of(*state);
  auto conn = co_await state->db->lock();
  co_return as_result(store::db_delete_memory(*conn, memory_id, now));
}

async::Task<MemoryResult<void>> clear_memories(std::shared_ptr<state::AppState> state) {
  const auto now = now_of(*state);
  auto conn = co_await state->db->lock();
  co_return as_result(store::db_clear_memories(*conn, now));
}

}  // namespace vv::memory
