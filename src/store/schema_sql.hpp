// The SQL texts of the main database schema, in the order the start-up runs them.
// Internal to the schema routine (migrate.cpp). Every object is created IF NOT EXISTS and
// columns are only ever added, so each text may run at every start.
#pragma once

#include <array>
#include <string_view>

namespace vv::store::schema {

// Step 1: the chat, memory, skill and audit tables.
inline constexpr std::string_view kCoreTables = R"SQL(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    title TEXT,
    status TEXT NOT NULL DEFAULT 'idle',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    message_count INTEGER NOT NULL DEFAULT 0,
    rolling_summary TEXT NOT NULL DEFAULT '',
    rolling_summary_version INTEGER NOT NULL DEFAULT 0,
    total_input_tokens INTEGER NOT NULL DEFAULT 0,
    total_output_tokens INTEGER NOT NULL DEFAULT 0,
    last_compacted_at TEXT
);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    context_json TEXT,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, created_at);
CREATE TABLE IF NOT EXISTS turn_execution_events (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    turn_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (turn_id, sequence),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_turn_execution_session
    ON turn_execution_events(session_id, created_at, sequence);
CREATE TABLE IF NOT EXISTS im_session_bindings (
    binding_key TEXT PRIMARY KEY,
    channel TEXT NOT NULL,
    external_conversation_key TEXT NOT NULL,
    session_id TEXT NOT NULL,
    peer_id TEXT NOT NULL DEFAULT '',
    peer_name TEXT,
    is_group INTEGER NOT NULL DEFAULT 0,
    group_name TEXT,
    latest_reply_target TEXT NOT NULL DEFAULT '',
    routing_state_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_inbound_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_im_session_bindings_session
    ON im_session_bindings(session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_im_session_bindings_channel_key
    ON im_session_bindings(channel, external_conversation_key);
CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT 'general',
    confidence REAL NOT NULL DEFAULT 0.7,
    source_session_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_tombstones (
    id TEXT PRIMARY KEY,
    deleted_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_sync_identity (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    user_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS scheduled_tasks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    cron_expression TEXT NOT NULL,
    task_prompt TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    run_count INTEGER NOT NULL DEFAULT 0,
    last_run_at TEXT,
    next_run_at TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS skills (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    icon TEXT NOT NULL DEFAULT '',
    config TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    action TEXT NOT NULL,
    input_summary TEXT,
    result_summary TEXT,
    is_error INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_audit_session ON audit_log(session_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_tool ON audit_log(tool_name, timestamp);
CREATE TABLE IF NOT EXISTS plan_snapshots (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    items_json TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_plan_snapshots_session ON plan_snapshots(session_id, created_at);
CREATE TABLE IF NOT EXISTS skill_revisions (
    id TEXT PRIMARY KEY,
    skill_id TEXT NOT NULL,
    session_id TEXT,
    origin TEXT NOT NULL DEFAULT 'agent',
    diff_summary TEXT,
    content_before_hash TEXT,
    content_after_hash TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_skill_revisions_skill ON skill_revisions(skill_id, created_at);
CREATE INDEX IF NOT EXISTS idx_skill_revisions_session ON skill_revisions(session_id, created_at);
CREATE TABLE IF NOT EXISTS skill_usage (
    skill_id TEXT PRIMARY KEY,
    view_count INTEGER NOT NULL DEFAULT 0,
    use_count INTEGER NOT NULL DEFAULT 0,
    patch_count INTEGER NOT NULL DEFAULT 0,
    last_used_at TEXT,
    last_patched_at TEXT,
    state TEXT NOT NULL DEFAULT 'active',
    pinned INTEGER NOT NULL DEFAULT 0,
    created_by TEXT
);
CREATE TABLE IF NOT EXISTS session_artifacts (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    name TEXT NOT NULL,
    artifact_type TEXT NOT NULL DEFAULT 'file',
    uri TEXT,
    content_summary TEXT NOT NULL DEFAULT '',
    source_tool TEXT,
    tool_use_id TEXT,
    metadata_json TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_session_artifacts_session
    ON session_artifacts(session_id, created_at DESC);
)SQL";

// Step 2 (group A), one statement each.
inline constexpr std::array<std::string_view, 22> kColumnsGroupA = {
    "ALTER TABLE scheduled_tasks ADD COLUMN last_run_status TEXT",
    "ALTER TABLE sessions ADD COLUMN source TEXT NOT NULL DEFAULT 'chat'",
    "ALTER TABLE sessions ADD COLUMN rolling_summary TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN rolling_summary_version INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN total_input_tokens INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN total_output_tokens INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN last_compacted_at TEXT",
    "ALTER TABLE sessions ADD COLUMN state_frame_json TEXT",
    "ALTER TABLE sessions ADD COLUMN workspace_root TEXT",
    "ALTER TABLE sessions ADD COLUMN pinned_at TEXT",
    "ALTER TABLE sessions ADD COLUMN archived_at TEXT",
    "ALTER TABLE sessions ADD COLUMN pool_session_id TEXT",
    "ALTER TABLE sessions ADD COLUMN policy_mode TEXT",
    "ALTER TABLE sessions ADD COLUMN allow_outside_workspace INTEGER",
    "ALTER TABLE memories ADD COLUMN embedding BLOB",
    "ALTER TABLE memories ADD COLUMN memory_type TEXT NOT NULL DEFAULT 'personal'",
    "ALTER TABLE messages ADD COLUMN tool_calls_json TEXT",
    "ALTER TABLE messages ADD COLUMN tool_results_json TEXT",
    "ALTER TABLE messages ADD COLUMN turn_index INTEGER",
    "ALTER TABLE messages ADD COLUMN context_json TEXT",
    "ALTER TABLE messages ADD COLUMN server_seq INTEGER",
    "ALTER TABLE messages ADD COLUMN origin_device_id TEXT",
};

// Step 3.
inline constexpr std::string_view kSharedSeqIndex =
    "CREATE INDEX IF NOT EXISTS idx_messages_shared_seq ON messages(session_id, server_seq);";

// Step 4.
inline constexpr std::string_view kMobileDesktopTurns = R"SQL(
CREATE TABLE IF NOT EXISTS mobile_desktop_turns (
    turn_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    initiating_message_id TEXT NOT NULL,
    completed INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)SQL";

// Step 5.
inline constexpr std::string_view kAgentCheckpoints = R"SQL(
CREATE TABLE IF NOT EXISTS agent_checkpoints (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    iteration INTEGER NOT NULL,
    messages_json TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'running',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_checkpoint_session ON agent_checkpoints(session_id, updated_at);
)SQL";

// Step 6: the full-text index over memories, its triggers and the embedding cache.
inline constexpr std::string_view kMemoriesFtsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(content, content=memories, "
    "content_rowid=rowid);";
// In FTS5, inserting the table's own name with the value 'rebuild' discards the index and rebuilds
// it from the external content table, here memories, reading each row's content by rowid. Because
// memories_fts is an external-content table (content=memories), it stores no copy of the text. The
// triggers keep it in step only for changes made after they exist, so rows already in memories
// when the index is first made are indexed only by this statement. It changes no row of memories,
// and its cost grows with the number of memories.
inline constexpr std::string_view kMemoriesFtsRebuild =
    "INSERT INTO memories_fts(memories_fts) VALUES('rebuild');";
// The three triggers mirror each change to memories into the index through FTS5's external-content
// commands. After an insert, the new rowid and content are added. After a delete, the 'delete'
// command gets the old rowid and the old content, which FTS5 needs unchanged to find the tokens it
// indexed. An update does the delete and then the insert, so changed text leaves no stale tokens.
// The first statement is the same text as kMemoriesFtsTable, and with IF NOT EXISTS whichever runs
// second does nothing. embedding_cache keeps one embedding per distinct content_hash.
inline constexpr std::string_view kMemoriesFts = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(content, content=memories, content_rowid=rowid);
CREATE TRIGGER IF NOT EXISTS memories_ai AFTER INSERT ON memories BEGIN
    INSERT INTO memories_fts(rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER IF NOT EXISTS memories_ad AFTER DELETE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, content) VALUES('delete', old.rowid, old.content);
END;
CREATE TRIGGER IF NOT EXISTS memories_au AFTER UPDATE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, content) VALUES('delete', old.rowid, old.content);
    INSERT INTO memories_fts(rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TABLE IF NOT EXISTS embedding_cache (
    content_hash TEXT PRIMARY KEY,
    embedding BLOB NOT NULL,
    created_at TEXT NOT NULL
);
)SQL";

// Step 7.
inline constexpr std::string_view kFishInstances = R"SQL(
CREATE TABLE IF NOT EXISTS fish_instances (
    fish_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    user_config TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)SQL";

// Step 8.
inline constexpr std::string_view kTaskStates = R"SQL(
CREATE TABLE IF NOT EXISTS task_states (
    id TEXT PRIMARY KEY,
    scope_type TEXT NOT NULL DEFAULT 'session',
    scope_id TEXT NOT NULL,
    goal TEXT NOT NULL DEFAULT '',
    state_json TEXT NOT NULL DEFAULT '{}',
    summary TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'active',
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_task_states_scope ON task_states(scope_type, scope_id);
)SQL";

// Step 9. The icon default is U+1F421.
inline constexpr std::string_view kKois = R"SQL(
CREATE TABLE IF NOT EXISTS kois (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT '',
    icon TEXT NOT NULL DEFAULT '🐡',
    color TEXT NOT NULL DEFAULT '#7c6af7',
    system_prompt TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'idle',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    llm_provider_id TEXT,
    max_iterations INTEGER NOT NULL DEFAULT 0,
    task_timeout_secs INTEGER NOT NULL DEFAULT 0
);
)SQL";

// Step 10 (group B).
inline constexpr std::array<std::string_view, 3> kColumnsGroupB = {
    "ALTER TABLE kois ADD COLUMN llm_provider_id TEXT",
    "ALTER TABLE kois ADD COLUMN max_iterations INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE kois ADD COLUMN task_timeout_secs INTEGER NOT NULL DEFAULT 0",
};

// Step 11. zir_todos refers to pool_sessions, created later; SQLite resolves foreign keys
// only when rows change.
inline constexpr std::string_view kZirTodos = R"SQL(
CREATE TABLE IF NOT EXISTS zir_todos (
    id TEXT PRIMARY KEY,
    owner_id TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT DEFAULT '',
    status TEXT NOT NULL DEFAULT 'todo',
    priority TEXT DEFAULT 'medium',
    assigned_by TEXT DEFAULT '',
    pool_session_id TEXT,
    claimed_by TEXT,
    claimed_at TEXT,
    depends_on TEXT,
    blocked_reason TEXT,
    result_message_id INTEGER,
    source_type TEXT NOT NULL DEFAULT 'user',
    task_timeout_secs INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (owner_id) REFERENCES kois(id) ON DELETE CASCADE,
    FOREIGN KEY (pool_session_id) REFERENCES pool_sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (claimed_by) REFERENCES kois(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_zir_todos_owner ON zir_todos(owner_id);
CREATE INDEX IF NOT EXISTS idx_zir_todos_status ON zir_todos(status);
)SQL";

// Step 12 (group C). Added columns carry no foreign key.
inline constexpr std::array<std::string_view, 9> kColumnsGroupC = {
    "ALTER TABLE zir_todos ADD COLUMN claimed_by TEXT",
    "ALTER TABLE zir_todos ADD COLUMN claimed_at TEXT",
    "ALTER TABLE zir_todos ADD COLUMN depends_on TEXT",
    "ALTER TABLE zir_todos ADD COLUMN blocked_reason TEXT",
    "ALTER TABLE zir_todos ADD COLUMN result_message_id INTEGER",
    "ALTER TABLE zir_todos ADD COLUMN source_type TEXT NOT NULL DEFAULT 'user'",
    "ALTER TABLE zir_todos ADD COLUMN task_timeout_secs INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE zir_todos ADD COLUMN git_branch TEXT",
    "ALTER TABLE zir_todos ADD COLUMN integration_status TEXT NOT NULL DEFAULT 'none'",
};

// Step 13.
inline constexpr std::string_view kPools = R"SQL(
CREATE TABLE IF NOT EXISTS pool_sessions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    org_spec TEXT NOT NULL DEFAULT '',
    task_timeout_secs INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pool_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pool_session_id TEXT NOT NULL,
    sender_id TEXT NOT NULL,
    content TEXT NOT NULL,
    msg_type TEXT DEFAULT 'text',
    metadata TEXT DEFAULT '{}',
    todo_id TEXT,
    reply_to_message_id INTEGER,
    event_type TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (pool_session_id) REFERENCES pool_sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (todo_id) REFERENCES zir_todos(id) ON DELETE SET NULL,
    FOREIGN KEY (reply_to_message_id) REFERENCES pool_messages(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_pool_messages_session ON pool_messages(pool_session_id, created_at);
CREATE INDEX IF NOT EXISTS idx_pool_messages_todo ON pool_messages(todo_id);
)SQL";

// Step 14 (group D).
inline constexpr std::array<std::string_view, 3> kColumnsGroupD = {
    "ALTER TABLE pool_messages ADD COLUMN todo_id TEXT",
    "ALTER TABLE pool_messages ADD COLUMN reply_to_message_id INTEGER",
    "ALTER TABLE pool_messages ADD COLUMN event_type TEXT",
};

// Step 15 (group E).
inline constexpr std::array<std::string_view, 8> kColumnsGroupE = {
    "ALTER TABLE pool_sessions ADD COLUMN org_spec TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE pool_sessions ADD COLUMN status TEXT NOT NULL DEFAULT 'active'",
    "ALTER TABLE pool_sessions ADD COLUMN last_active_at TEXT",
    "ALTER TABLE pool_sessions ADD COLUMN project_dir TEXT DEFAULT NULL",
    "ALTER TABLE pool_sessions ADD COLUMN task_timeout_secs INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE pool_sessions ADD COLUMN origin_im_binding_key TEXT",
    "ALTER TABLE pool_sessions ADD COLUMN team_id TEXT",
    "ALTER TABLE pool_sessions ADD COLUMN workflow_run_id TEXT",
};

// Step 16.
inline constexpr std::string_view kKoisRole =
    "ALTER TABLE kois ADD COLUMN role TEXT NOT NULL DEFAULT ''";

// Step 17.
inline constexpr std::string_view kAppMeta = R"SQL(
CREATE TABLE IF NOT EXISTS app_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)SQL";

// Step 18.
inline constexpr std::string_view kPoolMembers = R"SQL(
CREATE TABLE IF NOT EXISTS pool_members (
    pool_session_id TEXT NOT NULL,
    zir_id TEXT NOT NULL,
    joined_at TEXT NOT NULL,
    PRIMARY KEY (pool_session_id, zir_id),
    FOREIGN KEY (pool_session_id) REFERENCES pool_sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (zir_id) REFERENCES kois(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_pool_members_pool ON pool_members(pool_session_id);
CREATE INDEX IF NOT EXISTS idx_pool_members_zir ON pool_members(zir_id);
)SQL";

// Step 19: one membership per (pool, owner) of the todos, for owners and pools that exist
// (a membership of a missing pool would fail the foreign key and with it the whole insert).
inline constexpr std::string_view kBackfillMarkerKey = "pool_members_backfilled";
// Takes the marker key as ?1 and yields a row only while app_meta holds that key, whatever its
// value. Together with kBackfillMarkerWrite it forms a run-once guard: once the key exists, the
// check reports the backfill as done on every later start. app_meta itself comes from step 17,
// which is earlier in the numbered order, so the table exists when this step runs. Without a key
// the check yields no row, and the backfill runs again.
inline constexpr std::string_view kBackfillMarkerCheck = "SELECT 1 FROM app_meta WHERE key = ?1";
inline constexpr std::string_view kBackfillMembers = R"SQL(
INSERT OR IGNORE INTO pool_members (pool_session_id, zir_id, joined_at)
SELECT DISTINCT t.pool_session_id, t.owner_id, ?1 FROM zir_todos t
WHERE t.pool_session_id IS NOT NULL
  AND EXISTS (SELECT 1 FROM kois k WHERE k.id = t.owner_id)
  AND EXISTS (SELECT 1 FROM pool_sessions p WHERE p.id = t.pool_session_id)
)SQL";
// Step 32 remembers the highest message rowid it has examined under this key.
inline constexpr std::string_view kRepeatCheckKey = "repeated_messages_checked_rowid";

// Stores '1' under the key bound as ?1. The value is a literal, and the check reads only whether
// the key exists. INSERT OR REPLACE on the primary key replaces an existing row instead of
// failing, so the write can repeat harmlessly. Order matters: this write must come only after
// kBackfillMembers succeeded, because once the key is present the check skips every later backfill
// and pairs not yet inserted would stay missing. kRepeatCheckKey names a separate row of the same
// app_meta table.
inline constexpr std::string_view kBackfillMarkerWrite =
    "INSERT OR REPLACE INTO app_meta (key, value) VALUES (?1, '1')";

// Step 20.
inline constexpr std::string_view kNotifyTargets =
    "ALTER TABLE scheduled_tasks ADD COLUMN notify_targets_json TEXT";

// Step 21.
inline constexpr std::string_view kPendingDecisions = R"SQL(
CREATE TABLE IF NOT EXISTS pending_decisions (
    id TEXT PRIMARY KEY,
    session_id TEXT,
    pool_id TEXT,
    origin TEXT NOT NULL DEFAULT '',
    title TEXT NOT NULL,
    message TEXT NOT NULL,
    options_json TEXT,
    targets_json TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    response_json TEXT,
    expires_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (pool_id) REFERENCES pool_sessions(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_decisions_status ON pending_decisions(status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_pending_decisions_pool ON pending_decisions(pool_id);
CREATE INDEX IF NOT EXISTS idx_pending_decisions_session ON pending_decisions(session_id);
)SQL";

// Step 23: rows whose references name nothing. Each statement sees the ones before it.
inline constexpr std::string_view kOrphanCleanup = R"SQL(
DELETE FROM zir_todos WHERE owner_id NOT IN ('user', 'nerivo', 'system', 'ondrelle')
    AND NOT EXISTS (SELECT 1 FROM kois k WHERE k.id = zir_todos.owner_id);
DELETE FROM zir_todos WHERE pool_session_id IS NOT NULL
    AND NOT EXISTS (SELECT 1 FROM pool_sessions p WHERE p.id = zir_todos.pool_session_id);
UPDATE zir_todos SET claimed_by = NULL, claimed_at = NULL WHERE claimed_by IS NOT NULL
    AND NOT EXISTS (SELECT 1 FROM kois k WHERE k.id = zir_todos.claimed_by);
DELETE FROM pool_messages
    WHERE NOT EXISTS (SELECT 1 FROM pool_sessions p WHERE p.id = pool_messages.pool_session_id);
UPDATE pool_messages SET todo_id = NULL WHERE todo_id IS NOT NULL
    AND NOT EXISTS (SELECT 1 FROM zir_todos t WHERE t.id = pool_messages.todo_id);
UPDATE pool_messages SET reply_to_message_id = NULL WHERE reply_to_message_id IS NOT NULL
    AND NOT EXISTS (SELECT 1 FROM pool_messages m WHERE m.id = pool_messages.reply_to_message_id);
)SQL";

// Step 24.
inline constexpr std::string_view kCleanupTriggers = R"SQL(
CREATE TRIGGER IF NOT EXISTS trg_pool_sessions_delete_cleanup AFTER DELETE ON pool_sessions BEGIN
    DELETE FROM pool_messages WHERE pool_session_id = OLD.id;
    DELETE FROM zir_todos WHERE pool_session_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_kois_delete_cleanup AFTER DELETE ON kois BEGIN
    DELETE FROM zir_todos WHERE owner_id = OLD.id;
    UPDATE zir_todos SET claimed_by = NULL, claimed_at = NULL WHERE claimed_by = OLD.id;
    DELETE FROM memories WHERE owner_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_zir_todos_delete_cleanup AFTER DELETE ON zir_todos BEGIN
    UPDATE pool_messages SET todo_id = NULL WHERE todo_id = OLD.id;
END;
)SQL";

// Step 38. A todo may be owned by the user, a coordinator persona or the system, which are no
// rows of kois, and may be claimed by them: the owner and claim columns lose their foreign
// keys (the table is copied as SQLite requires), as files made before the claim column had
// one already have it; trg_kois_delete_cleanup keeps deleting a Zir's todos and clearing its
// claims. It runs inside the
// migration's transaction, where foreign keys cannot be switched off: dropping the old table
// clears pool_messages.todo_id, so the links are kept aside and put back. The triggers that
// name the table are dropped first (a rename checks them) and made again after.
inline constexpr std::string_view kZirTodosOwnerFkCheck =
    "SELECT 1 FROM pragma_foreign_key_list('zir_todos') WHERE \"from\" = 'owner_id'";
inline constexpr std::string_view kZirTodosWithoutOwnerFk = R"SQL(
DROP TRIGGER IF EXISTS trg_pool_sessions_delete_cleanup;
DROP TRIGGER IF EXISTS trg_kois_delete_cleanup;
DROP TRIGGER IF EXISTS trg_zir_todos_delete_cleanup;
PRAGMA defer_foreign_keys = ON;
CREATE TEMP TABLE todo_links AS SELECT id, todo_id FROM pool_messages WHERE todo_id IS NOT NULL;
CREATE TABLE zir_todos_rebuilt (
    id TEXT PRIMARY KEY,
    owner_id TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT DEFAULT '',
    status TEXT NOT NULL DEFAULT 'todo',
    priority TEXT DEFAULT 'medium',
    assigned_by TEXT DEFAULT '',
    pool_session_id TEXT,
    claimed_by TEXT,
    claimed_at TEXT,
    depends_on TEXT,
    blocked_reason TEXT,
    result_message_id INTEGER,
    source_type TEXT NOT NULL DEFAULT 'user',
    task_timeout_secs INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    git_branch TEXT,
    integration_status TEXT NOT NULL DEFAULT 'none',
    FOREIGN KEY (pool_session_id) REFERENCES pool_sessions(id) ON DELETE CASCADE
);
INSERT INTO zir_todos_rebuilt (id, owner_id, title, description, status, priority, assigned_by,
    pool_session_id, claimed_by, claimed_at, depends_on, blocked_reason, result_message_id,
    source_type, task_timeout_secs, created_at, updated_at, git_branch, integration_status)
SELECT id, owner_id, title, description, status, priority, assigned_by, pool_session_id,
    claimed_by, claimed_at, depends_on, blocked_reason, result_message_id, source_type,
    task_timeout_secs, created_at, updated_at, git_branch, integration_status FROM zir_todos;
DROP TABLE zir_todos;
ALTER TABLE zir_todos_rebuilt RENAME TO zir_todos;
CREATE INDEX IF NOT EXISTS idx_zir_todos_owner ON zir_todos(owner_id);
CREATE INDEX IF NOT EXISTS idx_zir_todos_status ON zir_todos(status);
UPDATE pool_messages SET todo_id = (SELECT l.todo_id FROM temp.todo_links l
    WHERE l.id = pool_messages.id) WHERE id IN (SELECT id FROM temp.todo_links);
DROP TABLE temp.todo_links;
)SQL";

// Step 25.
inline constexpr std::array<std::string_view, 3> kMemoryOwnerColumns = {
    "ALTER TABLE memories ADD COLUMN owner_id TEXT NOT NULL DEFAULT 'ondrelle'",
    "ALTER TABLE memories ADD COLUMN scope_type TEXT NOT NULL DEFAULT 'private'",
    "ALTER TABLE memories ADD COLUMN scope_id TEXT NOT NULL DEFAULT 'ondrelle'",
};

// Step 26.
inline constexpr std::string_view kMemoryOwnerIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_memories_owner ON memories(owner_id);
CREATE INDEX IF NOT EXISTS idx_memories_scope ON memories(scope_type, scope_id);
)SQL";

// Step 27.
inline constexpr std::string_view kMemoryProjectScope =
    "ALTER TABLE memories ADD COLUMN project_scope_id TEXT";

// Step 28.
inline constexpr std::string_view kMemoryProjectScopeIndex =
    "CREATE INDEX IF NOT EXISTS idx_memories_project_scope "
    "ON memories(owner_id, scope_type, project_scope_id);";

// Step 29.
inline constexpr std::array<std::string_view, 4> kMemoryEvidenceColumns = {
    "ALTER TABLE memories ADD COLUMN kind TEXT NOT NULL DEFAULT 'fact'",
    "ALTER TABLE memories ADD COLUMN evidence_session_id TEXT",
    "ALTER TABLE memories ADD COLUMN evidence_tool_use_id TEXT",
    "ALTER TABLE memories ADD COLUMN last_seen_at TEXT",
};

// Step 30.
inline constexpr std::string_view kFillLastSeen =
    "UPDATE memories SET last_seen_at = updated_at WHERE last_seen_at IS NULL";

// Step 31.
inline constexpr std::string_view kMemoryEvidenceIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_memories_kind ON memories(owner_id, kind);
CREATE INDEX IF NOT EXISTS idx_memories_evidence_session ON memories(evidence_session_id);
)SQL";

// Steps 33 and 34.
inline constexpr std::string_view kCountSkills = "SELECT COUNT(*) FROM skills";
// Binds id, name, description, enabled and icon as ?1 to ?5, while config is the literal '{}'.
// That text names no key, so when read as a SkillConfigMeta each member takes its missing-key
// value. INSERT OR IGNORE leaves a row whose id already exists untouched, so a seed never
// overwrites a stored name, icon, enabled flag or config. kCountSkills counts every row of skills,
// enabled or not.
inline constexpr std::string_view kInsertSeedSkill =
    "INSERT OR IGNORE INTO skills (id, name, description, enabled, icon, config) "
    "VALUES (?1, ?2, ?3, ?4, ?5, '{}')";

// Every member is a string_view into a string literal of kSeedSkills, and those literals have
// static storage, so the views never dangle and nothing is owned. As an aggregate of string_views
// the struct is a literal type, which lets kSeedSkills be constexpr.
struct SeedSkill {
  // Bound as the primary key of skills, which is what the ignoring insert compares on: changing an
  // id here adds a new row on the next seed and leaves the row with the old id in place.
  std::string_view id;
  // Goes into skills.name, a NOT NULL column, and only for a row the seed itself creates.
  std::string_view name;
  // Goes into the NOT NULL skills.description column; for an id already stored, the stored text
  // stays.
  std::string_view description;
  // Bound as ?5, so the column's '' default never applies to a seeded row. The escapes form UTF-8
  // in a narrow literal, so size() counts bytes, and entries differ in byte length.
  std::string_view icon;
};

// The eight ids are distinct, so each entry makes its own row, and the array order is the order
// they can be inserted. The double braces are the std::array and its inner C array. With fewer
// initializers than 8, the remaining entries would be value-initialized, holding empty views; with
// more, the code would not compile.
inline constexpr std::array<SeedSkill, 8> kSeedSkills = {{
    {"web-search", "Web Search", "Search the web for information", "\U0001F50D"},
    {"shell", "Shell / PowerShell", "Execute shell commands via PowerShell", "\U0001F4BB"},
    {"file-ops", "File Operations", "Read, write and edit files", "\U0001F4C1"},
    {"uia", "Windows UI Automation", "Control Windows desktop apps via UIA", "\U0001F5A5\uFE0F"},
    {"screen-vision", "Screen Vision", "Screenshot + Vision AI fallback", "\U0001F441\uFE0F"},
    {"scheduled-tasks", "Scheduled Tasks", "Recurring automated tasks", "\u23F0"},
    {"docx", "Word Document", "Generate .docx documents", "\U0001F4C4"},
    {"xlsx", "Excel Spreadsheet", "Generate .xlsx spreadsheets", "\U0001F4CA"},
}};

// Step 35: token watermarks and workspace budgets (token_usage_store.hpp).
inline constexpr std::string_view kUsageTables = R"SQL(
CREATE TABLE IF NOT EXISTS usage_budgets (workspace TEXT PRIMARY KEY, session_tokens INTEGER NOT NULL, project_tokens INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS codex_usage_watermarks (session_id TEXT NOT NULL, thread_id TEXT NOT NULL, input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, PRIMARY KEY (session_id, thread_id));
)SQL";

// Step 36. Serves the newest-first read of a session's messages (db_recent_messages): the
// expression must stay the same as in that query; rowid follows in every index.
inline constexpr std::string_view kRecentMessagesIndex =
    "CREATE INDEX IF NOT EXISTS idx_messages_recent ON messages(session_id, "
    "COALESCE(server_seq, 9223372036854775807));";

// Step 37. Serves the global search's artifact list, newest first (search_store.cpp): its
// ORDER BY walks this index and stops at the limit instead of sorting every artifact.
inline constexpr std::string_view kRecentArtifactsIndex =
    "CREATE INDEX IF NOT EXISTS idx_session_artifacts_recent ON session_artifacts("
    "created_at DESC, id);";

// Step 40. Serves the session list's page (db_list_sessions_page): the expressions must stay
// the same as its ORDER BY, so the page walks the index and stops at its limit instead of
// sorting every session.
inline constexpr std::string_view kSessionPageIndex =
    "CREATE INDEX IF NOT EXISTS idx_sessions_page ON sessions(CASE WHEN pinned_at IS NOT NULL "
    "THEN 0 ELSE 1 END, COALESCE(pinned_at, updated_at) DESC, updated_at DESC) WHERE "
    "archived_at IS NULL;";

// Step 41: IM messages queued behind a session's running agent, until their run starts.
inline constexpr std::string_view kImQueuedMessages = R"SQL(
CREATE TABLE IF NOT EXISTS im_queued_messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    message_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)SQL";

// Step 42. What the coordinator's heartbeat has seen of each pool (heartbeat_store.hpp).
inline constexpr std::string_view kPoolHeartbeatMarks = R"SQL(
CREATE TABLE IF NOT EXISTS pool_heartbeat_marks (
    pool_id TEXT PRIMARY KEY,
    handled_id INTEGER NOT NULL DEFAULT 0,
    patrolled_id INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (pool_id) REFERENCES pool_sessions(id) ON DELETE CASCADE
);
)SQL";

// Step 43. The IM message ids the inbound consumer accepted, newest last, so that a message a
// peer posts again after a restart is not run twice (im_seen_store.hpp keeps the newest few
// thousand).
inline constexpr std::string_view kImSeenMessages = R"SQL(
CREATE TABLE IF NOT EXISTS im_seen_messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    channel TEXT NOT NULL,
    message_id TEXT NOT NULL,
    seen_at TEXT NOT NULL,
    UNIQUE (channel, message_id)
);
)SQL";

}  // namespace vv::store::schema
