#include "pool/coordinator/heartbeat.hpp"

#include <algorithm>
#include <map>

#include "codex_runtime/background_run.hpp"
#include "pool/coordinator/coordinator_run.hpp"
#include "pool/coordinator/heartbeat_context.hpp"
#include "pool/coordinator/patrol_turn.hpp"
#include "pool/zir_patrol.hpp"
#include "store/heartbeat_store.hpp"
#include "store/pool_store.hpp"
#include "store/zir_store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::coordination {
namespace {

using Outcome = std::expected<void, std::string>;

// A pool that needs a turn: its context, and the newest message of its inbox that no
// coordinator turn of the pool was given yet.
struct Candidate {
  // Built against the handled mark and moved into the patrol turn.
  pool::PoolHeartbeatContext context;
  // Compared by news_taken with the fresh marks after the session lock is won.
  int64_t newest_news = 0;
};

struct Scan {
  std::vector<Candidate> candidates;
  // Pairs of (pool id, message id) that run_pass writes as handled, for pools that need no turn.
  std::vector<std::pair<std::string, int64_t>> advances;
};

int64_t seen_by_turns(const store::HeartbeatMark& mark) {
  // Handled 40 and patrolled 52 give 52.
  return std::max(mark.handled, mark.patrolled);
}

async::Task<std::expected<Scan, std::string>> scan_pools(state::AppState& state) {
  std::vector<store::PoolSession> pools;
  std::vector<store::ZirTodo> todos;
  std::vector<std::string> zir_ids;
  std::map<std::string, store::HeartbeatMark> marks;
  {
    // The shared lists are read under one hold. Each pool's messages are read in a hold of their
    // own below, so the lock is given up between pools.
    auto conn = co_await state.db->lock();
    auto listed = store::db_list_pool_sessions(*conn);
    if (!listed) co_return std::unexpected(listed.error().text());
    auto all_todos = store::db_list_zir_todos(*conn, std::nullopt);
    if (!all_todos) co_return std::unexpected(all_todos.error().text());
    auto kois = store::db_list_kois(*conn);
    if (!kois) co_return std::unexpected(kois.error().text());
    auto stored = store::db_heartbeat_marks(*conn);
    if (!stored) co_return std::unexpected(stored.error().text());
    pools = std::move(*listed);
    todos = std::move(*all_todos);
    for (const auto& z : *kois) zir_ids.push_back(z.id);
    marks = std::move(*stored);
  }
  Scan scan;
  for (const auto& pool : pools) {
    // A paused pool runs no turn; its news waits below the watermark for the resume.
    if (pool.status == "archived" || pool.status == "paused") continue;
    std::optional<store::StoreResult<std::vector<store::PoolMessage>>> messages;
    {
      auto conn = co_await state.db->lock();
      messages =
          store::db_list_pool_messages_page(*conn, pool.id, pool::kHeartbeatMessageWindow, 0);
    }
    // A failed read for one pool fails the whole scan, and the pass with it.
    if (!*messages) co_return std::unexpected(messages->error().text());
    std::vector<store::ZirTodo> own;
    for (const auto& t : todos) {
      if (t.pool_session_id == pool.id) own.push_back(t);
    }
    auto found = marks.find(pool.id);
    // A pool with no stored mark gets a default-built mark.
    const store::HeartbeatMark mark = found == marks.end() ? store::HeartbeatMark{} : found->second;
    // The context is built against the handled mark only, while the news test below uses the
    // larger seen mark.
    auto context = pool::build_pool_heartbeat_context(pool, **messages, own, zir_ids, mark.handled);
    if (!context) {
      // When no turn is needed and the newest line is past handled, handled is moved up to it:
      // handled 30 with newest 35 records (pool, 35). Those lines then sit below the next
      // watermark.
      if (!(*messages)->empty() && (*messages)->back().id > mark.handled) {
        scan.advances.emplace_back(pool.id, (*messages)->back().id);
      }
      continue;
    }
    // Only what the coordinator is to act on pays a turn: a plain note, a status line or a
    // state the last turn saw already does not.
    int64_t newest_news = 0;
    for (const auto& m : **messages) {
      // Ends as the id of the last line in page order that the inbox test accepts against the seen
      // mark.
      if (pool::is_heartbeat_inbox_message(seen_by_turns(mark), zir_ids, m)) newest_news = m.id;
    }
    // A context without such a line is dropped, and handled is not advanced for it.
    if (newest_news != 0) scan.candidates.push_back({std::move(*context), newest_news});
  }
  co_return scan;
}

// Whether a turn of the pool was given its news meanwhile (a mention turn that ran while the
// pass waited for the session). A read failure counts as not given.
async::Task<bool> news_taken(state::AppState& state, const Candidate& candidate) {
  // Fresh marks are read, because another turn may have moved them while the pass waited.
  // Patrolled 60 against news 58 means the news was taken.
  auto conn = co_await state.db->lock();
  auto marks = store::db_heartbeat_marks(*conn);
  if (!marks) co_return false;
  auto it = marks->find(candidate.context.pool_id);
  co_return it != marks->end() && seen_by_turns(it->second) >= candidate.newest_news;
}

// Passed by reference through run_pass into global_turn. pool_turns also counts turns that failed.
struct PassCount {
  int pool_turns = 0;
  bool global_turn = false;
  bool prompt_seen = false;   // some pool turn with the prompt succeeded
  bool error_logged = false;  // the first error already has its own warning line
};

async::Task<Outcome> remember_global_prompt(state::AppState& state, const std::string& prompt) {
  // global_turn compares against this stored prompt to decide whether the next global turn is
  // owed.
  auto conn = co_await state.db->lock();
  auto stored = store::db_set_last_global_heartbeat_prompt(*conn, prompt);
  if (!stored) co_return std::unexpected(stored.error().text());
  co_return Outcome{};
}

// The recovery lines as the global turn's prompt gives them; empty without any.
std::string recovery_report(const std::vector<std::string>& recovery) {
  // ["a", "b"] gives "## Mechanical Recovery Actions\n- a\n- b" with no trailing newline. The
  // exact text matters, because it is compared with the stored report.
  if (recovery.empty()) return {};
  std::string text = "## Mechanical Recovery Actions\n";
  for (size_t i = 0; i < recovery.size(); ++i) {
    if (i > 0) text += "\n";
    text += "- " + recovery[i];
  }
  return text;
}

async::Task<Outcome> global_turn(std::shared_ptr<state::AppState> state, const std::string& prompt,
                                 const std::vector<std::string>& recovery,
                                 const std::string& trigger, PassCount& count) {
  auto& book = pool::coordinator_book(*state);
  // The session lock covers the comparison as well as the run, so two passes cannot both judge the
  // same prompt as new.
  auto held = co_await book.lock_session(std::string(kGlobalHeartbeatSession));
  const std::string report = recovery_report(recovery);
  {
    // What the last global turn was given is stored, so a restart does not report it again.
    auto conn = co_await state->db->lock();
    auto last = store::db_last_global_heartbeat_prompt(*conn);
    if (!last) co_return std::unexpected(last.error().text());
    auto reported = store::db_last_global_heartbeat_recovery(*conn);
    if (!reported) co_return std::unexpected(reported.error().text());
    const bool prompt_seen = *last == prompt;
    const bool recovery_seen = report.empty() || *reported == report;
    // An empty report clears the stored one, so the same recovery appearing later counts as new
    // again.
    if (report.empty() && !reported->empty()) {
      auto forgotten = store::db_set_last_global_heartbeat_recovery(*conn, "");
      if (!forgotten) co_return std::unexpected(forgotten.error().text());
    }
    // The turn is skipped only when both the prompt and the report match.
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
  if (!report.empty()) text += "\n\n" + report;
  // This is set before the run, so a failed run still shows as a global turn in the log.
  count.global_turn = true;
  codex_runtime::BackgroundRunOptions options;
  options.title = std::string(kGlobalHeartbeatTitle);
  options.source = std::string(kGlobalHeartbeatSource);
  auto run = co_await codex_runtime::run_background_agent(
      state, std::string(kGlobalHeartbeatSession), std::move(text), trigger, std::move(options));
  // A failed run updates neither record, so the next pass tries again.
  if (!run) co_return std::unexpected(run.error().text());
  {
    auto conn = co_await state->db->lock();
    // The report is stored before the prompt. If the prompt write then fails, the next pass sees
    // the report as seen and runs again for the prompt alone.
    auto stored = store::db_set_last_global_heartbeat_recovery(*conn, report);
    if (!stored) co_return std::unexpected(stored.error().text());
  }
  co_return co_await remember_global_prompt(*state, prompt);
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
    // Only active pools get recovery; every other status is passed over.
    if (pool.status != "active") continue;
    auto started = co_await pool::activate_pending_zir_todos(shared, pool.id);
    // A failed activation ends the pass before the scan.
    if (!started) co_return std::unexpected(started.error().text());
    if (*started != 0) {
      recovery.push_back("Mechanical recovery activated " + std::to_string(*started) +
                         " pending todo(s) in pool '" + pool.name + "'.");
    }
  }

  auto scan = co_await scan_pools(*shared);
  if (!scan) co_return std::unexpected(scan.error());
  // All advances are written under one hold. The first failure returns and leaves the later ones
  // unwritten.
  if (!scan->advances.empty()) {
    auto conn = co_await shared->db->lock();
    for (const auto& [pool_id, id] : scan->advances) {
      auto raised = store::db_raise_heartbeat_handled(*conn, pool_id, id);
      if (!raised) co_return std::unexpected(raised.error().text());
    }
  }
  auto& candidates = scan->candidates;
  // Stable, so pools with equal latest ids keep the scan's order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.context.latest_message_id < b.context.latest_message_id;
  });
  // Recovery lines reach only the global turn, which runs only when no pool is owed a turn.
  if (candidates.empty()) co_return co_await global_turn(shared, prompt, recovery, trigger, count);

  auto& book = pool::coordinator_book(*shared);
  std::optional<std::string> first_error;
  for (auto& candidate : candidates) {
    auto held = co_await book.lock_session(candidate.context.session_id);
    // The lock is taken before the recheck, so news already given to a mention turn that ran while
    // this pass waited is not handed out again.
    if (co_await news_taken(*shared, candidate)) continue;
    const std::string pool_id = candidate.context.pool_id;
    ++count.pool_turns;
    // The context is moved into the turn; the candidate is not used after this.
    auto turn = co_await pool::heartbeat_patrol_locked(shared, prompt, std::move(candidate.context),
                                                       trigger, held);
    if (turn) {
      count.prompt_seen = true;
      continue;
    }
    // A failed pool turn is logged and the loop goes on; only the first error is returned.
    log::warn(pool::kHeartbeatTarget,
              "Heartbeat patrol failed for pool " + pool_id + ": " + turn.error());
    if (!first_error) {
      first_error = turn.error();
      count.error_logged = true;
    }
  }
  if (count.prompt_seen) {
    // The pool turns got the heartbeat prompt: no global turn is owed for it.
    auto remembered = co_await remember_global_prompt(*shared, prompt);
    // A failure to store the prompt is returned only when no pool turn failed.
    if (!remembered && !first_error) first_error = remembered.error();
  }
  if (first_error) co_return std::unexpected(*first_error);
  co_return Outcome{};
}

}  // namespace

async::Task<Outcome> run_global_heartbeat(state::AppState state, std::string prompt,
                                          std::string trigger) {
  if (utf8::trim_white_space(prompt).empty()) co_return Outcome{};
  PassCount count;
  // The AppState, taken by value, is moved into a fresh shared_ptr for the pass.
  auto outcome = co_await run_pass(std::make_shared<state::AppState>(std::move(state)), prompt,
                                   trigger, count);
  log::debug(pool::kHeartbeatTarget,
             "Heartbeat (" + trigger + ") pass ended: " + std::to_string(count.pool_turns) +
                 " pool turn(s), " + (count.global_turn ? "a global turn" : "no global turn") +
                 (outcome              ? ""
                  : count.error_logged ? "; failed (logged above)"
                                       : "; first error: " + outcome.error()));
  co_return outcome;
}

}  // namespace vv::coordination
