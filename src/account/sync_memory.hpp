// The assistant's memories as the settings backup carries them: a list of changes (a memory,
// or the deletion a tombstone recorded), merged between the cloud and this computer by change
// time, and applied to the local tables.
//
// A profile's memories belong to one cloud account: the first backup or restore with memories
// binds the database to the user id, and another id is refused from then on. Only the
// assistant's memories ("ondrelle") travel; a cloud change aimed at another owner's memory
// fails the whole apply. Applying runs in one deferred transaction, so the tables hold either
// the old or the new state, also after a crash. Every written memory loses its embedding: the
// search index is rebuilt on the device.
//
// The caller holds the main connection's lock for each call. Failures are the texts the front
// end shows (SQLite's text for database errors).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_error.hpp"
#include "store/memory_records.hpp"
#include "store/sqlite.hpp"
#include "util/json/record_fwd.hpp"
#include "util/time.hpp"

namespace vv::account {

inline constexpr std::string_view kMemoriesBoundElsewhere =
    "本机记忆已绑定其他账号；请使用独立的系统用户资料或先完整清理本机数据";

// One entry of the backup's change list: a memory in its current state, or, without a
// memory, a deleted one. Its JSON form is declared in sync_memory.cpp.
struct MemoryCloudChange {
  std::string id;
  UtcTime updated_at{};
  std::optional<store::Memory> memory;

  bool operator==(const MemoryCloudChange&) const = default;
};
VV_JSON_RECORD(MemoryCloudChange);

// The later of the memory's update and its last sighting.
UtcTime memory_change_time(const store::Memory& memory);

[[nodiscard]] std::expected<void, AccountError> bind_memory_sync_identity(store::Connection& conn,
                                                                          std::string_view user_id);
// The assistant's memories, then one deletion per readable tombstone.
[[nodiscard]] std::expected<std::vector<MemoryCloudChange>, AccountError>
collect_local_memory_changes(store::Connection& conn);
// One change per id, ascending by id: the later change wins; on a tie the one seen first,
// except that a deletion beats a live memory. The cloud list is seen first.
std::vector<MemoryCloudChange> merge_memory_changes(const std::vector<MemoryCloudChange>& cloud,
                                                    const std::vector<MemoryCloudChange>& local);
// Writes the changes that are newer than what this computer holds, all or nothing.
[[nodiscard]] std::expected<void, AccountError> apply_memory_changes(
    store::Connection& conn, const std::vector<MemoryCloudChange>& changes);

}  // namespace vv::account
