-- A main database as the earliest versions left it: few columns, no full-text index, no
-- pool memberships, and a todo that still names a pool that is gone.
PRAGMA foreign_keys = OFF;

CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    title TEXT,
    status TEXT NOT NULL DEFAULT 'idle',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    message_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE memories (
    id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT 'general',
    confidence REAL NOT NULL DEFAULT 0.7,
    source_session_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE scheduled_tasks (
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
CREATE TABLE skills (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    icon TEXT NOT NULL DEFAULT '',
    config TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE kois (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    icon TEXT NOT NULL DEFAULT '🐡',
    color TEXT NOT NULL DEFAULT '#7c6af7',
    system_prompt TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'idle',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE zir_todos (
    id TEXT PRIMARY KEY,
    owner_id TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT DEFAULT '',
    status TEXT NOT NULL DEFAULT 'todo',
    priority TEXT DEFAULT 'medium',
    assigned_by TEXT DEFAULT '',
    pool_session_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (owner_id) REFERENCES kois(id) ON DELETE CASCADE,
    FOREIGN KEY (pool_session_id) REFERENCES pool_sessions(id) ON DELETE CASCADE
);
CREATE TABLE pool_sessions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE pool_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pool_session_id TEXT NOT NULL,
    sender_id TEXT NOT NULL,
    content TEXT NOT NULL,
    msg_type TEXT DEFAULT 'text',
    metadata TEXT DEFAULT '{}',
    created_at TEXT NOT NULL,
    FOREIGN KEY (pool_session_id) REFERENCES pool_sessions(id) ON DELETE CASCADE
);

INSERT INTO sessions (id, title, created_at, updated_at, message_count)
VALUES ('s1', 'First chat', '2024-03-01T08:00:00+00:00', '2024-03-01T08:05:00+00:00', 3);
INSERT INTO messages (id, session_id, role, content, created_at) VALUES
    ('m1', 's1', 'user', 'hi', '2024-03-01T08:00:00+00:00'),
    ('m2', 's1', 'assistant', 'hello', '2024-03-01T08:00:01+00:00'),
    ('m3', 's1', 'user', 'hi', '2024-03-01T08:05:00+00:00');
INSERT INTO memories (id, content, created_at, updated_at) VALUES
    ('mem1', 'the user prefers green tea', '2024-03-01T08:00:00+00:00', '2024-03-02T08:00:00+00:00'),
    ('mem2', 'deploys happen on fridays', '2024-03-01T08:00:00+00:00', '2024-03-03T08:00:00+00:00');
INSERT INTO skills (id, name, description, icon) VALUES ('my-skill', 'Mine', 'A skill of my own', '*');
INSERT INTO kois (id, name, created_at, updated_at) VALUES
    ('k-alpha-0001', 'Alpha', '2024-03-01T08:00:00+00:00', '2024-03-01T08:00:00+00:00'),
    ('k-beta-0002', 'Beta', '2024-03-01T09:00:00+00:00', '2024-03-01T09:00:00+00:00');
INSERT INTO pool_sessions (id, name, created_at, updated_at)
VALUES ('pool-one', 'Pool One', '2024-03-01T08:00:00+00:00', '2024-03-01T08:00:00+00:00');
INSERT INTO zir_todos (id, owner_id, title, pool_session_id, created_at, updated_at) VALUES
    ('t1', 'k-alpha-0001', 'Write the plan', 'pool-one', '2024-03-01T08:00:00+00:00', '2024-03-01T08:00:00+00:00'),
    ('t2', 'k-alpha-0001', 'Old work', 'pool-gone', '2024-03-01T08:00:00+00:00', '2024-03-01T08:00:00+00:00'),
    ('t3', 'k-beta-0002', 'Review', 'pool-one', '2024-03-01T08:00:00+00:00', '2024-03-01T08:00:00+00:00');
INSERT INTO pool_messages (pool_session_id, sender_id, content, created_at)
VALUES ('pool-one', 'user', 'kick-off', '2024-03-01T08:00:00+00:00');

PRAGMA foreign_keys = ON;
