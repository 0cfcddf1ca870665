/*
 * Exercises the SQLite layer: execute with numbered parameters, value binding, batches, error text
 * and codes, busy handling, row readers, change counts and transactions. Each test gets a fresh
 * database under a temporary home with a table t whose v column has no declared type. The last
 * transaction test swaps the default SQLite VFS for one whose sleep can be paused, so another
 * connection commits exactly while a transaction waits on its busy timeout.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "store/query.hpp"
#include "store/sqlite.hpp"
#include "store_test_support.hpp"

namespace vv::store {
namespace {

using testing::exec;
using testing::int_of;
using testing::open_shared;
using testing::rows_of;
using testing::TempHome;

class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connection is held by pointer so a test can drop it and reopen on another VFS. home_ is
    // declared first, so it is destroyed after the connection.
    conn_ = std::make_unique<Connection>(testing::open_db(home_.db_folder()));
    exec(*conn_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v);");
  }
  Connection& conn() { return *conn_; }

  TempHome home_;
  std::unique_ptr<Connection> conn_;
};

// The needed count is the highest ?N index, not the number of placeholders. ?1 three times needs
// 1, ?2 ?1 ?2 needs 2, and a lone ?3 needs 3, so passing two values fails.
TEST_F(SqliteLayer, ParameterCountMustMatchTheHighestNumber) {
  struct Case {
    const char* sql;
    std::vector<Param> params;
    const char* error;  // empty: runs
  } cases[] = {
      {"SELECT ?1, ?2", {1}, "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"SELECT ?1, ?2", {1, 2, 3}, "Wrong number of parameters passed to query. Got 3, needed 2"},
      {"SELECT 1", {1}, "Wrong number of parameters passed to query. Got 1, needed 0"},
      {"SELECT ?1, ?1, ?1", {1}, ""},
      {"SELECT ?2, ?1, ?2", {1, 2}, ""},
      {"SELECT ?3", {1, 2}, "Wrong number of parameters passed to query. Got 2, needed 3"},
  };
  for (const auto& c : cases) {
    auto r = execute(conn(), c.sql, c.params);
    // An empty error string marks a case that must run; every other case must fail with that text
    // and an InvalidParameterCount source.
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.sql << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(std::holds_alternative<StoreError::InvalidParameterCount>(r.error().source()));
    }
  }
  // A mismatch fails before anything runs.
  auto r = execute(conn(), "INSERT INTO t (v) VALUES (?1)", {1, 2});
  // Two values for one placeholder are rejected before the insert steps, so the table stays empty.
  EXPECT_FALSE(r);
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM t"), 0);
}

// Selecting typeof(?1) and quote(?1) shows the SQLite class each bind produces. Bools become
// integers 1 and 0, and an unsigned 4294967295 is stored as an integer. Empty optionals and
// nullptr become NULL. Empty text stays text '' and an empty byte vector stays a zero-length blob;
// neither becomes NULL.
TEST_F(SqliteLayer, BindsEachValueKindAsItsSqliteType) {
  std::optional<std::string> none;
  std::optional<std::string> some = "x";
  std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x10};
  std::vector<std::uint8_t> no_bytes;
  std::string empty;
  struct Case {
    Param param;
    const char* want;  // typeof | quote(value)
  } cases[] = {
      {"héllo", "text|'héllo'"},
      {std::string_view(), "text|''"},  // an empty text is not NULL
      {empty, "text|''"},
      {none, "null|NULL"},
      {some, "text|'x'"},
      {std::numeric_limits<int64_t>::max(), "integer|9223372036854775807"},
      {int32_t{-7}, "integer|-7"},
      {std::numeric_limits<uint32_t>::max(), "integer|4294967295"},
      {std::optional<int64_t>(), "null|NULL"},
      {std::optional<int64_t>(42), "integer|42"},
      {true, "integer|1"},
      {false, "integer|0"},
      {0.5, "real|0.5"},
      {nullptr, "null|NULL"},
      {bytes, "blob|X'00FF10'"},
      {no_bytes, "blob|X''"},
  };
  for (const auto& c : cases) {
    auto got = rows_of(conn(), "SELECT typeof(?1), quote(?1)", {c.param});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
}

// Statements run in order with no enclosing transaction. Table a is created, the insert into a
// missing table stops the batch, and b is never made, while a is not undone.
TEST_F(SqliteLayer, BatchStopsAtTheFirstFailingStatementAndKeepsWhatRan) {
  auto r = conn().execute_batch(
      "CREATE TABLE a (x); INSERT INTO nosuch VALUES (1); CREATE TABLE b (x);");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no such table: nosuch");
  EXPECT_EQ(rows_of(conn(), "SELECT name FROM sqlite_master WHERE name IN ('a', 'b')"),
            std::vector<std::string>{"a"});
}

TEST_F(SqliteLayer, SqliteMessagesPassUnchanged) {
  // The child insert can fail only because connections from open_db enforce foreign keys.
  exec(conn(),
       "CREATE TABLE parent (id TEXT PRIMARY KEY);"
       "CREATE TABLE child (p TEXT REFERENCES parent(id));"
       "INSERT INTO t (id, v) VALUES (1, 'a');");
  struct Case {
    const char* sql;
    const char* text;
  } cases[] = {
      {"INSERT INTO t (id, v) VALUES (1, 'b')", "UNIQUE constraint failed: t.id"},
      {"INSERT INTO child (p) VALUES ('none')", "FOREIGN KEY constraint failed"},
      {"SELECT * FROM missing", "no such table: missing"},
      {"SELEC 1", "near \"SELEC\": syntax error"},
  };
  for (const auto& c : cases) {
    auto r = execute(conn(), c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().text(), c.text);
    // Each failure carries SQLite's non-zero extended result code alongside the unchanged message.
    EXPECT_NE(r.error().sqlite_extended_code(), 0);
  }
  // execute takes one statement; a second one in the text is an error, not run or ignored.
  auto two = execute(conn(), "SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "Multiple statements provided");
}

TEST_F(SqliteLayer, BusyAfterTheTimeoutWithSqlitesMessage) {
  // A second plain connection to the same file with a 50 ms busy timeout. While conn holds the
  // write lock from BEGIN IMMEDIATE, its insert waits out the timeout and then fails with SQLite's
  // message.
  auto other = Connection::open(home_.db_folder() / "tormalind.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->set_busy_timeout(std::chrono::milliseconds(50)));
  exec(conn(), "BEGIN IMMEDIATE; INSERT INTO t (v) VALUES (1);");
  auto r = execute(*other, "INSERT INTO t (v) VALUES (2)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database is locked");
  // Committing ends the open write transaction before the fixture closes the connection.
  exec(conn(), "COMMIT;");
}

TEST_F(SqliteLayer, ListReadFailsWholeOnTheFirstBadRowAndSingleReadTakesTheFirst) {
  // The fifth row holds text, so reading every row must fail as a whole on it, with no partial
  // list returned.
  exec(conn(), "INSERT INTO t (v) VALUES (1), (2), (3), (4), ('five'), (6), (7), (8), (9), (10);");
  auto read_int = [](const Row& row) -> StoreResult<int64_t> {
    if (row.type(0) != ColumnType::kInteger) {
      return std::unexpected(
          StoreError(StoreError::InvalidColumnType{0, row.column_name(0), row.type(0)}));
    }
    return row.int64(0);
  };
  auto all = query_all(conn(), "SELECT v FROM t ORDER BY id", {}, read_int);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "Invalid column type Text at index: 0, name: v");

  // query_one stops at the first row, so ids 2 and 3 give 2. No row at all is an empty optional
  // inside a successful result, not an error.
  auto first = query_one(conn(), "SELECT v FROM t WHERE id IN (2, 3) ORDER BY id", {}, read_int);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 2);
  auto none = query_one(conn(), "SELECT v FROM t WHERE id = 99", {}, read_int);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// execute returns the number of rows changed: 1 for the single insert, then 3 for an UPDATE with
// no WHERE over three rows. The first rowid in a fresh table is 1.
TEST_F(SqliteLayer, RowIdsChangesAndTransactionState) {
  auto changed = execute(conn(), "INSERT INTO t (v) VALUES (?1)", {"a"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(conn().last_insert_rowid(), 1);
  exec(conn(), "INSERT INTO t (v) VALUES ('b'), ('c');");
  auto updated = execute(conn(), "UPDATE t SET v = 'z'");
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 3);
  // in_transaction is false in autocommit mode and true between BEGIN and its ROLLBACK.
  EXPECT_FALSE(conn().in_transaction());
  exec(conn(), "BEGIN;");
  EXPECT_TRUE(conn().in_transaction());
  exec(conn(), "ROLLBACK;");
}

TEST_F(SqliteLayer, TransactionCommitsOrRollsBackAndReturnsTheFirstError) {
  auto insert = [&](const char* v) {
    return execute(conn(), "INSERT INTO t (v) VALUES (?1)", {v});
  };

  // The closure's value passes through on commit, so 7 comes back and the row kept stays.
  auto ok = with_transaction(conn(), [&]() -> StoreResult<int> {
    if (auto r = insert("kept"); !r) return std::unexpected(r.error());
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  // A failing statement inside the closure rolls back everything it did, the row dropped included,
  // and its error is returned unchanged.
  auto failed = with_transaction(conn(), [&]() -> StoreResult<void> {
    if (auto r = insert("dropped"); !r) return std::unexpected(r.error());
    auto bad = execute(conn(), "INSERT INTO nosuch VALUES (1)");
    if (!bad) return std::unexpected(bad.error());
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no such table: nosuch");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(rows_of(conn(), "SELECT v FROM t"), std::vector<std::string>{"kept"});

  // A failing COMMIT (a deferred foreign key still broken) rolls back too.
  exec(conn(),
       "CREATE TABLE parent (id TEXT PRIMARY KEY);"
       "CREATE TABLE child (p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  // The deferred foreign key lets the insert succeed and fails only at COMMIT. That failure is
  // returned and the transaction is still rolled back, leaving child empty.
  auto commit_failed = with_transaction(conn(), [&]() -> StoreResult<void> {
    auto r = execute(conn(), "INSERT INTO child (p) VALUES ('none')");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(commit_failed);
  EXPECT_EQ(commit_failed.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM child"), 0);

  // Inside another transaction the begin fails and the outer one is left alone.
  exec(conn(), "BEGIN; INSERT INTO t (v) VALUES ('outer');");
  // with_transaction issues its own BEGIN, which fails inside the open transaction. The outer
  // transaction and its row survive until the test commits them.
  auto nested = with_transaction(conn(), [&]() -> StoreResult<void> { return {}; });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "cannot start a transaction within a transaction");
  EXPECT_TRUE(conn().in_transaction());
  exec(conn(), "COMMIT;");
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM t WHERE v = 'outer'"), 1);
}

// The busy timeout waits through its file system's sleep. A connection opened while this is the
// default file system tells `waiting` at its first busy sleep and holds that sleep until
// `go_on`, so the other side acts exactly while the statement waits for its lock.
struct BusySleepProbe {
  // base keeps the real default VFS so sleeps can be forwarded to it. vfs is a copy with only its
  // name, link and sleep changed, and being static it outlives every connection opened on it.
  static inline sqlite3_vfs* base = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline std::atomic<bool> armed{false};
  static inline std::promise<void>* waiting = nullptr;
  static inline std::shared_future<void> go_on;

  // exchange(false) lets only the first busy sleep after arming signal and pause; later sleeps,
  // and any while unarmed, go straight to the real sleep.
  static int sleep(sqlite3_vfs*, int microseconds) {
    if (armed.exchange(false)) {
      waiting->set_value();
      go_on.wait_for(std::chrono::seconds(60));
    }
    return base->xSleep(base, microseconds);
  }

  // Opens the test's main connection on the probe, then gives the default back.
  static Connection open(const std::filesystem::path& folder) {
    base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    vfs.zName = "busy-sleep-probe";
    vfs.pNext = nullptr;
    vfs.xSleep = &BusySleepProbe::sleep;
    // Registering with makeDflt set to 1 makes the probe the default only long enough for open_db
    // to pick it up. Unregistering right after means later opens use the real VFS again.
    sqlite3_vfs_register(&vfs, 1);
    Connection conn = testing::open_db(folder);
    sqlite3_vfs_unregister(&vfs);
    return conn;
  }
};

// Another connection (the IM bridge, the MCP host process) writing while a transaction reads and
// then writes: the transaction waits for it through the busy timeout instead of failing with
// "database is locked", and a read transaction does not hold the write lock.
TEST_F(SqliteLayer, ATransactionWaitsForAnotherConnectionsWriter) {
  // The row first is committed before the fixture's connection is closed and replaced by one
  // opened on the probe, so counts start at 1.
  exec(conn(), "INSERT INTO t (v) VALUES ('first');");
  conn_.reset();
  conn_ = std::make_unique<Connection>(BusySleepProbe::open(home_.db_folder()));
  auto other = open_shared(home_.db_folder() / "tormalind.db");
  ASSERT_TRUE(other);
  // The other connection now holds the write lock, with the row other not yet committed.
  exec(*other, "BEGIN IMMEDIATE; INSERT INTO t (v) VALUES ('other');");
  auto count_rows = [&]() -> StoreResult<int64_t> {
    auto r = query_one(conn(), "SELECT COUNT(*) FROM t", {},
                       [](const Row& row) -> StoreResult<int64_t> { return row.int64(0); });
    if (!r) return std::unexpected(r.error());
    return r->value_or(-1);
  };
  std::promise<void> waiting, committed;
  BusySleepProbe::waiting = &waiting;
  BusySleepProbe::go_on = committed.get_future().share();
  std::thread committer([&, writer_waits = waiting.get_future()] {
    // Bounded, so a transaction that never waits fails its assertions instead of hanging.
    writer_waits.wait_for(std::chrono::seconds(60));
    exec(*other, "COMMIT;");
    committed.set_value();
  });
  // Runs before arming, so a busy sleep here could not fire the probe. It sees only committed
  // rows, a count of 1, while the other writer still holds its lock.
  auto read = with_read_transaction(conn(), count_rows);
  BusySleepProbe::armed = true;
  // The count inside is 2, giving the row after 2, only if this transaction waited on the busy
  // timeout for the other writer's commit before reading. The probe's paused sleep is the moment
  // the committer thread commits.
  auto written = with_transaction(conn(), [&]() -> StoreResult<void> {
    auto count = count_rows();
    if (!count) return std::unexpected(count.error());
    auto r = execute(conn(), "INSERT INTO t (v) VALUES (?1)", {"after " + std::to_string(*count)});
    if (!r) return std::unexpected(r.error());
    return {};
  });
  // armed still being true here means the probe never fired, so no busy wait happened.
  const bool writer_waited = !BusySleepProbe::armed.exchange(false);
  committer.join();
  EXPECT_TRUE(writer_waited) << "the transaction never waited for the other writer";
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, 1);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(rows_of(conn(), "SELECT v FROM t ORDER BY id"),
            (std::vector<std::string>{"first", "other", "after 2"}));
}

TEST(LikePrefixPattern, EscapesWildcardsAndTheEscapeCharacter) {
  // %, _ and the backslash escape each get a backslash in front, and a trailing % turns the text
  // into a prefix match. An empty prefix yields just %, which matches every value.
  EXPECT_EQ(like_prefix_pattern("abc"), "abc%");
  EXPECT_EQ(like_prefix_pattern("a%b_c\\d"), "a\\%b\\_c\\\\d%");
  EXPECT_EQ(like_prefix_pattern(""), "%");
}

}  // namespace
}  // namespace vv::store
