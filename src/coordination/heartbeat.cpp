#include "coordination/heartbeat.hpp"

#include <algorithm>
#include <map>

#include "codex_runtime/background_run.hpp"
#include "pool/coordinator_run.hpp"
#include "pool/heartbeat_context.hpp"
#include "pool/patrol_turn.hpp"
#include "pool/zir_patrol.hpp"
#include "store/pool_store.hpp"
#include "store/zir_store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::coordination {
namespace {

using Outcome = std::expected<void, std::string>;

// True for a pool never patrolled. Otherwise it is true when a newer message arrived, or when the
// digest's decision or attention differs from the recorded mark.
bool changed_since(const std::map<std::string, pool::PatrolMark>& patrolled,
                   const pool::PoolHeartbeatContext& context) {
  auto it = patrolled.find(context.pool_id);
  if (it == patrolled.end()) return true;
  const auto& mark = it->second;
  return context.latest_message_id > mark.latest_message_id ||
         context.digest.decision != mark.decision || context.digest.attention != mark.attention;
}

// contexts holds pools with something to patrol. advances pairs a pool id with a message id for
// pools whose news produced no context, so their watermark can move past that news.
struct Scan {
  std::vector<pool::PoolHeartbeatContext> contexts;
  std::vector<std::pair<std::string, int64_t>> advances;
};

async::Task<std::expected<Scan, std::string>> scan_pools(state::AppState& state) {
  std::map<std::string, int64_t> snapshot;
  {
    // The marks are copied and the lock is released at the end of this scope, so the database work
    // below never holds it.
    auto marks = co_await state.heartbeat_marks->lock();
    snapshot = *marks;
  }
  std::vector<store::PoolSession> pools;
  std::vector<store::ZirTodo> todos;
  std::vector<std::string> zir_ids;
  {
    // One connection lock covers all three lists; any store failure ends the scan with that
    // error's text.
    auto conn = co_await state.db->lock();
    auto listed = store::db_list_pool_sessions(*conn);
    if (!listed) co_return std::unexpected(listed.error().text());
    auto all_todos = store::db_list_zir_todos(*conn, std::nullopt);
    if (!all_todos) co_return std::unexpected(all_todos.error().text());
    auto kois = store::db_list_kois(*conn);
    if (!kois) co_return std::unexpected(kois.error().text());
    pools = std::move(*listed);
    todos = std::move(*all_todos);
    for (const auto& z : *kois) zir_ids.push_back(z.id);
  }
  Scan scan;
  for (const auto& pool : pools) {
    // A paused pool runs no turn; its news waits below the watermark for the resume.
    if (pool.status == "archived" || pool.status == "paused") continue;
    std::optional<store::StoreResult<std::vector<store::PoolMessage>>> messages;
    {
      // The connection is relocked per pool, so other users can take it between pools.
      auto conn = co_await state.db->lock();
      messages =
          store::db_list_pool_messages_page(*conn, pool.id, pool::kHeartbeatMessageWindow, 0);
    }
    if (!*messages) co_return std::unexpected(messages->error().text());
    std::vector<store::ZirTodo> own;
    for (const auto& t : todos) {
      if (t.pool_session_id == pool.id) own.push_back(t);
    }
    auto found = snapshot.find(pool.id);
    // A pool with no mark yet has watermark 0, so all its listed messages count as news.
    const int64_t watermark = found == snapshot.end() ? 0 : found->second;
    auto context = pool::build_pool_heartbeat_context(pool, **messages, own, zir_ids, watermark);
    if (context) {
      scan.contexts.push_back(std::move(*context));
    } else if (!(*messages)->empty() && (*messages)->back().id > watermark) {
      scan.advances.emplace_back(pool.id, (*messages)->back().id);
    }
  }
  co_return scan;
}

struct PassCount {
  int pool_turns = 0;
  bool global_turn = false;
  bool prompt_seen = false;  // some pool turn with the prompt succeeded
};

async::Task<Outcome> global_turn(std::shared_ptr<state::AppState> state, const std::string& prompt,
                                 const std::vector<std::string>& recovery,
                                 const std::string& trigger, PassCount& count) {
  auto& book = pool::coordinator_book(*state);
  // The global session lock is held for the whole function, including the background run.
  auto held = co_await book.lock_session(std::string(kGlobalHeartbeatSession));
  {
    auto memo = co_await book.memo().lock();
    const bool prompt_seen = memo->global_prompt == prompt;
    // An empty recovery list never blocks the skip. It also clears the stored lines, so a later
    // recovery with the same lines is not mistaken for already seen.
    const bool recovery_seen = recovery.empty() || memo->global_recovery == recovery;
    if (recovery.empty()) memo->global_recovery.clear();
    if (prompt_seen && recovery_seen) {
      log::debug(pool::kHeartbeatTarget,
                 "Heartbeat (" + trigger + "): nothing changed since the last global turn");
      co_return Outcome{};
    }
  }
  auto session = co_await pool::ensure_session_exists(*state, std::string(kGlobalHeartbeatSession),
                                                      std::string(kGlobalHeartbeatTitle),
                                                      std::string(kGlobalHeartbeatSource));
  if (!session) co_return std::unexpected(session.error());
  std::string text = prompt;
  if (!recovery.empty()) {
    text += "\n\n## Mechanical Recovery Actions\n";
    for (size_t i = 0; i < recovery.size(); ++i) {
      if (i > 0) text += "\n";
      text += "- " + recovery[i];
    }
  }
  // Set before the run, so a global turn that fails is still counted in the pass summary.
  count.global_turn = true;
  codex_runtime::BackgroundRunOptions options;
  options.title = std::string(kGlobalHeartbeatTitle);
  options.source = std::string(kGlobalHeartbeatSource);
  auto run = co_await codex_runtime::run_background_agent(
      state, std::string(kGlobalHeartbeatSession), std::move(text), trigger, std::move(options));
  if (!run) co_return std::unexpected(run.error());
  // The memo is updated only after a successful run, so a failed global turn is tried again on the
  // next pass with the same prompt.
  auto memo = co_await book.memo().lock();
  memo->global_prompt = prompt;
  memo->global_recovery = recovery;
  co_return Outcome{};
}

async::Task<Outcome> run_pass(std::shared_ptr<state::AppState> shared, const std::string& prompt,
                              const std::string& trigger, PassCount& count) {
  std::vector<store::PoolSession> pools;
  {
    auto conn = co_await shared->db->lock();
    auto listed = store::db_list_pool_sessions(*conn);
    if (!listed) co_return std::unexpected(listed.error().text());
    pools = std::move(*listed);
  }
  std::vector<std::string> recovery;
  for (const auto& pool : pools) {
    if (pool.status != "active") continue;
    auto started = co_await pool::activate_pending_zir_todos(shared, pool.id);
    if (!started) co_return std::unexpected(started.error().text());
    if (*started != 0) {
      recovery.push_back("Mechanical recovery activated " + std::to_string(*started) +
                         " pending todo(s) in pool '" + pool.name + "'.");
    }
  }

  auto scan = co_await scan_pools(*shared);
  if (!scan) co_return std::unexpected(scan.error());
  if (!scan->advances.empty()) {
    auto marks = co_await shared->heartbeat_marks->lock();
    for (const auto& [pool_id, id] : scan->advances) {
      auto& mark = (*marks)[pool_id];
      // std::max keeps a mark that was raised meanwhile from being lowered.
      mark = std::max(mark, id);
    }
  }
  auto& contexts = scan->contexts;
  // The pool with the oldest latest message goes first; ties keep scan order.
  std::stable_sort(contexts.begin(), contexts.end(), [](const auto& a, const auto& b) {
    return a.latest_message_id < b.latest_message_id;
  });
  auto& book = pool::coordinator_book(*shared);
  {
    auto memo = co_await book.memo().lock();
    // Pools unchanged since their last recorded patrol are dropped before any session lock is
    // taken.
    std::erase_if(contexts, [&](const auto& c) { return !changed_since(memo->patrolled, c); });
  }
  // With no pool to patrol, the pass becomes the global turn, which receives the recovery lines.
  if (contexts.empty()) co_return co_await global_turn(shared, prompt, recovery, trigger, count);

  std::optional<std::string> first_error;
  for (auto& context : contexts) {
    // Each pool's session lock is held through its patrol turn and passed to it.
    auto held = co_await book.lock_session(context.session_id);
    {
      // A mention turn may have dealt with this state while the pass waited for the lock.
      auto memo = co_await book.memo().lock();
      if (!changed_since(memo->patrolled, context)) continue;
    }
    // The id is copied because the context is moved into the turn below.
    const std::string pool_id = context.pool_id;
    ++count.pool_turns;
    auto turn =
        co_await pool::heartbeat_patrol_locked(shared, prompt, std::move(context), trigger, held);
    if (turn) {
      count.prompt_seen = true;
      continue;
    }
    log::warn(pool::kHeartbeatTarget,
              "Heartbeat patrol failed for pool " + pool_id + ": " + turn.error());
    // A failed pool does not stop the loop. Only the first error is returned; later ones are just
    // logged.
    if (!first_error) first_error = turn.error();
  }
  // A single successful pool turn marks the prompt as delivered, so the next unchanged pass skips
  // the global turn.
  if (count.prompt_seen) {
    // The pool turns got the heartbeat prompt: no global turn is owed for it.
    auto memo = co_await book.memo().lock();
    memo->global_prompt = prompt;
  }
  if (first_error) co_return std::unexpected(*first_error);
  co_return Outcome{};
}

}  // namespace

async::Task<Outcome> run_global_heartbeat(state::AppState state, std::string prompt,
                                          std::string trigger) {
  // A blank or white-space-only prompt ends the pass at once as a success.
  if (utf8::trim_white_space(prompt).empty()) co_return Outcome{};
  PassCount count;
  // The state is moved into a shared pointer, so the background runs and turns can share it.
  auto outcome = co_await run_pass(std::make_shared<state::AppState>(std::move(state)), prompt,
                                   trigger, count);
  log::debug(pool::kHeartbeatTarget,
             "Heartbeat (" + trigger + ") pass ended: " + std::to_string(count.pool_turns) +
                 " pool turn(s), " + (count.global_turn ? "a global turn" : "no global turn") +
                 (outcome ? "" : "; first error: " + outcome.error()));
  co_return outcome;
}

}  // namespace vv::coordination
