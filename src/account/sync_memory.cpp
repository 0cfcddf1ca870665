#include "account/sync_memory.hpp"

#include <map>
#include <optional>
#include <string>

#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "util/utf8.hpp"

namespace vv::account {
namespace {

using store::Memory;
using store::MemoryCloudChange;
using store::StoreError;
using store::StoreResult;

constexpr std::string_view kMissingAccount = "missing cloud account id";
constexpr std::string_view kOtherOwner = "memory cloud id belongs to another owner";
constexpr std::string_view kInvalidRecord = "invalid memory cloud record";

struct IdentityRow {
  std::string user_id;
};
constexpr auto kIdentityLayout = store::row_layout<IdentityRow>(
    store::column("user_id", &IdentityRow::user_id, store::rule::text));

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
  if (incoming.updated_at != held.updated_at) return incoming.updated_at > held.updated_at;
  return !incoming.memory && held.memory;
}

// True when this computer already holds something at least as new as the change.
bool local_wins(const MemoryCloudChange& local, const MemoryCloudChange& change) {
  if (local.updated_at != change.updated_at) return local.updated_at > change.updated_at;
  return !local.memory;
}

StoreResult<void> check_owner(store::Connection& conn, const MemoryCloudChange& change) {
  auto owner = store::query_one(conn, kOwnerLayout, "FROM memories WHERE id = ?1", {change.id});
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (*owner && (*owner)->owner_id && *(*owner)->owner_id != store::kAssistantOwnerId) {
    return std::unexpected(StoreError::message(std::string(kOtherOwner)));
  }
  if (!change.memory) return {};
  const Memory& m = *change.memory;
  if (m.owner_id != store::kAssistantOwnerId || m.id != change.id ||
      (change.updated_at != m.updated_at && change.updated_at != memory_change_time(m))) {
    return std::unexpected(StoreError::message(std::string(kInvalidRecord)));
  }
  return {};
}

StoreResult<void> write_change(store::Connection& conn, const MemoryCloudChange& change) {
  if (!change.memory) {
    auto deleted = store::execute(
        conn, "DELETE FROM memories WHERE id = ?1 AND owner_id = 'ondrelle'", {change.id});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    auto marked = store::execute(
        conn, "INSERT OR REPLACE INTO memory_tombstones (id, deleted_at) VALUES (?1, ?2)",
        {change.id, db_time_text(change.updated_at)});
    if (!marked) return std::unexpected(std::move(marked.error()));
    return {};
  }
  const Memory& m = *change.memory;
  auto revived = store::execute(conn, "DELETE FROM memory_tombstones WHERE id = ?1", {change.id});
  if (!revived) return std::unexpected(std::move(revived.error()));
  const std::optional<std::string> last_seen =
      m.last_seen_at ? std::optional<std::string>(db_time_text(*m.last_seen_at)) : std::nullopt;
  auto written = store::execute(
      conn,
      "INSERT INTO memories (id, content, category, confidence, source_session_id, owner_id, "
      "scope_type, scope_id, project_scope_id, kind, evidence_session_id, evidence_tool_use_id, "
      "last_seen_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, "
      "NULL, NULL, ?10, ?11, ?12) ON CONFLICT(id) DO UPDATE SET content=excluded.content, "
      "category=excluded.category, confidence=excluded.confidence, "
      "scope_type=excluded.scope_type, scope_id=excluded.scope_id, "
      "project_scope_id=excluded.project_scope_id, kind=excluded.kind, "
      "last_seen_at=excluded.last_seen_at, updated_at=excluded.updated_at, embedding=NULL",
      {m.id, m.content, m.category, m.confidence, m.owner_id, m.scope_type, m.scope_id,
       m.project_scope_id, m.kind, last_seen, db_time_text(m.created_at),
       db_time_text(m.updated_at)});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

UtcTime memory_change_time(const Memory& memory) {
  if (memory.last_seen_at && *memory.last_seen_at > memory.updated_at) return *memory.last_seen_at;
  return memory.updated_at;
}

std::expected<void, AccountError> bind_memory_sync_identity(store::Connection& conn,
                                                            std::string_view user_id) {
  if (utf8::trim_white_space(user_id).empty()) {
    return std::unexpected(account_error(std::string(kMissingAccount)));
  }
  auto bound =
      store::query_one(conn, kIdentityLayout, "FROM memory_sync_identity WHERE singleton = 1");
  if (!bound) return std::unexpected(from_store(bound.error()));
  if (!*bound) {
    auto inserted = store::execute(
        conn, "INSERT INTO memory_sync_identity (singleton, user_id) VALUES (1, ?1)", {user_id});
    if (!inserted) return std::unexpected(from_store(inserted.error()));
    return {};
  }
  if ((*bound)->user_id == user_id) return {};
  return std::unexpected(account_error(std::string(kMemoriesBoundElsewhere)));
}

std::expected<std::vector<MemoryCloudChange>, AccountError> collect_local_memory_changes(
    store::Connection& conn) {
  auto memories = store::db_list_memories_by_owner(conn, store::kAssistantOwnerId);
  if (!memories) return std::unexpected(from_store(memories.error()));
  std::vector<MemoryCloudChange> out;
  out.reserve(memories->size());
  for (auto& m : *memories) {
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
  std::map<std::string, MemoryCloudChange> merged;
  auto feed = [&merged](const std::vector<MemoryCloudChange>& list) {
    for (const auto& change : list) {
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
  for (auto& change : *local_list) local.insert_or_assign(change.id, std::move(change));

  auto applied = store::with_transaction(conn, [&]() -> StoreResult<void> {
    for (const auto& change : changes) {
      if (auto checked = check_owner(conn, change); !checked) return checked;
      if (auto it = local.find(change.id); it != local.end() && local_wins(it->second, change)) {
        continue;
      }
      if (auto written = write_change(conn, change); !written) return written;
      local.insert_or_assign(change.id, change);
    }
    return {};
  });
  if (!applied) return std::unexpected(from_store(applied.error()));
  return {};
}

}  // namespace vv::account
