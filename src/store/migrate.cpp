#include "store/migrate.hpp"

#include <fmt/format.h>

#include <span>
#include <string>
#include <variant>

#include "store/column_rules.hpp"
#include "store/identifier_repair.hpp"
#include "store/im_outbox_schema.hpp"
#include "store/new_database.hpp"
#include "store/query.hpp"
#include "store/schema_sql.hpp"
#include "store/zir_store.hpp"
#include "util/log.hpp"

namespace vv::store {
namespace {

constexpr std::string_view kLogTarget = "ondrelle_tormalind_lib::store::db";

enum class OnError { kFatal, kQuiet };

struct RunState {
  bool repair_failed = false;
};

using StepFn = StoreResult<void> (*)(Connection&, RunState&);

// Several statements run as one batch: it stops at the first failing one.
struct Batch {
  std::string_view sql;
};
// "ALTER TABLE t ADD COLUMN c ..." statements run one by one, each only while the table lacks
// its column (a new file already has most of them: trying and failing filled the log); with
// OnError::kQuiet each failure is skipped on its own.
struct EachStatement {
  std::span<const std::string_view> statements;
};
struct Custom {
  StepFn run;
};

struct Step {
  int number;
  OnError on_error;
  std::variant<Batch, EachStatement, Custom> action;
};

void log_quiet_failure(int step, const StoreError& error) {
  log::debug(kLogTarget, "Database startup: step failed and was skipped",
             {{"step", std::to_string(step)}, {"error", error.text()}});
}

[[nodiscard]] StoreResult<bool> any_row(Connection& conn, std::string_view sql,
                                        const Params& params) {
  auto row = query_one(conn, sql, params, [](const Row&) -> StoreResult<bool> { return true; });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

// Step 6. An external-content index created over rows that already exist starts empty; the
// update trigger would then delete entries it never had and corrupt the index. So a new index
// is filled from the table at once, inside a savepoint so that a failure leaves no index
// behind and the next start tries again.
[[nodiscard]] StoreResult<void> create_memories_fts(Connection& conn, RunState&) {
  auto exists = any_row(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                        {"memories_fts"});
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    std::string init = fmt::format("SAVEPOINT memories_fts_init; {} {} RELEASE memories_fts_init;",
                                   schema::kMemoriesFtsTable, schema::kMemoriesFtsRebuild);
    if (auto r = conn.execute_batch(init); !r) {
      (void)conn.execute_batch("ROLLBACK TO memories_fts_init; RELEASE memories_fts_init;");
      return r;
    }
  }
  return conn.execute_batch(schema::kMemoriesFts);
}

// Step 19, once per file: guarded by the marker row, which is written even when the
// backfill itself fails.
[[nodiscard]] StoreResult<void> backfill_pool_members(Connection& conn, RunState&) {
  auto done = any_row(conn, schema::kBackfillMarkerCheck, {schema::kBackfillMarkerKey});
  if (done && *done) return {};
  if (!done) log_quiet_failure(19, done.error());
  std::string now = db_time_text(utc_now());
  if (auto r = execute(conn, schema::kBackfillMembers, {now}); !r) log_quiet_failure(19, r.error());
  if (auto r = execute(conn, schema::kBackfillMarkerWrite, {schema::kBackfillMarkerKey}); !r) {
    log_quiet_failure(19, r.error());
  }
  return {};
}

// Step 22. A failed repair may have left references that merely failed to resolve, so the
// orphan clean-up that would delete their rows is skipped for this start.
[[nodiscard]] StoreResult<void> repair_identifiers(Connection& conn, RunState& state) {
  auto changed = repair_legacy_identifiers(conn);
  if (!changed) {
    state.repair_failed = true;
    log::warn(kLogTarget,
              "Database startup: legacy identifier repair failed; orphan clean-up skipped",
              {{"error", changed.error().text()}});
    return {};
  }
  if (*changed > 0) {
    log::info(
        kLogTarget,
        fmt::format("Database startup: normalized {} legacy identifier references", *changed));
  }
  return {};
}

// Step 23.
[[nodiscard]] StoreResult<void> remove_orphans(Connection& conn, RunState& state) {
  if (state.repair_failed) return {};
  return conn.execute_batch(schema::kOrphanCleanup);
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Step 32. Only rows equal in every column but their id are repeats (a message said twice
// differs at least in created_at); of each group the row stored first stays. Rows checked at
// an earlier start are not checked again: the highest rowid examined is kept in app_meta and
// only rows from it on are compared (each through the index with every earlier row), so the
// cost follows the rows added since, not the size of the table.
[[nodiscard]] StoreResult<void> remove_repeated_messages(Connection& conn, RunState&) {
  auto columns = query_all(conn,
                           "SELECT name FROM pragma_table_info('messages') WHERE name != 'id' "
                           "ORDER BY cid",
                           {}, next_text_column_row);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (columns->empty()) return {};
  auto checked = query_one(conn, "SELECT CAST(value AS INTEGER) FROM app_meta WHERE key = ?1",
                           {schema::kRepeatCheckKey},
                           [](const Row& row) { return rule::integer.read(row, 0); });
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::int64_t from = checked->value_or(0);
  // The planner cannot know that the session index is the selective one.
  std::string same;
  for (const auto& name : *columns) {
    std::string column = quote_identifier(name);
    same += fmt::format(" AND o.{0} IS m.{0}", column);
  }
  auto r = execute(conn,
                   fmt::format("DELETE FROM messages WHERE rowid IN (SELECT m.rowid FROM "
                               "messages AS m WHERE m.rowid >= ?1 AND EXISTS (SELECT 1 FROM "
                               "messages AS o INDEXED BY idx_messages_session WHERE o.rowid < "
                               "m.rowid{}))",
                               same),
                   {from});
  if (!r) return std::unexpected(std::move(r.error()));
  // Written only when it moves: a start that finds nothing to change writes nothing, so its
  // commit waits for no disk flush.
  auto marked = execute(conn,
                        "INSERT OR REPLACE INTO app_meta (key, value) SELECT ?1, mark FROM "
                        "(SELECT CAST(COALESCE(MAX(rowid), 0) AS TEXT) AS mark FROM messages) "
                        "WHERE mark IS NOT (SELECT value FROM app_meta WHERE key = ?1)",
                        {schema::kRepeatCheckKey});
  if (!marked) return std::unexpected(std::move(marked.error()));
  return {};
}

// Steps 33 and 34: the seed rows go in whenever the table is empty.
[[nodiscard]] StoreResult<void> seed_skills(Connection& conn, RunState&) {
  auto count = query_one(conn, schema::kCountSkills, {},
                         [](const Row& row) { return rule::integer.read(row, 0); });
  if (!count) return std::unexpected(std::move(count.error()));
  if (count->value_or(0) != 0) return {};
  for (const auto& skill : schema::kSeedSkills) {
    auto r = execute(conn, schema::kInsertSeedSkill,
                     {skill.id, skill.name, skill.description, true, skill.icon});
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

// Step 38.
[[nodiscard]] StoreResult<void> drop_todo_owner_key(Connection& conn, RunState&) {
  auto has_key = any_row(conn, schema::kZirTodosOwnerFkCheck, {});
  if (!has_key) return std::unexpected(std::move(has_key.error()));
  if (!*has_key) return {};
  if (auto r = conn.execute_batch(schema::kZirTodosWithoutOwnerFk); !r) return r;
  return conn.execute_batch(schema::kCleanupTriggers);
}

const Step kSteps[] = {
    {1, OnError::kFatal, Batch{schema::kCoreTables}},
    {2, OnError::kQuiet, EachStatement{schema::kColumnsGroupA}},
    {3, OnError::kFatal, Batch{schema::kSharedSeqIndex}},
    {4, OnError::kFatal, Batch{schema::kMobileDesktopTurns}},
    {5, OnError::kFatal, Batch{schema::kAgentCheckpoints}},
    {6, OnError::kFatal, Custom{create_memories_fts}},
    {7, OnError::kQuiet, Batch{schema::kFishInstances}},
    {8, OnError::kQuiet, Batch{schema::kTaskStates}},
    {9, OnError::kQuiet, Batch{schema::kKois}},
    {10, OnError::kQuiet, EachStatement{schema::kColumnsGroupB}},
    {11, OnError::kQuiet, Batch{schema::kZirTodos}},
    {12, OnError::kQuiet, EachStatement{schema::kColumnsGroupC}},
    {13, OnError::kQuiet, Batch{schema::kPools}},
    {14, OnError::kQuiet, EachStatement{schema::kColumnsGroupD}},
    {15, OnError::kQuiet, EachStatement{schema::kColumnsGroupE}},
    {16, OnError::kQuiet, EachStatement{std::span(&schema::kKoisRole, 1)}},
    {17, OnError::kQuiet, Batch{schema::kAppMeta}},
    {18, OnError::kQuiet, Batch{schema::kPoolMembers}},
    {19, OnError::kQuiet, Custom{backfill_pool_members}},
    {20, OnError::kQuiet, EachStatement{std::span(&schema::kNotifyTargets, 1)}},
    {21, OnError::kQuiet, Batch{schema::kPendingDecisions}},
    {22, OnError::kQuiet, Custom{repair_identifiers}},
    {23, OnError::kQuiet, Custom{remove_orphans}},
    {24, OnError::kQuiet, Batch{schema::kCleanupTriggers}},
    {25, OnError::kQuiet, EachStatement{schema::kMemoryOwnerColumns}},
    {26, OnError::kQuiet, Batch{schema::kMemoryOwnerIndexes}},
    {27, OnError::kQuiet, EachStatement{std::span(&schema::kMemoryProjectScope, 1)}},
    {28, OnError::kQuiet, Batch{schema::kMemoryProjectScopeIndex}},
    {29, OnError::kQuiet, EachStatement{schema::kMemoryEvidenceColumns}},
    {30, OnError::kQuiet, Batch{schema::kFillLastSeen}},
    {31, OnError::kQuiet, Batch{schema::kMemoryEvidenceIndexes}},
    {32, OnError::kQuiet, Custom{remove_repeated_messages}},
    {33, OnError::kFatal, Custom{seed_skills}},
    {35, OnError::kQuiet, Batch{schema::kUsageTables}},
    {36, OnError::kQuiet, Batch{schema::kRecentMessagesIndex}},
    {37, OnError::kQuiet, Batch{schema::kRecentArtifactsIndex}},
    {38, OnError::kQuiet, Custom{drop_todo_owner_key}},
    {39, OnError::kQuiet, Batch{kImOutboxSchema}},
    {40, OnError::kQuiet, Batch{schema::kSessionPageIndex}},
    {41, OnError::kQuiet, Batch{schema::kImQueuedMessages}},
    {42, OnError::kQuiet, Batch{schema::kPoolHeartbeatMarks}},
    {43, OnError::kQuiet, Batch{schema::kImSeenMessages}},
};

// Whether the table named by an "ALTER TABLE t ADD COLUMN c ..." statement already has c.
// Anything else (or a failed look-up) answers false: the statement then runs and says why.
bool column_already_there(Connection& conn, std::string_view sql) {
  constexpr std::string_view kAlter = "ALTER TABLE ";
  constexpr std::string_view kAdd = " ADD COLUMN ";
  if (!sql.starts_with(kAlter)) return false;
  const auto add = sql.find(kAdd);
  if (add == std::string_view::npos) return false;
  const std::string table(sql.substr(kAlter.size(), add - kAlter.size()));
  std::string_view rest = sql.substr(add + kAdd.size());
  const std::string column(rest.substr(0, rest.find(' ')));
  auto found =
      any_row(conn, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", {table, column});
  return found && *found;
}

// Runs one step; returns the error only when the step is fatal.
[[nodiscard]] StoreResult<void> run_step(Connection& conn, const Step& step, RunState& state) {
  auto settle = [&](StoreResult<void> r) -> StoreResult<void> {
    if (r || step.on_error == OnError::kFatal) return r;
    log_quiet_failure(step.number, r.error());
    return {};
  };
  if (const auto* batch = std::get_if<Batch>(&step.action)) {
    return settle(conn.execute_batch(batch->sql));
  }
  if (const auto* each = std::get_if<EachStatement>(&step.action)) {
    for (std::string_view sql : each->statements) {
      if (column_already_there(conn, sql)) continue;
      if (auto r = settle(conn.execute_batch(sql)); !r) return r;
    }
    return {};
  }
  return settle(std::get<Custom>(step.action).run(conn, state));
}

}  // namespace

StoreResult<void> db_migrate_schema(Connection& conn, std::string_view new_database_schema,
                                    bool new_file) {
  // A new database is made without waiting for the disk: lost, it is made again at the next
  // start. One that holds data keeps every flush.
  auto fresh = has_no_schema(conn);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // One transaction for every step: one sync at the end instead of one per statement. A fatal
  // step rolls the whole run back; every step is safe to repeat at the next start.
  return with_relaxed_sync(conn, *fresh || new_file, [&] {
    return with_transaction(conn, [&]() -> StoreResult<void> {
      if (*fresh && !new_database_schema.empty()) {
        if (auto r = conn.execute_batch(new_database_schema); !r) return r;
      }
      RunState state;
      for (const auto& step : kSteps) {
        if (auto r = run_step(conn, step, state); !r) return r;
      }
      return {};
    });
  });
}

StoreResult<std::string> dump_schema_script(Connection& conn) {
  // Tables before what refers to them; SQLite makes a virtual table's own tables and its
  // sequence table itself.
  auto statements = query_all(
      conn,
      "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
      "AND name NOT IN (SELECT name FROM pragma_table_list WHERE type = 'shadow') "
      "ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 WHEN 'view' THEN 2 ELSE 3 END, "
      "rowid",
      {}, next_text_column_row);
  if (!statements) return std::unexpected(std::move(statements.error()));
  std::string script;
  for (const auto& sql : *statements) script += sql + ";\n";
  return script;
}

}  // namespace vv::store
