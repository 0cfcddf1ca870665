#include "memory/memory_writes.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "store/stale_state_store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::memory {
namespace {

using store::Connection;
using store::Memory;
using store::StoreResult;

// The eleven columns the duplicate search reads; the layout leaves the rest at their defaults.
constexpr std::string_view kCandidates =
    "SELECT id, content, category, confidence, source_session_id, owner_id, scope_type, "
    "scope_id, project_scope_id, created_at, updated_at FROM memories WHERE category = ?1 AND "
    "owner_id = ?2 ORDER BY updated_at DESC LIMIT ?3";

struct MemoryOwner {
  std::string owner_id;
};
constexpr auto kOwnerLayout = store::row_layout<MemoryOwner>(
    store::column("owner_id", &MemoryOwner::owner_id, store::rule::text));

// The first candidate close enough to `words`; rows that cannot be read are passed over.
StoreResult<std::optional<Memory>> find_duplicate(Connection& conn,
                                                  const std::set<std::string_view>& words,
                                                  std::string_view category) {
  std::optional<Memory> match;
  auto done = store::for_each_row(
      conn, kCandidates, {category, store::kAssistantOwnerId, kDuplicateCandidates},
      [&](const store::Row& row) -> StoreResult<bool> {
        auto memory = store::read_row(row, store::kMemoryLayout);
        if (!memory) return true;
        const auto theirs = word_set(memory->content);
        if (theirs.empty() || word_similarity(words, theirs) < kDuplicateSimilarity) return true;
        match = std::move(*memory);
        return false;
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return match;
}

std::string two_decimals(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

StoreResult<Memory> refresh(Connection& conn, Memory found, std::string_view content,
                            std::string_view category, double confidence, UtcTime now) {
  const double old_confidence = found.confidence;
  const double new_confidence = std::max(confidence, std::min(old_confidence + 0.1, 1.0));
  const auto now_text = db_time_text(now);
  const bool changed = found.content != content;
  auto written =
      changed ? store::execute(conn,
                               "UPDATE memories SET content = ?1, confidence = ?2, updated_at = "
                               "?3, last_seen_at = ?3, embedding = NULL WHERE id = ?4",
                               {content, new_confidence, now_text, found.id})
              : store::execute(
                    conn, "UPDATE memories SET confidence = ?1, last_seen_at = ?2 WHERE id = ?3",
                    {new_confidence, now_text, found.id});
  if (!written) return std::unexpected(std::move(written.error()));
  log::info(store::kStoreDbTarget, "Memory dedup: updated existing memory " + found.id +
                                       " (confidence " + two_decimals(old_confidence) + " -> " +
                                       two_decimals(new_confidence) + ")");
  found.content = std::string(content);
  found.category = std::string(category);
  found.confidence = new_confidence;
  found.last_seen_at = now;
  if (changed) found.updated_at = now;
  return found;
}

StoreResult<Memory> insert(Connection& conn, std::string_view content, std::string_view category,
                           double confidence, UtcTime now) {
  Memory m;
  m.id = new_uuid_v4();
  m.content = std::string(content);
  m.category = std::string(category);
  m.confidence = confidence;
  m.owner_id = std::string(store::kAssistantOwnerId);
  m.scope_type = "private";
  m.scope_id = std::string(store::kAssistantOwnerId);
  m.kind = "fact";
  m.last_seen_at = now;
  m.created_at = now;
  m.updated_at = now;
  const auto now_text = db_time_text(now);
  auto written = store::execute(
      conn,
      "INSERT INTO memories (id, content, category, confidence, source_session_id, owner_id, "
      "scope_type, scope_id, project_scope_id, kind, evidence_session_id, evidence_tool_use_id, "
      "last_seen_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12, ?13, ?13, ?13)",
      {m.id, m.content, m.category, m.confidence, nullptr, m.owner_id, m.scope_type, m.scope_id,
       nullptr, m.kind, nullptr, nullptr, now_text});
  if (!written) return std::unexpected(std::move(written.error()));
  return m;
}

}  // namespace

std::set<std::string_view> word_set(std::string_view text) {
  auto words = utf8::split_white_space(text);
  return {words.begin(), words.end()};
}

double word_similarity(const std::set<std::string_view>& a, const std::set<std::string_view>& b) {
  std::size_t shared = 0;
  for (auto w : a) shared += b.contains(w) ? 1 : 0;
  const std::size_t either = a.size() + b.size() - shared;
  return either == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(either);
}

StoreResult<std::vector<Memory>> db_list_memories(Connection& conn) {
  return store::query_all(conn, store::kMemoryLayout,
                          "FROM memories ORDER BY COALESCE(last_seen_at, updated_at, created_at) "
                          "DESC, updated_at DESC, confidence DESC");
}

StoreResult<Memory> db_add_memory(Connection& conn, std::string_view content,
                                  std::string_view category, double confidence, UtcTime now) {
  const auto words = word_set(content);
  if (!words.empty()) {
    auto found = find_duplicate(conn, words, category);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return refresh(conn, std::move(**found), content, category, confidence, now);
  }
  return insert(conn, content, category, confidence, now);
}

StoreResult<void> db_delete_memory(Connection& conn, std::string_view id, UtcTime now) {
  auto owner = store::query_one(conn, kOwnerLayout, "FROM memories WHERE id = ?1", {id});
  if (!owner) return std::unexpected(std::move(owner.error()));
  const bool tombstone = *owner && (*owner)->owner_id == store::kAssistantOwnerId;
  const auto now_text = db_time_text(now);
  return store::with_transaction(conn, [&]() -> StoreResult<void> {
    if (tombstone) {
      auto marked = store::execute(
          conn, "INSERT OR REPLACE INTO memory_tombstones (id, deleted_at) VALUES (?1, ?2)",
          {id, now_text});
      if (!marked) return std::unexpected(std::move(marked.error()));
    }
    auto deleted = store::execute(conn, "DELETE FROM memories WHERE id = ?1", {id});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
  });
}

StoreResult<void> db_clear_memories(Connection& conn, UtcTime now) {
  const auto now_text = db_time_text(now);
  return store::with_transaction(conn, [&]() -> StoreResult<void> {
    auto marked = store::execute(
        conn,
        "INSERT OR REPLACE INTO memory_tombstones (id, deleted_at) SELECT id, ?1 FROM memories",
        {now_text});
    if (!marked) return std::unexpected(std::move(marked.error()));
    auto deleted = store::execute(conn, "DELETE FROM memories");
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
  });
}

}  // namespace vv::memory
