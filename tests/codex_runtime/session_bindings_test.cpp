/*
 * Checks the runtime database that binds an application session to a runtime thread: saving,
 * loading, replacing, deleting and counting bindings. Each test opens a database file in a fresh
 * temporary profile. The tests also cover reopening an existing file, a table with looser column
 * rules, and a lock that becomes poisoned after a holder throws. Every operation returns an
 * expected value whose error carries a kind and a text.
 */
#include "codex_runtime/session_bindings.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_profile.hpp"

namespace vv::codex_runtime {
namespace {

using Loaded = std::expected<std::optional<SessionBinding>, SessionMapError>;
// A successful load that finds no binding: the value is present but empty.
const Loaded kUnbound{std::nullopt};

struct SessionBindingsTest : ::testing::Test {
  test_support::TempProfile profile;
  // The database is opened while the fixture is built. Failure is raised as an exception because
  // an initializer cannot use ASSERT.
  RuntimeDbHandle db = open();

  // Opening the same path twice applies the schema again. The second test relies on this to reopen
  // a file.
  RuntimeDbHandle open() {
    auto opened = open_runtime_db(profile.root / "codex-runtime.db");
    if (!opened) throw std::runtime_error(opened.error().text());
    return *opened;
  }
};

// The first save sets created_at equal to updated_at. A second save for the same session replaces
// thread, workspace, provider and model but keeps created_at, so the count stays 1.
TEST_F(SessionBindingsTest, SaveLoadUpdateDeleteCount) {
  EXPECT_EQ(load_session_binding(db, "s1"), kUnbound);
  ASSERT_TRUE(save_session_binding(db, "s1", "thr-1", "/w/a", "velmora", "gpt-5.5"));
  auto first = load_session_binding(db, "s1");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->codex_thread_id, "thr-1");
  EXPECT_EQ((*first)->created_at, (*first)->updated_at);

  ASSERT_TRUE(save_session_binding(db, "s1", "thr-2", "/w/b", "custom", "m2"));
  auto second = load_session_binding(db, "s1");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (SessionBinding{"s1", "thr-2", "/w/b", "custom", "m2", (*first)->created_at,
                                      (*second)->updated_at}));
  EXPECT_GE((*second)->updated_at, (*first)->updated_at);
  EXPECT_EQ(count_session_bindings(db).value_or(-1), 1);

  // A thread bound to another session is refused by the unique index; nothing changes.
  auto clash = save_session_binding(db, "s2", "thr-2", "/w/c", "velmora", "m");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), SessionMapError::Kind::kDatabase);
  EXPECT_TRUE(clash.error().text().starts_with("Codex session map database error: UNIQUE"))
      << clash.error().text();
  EXPECT_EQ(load_session_binding(db, "s1"), second);
  EXPECT_EQ(count_session_bindings(db).value_or(-1), 1);

  // Deleting a session that was never bound still succeeds.
  EXPECT_TRUE(delete_session_binding(db, "never-bound"));
  EXPECT_TRUE(delete_session_binding(db, "s1"));
  EXPECT_EQ(load_session_binding(db, "s1"), kUnbound);
  EXPECT_EQ(count_session_bindings(db).value_or(-1), 0);
}

TEST_F(SessionBindingsTest, RowsLiveInTheFileAndAnUnreadableColumnIsADatabaseError) {
  ASSERT_TRUE(save_session_binding(db, "s1", "thr-1", "/w", "velmora", "m"));
  // The schema is applied again to an existing file without touching its rows.
  RuntimeDbHandle again = open();
  EXPECT_EQ(count_session_bindings(again).value_or(-1), 1);

  // A file whose table was made without the NOT NULL rules keeps that table.
  const auto legacy_path = profile.root / "legacy.db";
  {
    auto conn = store::Connection::open(legacy_path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE codex_session_bindings (tormalind_session_id TEXT PRIMARY KEY, "
        "codex_thread_id TEXT, workspace_root TEXT, provider TEXT, model TEXT, created_at TEXT, "
        "updated_at TEXT);"
        "INSERT INTO codex_session_bindings VALUES ('s2', 'thr-2', 'w', 'p', NULL, 't', 't');"
        "INSERT INTO codex_session_bindings VALUES ('s3', 'thr-3', 'w', 'p', 'm', 't', 't');"));
  }
  // The legacy file opens without its table being rebuilt. Reading s2's NULL model then fails as a
  // database error.
  auto legacy = open_runtime_db(legacy_path);
  ASSERT_TRUE(legacy) << legacy.error().text();
  auto read = load_session_binding(*legacy, "s2");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), SessionMapError::Kind::kDatabase);
  // The cached statement is usable again after the failed read.
  auto ok = load_session_binding(*legacy, "s3");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->model, "m");
}

TEST_F(SessionBindingsTest, AHolderThatThrowsPoisonsTheLock) {
  try {
    // The guard is destroyed during the throw, which marks the lock as poisoned.
    auto guard = lock_runtime_db(db);
    ASSERT_TRUE(guard);
    throw std::runtime_error("failed while holding the connection");
  } catch (const std::runtime_error&) {
  }
  // From then on, every operation fails with the poisoned message instead of touching the
  // database.
  const std::string poisoned = "Codex session map lock was poisoned";
  EXPECT_EQ(load_session_binding(db, "s1").error().text(), poisoned);
  EXPECT_EQ(save_session_binding(db, "s1", "t", "w", "p", "m").error().text(), poisoned);
  EXPECT_EQ(delete_session_binding(db, "s1").error().text(), poisoned);
  EXPECT_EQ(count_session_bindings(db).error().text(), poisoned);
}

}  // namespace
}  // namespace vv::codex_runtime
