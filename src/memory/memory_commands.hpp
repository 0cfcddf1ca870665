// The memory commands: list all memories or one Zir's, add one (refreshing a near-duplicate
// of the assistant instead of storing a second copy), delete one, clear all.
//
// Bodies run as tasks on the runtime and hold the main database lock from their first
// statement to their last; they emit nothing. Failures are the database error's own text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "memory/memory_error.hpp"
#include "state/app_state.hpp"
#include "store/memory_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::memory {

// A memory list answer; `total` is the number of memories in it (there is no paging).
struct MemoryList {
  std::vector<store::Memory> memories;
  uint64_t total = 0;
};
VV_JSON_RECORD(MemoryList);

[[nodiscard]] async::Task<MemoryResult<MemoryList>> list_memories(
    std::shared_ptr<state::AppState> state);

[[nodiscard]] async::Task<MemoryResult<MemoryList>> list_memories_for_zir(
    std::shared_ptr<state::AppState> state, std::string zir_id);

// Category "general" and confidence 0.8 unless given; the content is stored as given.
[[nodiscard]] async::Task<MemoryResult<store::Memory>> add_memory(
    std::shared_ptr<state::AppState> state, std::string content,
    std::optional<std::string> category, std::optional<double> confidence);

[[nodiscard]] async::Task<MemoryResult<void>> delete_memory(std::shared_ptr<state::AppState> state,
                                                            std::string memory_id);

[[nodiscard]] async::Task<MemoryResult<void>> clear_memories(
    std::shared_ptr<state::AppState> state);

}  // namespace vv::memory
