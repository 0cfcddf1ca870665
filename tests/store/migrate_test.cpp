#include "store/migrate.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/folders.hpp"
#include "store/main_db.hpp"
#include "store_test_support.hpp"
#include "util/time.hpp"

namespace vv::store {
namespace {

using testing::exec;
using testing::int_of;
using testing::LogScope;
using testing::read_fixture;
using testing::rows_of;
using testing::TempHome;
using testing::text_of;

// Every table's columns, in physical order, as a new file has them.
const std::map<std::string, std::string> kColumns = {
    {"sessions",
     "id,title,status,created_at,updated_at,message_count,rolling_summary,rolling_summary_version,"
     "total_input_tokens,total_output_tokens,last_compacted_at,source,state_frame_json,"
     "workspace_root,pinned_at,archived_at,pool_session_id,policy_mode,allow_outside_workspace"},
    {"messages",
     "id,session_id,role,content,created_at,context_json,tool_calls_json,tool_results_json,"
     "turn_index,server_seq,origin_device_id"},
    {"turn_execution_events", "id,session_id,turn_id,sequence,event_type,payload_json,created_at"},
    {"im_session_bindings",
     "binding_key,channel,external_conversation_key,session_id,peer_id,peer_name,is_group,"
     "group_name,latest_reply_target,routing_state_json,created_at,updated_at,last_inbound_at"},
    {"im_channel_state", "channel,status,detail,updated_at"},
    {"im_queued_messages", "seq,session_id,message_json,created_at"},
    {"im_seen_messages", "seq,channel,message_id,seen_at"},
    {"im_outbox_requests",
     "id,channel,recipient,content,session_id,reply_to,routing_state_json,media_path,media_type,"
     "status,error,created_at,updated_at"},
    {"memories",
     "id,content,category,confidence,source_session_id,created_at,updated_at,embedding,"
     "memory_type,owner_id,scope_type,scope_id,project_scope_id,kind,evidence_session_id,"
     "evidence_tool_use_id,last_seen_at"},
    {"memory_tombstones", "id,deleted_at"},
    {"memory_sync_identity", "singleton,user_id"},
    {"scheduled_tasks",
     "id,name,description,cron_expression,task_prompt,status,run_count,last_run_at,next_run_at,"
     "created_at,last_run_status,notify_targets_json"},
    {"skills", "id,name,description,enabled,icon,config"},
    {"audit_log", "id,session_id,timestamp,tool_name,action,input_summary,result_summary,is_error"},
    {"plan_snapshots", "id,session_id,label,items_json,created_at"},
    {"skill_revisions",
     "id,skill_id,session_id,origin,diff_summary,content_before_hash,content_after_hash,"
     "created_at"},
    {"skill_usage",
     "skill_id,view_count,use_count,patch_count,last_used_at,last_patched_at,state,pinned,"
     "created_by"},
    {"session_artifacts",
     "id,session_id,name,artifact_type,uri,content_summary,source_tool,tool_use_id,metadata_json,"
     "created_at"},
    {"mobile_desktop_turns", "turn_id,session_id,initiating_message_id,completed,created_at"},
    {"agent_checkpoints", "id,session_id,iteration,messages_json,status,created_at,updated_at"},
    {"embedding_cache", "content_hash,embedding,created_at"},
    {"fish_instances", "fish_id,session_id,status,user_config,created_at,updated_at"},
    {"task_states",
     "id,scope_type,scope_id,goal,state_json,summary,status,version,created_at,updated_at"},
    {"kois",
     "id,name,role,icon,color,system_prompt,description,status,created_at,updated_at,"
     "llm_provider_id,max_iterations,task_timeout_secs"},
    {"zir_todos",
     "id,owner_id,title,description,status,priority,assigned_by,pool_session_id,claimed_by,"
     "claimed_at,depends_on,blocked_reason,result_message_id,source_type,task_timeout_secs,"
     "created_at,updated_at,git_branch,integration_status"},
    {"pool_sessions",
     "id,name,org_spec,task_timeout_secs,created_at,updated_at,status,last_active_at,project_dir,"
     "origin_im_binding_key,team_id,workflow_run_id"},
    {"pool_messages",
     "id,pool_session_id,sender_id,content,msg_type,metadata,todo_id,reply_to_message_id,"
     "event_type,created_at"},
    {"app_meta", "key,value"},
    {"pool_members", "pool_session_id,zir_id,joined_at"},
    {"usage_budgets", "workspace,session_tokens,project_tokens"},
    {"codex_usage_watermarks", "session_id,thread_id,input_tokens,output_tokens"},
    {"pending_decisions",
     "id,session_id,pool_id,origin,title,message,options_json,targets_json,status,response_json,"
     "expires_at,created_at,updated_at"},
    {"pool_heartbeat_marks", "pool_id,handled_id,patrolled_id"},
};

// Every index a migrated file holds. SQLite's automatic indexes are not listed, because names_of
// drops names starting with sqlite_.
const std::set<std::string> kIndexes = {
    "idx_messages_recent",
    "idx_messages_session",
    "idx_messages_shared_seq",
    "idx_turn_execution_session",
    "idx_im_session_bindings_session",
    "idx_im_outbox_status_created",
    "idx_im_session_bindings_channel_key",
    "idx_memories_owner",
    "idx_memories_scope",
    "idx_memories_project_scope",
    "idx_memories_kind",
    "idx_memories_evidence_session",
    "idx_audit_session",
    "idx_audit_tool",
    "idx_plan_snapshots_session",
    "idx_skill_revisions_skill",
    "idx_skill_revisions_session",
    "idx_session_artifacts_session",
    "idx_session_artifacts_recent",
    "idx_sessions_page",
    "idx_checkpoint_session",
    "idx_task_states_scope",
    "idx_zir_todos_owner",
    "idx_zir_todos_status",
    "idx_pool_messages_session",
    "idx_pool_messages_todo",
    "idx_pool_members_pool",
    "idx_pool_members_zir",
    "idx_pending_decisions_status",
    "idx_pending_decisions_pool",
    "idx_pending_decisions_session",
};

// The three memories_a* triggers keep memories_fts in step with memories; the upgrade test checks
// this after an update and a delete.
const std::set<std::string> kTriggers = {
    "memories_ai",
    "memories_ad",
    "memories_au",
    "trg_pool_sessions_delete_cleanup",
    "trg_kois_delete_cleanup",
    "trg_zir_todos_delete_cleanup",
};

// Puts the separator only between parts; an empty vector gives "".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Ordering by cid gives the physical column order, so on a new file the comparison also checks
// order.
std::string columns_of(Connection& conn, const std::string& table) {
  return join(rows_of(conn, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table}), ",");
}

// Drops SQLite's internal objects and memories_fts with its shadow tables, which fts5 creates
// itself and the expected sets do not list.
std::set<std::string> names_of(Connection& conn, std::string_view type) {
  auto rows = rows_of(conn,
                      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
                      "AND name NOT LIKE 'memories_fts%'",
                      {type});
  return {rows.begin(), rows.end()};
}

// The schema and every row of every table, for comparing two states of a file.
std::vector<std::string> dump(Connection& conn) {
  // Includes each object's SQL text, so a changed definition shows up as well as a new or missing
  // object. Ordering by name keeps the dump stable.
  auto out = rows_of(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  for (const auto& table : rows_of(conn,
                                   "SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                   "NOT LIKE 'memories_fts%' ORDER BY name")) {
    // The table name is quoted as an identifier. Rows are sorted because SELECT * without ORDER BY
    // has no fixed order.
    auto rows = rows_of(conn, "SELECT * FROM \"" + table + "\"");
    std::sort(rows.begin(), rows.end());
    for (auto& r : rows) out.push_back(table + ": " + r);
  }
  return out;
}

TEST(MainDatabase, OpensInThePrivateRoamingFolderWithItsPragmas) {
  TempHome home;
  // Under TempHome the roaming data folder lies inside the temporary root, so nothing touches the
  // real home.
  auto folder = main_data_folder();
  EXPECT_EQ(folder, *platform::roaming_data_dir());
  EXPECT_EQ(folder, home.root() / "data" / platform::kAppIdentifier);
  auto conn = open_main_database(folder);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE(std::filesystem::exists(folder / "tormalind.db"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Only the owner may read, write or enter the data folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Opening sets WAL journaling, turns foreign keys on and sets a 5000 ms busy timeout.
  EXPECT_EQ(text_of(*conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(int_of(*conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(int_of(*conn, "PRAGMA busy_timeout"), 5000);
}

TEST(MainDatabase, ReportsAFolderOrFileItCannotOpen) {
  TempHome home;
  // A regular file stands where a folder is needed, so creating the folder below it fails. The
  // error names the requested folder.
  std::filesystem::create_directories(home.root() / "blocked");
  std::ofstream(home.root() / "blocked" / "file") << "x";
  auto under_file = open_main_database(home.root() / "blocked" / "file" / "db");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().text(),
            "Failed to create data folder " + (home.root() / "blocked" / "file" / "db").string());

  // Here the folder exists but a directory sits at the database file's path. Creation succeeds and
  // opening fails, with SQLite's own message kept as the cause.
  std::filesystem::create_directories(home.root() / "dbdir" / "tormalind.db");  // a folder
  auto not_a_file = open_main_database(home.root() / "dbdir");
  ASSERT_FALSE(not_a_file);
  EXPECT_EQ(not_a_file.error().text(),
            "Failed to open database at " + (home.root() / "dbdir" / "tormalind.db").string());
  ASSERT_TRUE(not_a_file.error().cause);
  EXPECT_EQ(not_a_file.error().cause->text(), "unable to open database file");
}

TEST(SchemaRoutine, NewFileGetsTheWholeSchemaAndTwoRunsLeaveItIdentical) {
  TempHome home;
  LogScope logs;
  // migrated_db has already run the routine once. The second run must leave schema text and every
  // row exactly as they were.
  Connection conn = testing::migrated_db(home.db_folder());
  auto first = dump(conn);
  ASSERT_TRUE(db_migrate_schema(conn));
  EXPECT_EQ(dump(conn), first);

  std::set<std::string> want_tables;
  for (const auto& [table, columns] : kColumns) {
    want_tables.insert(table);
    EXPECT_EQ(columns_of(conn, table), columns) << table;
  }
  // The counts guard the expected lists themselves, so a name dropped from them is noticed.
  EXPECT_EQ(want_tables.size(), 33u);
  EXPECT_EQ(names_of(conn, "table"), want_tables);
  EXPECT_EQ(names_of(conn, "index"), kIndexes);
  EXPECT_EQ(kIndexes.size(), 31u);
  EXPECT_EQ(names_of(conn, "trigger"), kTriggers);
  // An external-content fts5 table over memories keyed by rowid: it stores no text itself, and the
  // triggers feed it.
  EXPECT_EQ(text_of(conn, "SELECT sql FROM sqlite_master WHERE name = 'memories_fts'"),
            "CREATE VIRTUAL TABLE memories_fts USING fts5(content, content=memories, "
            "content_rowid=rowid)");

  // Seed skills, in seed order, with their exact icons.
  EXPECT_EQ(rows_of(conn,
                    "SELECT id, name, description, enabled, icon, config FROM skills "
                    "ORDER BY rowid"),
            (std::vector<std::string>{
                "web-search|Web Search|Search the web for information|1|\U0001F50D|{}",
                "shell|Shell / PowerShell|Execute shell commands via PowerShell|1|\U0001F4BB|{}",
                "file-ops|File Operations|Read, write and edit files|1|\U0001F4C1|{}",
                "uia|Windows UI Automation|Control Windows desktop apps via UIA|1|"
                "\U0001F5A5\uFE0F|{}",
                "screen-vision|Screen Vision|Screenshot + Vision AI fallback|1|\U0001F441\uFE0F|{}",
                "scheduled-tasks|Scheduled Tasks|Recurring automated tasks|1|\u23F0|{}",
                "docx|Word Document|Generate .docx documents|1|\U0001F4C4|{}",
                "xlsx|Excel Spreadsheet|Generate .xlsx spreadsheets|1|\U0001F4CA|{}",
            }));
  // Even a new file records the pool_members backfill marker as done.
  EXPECT_EQ(text_of(conn, "SELECT value FROM app_meta WHERE key = 'pool_members_backfilled'"), "1");
  // dflt_value holds the default's SQL text, so the expected value includes the quotes.
  EXPECT_EQ(text_of(conn, "SELECT dflt_value FROM pragma_table_info('kois') WHERE name = 'icon'"),
            "'\U0001F421'");
  // Columns added by an upgrade step carry their declared defaults.
  EXPECT_EQ(text_of(conn,
                    "SELECT dflt_value || \"notnull\" FROM pragma_table_info('zir_todos') "
                    "WHERE name = 'integration_status'"),
            "'none'1");

  // A column the file already has is not added again: no failed addition fills the log.
  EXPECT_TRUE(logs.recorder->at_least(log::Level::kInfo).empty());
  // Only field values are searched, so the check relies on the failure text arriving in an entry's
  // fields.
  for (const auto& e : logs.recorder->with_level(log::Level::kDebug)) {
    for (const auto& [key, value] : e.fields) {
      EXPECT_EQ(value.find("duplicate column"), std::string::npos) << value;
    }
  }
}

TEST(SchemaRoutine, SeedSkillsReturnOnlyWhenTheTableIsEmpty) {
  TempHome home;
  Connection conn = testing::migrated_db(home.db_folder());
  // One remaining skill leaves the table non-empty, so the routine seeds nothing; once the table
  // is emptied, all 8 seeds return.
  exec(conn, "DELETE FROM skills WHERE id != 'docx';");
  ASSERT_TRUE(db_migrate_schema(conn));
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM skills"), 1);
  exec(conn, "DELETE FROM skills;");
  ASSERT_TRUE(db_migrate_schema(conn));
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM skills"), 8);
}

TEST(SchemaRoutine, AFatalStepReturnsSqlitesErrorAndStopsTheRoutine) {
  TempHome home;
  // open_db gives a connection that has not been migrated, so the routine meets the hand-made
  // tables below.
  Connection conn = testing::open_db(home.db_folder());
  // A view named messages makes the routine's index creation on messages fail.
  exec(conn,
       "CREATE TABLE sessions (id TEXT PRIMARY KEY);"
       "CREATE VIEW messages AS SELECT id FROM sessions;");
  // The error text is SQLite's message, passed through unchanged. kois, which another step
  // creates, is absent afterwards.
  auto r = db_migrate_schema(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "views may not be indexed");
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'kois'"), 0);
}

TEST(SchemaRoutine, DeletesFollowForeignKeysAndCleanupTriggers) {
  TempHome home;
  Connection conn = testing::migrated_db(home.db_folder());
  exec(conn, R"SQL(
    INSERT INTO kois (id, name, created_at, updated_at) VALUES ('k1', 'K', 't', 't'), ('k2', 'L', 't', 't');
    INSERT INTO pool_sessions (id, name, created_at, updated_at) VALUES ('p1', 'P', 't', 't');
    INSERT INTO pool_members VALUES ('p1', 'k1', 't');
    INSERT INTO zir_todos (id, owner_id, title, pool_session_id, claimed_by, claimed_at, created_at, updated_at)
      VALUES ('t1', 'k1', 'x', 'p1', 'k2', 't', 't', 't'), ('t2', 'k2', 'y', NULL, NULL, NULL, 't', 't');
    INSERT INTO pool_messages (pool_session_id, sender_id, content, todo_id, created_at) VALUES ('p1', 'u', 'a', 't1', 't');
    INSERT INTO pending_decisions (id, pool_id, title, message, created_at, updated_at) VALUES ('d1', 'p1', 'T', 'M', 't', 't');
    INSERT INTO memories (id, content, owner_id, created_at, updated_at) VALUES ('m1', 'koi memory', 'k2', 't', 't');
  )SQL");
  // Deleting k2 clears t1's claim, removes t2 (owned by k2) and removes m1 (owned by k2), and m1's
  // words leave the full-text index too.
  exec(conn, "DELETE FROM kois WHERE id = 'k2';");
  EXPECT_EQ(rows_of(conn, "SELECT id, claimed_by FROM zir_todos"),
            std::vector<std::string>{"t1|<NULL>"});
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'koi'"), 0);

  exec(conn, "DELETE FROM pool_sessions WHERE id = 'p1';");
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM zir_todos"), 0);
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM pool_messages"), 0);
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM pool_members"), 0);
  EXPECT_EQ(text_of(conn, "SELECT pool_id FROM pending_decisions"), "<NULL>");

  // Pool message ids are never reused; the singleton table holds one row at most.
  exec(conn, R"SQL(
    INSERT INTO pool_sessions (id, name, created_at, updated_at) VALUES ('p2', 'P', 't', 't');
    INSERT INTO pool_messages (pool_session_id, sender_id, content, created_at) VALUES ('p2', 'u', 'b', 't');
    DELETE FROM pool_messages;
    INSERT INTO pool_messages (pool_session_id, sender_id, content, created_at) VALUES ('p2', 'u', 'c', 't');
  )SQL");
  // The earlier message got id 1 and was removed with p1. This block's first insert got 2 and was
  // deleted, so the next insert gets 3, not a reused id.
  EXPECT_EQ(int_of(conn, "SELECT id FROM pool_messages"), 3);
  // Only singleton value 1 is accepted, and a second row with 1 is rejected.
  EXPECT_FALSE(conn.execute_batch("INSERT INTO memory_sync_identity VALUES (2, 'u')"));
  exec(conn, "INSERT INTO memory_sync_identity VALUES (1, 'u');");
  EXPECT_FALSE(conn.execute_batch("INSERT INTO memory_sync_identity VALUES (1, 'v')"));
}

TEST(SchemaRoutine, UpgradesAnOldFileAndKeepsItsRows) {
  TempHome home;
  LogScope logs;
  Connection conn = testing::open_db(home.db_folder());
  // The fixture builds an old-layout schema with rows, on a connection the routine has not
  // touched.
  exec(conn, read_fixture("legacy_oldest.sql"));
  ASSERT_TRUE(db_migrate_schema(conn));

  // Every column exists now (an old file keeps its own column order).
  for (const auto& [table, columns] : kColumns) {
    auto have = columns_of(conn, table);
    std::vector<std::string> want;
    // Splits on commas; next = min(find, size) turns npos into the end. pos <= size keeps the last
    // field. For "a,b": pos 0 gives "a", pos 2 gives "b", then pos 4 > 3 stops.
    for (size_t pos = 0, next; pos <= columns.size(); pos = next + 1) {
      next = std::min(columns.find(',', pos), columns.size());
      want.push_back(columns.substr(pos, next - pos));
    }
    // Compared by sorted names, since an old file keeps its own column order.
    auto have_rows = rows_of(conn, "SELECT name FROM pragma_table_info(?1) ORDER BY name", {table});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have_rows, want) << table << ": " << have;
  }
  // The index on a column that its batch step did not yet have comes at the next start.
  EXPECT_EQ(
      int_of(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_pool_messages_todo'"), 0);

  // Old rows keep their values and take the added columns' defaults.
  EXPECT_EQ(rows_of(conn, "SELECT id, content, role FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"m1|hi|user", "m2|hello|assistant", "m3|hi|user"}));
  // Gives "chat|0" only if rolling_summary is an empty string and total_input_tokens is 0. A NULL
  // anywhere would turn the whole concatenation NULL.
  EXPECT_EQ(text_of(conn,
                    "SELECT source || '|' || rolling_summary || total_input_tokens FROM "
                    "sessions"),
            "chat|0");
  // Old memories take the assistant owner, private scope, scope_id equal to the owner and kind
  // "fact"; last_seen_at is set equal to updated_at.
  EXPECT_EQ(rows_of(conn,
                    "SELECT id, owner_id, scope_type, scope_id, kind, last_seen_at = "
                    "updated_at FROM memories ORDER BY id"),
            (std::vector<std::string>{"mem1|ondrelle|private|ondrelle|fact|1",
                                      "mem2|ondrelle|private|ondrelle|fact|1"}));
  // The fixture's own skill keeps the table non-empty, so no seed skills are added.
  EXPECT_EQ(rows_of(conn, "SELECT id FROM skills"), std::vector<std::string>{"my-skill"});
  // "0" means role is an empty string and max_iterations is 0.
  EXPECT_EQ(text_of(conn, "SELECT role || max_iterations FROM kois WHERE id = 'k-alpha-0001'"),
            "0");

  // The backfill gave memberships for the todos of existing pools, with RFC 3339 UTC times,
  // although one todo named a pool that is gone; the clean-up then removed that todo.
  auto members = rows_of(conn, "SELECT pool_session_id, zir_id FROM pool_members ORDER BY zir_id");
  EXPECT_EQ(members, (std::vector<std::string>{"pool-one|k-alpha-0001", "pool-one|k-beta-0002"}));
  // Each joined_at must parse as RFC 3339 and carry a +00:00 offset.
  for (const auto& joined : rows_of(conn, "SELECT joined_at FROM pool_members")) {
    EXPECT_TRUE(parse_rfc3339(joined)) << joined;
    EXPECT_TRUE(joined.ends_with("+00:00")) << joined;
  }
  EXPECT_EQ(rows_of(conn, "SELECT id FROM zir_todos ORDER BY id"),
            (std::vector<std::string>{"t1", "t3"}));

  // The full-text index was filled from the existing memories, and stays sound on update.
  EXPECT_EQ(text_of(conn,
                    "SELECT m.id FROM memories_fts f JOIN memories m ON m.rowid = f.rowid "
                    "WHERE memories_fts MATCH 'green'"),
            "mem1");
  exec(conn, "UPDATE memories SET content = 'the user prefers black coffee' WHERE id = 'mem1';");
  exec(conn, "DELETE FROM memories WHERE id = 'mem2';");
  // fts5's 'integrity-check' command raises an error if the index disagrees with the memories
  // rows.
  exec(conn, "INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1);");
  // After the update, the old word no longer matches and the new one matches once.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'green'"), 0);
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'coffee'"), 1);
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'fridays'"),
            0);

  // The claim column added later has no foreign key; the trigger still clears a claim.
  EXPECT_EQ(int_of(conn,
                   "SELECT COUNT(*) FROM pragma_foreign_key_list('zir_todos') WHERE "
                   "\"from\" = 'claimed_by'"),
            0);
  // A claim set after the upgrade still clears when the claiming koi is deleted, because the
  // trigger does it, not a foreign key.
  exec(conn, "UPDATE zir_todos SET claimed_by = 'k-beta-0002', claimed_at = 'x' WHERE id = 't1';");
  exec(conn, "DELETE FROM kois WHERE id = 'k-beta-0002';");
  EXPECT_EQ(text_of(conn, "SELECT claimed_by FROM zir_todos WHERE id = 't1'"), "<NULL>");

  // The whole upgrade produced no warnings or errors.
  EXPECT_TRUE(logs.recorder->at_least(log::Level::kWarn).empty());

  ASSERT_TRUE(db_migrate_schema(conn));
  EXPECT_EQ(
      int_of(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_pool_messages_todo'"), 1);
}

// Fixture whose files hold legacy references, so the test's own db_migrate_schema call has them to
// resolve.
class ReferenceRepair : public testing::MigratedDb {
 protected:
  // Migrates first through MigratedDb, then loads the legacy fixture on top of the current schema.
  void SetUp() override {
    MigratedDb::SetUp();
    exec(*conn_, read_fixture("legacy_references.sql"));
  }

  // Member, so it is constructed before SetUp and records the log entries of every run the test
  // makes.
  LogScope logs_;
};

TEST_F(ReferenceRepair, RewritesResolvableReferencesAndKeepsTheRest) {
  ASSERT_TRUE(db_migrate_schema(conn()));

  EXPECT_EQ(rows_of(conn(),
                    "SELECT id, owner_id, claimed_by, pool_session_id FROM zir_todos "
                    "ORDER BY id"),
            (std::vector<std::string>{
                "todo-by-name|a1b2c3d4-0000-4000-8000-000000000001|<NULL>|"
                "p1abcdef-0000-4000-8000-000000000001",
                "todo-by-prefix|b7e8f9a0-0000-4000-8000-000000000002|"
                "a1b2c3d4-0000-4000-8000-000000000001|q9zz0000-0000-4000-8000-000000000002",
                "todo-by-space|a1b2c3d4-0000-4000-8000-000000000001|<NULL>|"
                "p1abcdef-0000-4000-8000-000000000001",
                "todo-literal-underscore|ab_cdef-0000|<NULL>|<NULL>",
            }));
  // Gone: an owner prefix under 6 bytes, an owner and a pool whose '_' and '%' would have
  // matched other ids as wildcards.

  EXPECT_EQ(rows_of(conn(),
                    "SELECT id, owner_id, scope_type, scope_id, project_scope_id FROM "
                    "memories ORDER BY id"),
            (std::vector<std::string>{
                "mem-name|b7e8f9a0-0000-4000-8000-000000000002|private|"
                "b7e8f9a0-0000-4000-8000-000000000002|<NULL>",
                "mem-own|ondrelle|private|ondrelle|<NULL>",
                "mem-percent|ondrelle|project|q9%|<NULL>",
                "mem-project|ondrelle|project|q9zz0000-0000-4000-8000-000000000002|"
                "p1abcdef-0000-4000-8000-000000000001",
                "mem-stale-scope|b7e8f9a0-0000-4000-8000-000000000002|private|"
                "b7e8f9a0-0000-4000-8000-000000000002|<NULL>",
                "mem-wild|abc_ef|private|abc_ef|p_abc",
            }));

  // Exactly one info entry, reporting the total of 13 rewritten or removed references.
  auto infos = logs_.recorder->with_level(log::Level::kInfo);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].target, "ondrelle_tormalind_lib::store::db");
  EXPECT_EQ(infos[0].message, "Database startup: normalized 13 legacy identifier references");

  // Nothing is left to change at the next start.
  logs_.recorder->clear();
  // The rerun logs nothing at info or above, so every remaining reference was already settled.
  ASSERT_TRUE(db_migrate_schema(conn()));
  EXPECT_TRUE(logs_.recorder->at_least(log::Level::kInfo).empty());
}

TEST_F(ReferenceRepair, RemovesOnlyMessagesEqualInEveryColumn) {
  // The messages are compared after the routine that ran on the fixture.
  ASSERT_TRUE(db_migrate_schema(conn()));
  // msg-2 repeats msg-1 in every column; msg-3 says the same again later; msg-5 and msg-6
  // differ from msg-4 only in an empty tool column and a sequence number.
  EXPECT_EQ(rows_of(conn(), "SELECT id FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"msg-1", "msg-3", "msg-4", "msg-5", "msg-6"}));
}

// Each start compares only the messages added since the one before.
TEST_F(ReferenceRepair, TheRepeatCheckLooksOnlyAtMessagesAddedSinceTheLastStart) {
  ASSERT_TRUE(db_migrate_schema(conn()));
  // The mark stored in app_meta equals the highest message rowid seen in this run.
  const auto checked = int_of(conn(), "SELECT MAX(rowid) FROM messages");
  EXPECT_EQ(text_of(conn(),
                    "SELECT value FROM app_meta WHERE key = "
                    "'repeated_messages_checked_rowid'"),
            std::to_string(checked));
  // A new repeat of an old message is found at the next start.
  exec(conn(),
       "INSERT INTO messages SELECT 'msg-7', session_id, role, content, created_at, context_json, "
       "tool_calls_json, tool_results_json, turn_index, server_seq, origin_device_id FROM "
       "messages WHERE id = 'msg-4'");
  // msg-7 sits above the mark and repeats msg-4 in every column, so this run removes it.
  ASSERT_TRUE(db_migrate_schema(conn()));
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM messages WHERE id = 'msg-7'"), 0);
  // Rows below the remembered mark are not examined again.
  exec(conn(),
       "INSERT INTO messages SELECT 'msg-8', session_id, role, content, created_at, context_json, "
       "tool_calls_json, tool_results_json, turn_index, server_seq, origin_device_id FROM "
       "messages WHERE id = 'msg-4'");
  // Raising the mark above msg-8's rowid puts msg-8 below it, so the next run does not compare it
  // and it stays.
  exec(conn(),
       "UPDATE app_meta SET value = '1000000' WHERE key = 'repeated_messages_checked_rowid'");
  ASSERT_TRUE(db_migrate_schema(conn()));
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM messages WHERE id = 'msg-8'"), 1);
}

// A start that finds nothing to change commits no change: its commit waits for no flush.
TEST(MigrateTransaction, ARunThatChangesNothingWritesNothing) {
  TempHome home;
  auto conn = open_main_database(home.db_folder());
  ASSERT_TRUE(conn);
  // The first run sets the file up; the inserts afterwards give the second run one new message to
  // check.
  ASSERT_TRUE(db_migrate_schema(*conn));
  exec(*conn,
       "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', "
       "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  exec(*conn,
       "INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m1', 's1', "
       "'user', 'hi', '2026-01-01T00:00:00Z')");
  // The message added since the last run moves the repeat check's mark once.
  ASSERT_TRUE(db_migrate_schema(*conn));

  auto watcher = Connection::open(home.db_folder() / kMainDbFileName);
  ASSERT_TRUE(watcher);
  const auto before = int_of(*watcher, "PRAGMA data_version");
  ASSERT_TRUE(db_migrate_schema(*conn));
  // An unchanged value means this third run committed nothing.
  EXPECT_EQ(int_of(*watcher, "PRAGMA data_version"), before);
  // A real write does change the value, which shows the watcher notices commits.
  exec(*conn, "INSERT INTO app_meta (key, value) VALUES ('probe', '1')");
  EXPECT_NE(int_of(*watcher, "PRAGMA data_version"), before);
}

TEST(MigrateTransaction, AFreshSetUpIsOneCommit) {
  TempHome home;
  auto conn = open_main_database(home.db_folder());
  ASSERT_TRUE(conn);
  int commits = 0;
  // Counts each commit on this connection. Returning 0 lets the commit go ahead.
  sqlite3_commit_hook(
      conn->handle(),
      [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &commits);
  ASSERT_TRUE(db_migrate_schema(*conn));
  // The hook is removed before the count is read, so the later query adds nothing to it.
  sqlite3_commit_hook(conn->handle(), nullptr, nullptr);
  // The whole fresh set-up, indexes included, lands in a single commit.
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(int_of(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_messages_recent'"),
            1);
}

TEST_F(ReferenceRepair, AFailedRepairIsLoggedAndSkipsTheOrphanCleanup) {
  exec(conn(), R"SQL(
    PRAGMA foreign_keys = OFF;
    INSERT INTO kois (id, name, created_at, updated_at) VALUES
      ('twin-0000-1', 'Twin', '2024-01-01T00:00:06+00:00', 't'),
      ('twin-0000-2', 'Twin', '2024-01-01T00:00:07+00:00', 't');
    INSERT INTO zir_todos (id, owner_id, title, created_at, updated_at) VALUES ('todo-twin', 'Twin', 'x', 't', 't');
    PRAGMA foreign_keys = ON;
  )SQL");
  ASSERT_TRUE(db_migrate_schema(conn()));

  // The ambiguous name produces exactly one warning, whose single field carries the reason.
  auto warnings = logs_.recorder->with_level(log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "ondrelle_tormalind_lib::store::db");
  ASSERT_EQ(warnings[0].fields.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].value, "Zir identifier 'Twin' is ambiguous");
  // The references that did not resolve in this start keep their rows.
  EXPECT_EQ(int_of(conn(),
                   "SELECT COUNT(*) FROM zir_todos WHERE id IN ('todo-short', "
                   "'todo-wild', 'todo-percent-pool', 'todo-twin')"),
            4);
}

}  // namespace
}  // namespace vv::store
