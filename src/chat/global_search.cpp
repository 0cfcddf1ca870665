/*
 * Answers the global search command. It checks the query and the relay identity, then reads the
 * session, artifact and workspace hit lists under the main database lock on the blocking pool. It
 * adds the default workspace when that matches, interleaves the lists up to the effective limit,
 * and attaches each hit's session row. The settings lock is released before the database lock is
 * taken.
 */
#include "chat/global_search.hpp"

#include <algorithm>

#include "mobile_bridge/device_identity.hpp"
#include "store/records/chat_row_json.hpp"
#include "store/search_store.hpp"
#include "store/session_store.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::chat {

VV_JSON_SCHEMA(SearchResult, "SearchResult", json::field("id", &SearchResult::id),
               json::field("kind", &SearchResult::kind), json::field("title", &SearchResult::title),
               json::field("source", &SearchResult::source),
               json::field("session", &SearchResult::session),
               json::field("artifactId", &SearchResult::artifact_id),
               json::field("workspaceRoot", &SearchResult::workspace_root))

VV_JSON_SCHEMA(GlobalSearchAnswer, "GlobalSearchAnswer",
               json::field("results", &GlobalSearchAnswer::results),
               json::field("hasMore", &GlobalSearchAnswer::has_more))

namespace {

// Counts Unicode scalars, not bytes, so 128 CJK characters (384 bytes) still pass; the check sees
// the untrimmed query.
bool valid_query(std::string_view query) {
  // Arguments arrive as well-formed UTF-8 (the JSON reader checks them).
  return query.find('\0') == std::string_view::npos && utf8::count_scalars(query) <= kMaxQueryChars;
}

// Case-insensitive for ASCII letters only, as SQLite's lower() and instr() match.
bool contains_ascii_folded(std::string_view text, std::string_view part) {
  // Only ASCII letters are folded, so "ABC" finds "abc" while other letters must match exactly.
  return utf8::ascii_lower(text).find(utf8::ascii_lower(part)) != std::string::npos;
}

std::string result_id(const store::GlobalSearchRow& hit) {
  // Session "s1" gives "session:s1", its artifact "a9" gives "artifact:s1:a9"; any other kind is
  // treated as a workspace.
  if (hit.kind == "session") return "session:" + hit.session_id;
  if (hit.kind == "artifact")
    return "artifact:" + hit.session_id + ":" + hit.artifact_id.value_or("");
  return "workspace:" + hit.workspace_root.value_or("");
}

// The three reads and each result's session, under the caller's database lock.
ChatResult<GlobalSearchAnswer> search_under_lock(store::Connection& conn, std::string_view trimmed,
                                                 const std::string& default_workspace,
                                                 uint64_t max_results) {
  // One more row than max_results is asked for, which lets has_more turn true once the hits exceed
  // the limit.
  auto hits = store::db_global_search(conn, trimmed, default_workspace,
                                      static_cast<int64_t>(max_results) + 1);
  if (!hits) return std::unexpected(ChatError(hits.error()));
  // The default workspace is offered even when no visible session uses it.
  if (!utf8::trim_white_space(default_workspace).empty() &&
      (trimmed.empty() || contains_ascii_folded(default_workspace, trimmed)) &&
      std::none_of(hits->workspaces.begin(), hits->workspaces.end(),
                   [&](const auto& w) { return w.workspace_root == default_workspace; })) {
    // Appended after the store's workspace hits, so it comes last among them; an empty query
    // matches it, and the none_of check keeps it from appearing twice.
    hits->workspaces.push_back(
        {"workspace", default_workspace, "workspace", "", std::nullopt, default_workspace});
  }
  // Counted before merging and before vanished sessions are skipped: with limit 32 and 20 + 10 + 5
  // hits, has_more is true even if some merged hits are later dropped.
  const bool has_more =
      hits->sessions.size() + hits->artifacts.size() + hits->workspaces.size() > max_results;
  auto merged = merge_search_hits(std::move(hits->sessions), std::move(hits->workspaces),
                                  std::move(hits->artifacts), max_results);

  GlobalSearchAnswer answer;
  answer.has_more = has_more;
  for (auto& hit : merged) {
    SearchResult result;
    if (!hit.session_id.empty()) {
      auto session = store::db_get_session(conn, hit.session_id);
      if (!session) return std::unexpected(ChatError(session.error()));
      // A skip here can leave fewer results than the limit while has_more keeps its earlier value.
      if (!*session) continue;  // deleted since the lists were read
      result.session = std::move(**session);
    }
    result.id = result_id(hit);
    result.kind = std::move(hit.kind);
    result.title = std::string(utf8::take_scalars(hit.title, kMaxTitleChars));
    result.source = std::move(hit.source);
    result.artifact_id = std::move(hit.artifact_id);
    result.workspace_root = std::move(hit.workspace_root);
    answer.results.push_back(std::move(result));
  }
  return answer;
}

}  // namespace

// Absent gives 32, 0 gives 1, 5 gives 5, 100 gives 40.
uint64_t effective_search_limit(std::optional<uint64_t> limit) {
  if (!limit) return kDefaultSearchLimit;
  if (*limit == 0) return 1;
  return std::min(*limit, kMaxSearchLimit);
}

std::vector<store::GlobalSearchRow> merge_search_hits(
    std::vector<store::GlobalSearchRow> sessions, std::vector<store::GlobalSearchRow> workspaces,
    std::vector<store::GlobalSearchRow> artifacts, uint64_t limit) {
  // Round-robin in the order session, workspace, artifact; stops when a pass takes nothing or the
  // limit is met. With 3 sessions, 1 workspace, 2 artifacts and limit 4 the result is s1, w1, a1,
  // s2.
  std::vector<store::GlobalSearchRow>* lists[] = {&sessions, &workspaces, &artifacts};
  size_t next[] = {0, 0, 0};
  std::vector<store::GlobalSearchRow> merged;
  for (bool took = true; took && merged.size() < limit;) {
    took = false;
    for (size_t i = 0; i < 3 && merged.size() < limit; ++i) {
      if (next[i] >= lists[i]->size()) continue;
      merged.push_back(std::move((*lists[i])[next[i]++]));
      took = true;
    }
  }
  return merged;
}

async::Task<ChatResult<GlobalSearchAnswer>> global_search(std::shared_ptr<state::AppState> state,
                                                          std::string query,
                                                          std::optional<uint64_t> limit) {
  // Sampled before any lock; a mismatch once the database lock is held, or after the reads, fails
  // with kAccountChanged.
  const auto identity = mobile_bridge::current_device_identity();
  std::string default_workspace;
  {
    auto settings = co_await state->settings->lock();
    default_workspace = settings->workspace_root;
  }
  auto conn = co_await state->db->lock();
  if (mobile_bridge::current_device_identity() != identity) {
    co_return chat_fail(std::string(kAccountChanged));
  }
  // Runs after the first identity check, so an account change is reported ahead of a bad query.
  if (!valid_query(query)) co_return chat_fail(std::string(kInvalidQuery));
  const uint64_t max_results = effective_search_limit(limit);
  // A view into query, which lives in this coroutine frame throughout the blocking call that reads
  // it by reference.
  const std::string_view trimmed = utf8::trim_white_space(query);

  // The reads can be long: they run on the blocking pool, the lock held, not on the thread
  // that took the lock (the bridge's, when it was free).
  auto answer = co_await async::run_blocking([&]() -> ChatResult<GlobalSearchAnswer> {
    return search_under_lock(*conn, trimmed, default_workspace, max_results);
  });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (mobile_bridge::current_device_identity() != identity) {
    co_return chat_fail(std::string(kAccountChanged));
  }
  co_return std::move(*answer);
}

}  // namespace vv::chat
