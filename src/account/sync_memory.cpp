/*
 * Turns the assistant's memories and tombstones into a change list, merges two such lists by
 * change time, and writes the winners into the local tables. collect_local_memory_changes builds
 * the local side for merging and also gives apply_memory_changes this computer's current state.
 * The apply skips each incoming change this computer already holds at least as new.
 * bind_memory_sync_identity records which cloud account the database belongs to and refuses any
 * other. Ownership is checked per change against the memories table before that change is written.
 */
#include "account/sync_memory.hpp"

#include <map>
#include <optional>
#include <string>

#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::account {

// clang-format off
VV_JSON_SCHEMA(MemoryCloudChange, "MemoryCloudChange",
    json::field("id", &MemoryCloudChange::id),
    json::field("updated_at", &MemoryCloudChange::updated_at),
    json::field("memory", &MemoryCloudChange::memory))
// clang-format on

namespace {

using store::Memory;
using store::StoreError;
using store::StoreResult;

constexpr std::string_view kMissingAccount = "missing cloud account id";
constexpr std::string_view kOtherOwner = "memory cloud id belongs to another owner";
constexpr std::string_view kInvalidRecord = "invalid memory cloud record";

// Row layouts for the two queries below: only the owner column of a memory, and the id and raw
// deletion time of a tombstone.
struct OwnerRow {
  std::optional<std::string> owner_id;
};
constexpr auto kOwnerLayout = store::row_layout<OwnerRow>(
    store::column("owner_id", &OwnerRow::owner_id, store::rule::optional_text));

struct TombstoneRow {
  std::string id;
  std::string deleted_at;
};
constexpr auto kTombstoneLayout = store::row_layout<TombstoneRow>(
    store::column("id", &TombstoneRow::id, store::rule::text),
    store::column("deleted_at", &TombstoneRow::deleted_at, store::rule::text));

AccountError from_store(const StoreError& e) {
  return account_error(e.text());
}

// True when `incoming` should take the place of `held` (same id).
bool supersedes(const MemoryCloudChange& incoming, const MemoryCloudChange& held) {
  // Example: incoming t=6 over held t=5 wins. At equal times only a deletion replaces a live
  // memory, so between two live entries the one seen first stays.
  if (incoming.updated_at != held.updated_at) return incoming.updated_at > held.updated_at;
  return !incoming.memory && held.memory;
}

// True when this computer already holds something at least as new as the change.
bool local_wins(const MemoryCloudChange& local, const MemoryCloudChange& change) {
  // At equal times a local deletion is kept, but a local live memory is rewritten with the
  // incoming change.
  if (local.updated_at != change.updated_at) return local.updated_at > change.updated_at;
  return !local.memory;
}

StoreResult<void> check_owner(store::Connection& conn, const MemoryCloudChange& change) {
  // No row, or a row with no owner, passes this test; only a row owned by someone other than the
  // assistant is refused.
  auto owner = store::query_one(conn, kOwnerLayout, "FROM memories WHERE id = ?1", {change.id});
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (*owner && (*owner)->owner_id && *(*owner)->owner_id != store::kAssistantOwnerId) {
    return std::unexpected(StoreError::message(std::string(kOtherOwner)));
  }
  // A deletion carries no record, so only the row check applies to it.
  if (!change.memory) return {};
  const Memory& m = *change.memory;
  // The record must belong to the assistant and carry the change's id. Its change time must equal
  // either its updated_at or its memory_change_time, so a change stamped by
  // collect_local_memory_changes is accepted.
  if (m.owner_id != store::kAssistantOwnerId || m.id != change.id ||
      (change.updated_at != m.updated_at && change.updated_at != memory_change_time(m))) {
    return std::unexpected(StoreError::message(std::string(kInvalidRecord)));
  }
  return {};
}

StoreResult<void> write_change(store::Connection& conn, const MemoryCloudChange& change) {
  if (!change.memory) return store::db_apply_memory_deletion(conn, change.id, change.updated_at);
  return store::db_apply_cloud_memory(conn, *change.memory);
}

}  // namespace

// Example: updated at 7 and last seen at 10 gives 10; a missing or earlier last_seen_at gives
// updated_at.
UtcTime memory_change_time(const Memory& memory) {
  if (memory.last_seen_at && *memory.last_seen_at > memory.updated_at) return *memory.last_seen_at;
  return memory.updated_at;
}

std::expected<void, AccountError> bind_memory_sync_identity(store::Connection& conn,
                                                            std::string_view user_id) {
  // A blank or whitespace-only id is refused; any other id is stored as given, untrimmed, and
  // later compared exactly.
  if (utf8::trim_white_space(user_id).empty()) {
    return std::unexpected(account_error(std::string(kMissingAccount)));
  }
  auto bound = store::db_memory_sync_identity(conn);
  if (!bound) return std::unexpected(from_store(bound.error()));
  if (!*bound) {
    auto inserted = store::db_set_memory_sync_identity(conn, user_id);
    if (!inserted) return std::unexpected(from_store(inserted.error()));
    return {};
  }
  if (**bound == user_id) return {};
  return std::unexpected(account_error(std::string(kMemoriesBoundElsewhere)));
}

std::expected<std::vector<MemoryCloudChange>, AccountError> collect_local_memory_changes(
    store::Connection& conn) {
  auto memories = store::db_list_memories_by_owner(conn, store::kAssistantOwnerId);
  if (!memories) return std::unexpected(from_store(memories.error()));
  std::vector<MemoryCloudChange> out;
  out.reserve(memories->size());
  for (auto& m : *memories) {
    // The change time and the id are taken before the memory is moved into the change.
    const UtcTime at = memory_change_time(m);
    std::string id = m.id;
    out.push_back({std::move(id), at, std::move(m)});
  }
  auto tombstones = store::query_all(conn, kTombstoneLayout, "FROM memory_tombstones");
  if (!tombstones) return std::unexpected(from_store(tombstones.error()));
  for (auto& t : *tombstones) {
    // A deletion time that does not read is passed over, not reported.
    if (auto at = parse_rfc3339(t.deleted_at)) out.push_back({std::move(t.id), *at, std::nullopt});
  }
  return out;
}

std::vector<MemoryCloudChange> merge_memory_changes(const std::vector<MemoryCloudChange>& cloud,
                                                    const std::vector<MemoryCloudChange>& local) {
  // A std::map keeps one entry per id and yields the entries in ascending id order.
  std::map<std::string, MemoryCloudChange> merged;
  auto feed = [&merged](const std::vector<MemoryCloudChange>& list) {
    for (const auto& change : list) {
      // try_emplace keeps the first entry, and a later one replaces it only when supersedes says
      // so; this is how the cloud list wins ties.
      auto [it, inserted] = merged.try_emplace(change.id, change);
      if (!inserted && supersedes(change, it->second)) it->second = change;
    }
  };
  feed(cloud);
  feed(local);
  std::vector<MemoryCloudChange> out;
  out.reserve(merged.size());
  for (auto& [id, change] : merged) out.push_back(std::move(change));
  return out;
}

std::expected<void, AccountError> apply_memory_changes(
    store::Connection& conn, const std::vector<MemoryCloudChange>& changes) {
  auto local_list = collect_local_memory_changes(conn);
  if (!local_list) return std::unexpected(std::move(local_list.error()));
  std::map<std::string, MemoryCloudChange> local;
  // A memory and a tombstone with the same id both appear in the list; insert_or_assign keeps the
  // later one, the tombstone.
  for (auto& change : *local_list) local.insert_or_assign(change.id, std::move(change));

  auto applied = store::with_transaction(conn, [&]() -> StoreResult<void> {
    for (const auto& change : changes) {
      // The first failing check or write returns its error, which ends the loop inside the
      // transaction.
      if (auto checked = check_owner(conn, change); !checked) return checked;
      if (auto it = local.find(change.id); it != local.end() && local_wins(it->second, change)) {
        continue;
      }
      if (auto written = write_change(conn, change); !written) return written;
      // Recording the written change makes a later entry with the same id compare against it
      // rather than against the old local state.
      local.insert_or_assign(change.id, change);
    }
    return {};
  });
  if (!applied) return std::unexpected(from_store(applied.error()));
  return {};
}

}  // namespace vv::account
