-- Rows left by versions that stored names, id prefixes or padded ids where full Zir and
-- pool ids belong, and messages stored twice. Loaded into a database of the current shape.
PRAGMA foreign_keys = OFF;

INSERT INTO kois (id, name, created_at, updated_at) VALUES
    ('a1b2c3d4-0000-4000-8000-000000000001', 'Alpha', '2024-01-01T00:00:01+00:00', '2024-01-01T00:00:01+00:00'),
    ('b7e8f9a0-0000-4000-8000-000000000002', 'Beta', '2024-01-01T00:00:02+00:00', '2024-01-01T00:00:02+00:00'),
    ('ab_cdef-0000', 'Under', '2024-01-01T00:00:03+00:00', '2024-01-01T00:00:03+00:00'),
    ('abcdefgh-9999', 'Wild', '2024-01-01T00:00:04+00:00', '2024-01-01T00:00:04+00:00'),
    ('c0ffee00-0000-4000-8000-000000000003', 'ondrelle', '2024-01-01T00:00:05+00:00', '2024-01-01T00:00:05+00:00');

INSERT INTO pool_sessions (id, name, created_at, updated_at) VALUES
    ('p1abcdef-0000-4000-8000-000000000001', 'Launch', '2024-01-01T00:00:00+00:00', '2024-01-02T00:00:00+00:00'),
    ('q9zz0000-0000-4000-8000-000000000002', 'Research', '2024-01-01T00:00:00+00:00', '2024-01-03T00:00:00+00:00');

INSERT INTO zir_todos (id, owner_id, title, claimed_by, pool_session_id, created_at, updated_at) VALUES
    ('todo-by-name', 'Alpha', 'by name', NULL, 'Launch', '2024-01-04T00:00:00+00:00', '2024-01-04T00:00:00+00:00'),
    ('todo-by-prefix', 'b7e8f9', 'by prefix', 'A1B2C3D4', 'q9z', '2024-01-04T00:00:00+00:00', '2024-01-04T00:00:00+00:00'),
    ('todo-by-space', '  a1b2c3d4-0000-4000-8000-000000000001  ', 'padded', NULL,
        ' p1abcdef-0000-4000-8000-000000000001 ', '2024-01-04T00:00:00+00:00', '2024-01-04T00:00:00+00:00'),
    ('todo-short', 'b7e8f', 'prefix too short', NULL, NULL, '2024-01-04T00:00:00+00:00', '2024-01-04T00:00:00+00:00'),
    ('todo-literal-underscore', 'ab_cde', 'literal underscore', NULL, NULL, '2024-01-04T00:00:00+00:00', '2024-01-04T00:00:00+00:00'),
    ('todo-wild', 'abc_ef', 'underscore is no wildcard', NULL, NULL, '2024-01-04T00:00:00+00:00', '2024-01-04T00:00:00+00:00'),
    ('todo-percent-pool', 'a1b2c3d4-0000-4000-8000-000000000001', 'percent is no wildcard', NULL, 'p1%',
        '2024-01-04T00:00:00+00:00', '2024-01-04T00:00:00+00:00');

INSERT INTO memories (id, content, owner_id, scope_type, scope_id, project_scope_id, created_at, updated_at) VALUES
    ('mem-own', 'assistant memory', 'ondrelle', 'private', 'ondrelle', NULL, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
    ('mem-name', 'owner by name', 'Beta', 'private', 'Beta', NULL, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
    ('mem-stale-scope', 'stale scope', 'b7e8f9a0-0000-4000-8000-000000000002', 'private', 'old', NULL,
        '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
    ('mem-project', 'project memory', 'ondrelle', 'project', 'Research', 'p1abcdef', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
    ('mem-wild', 'wildcards stay literal', 'abc_ef', 'private', 'abc_ef', 'p_abc', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
    ('mem-percent', 'percent stays literal', 'ondrelle', 'project', 'q9%', NULL, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');

INSERT INTO sessions (id, title, status, created_at, updated_at, message_count)
VALUES ('sess-1', 'chat', 'idle', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 6);
INSERT INTO messages (id, session_id, role, content, created_at, tool_calls_json, server_seq) VALUES
    ('msg-1', 'sess-1', 'user', 'hello', '2024-01-01T00:00:01+00:00', NULL, NULL),
    ('msg-2', 'sess-1', 'user', 'hello', '2024-01-01T00:00:01+00:00', NULL, NULL),
    ('msg-3', 'sess-1', 'user', 'hello', '2024-01-01T00:00:09+00:00', NULL, NULL),
    ('msg-4', 'sess-1', 'assistant', 'answer', '2024-01-01T00:00:10+00:00', NULL, NULL),
    ('msg-5', 'sess-1', 'assistant', 'answer', '2024-01-01T00:00:10+00:00', '', NULL),
    ('msg-6', 'sess-1', 'assistant', 'answer', '2024-01-01T00:00:10+00:00', NULL, 5);

PRAGMA foreign_keys = ON;
