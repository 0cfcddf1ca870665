// Adding a memory with the near-duplicate refresh: the rule that decides between refreshing a
// memory and inserting one. The statements are the memory store's (store/memory_store.hpp),
// which also deletes and clears with tombstones.
//
// The caller holds the main connection's lock for the whole call, so the duplicate search and
// the write cannot interleave with another memory command of this process (the MCP host
// writes through its own connection and is not covered). `now` is stamped on every time the
// call writes. Failures are StoreErrors with SQLite's or the column reader's text.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_records.hpp"
#include "store/sqlite.hpp"

namespace vv::memory {

inline constexpr std::string_view kDefaultCategory = "general";
inline constexpr double kDefaultConfidence = 0.8;
// Shared words over distinct words in either text, from which two memories are one.
inline constexpr double kDuplicateSimilarity = 0.6;
// How many of the newest memories of the same category a new one is compared with.
inline constexpr int64_t kDuplicateCandidates = 50;

// The distinct white-space separated words of a text; case and punctuation are kept.
std::set<std::string_view> word_set(std::string_view text);
// |A ∩ B| / |A ∪ B|; 0 when both are empty.
double word_similarity(const std::set<std::string_view>& a, const std::set<std::string_view>& b);

// Refreshes the assistant's near-duplicate of the same category (similarity at least 0.6
// among the 50 most recently updated; unreadable candidates are skipped) or inserts a new
// memory of the assistant. One write either way; the refresh logs its confidence change.
[[nodiscard]] store::StoreResult<store::Memory> db_add_memory(store::Connection& conn,
                                                              std::string_view content,
                                                              std::string_view category,
                                                              double confidence, UtcTime now);

}  // namespace vv::memory
