-- Recent work as the consolidation snapshots see it at 2026-12-14T09:00:00Z.
INSERT INTO sessions (id, title, status, source, created_at, updated_at, message_count, rolling_summary, pinned_at, archived_at) VALUES
  ('s_pinned', 'Pinned old', 'idle', 'chat', '2026-11-01T00:00:00+00:00', '2026-11-20T00:00:00+00:00', 0, '', '2026-11-21T00:00:00+00:00', NULL),
  ('s_trip', 'Trip plan', 'running', 'chat', '2026-12-01T00:00:00+00:00', '2026-12-13T10:00:00+00:00', 4, 'Plan a trip
to Kyoto', NULL, NULL),
  ('s_sched', '[定时] Digest', 'idle', 'scheduled_task', '2026-12-01T00:00:00+00:00', '2026-12-14T08:00:00+00:00', 0, '', NULL, NULL),
  ('s_future', 'From the future', 'idle', 'chat', '2026-12-01T00:00:00+00:00', '2026-12-14T09:00:01+00:00', 0, '', NULL, NULL),
  ('s_edge', NULL, 'idle', 'chat', '2026-11-01T00:00:00+00:00', '2026-11-14T09:00:00+00:00', 0, '   ', NULL, NULL),
  ('s_old', 'Too old', 'idle', 'chat', '2026-11-01T00:00:00+00:00', '2026-11-14T08:59:59+00:00', 0, '', NULL, NULL),
  ('s_long', 'Long summary', 'idle', 'im', '2026-11-01T00:00:00+00:00', '2026-12-10T00:00:00+00:00', 2, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', NULL, NULL),
  ('s_archived', 'Archived', 'idle', 'chat', '2026-11-01T00:00:00+00:00', '2026-12-12T00:00:00+00:00', 0, '', NULL, '2026-12-12T01:00:00+00:00'),
  ('s_phone', 'Phone', 'idle', 'mobile', '2026-11-01T00:00:00+00:00', '2026-12-12T00:00:00+00:00', 0, '', NULL, NULL);

INSERT INTO messages (id, session_id, role, content, created_at) VALUES
  ('t1', 's_trip', 'user', 'book a hotel', '2026-12-13T09:00:00+00:00'),
  ('t2', 's_trip', 'assistant', 'which dates?', '2026-12-13T09:01:00+00:00'),
  ('t3', 's_trip', 'user', 'and flights
please', '2026-12-13T09:02:00+00:00'),
  ('t4', 's_trip', 'assistant', 'done', '2026-12-13T09:03:00+00:00'),
  ('l1', 's_long', 'assistant', 'hello', '2026-12-10T00:00:00+00:00'),
  ('l2', 's_long', 'tool', 'output', '2026-12-10T00:00:01+00:00');

INSERT INTO task_states (id, scope_type, scope_id, goal, state_json, summary, status, version, created_at, updated_at) VALUES
  ('ts_trip', 'session', 's_trip', 'Row goal unused', '{"goal":"Go to Kyoto","current_step":" ","pending":["hotel","flights"],"done":["dates"],"owner":"x"}', 'Booking flights', 'active', 1, '2026-12-01T00:00:00+00:00', '2026-12-13T10:00:00+00:00'),
  ('ts_edge', 'session', 's_edge', 'Row goal', 'not json', 'Row summary', 'completed', 1, '2026-11-01T00:00:00+00:00', '2026-12-12T00:00:00+00:00'),
  ('ts_blocked', 'session', 's_trip', 'Blocked goal', '{}', '', 'blocked', 1, '2026-12-01T00:00:00+00:00', '2026-12-11T00:00:00+00:00'),
  ('ts_old', 'session', 's_trip', 'Old goal', '{}', 'old', 'active', 1, '2026-10-01T00:00:00+00:00', '2026-10-01T00:00:00+00:00'),
  ('ts_other', 'session', 's_old', 'Other goal', '{}', '', 'active', 1, '2026-12-01T00:00:00+00:00', '2026-12-10T00:00:00+00:00'),
  ('ts_pool', 'pool', 's_trip', 'Pool goal', '{}', '', 'active', 1, '2026-12-01T00:00:00+00:00', '2026-12-09T00:00:00+00:00');

INSERT INTO memories (id, content, category, confidence, source_session_id, owner_id, scope_type, scope_id, kind, evidence_session_id, created_at, updated_at, last_seen_at) VALUES
  ('m_trip', 'User prefers
window seats', 'preference', 0.9, NULL, 'ondrelle', 'private', 'ondrelle', 'preference', 's_trip', '2026-12-13T00:00:00+00:00', '2026-12-13T00:00:00+00:00', '2026-12-13T11:00:00+00:00'),
  ('m_edge', 'Edge fact', 'general', 0.8, 's_edge', 'ondrelle', 'private', 'ondrelle', 'fact', 's_elsewhere', '2026-12-12T00:00:00+00:00', '2026-12-12T00:00:00+00:00', NULL),
  ('m_both', 'Linked twice', 'general', 0.8, 's_trip', 'ondrelle', 'private', 'ondrelle', 'decision', 's_edge', '2026-12-11T00:00:00+00:00', '2026-12-11T00:00:00+00:00', NULL),
  ('m_none', 'Unlinked', 'general', 0.8, NULL, 'ondrelle', 'private', 'ondrelle', 'fact', NULL, '2026-12-14T00:00:00+00:00', '2026-12-14T00:00:00+00:00', NULL),
  ('m_zir', 'Zir note', 'general', 0.8, 's_trip', 'zir-1', 'private', 'zir-1', 'fact', 's_trip', '2026-12-14T00:00:00+00:00', '2026-12-14T00:00:00+00:00', NULL);
