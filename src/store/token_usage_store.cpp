/*
 * Counts session tokens only above a stored watermark and answers per-workspace budget checks.
 * db_record_codex_usage keys codex_usage_watermarks rows by thread; record_headless_usage adds a
 * base row and an exec row per run beside the thread row, and ends by raising the thread row.
 * db_usage_budget_status combines a session, its workspace's budget row and a scan of every
 * session, grouped by normalize_workspace_key; budget_reached judges the result.
 */
#include "store/token_usage_store.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <unordered_map>

#include "store/query.hpp"
#include "store/session_store.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::store {

VV_JSON_SCHEMA(WorkspaceUsage, "UsageStatus",
               json::field("workspace_root", &WorkspaceUsage::workspace_root),
               json::field("session_input_tokens", &WorkspaceUsage::session_input_tokens),
               json::field("session_output_tokens", &WorkspaceUsage::session_output_tokens),
               json::field("project_tokens", &WorkspaceUsage::project_tokens),
               json::field("session_count", &WorkspaceUsage::session_count),
               json::field("budget", &WorkspaceUsage::budget))

namespace {

constexpr std::string_view kSessionMissing = "会话不存在";

// Highest totals already counted for one watermark row, each bounded by the unsigned32 rule.
struct Watermark {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
};
constexpr auto kWatermarkLayout =
    row_layout<Watermark>(column("input_tokens", &Watermark::input_tokens, rule::unsigned32),
                          column("output_tokens", &Watermark::output_tokens, rule::unsigned32));

constexpr auto kBudgetLayout = row_layout<UsageBudget>(
    column("session_tokens", &UsageBudget::session_tokens, rule::unsigned64),
    column("project_tokens", &UsageBudget::project_tokens, rule::unsigned64));

// One row of the sessions scan; totals are read signed, so non_negative clamps them before
// summing.
struct SessionTotals {
  std::optional<std::string> workspace_root;
  int64_t total_input_tokens = 0;
  int64_t total_output_tokens = 0;
};
constexpr auto kTotalsLayout = row_layout<SessionTotals>(
    column("workspace_root", &SessionTotals::workspace_root, rule::optional_text),
    column("total_input_tokens", &SessionTotals::total_input_tokens, rule::integer),
    column("total_output_tokens", &SessionTotals::total_output_tokens, rule::integer));

uint64_t non_negative(int64_t v) {
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// Clamps at the largest uint64_t instead of wrapping: the check compares a against max - b, so the
// sum itself never overflows; for example a = max - 1 and b = 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The session's workspace when it holds more than white space, else the fallback.
std::string_view workspace_text(const std::optional<std::string>& stored,
                                std::string_view fallback) {
  // The stored text is returned untrimmed; only the blankness test uses the trimmed form, so an
  // absent or white-space-only workspace takes the fallback.
  if (stored && !utf8::trim_white_space(*stored).empty()) return *stored;
  return fallback;
}

}  // namespace

StoreResult<void> db_record_codex_usage(Connection& conn, std::string_view session_id,
                                        std::string_view thread_id, uint32_t input_tokens,
                                        uint32_t output_tokens) {
  return with_transaction(conn, [&]() -> StoreResult<void> {
    // A thread seen for the first time has no row, so value_or starts it from zero and the whole
    // report counts.
    auto previous = query_one(conn, kWatermarkLayout,
                              "FROM codex_usage_watermarks WHERE session_id=?1 AND thread_id=?2",
                              {session_id, thread_id});
    if (!previous) return std::unexpected(std::move(previous.error()));
    Watermark seen = previous->value_or(Watermark{});
    // Each side counts only growth: with a watermark of 100/50, a report of 130/40 adds 30 input
    // and 0 output, so a lower report never takes tokens back.
    int64_t input_delta = input_tokens > seen.input_tokens ? input_tokens - seen.input_tokens : 0;
    int64_t output_delta =
        output_tokens > seen.output_tokens ? output_tokens - seen.output_tokens : 0;

    auto added = execute(conn,
                         "UPDATE sessions SET total_input_tokens = total_input_tokens + ?1, "
                         "total_output_tokens = total_output_tokens + ?2 WHERE id = ?3",
                         {input_delta, output_delta, session_id});
    if (!added) return std::unexpected(std::move(added.error()));

    // The upsert raises each column separately with MAX, so the 130/40 example leaves 130/50 and a
    // late, smaller report never lowers the watermark.
    auto marked = execute(conn,
                          "INSERT INTO codex_usage_watermarks VALUES (?1,?2,?3,?4) "
                          "ON CONFLICT(session_id, thread_id) DO UPDATE SET "
                          "input_tokens = MAX(input_tokens, excluded.input_tokens), "
                          "output_tokens = MAX(output_tokens, excluded.output_tokens)",
                          {session_id, thread_id, input_tokens, output_tokens});
    if (!marked) return std::unexpected(std::move(marked.error()));
    return {};
  });
}

// A run's counts start at zero, so they are placed on top of the thread's watermark as it stood at
// the run's first report, which the base row keeps across later reports.
StoreResult<void> record_headless_usage(Connection& conn, std::string_view session_id,
                                        std::string_view thread_key, std::string_view exec_key,
                                        uint64_t input_tokens, uint64_t output_tokens) {
  // Runs outside the transaction below and makes sure the thread's own watermark row exists; a
  // zero report adds nothing, and the base copy below then has a row to copy.
  if (auto made = db_record_codex_usage(conn, session_id, thread_key, 0, 0); !made) return made;
  static constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // Both operands stay at or below kMax here, because watermarks are 32-bit and counts are clamped
  // first, so a + b cannot wrap before min.
  auto clamp_sum = [](uint64_t a, uint64_t b) { return std::min(a + b, kMax); };
  const std::string base_key =
      "velmora-exec-base:" + std::string(exec_key) + ":" + std::string(thread_key);
  const std::string exec_row_key =
      "velmora-exec:" + std::string(exec_key) + ":" + std::string(thread_key);
  return with_transaction(conn, [&]() -> StoreResult<void> {
    // Copies the thread's current watermark into the base row only when no base row exists yet; DO
    // NOTHING keeps the first report's base for every later report of the same run.
    auto based = execute(conn,
                         "INSERT INTO codex_usage_watermarks "
                         "(session_id,thread_id,input_tokens,output_tokens)\n        "
                         "SELECT ?1,?2,input_tokens,output_tokens FROM codex_usage_watermarks "
                         "WHERE session_id=?1 AND thread_id=?3\n        "
                         "ON CONFLICT(session_id,thread_id) DO NOTHING",
                         {session_id, base_key, thread_key});
    if (!based) return std::unexpected(std::move(based.error()));
    auto row = [&](std::string_view key) {
      return query_one(conn, kWatermarkLayout,
                       "FROM codex_usage_watermarks WHERE session_id=?1 AND thread_id=?2",
                       {session_id, key});
    };
    auto base = row(base_key);
    if (!base) return std::unexpected(std::move(base.error()));
    if (!*base) return std::unexpected(StoreError::message("headless usage base row is missing"));
    auto previous = row(exec_row_key);
    if (!previous) return std::unexpected(std::move(previous.error()));
    const uint64_t in = std::min(input_tokens, kMax);
    const uint64_t out = std::min(output_tokens, kMax);
    uint64_t target_in = clamp_sum((*base)->input_tokens, in);
    uint64_t target_out = clamp_sum((*base)->output_tokens, out);
    // A run's counts only grow, so the larger of this report and the exec row's stored maximum
    // wins, and an out-of-order smaller report gives the same target as before.
    if (*previous) {
      target_in =
          clamp_sum((*base)->input_tokens, std::max<uint64_t>(in, (*previous)->input_tokens));
      target_out =
          clamp_sum((*base)->output_tokens, std::max<uint64_t>(out, (*previous)->output_tokens));
    }
    // Read after the base, so the delta is measured against the thread's watermark as it is now,
    // which may already be above the target.
    auto current = row(thread_key);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return std::unexpected(StoreError::message("usage watermark row is missing"));
    // Example: base 100/50, run reports 30/10, thread watermark at 100/50: the target is 130/60,
    // so the session gains 30/10. Repeating 30/10, or a late 20/5, gives target 130/60 again and
    // delta 0/0.
    const int64_t delta_in =
        target_in > (*current)->input_tokens ? int64_t(target_in - (*current)->input_tokens) : 0;
    const int64_t delta_out = target_out > (*current)->output_tokens
                                  ? int64_t(target_out - (*current)->output_tokens)
                                  : 0;
    auto added = execute(conn,
                         "UPDATE sessions SET total_input_tokens=total_input_tokens+?1, "
                         "total_output_tokens=total_output_tokens+?2 WHERE id=?3",
                         {delta_in, delta_out, session_id});
    if (!added) return std::unexpected(std::move(added.error()));
    auto raised =
        execute(conn,
                "UPDATE codex_usage_watermarks SET input_tokens=MAX(input_tokens,?1), "
                "output_tokens=MAX(output_tokens,?2) WHERE session_id=?3 AND thread_id=?4",
                {int64_t(target_in), int64_t(target_out), session_id, thread_key});
    if (!raised) return std::unexpected(std::move(raised.error()));
    // The exec row keeps the run's largest raw counts, not base plus counts, so the next report of
    // this run is compared like with like.
    auto stored = execute(conn,
                          "INSERT INTO codex_usage_watermarks VALUES (?1,?2,?3,?4) ON "
                          "CONFLICT(session_id,thread_id) DO UPDATE SET "
                          "input_tokens=MAX(input_tokens,excluded.input_tokens), "
                          "output_tokens=MAX(output_tokens,excluded.output_tokens)",
                          {session_id, exec_row_key, int64_t(in), int64_t(out)});
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
  });
}

StoreResult<WorkspaceUsage> db_usage_budget_status(Connection& conn, std::string_view session_id,
                                                   std::string_view fallback_workspace) {
  auto session = db_get_session(conn, session_id);
  if (!session) return std::unexpected(std::move(session.error()));
  // A missing session is an error rather than an empty status.
  if (!*session) return std::unexpected(StoreError::message(std::string(kSessionMissing)));

  WorkspaceUsage usage;
  usage.workspace_root =
      std::string(workspace_text((*session)->workspace_root, fallback_workspace));
  usage.session_input_tokens = non_negative((*session)->total_input_tokens);
  usage.session_output_tokens = non_negative((*session)->total_output_tokens);
  // The budget key and the grouping key are the same normalized text, so "/work/app/" and
  // "/work/app" share a budget and a project total.
  const std::string key = normalize_workspace_key(usage.workspace_root);

  auto budget = query_one(conn, kBudgetLayout, "FROM usage_budgets WHERE workspace=?1", {key});
  if (!budget) return std::unexpected(std::move(budget.error()));
  usage.budget = budget->value_or(UsageBudget{});

  // Many sessions share a folder; resolve each distinct text once per call.
  std::unordered_map<std::string, std::string> keys;
  // Seeding the cache with this session's own text avoids resolving it a second time when the scan
  // reaches this session.
  keys.emplace(usage.workspace_root, key);
  auto summed = for_each_row(
      conn, kTotalsLayout.select("FROM sessions"), {}, [&](const Row& row) -> StoreResult<bool> {
        auto totals = read_row(row, kTotalsLayout);
        if (!totals) return std::unexpected(std::move(totals.error()));
        // Each session is grouped by its own workspace text or, when that is blank, by the
        // caller's fallback, so sessions without a workspace join the fallback's total.
        std::string text(workspace_text(totals->workspace_root, fallback_workspace));
        auto found = keys.find(text);
        if (found == keys.end()) found = keys.emplace(text, normalize_workspace_key(text)).first;
        if (found->second != key) return true;
        // The requested session passes this test too, so it is included in session_count and
        // project_tokens.
        usage.session_count = saturating_add(usage.session_count, 1);
        usage.project_tokens =
            saturating_add(usage.project_tokens, non_negative(totals->total_input_tokens));
        usage.project_tokens =
            saturating_add(usage.project_tokens, non_negative(totals->total_output_tokens));
        return true;
      });
  if (!summed) return std::unexpected(std::move(summed.error()));
  return usage;
}

// The cap is the largest int64_t because the values are bound as signed 64-bit integers; the casts
// below are exact once this check passes.
StoreResult<void> db_set_usage_budget(Connection& conn, std::string_view key,
                                      const UsageBudget& budget) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (budget.session_tokens > kMax || budget.project_tokens > kMax) {
    return std::unexpected(StoreError::message("token budget out of range"));
  }
  // The upsert replaces both budgets of an existing key at once; a zero stored here turns that
  // budget off in budget_reached.
  auto r = execute(conn,
                   "INSERT INTO usage_budgets VALUES (?1,?2,?3) ON CONFLICT(workspace) DO UPDATE "
                   "SET\n            "
                   "session_tokens=excluded.session_tokens,project_tokens=excluded.project_tokens",
                   {key, static_cast<int64_t>(budget.session_tokens),
                    static_cast<int64_t>(budget.project_tokens)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Canonicalizing resolves ".", ".." and symbolic links, so different spellings of one folder share
// a key; canonical fails on a path that does not exist, and the text is then kept as given.
std::string normalize_workspace_key(std::string_view workspace) {
  std::string key(workspace);
  if (!workspace.empty()) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(key), ec);
    if (!ec) key = utf8::to_valid(canonical.native());
  }
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Zero means no limit for either budget, and reaching a budget exactly already counts: a session
// budget of 1000 with 600 input and 400 output returns kSession.
BudgetReached budget_reached(const WorkspaceUsage& usage) {
  uint64_t session_total = saturating_add(usage.session_input_tokens, usage.session_output_tokens);
  if (usage.budget.session_tokens != 0 && session_total >= usage.budget.session_tokens) {
    return BudgetReached::kSession;
  }
  if (usage.budget.project_tokens != 0 && usage.project_tokens >= usage.budget.project_tokens) {
    return BudgetReached::kProject;
  }
  return BudgetReached::kNone;
}

bool usage_budget_exhausted(const WorkspaceUsage& usage) {
  return budget_reached(usage) != BudgetReached::kNone;
}

}  // namespace vv::store
