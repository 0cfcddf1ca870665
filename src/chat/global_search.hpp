// The global search: one search box over chat sessions (by title or id), session artifacts
// (by name or URI) and workspace folders (by path), answered as one mixed, bounded list.
//
// Sessions the system runs for itself and phone sessions never appear (store/search_store.hpp).
// The desktop's relay identity is sampled before, under and at the end of the database hold;
// when it changed (a phone paired, unpaired or replaced meanwhile) the search fails rather
// than answer for another account. The query is only ever bound as a parameter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "state/app_state.hpp"
#include "store/audit_records.hpp"
#include "store/session_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::chat {

struct SearchResult {
  std::string id;  // "session:<id>", "artifact:<session id>:<artifact id>", "workspace:<root>"
  std::string kind;
  std::string title;  // at most 512 characters
  std::string source;
  std::optional<store::ChatSession> session;
  std::optional<std::string> artifact_id;
  std::optional<std::string> workspace_root;
};
VV_JSON_RECORD(SearchResult);

struct GlobalSearchAnswer {
  std::vector<SearchResult> results;
  bool has_more = false;
};
VV_JSON_RECORD(GlobalSearchAnswer);

inline constexpr std::string_view kInvalidQuery =
    "INVALID_QUERY: maximum 128 characters and no NUL bytes";
inline constexpr std::string_view kAccountChanged =
    "ACCOUNT_CHANGED: repeat search for the current account";
inline constexpr size_t kMaxQueryChars = 128;
inline constexpr size_t kMaxTitleChars = 512;
inline constexpr uint64_t kDefaultSearchLimit = 32;
inline constexpr uint64_t kMaxSearchLimit = 40;

// The number of results answered at most: 32 when absent, 1 for 0, else at most 40.
uint64_t effective_search_limit(std::optional<uint64_t> limit);

// The hits of the three lists taken in turns (session, workspace, artifact) until `limit`.
std::vector<store::GlobalSearchRow> merge_search_hits(
    std::vector<store::GlobalSearchRow> sessions, std::vector<store::GlobalSearchRow> workspaces,
    std::vector<store::GlobalSearchRow> artifacts, uint64_t limit);

// `query` holds at most 128 characters and no NUL (checked before trimming), else
// kInvalidQuery; a hit whose session vanished meanwhile is dropped.
[[nodiscard]] async::Task<ChatResult<GlobalSearchAnswer>> global_search(
    std::shared_ptr<state::AppState> state, std::string query, std::optional<uint64_t> limit);

}  // namespace vv::chat
