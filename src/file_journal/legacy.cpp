/*
 * Reads the legacy per-tool snapshot table of a workspace's journal for one session, without
 * writing it. The two query functions work on a connection the caller has locked. last_legacy_turn
 * finds the turn of the newest applied, not undone row, and list_legacy_snapshots reads that
 * turn's rows through the column layout. Both public operations run through with_last_turn, which
 * opens the journal, holds its connection lock for the whole call and hands the found turn to a
 * callback. When no such turn exists, both return an empty list.
 */
#include "file_journal/legacy.hpp"

#include <mutex>
#include <set>

#include "file_journal/journal_db.hpp"
#include "store/column_rules.hpp"
#include "store/query.hpp"
#include "util/json/record.hpp"

namespace vv::file_journal {

// The JSON keys use the same names as the columns in kLegacyLayout, so a snapshot serializes under
// its column names.
VV_JSON_SCHEMA(LegacySnapshot, "LegacySnapshot", json::field("id", &LegacySnapshot::id),
               json::field("rel_path", &LegacySnapshot::rel_path),
               json::field("tool_name", &LegacySnapshot::tool_name),
               json::field("existed", &LegacySnapshot::existed),
               json::field("applied", &LegacySnapshot::applied))

namespace {

// list_legacy_snapshots passes only the query text from FROM onward, so the selected columns and
// their order come from this layout; existed and applied are read as flags.
constexpr auto kLegacyLayout = store::row_layout<LegacySnapshot>(
    store::column("id", &LegacySnapshot::id, store::rule::integer),
    store::column("rel_path", &LegacySnapshot::rel_path, store::rule::text),
    store::column("tool_name", &LegacySnapshot::tool_name, store::rule::text),
    store::column("existed", &LegacySnapshot::existed, store::rule::flag),
    store::column("applied", &LegacySnapshot::applied, store::rule::flag));

// Opens the journal and reads the last legacy turn, under the connection lock.
template <class Then>
auto with_last_turn(std::string_view workspace, std::string_view session_id,
                    const platform::Clock& clock, Then&& then)
    -> JournalResult<std::vector<LegacySnapshot>> {
  // Each call opens a fresh connection, which also runs the schema batch and the stale-capture
  // sweep before any legacy read.
  auto db = open_journal_db(workspace, clock);
  if (!db) return std::unexpected(std::move(db.error()));
  // The lock is declared after db, so it is released before the JournalDb that owns the mutex is
  // destroyed; the callback runs while it is held.
  std::lock_guard lock((*db)->mutex);
  auto& conn = (*db)->connection;
  auto turn = last_legacy_turn(conn, session_id);
  if (!turn) return std::unexpected(JournalError(turn.error()));
  // Without an applied, not undone snapshot the callback is never called; for undo this empty list
  // is the "nothing to undo" answer.
  if (!*turn) return std::vector<LegacySnapshot>{};
  return then(conn, **turn);
}

}  // namespace

store::StoreResult<std::optional<std::string>> last_legacy_turn(store::Connection& conn,
                                                                std::string_view session_id) {
  // ORDER BY id DESC LIMIT 1 takes the turn of the highest surviving row id, so a turn whose rows
  // were all undone is passed over for an earlier one.
  return store::query_one(conn,
                          "SELECT turn_id FROM file_snapshots\n"
                          "WHERE session_id = ?1 AND applied = 1 AND undone = 0\n"
                          "ORDER BY id DESC LIMIT 1",
                          {session_id},
                          [](const store::Row& row) { return store::rule::text.read(row, 0); });
}

store::StoreResult<std::vector<LegacySnapshot>> list_legacy_snapshots(store::Connection& conn,
                                                                      std::string_view session_id,
                                                                      std::string_view turn_id) {
  return store::query_all(conn, kLegacyLayout,
                          "FROM file_snapshots\n"
                          "WHERE session_id = ?1 AND turn_id = ?2 AND applied = 1 AND undone = 0\n"
                          "ORDER BY id DESC",
                          {session_id, turn_id});
}

JournalResult<std::vector<LegacySnapshot>> list_legacy_changes(std::string_view workspace,
                                                               std::string_view session_id,
                                                               const platform::Clock& clock) {
  return with_last_turn(workspace, session_id, clock,
                        [&](store::Connection& conn,
                            const std::string& turn) -> JournalResult<std::vector<LegacySnapshot>> {
                          auto rows = list_legacy_snapshots(conn, session_id, turn);
                          if (!rows) return std::unexpected(JournalError(rows.error()));
                          std::set<std::string> seen;
                          std::vector<LegacySnapshot> out;
                          for (auto& row : *rows) {
                            // insert reports whether the path is new. Because rows arrive newest
                            // first, each path keeps its newest snapshot and the output stays
                            // newest first. For example, rows 9 a.txt, 7 b.txt, 5 a.txt yield 9
                            // and 7.
                            if (seen.insert(row.rel_path).second) out.push_back(std::move(row));
                          }
                          return out;
                        });
}

JournalResult<std::vector<LegacySnapshot>> undo_last_legacy_turn(std::string_view workspace,
                                                                 std::string_view session_id,
                                                                 const platform::Clock& clock) {
  return with_last_turn(
      workspace, session_id, clock,
      [](store::Connection&, const std::string&) -> JournalResult<std::vector<LegacySnapshot>> {
        // Reached only when a last turn exists; the connection is left untouched, so the refusal
        // changes nothing.
        return journal_fail(JournalErrorCode::kConfirmationRequired,
                            "CONFIRMATION_REQUIRED: legacy snapshots have no after hash; "
                            "automatic undo is disabled. Review and restore one captured file "
                            "at a time.");
      });
}

}  // namespace vv::file_journal
