/*
 * Decides whether a new memory refreshes an existing one or is inserted. db_add_memory splits the
 * content into a word set. find_duplicate then scans up to kDuplicateCandidates of the assistant's
 * memories in the same category, most recently updated first, and stops at the first whose word
 * overlap reaches the threshold. A match goes to refresh, which raises confidence and either
 * rewrites the content or only records a sighting. Otherwise insert writes a new private fact
 * owned by the assistant.
 */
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

// The first candidate close enough to `words`; rows that cannot be read are passed over.
StoreResult<std::optional<Memory>> find_duplicate(Connection& conn,
                                                  const std::set<std::string_view>& words,
                                                  std::string_view category) {
  std::optional<Memory> match;
  // The callback returns true to continue and false to stop, so the first qualifying row in
  // updated_at order wins; rows that fail to read or have no words are skipped.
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
  // Worked example: old 0.75 and incoming 0.8 give max(0.8, min(0.85, 1.0)) = 0.85; old 0.95 gives
  // min(1.05, 1.0) = 1.0.
  const double new_confidence = std::max(confidence, std::min(old_confidence + 0.1, 1.0));
  // Comparison is exact: identical text only records a sighting, while any difference, even in
  // white space, rewrites the stored content.
  const bool changed = found.content != content;
  auto written = changed ? store::db_rewrite_memory(conn, found.id, content, new_confidence, now)
                         : store::db_record_memory_sighting(conn, found.id, new_confidence, now);
  if (!written) return std::unexpected(std::move(written.error()));
  log::info(store::kStoreDbTarget, "Memory dedup: updated existing memory " + found.id +
                                       " (confidence " + two_decimals(old_confidence) + " -> " +
                                       two_decimals(new_confidence) + ")");
  // The returned record mirrors the write without rereading it; category equals found's anyway,
  // since the search filtered on it.
  found.content = std::string(content);
  found.category = std::string(category);
  found.confidence = new_confidence;
  found.last_seen_at = now;
  // last_seen_at moves on every refresh, but updated_at only when the content was rewritten.
  if (changed) found.updated_at = now;
  return found;
}

StoreResult<Memory> insert(Connection& conn, std::string_view content, std::string_view category,
                           double confidence, UtcTime now) {
  // Fields not set below keep the Memory defaults; the id is a fresh random UUID.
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
  auto written = store::db_insert_memory(conn, m);
  if (!written) return std::unexpected(std::move(written.error()));
  return m;
}

}  // namespace

// The views point into text, so the set must not outlive the string it was built from.
std::set<std::string_view> word_set(std::string_view text) {
  auto words = utf8::split_white_space(text);
  return {words.begin(), words.end()};
}

// Example: {a,b,c} and {b,c,d} share 2 of 4 distinct words, giving 0.5, below 0.6; {a,b,c} and
// {a,b,c,d} give 3/4 = 0.75, a duplicate.
double word_similarity(const std::set<std::string_view>& a, const std::set<std::string_view>& b) {
  std::size_t shared = 0;
  for (auto w : a) shared += b.contains(w) ? 1 : 0;
  const std::size_t either = a.size() + b.size() - shared;
  return either == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(either);
}

StoreResult<Memory> db_add_memory(Connection& conn, std::string_view content,
                                  std::string_view category, double confidence, UtcTime now) {
  const auto words = word_set(content);
  // Content with no words skips the search and always inserts a new memory.
  if (!words.empty()) {
    auto found = find_duplicate(conn, words, category);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return refresh(conn, std::move(**found), content, category, confidence, now);
  }
  return insert(conn, content, category, confidence, now);
}

}  // namespace vv::memory
