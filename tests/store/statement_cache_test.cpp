#include "store/statement_cache.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "store/query.hpp"
#include "store/sqlite.hpp"
#include "store_test_support.hpp"

namespace vv::store {
namespace {

using testing::exec;
using testing::int_of;
using testing::rows_of;
using testing::TempHome;

// Every statement SQLite holds open on the connection, cached or not.
int open_statements(Connection& conn) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.handle(), s)) {
    ++n;
  }
  return n;
}

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_unique<Connection>(testing::open_db(home_.db_folder()));
    exec(*conn_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v);");
    exec(*conn_, "INSERT INTO t (v) VALUES ('a'), ('b'), ('c');");
  }
  Connection& conn() { return *conn_; }

  TempHome home_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(StatementCacheTest, OneStatementPerTextReusedWithFreshBindings) {
  const char* sql = "SELECT v FROM t WHERE id = ?1";
  EXPECT_EQ(rows_of(conn(), sql, {1}), std::vector<std::string>{"a"});
  const int after_first = open_statements(conn());
  EXPECT_EQ(rows_of(conn(), sql, {3}), std::vector<std::string>{"c"});
  EXPECT_EQ(rows_of(conn(), sql, {nullptr}), std::vector<std::string>{});
  EXPECT_EQ(open_statements(conn()), after_first);
  // A failed run leaves the statement fit for the next call.
  const char* insert = "INSERT INTO t (id, v) VALUES (?1, ?2)";
  auto clash = execute(conn(), insert, {1, "x"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "UNIQUE constraint failed: t.id");
  ASSERT_TRUE(execute(conn(), insert, {4, "d"}));
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM t"), 4);
}

// A single read stops after its first row; the statement must not keep its read transaction,
// or every later read on this connection would see the database as it was then.
TEST_F(StatementCacheTest, AnEarlyStopKeepsNoSnapshotOpen) {
  auto other = Connection::open(home_.db_folder() / "tormalind.db");
  ASSERT_TRUE(other);
  const char* sql = "SELECT v FROM t ORDER BY id";
  auto first = query_one(conn(), sql, {}, [](const Row& row) -> StoreResult<std::string> {
    return std::string(row.text_bytes(0));
  });
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "a");
  exec(*other, "INSERT INTO t (v) VALUES ('d');");
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM t"), 4);
  EXPECT_EQ(rows_of(conn(), sql).size(), 4u);
  EXPECT_FALSE(conn().in_transaction());
}

// The same text run again inside the visit of its own rows gets a statement of its own.
TEST_F(StatementCacheTest, TheSameTextNestedInsideItsOwnRows) {
  const char* sql = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";
  std::vector<std::string> pairs;
  auto done = for_each_row(conn(), sql, {1}, [&](const Row& outer) -> StoreResult<bool> {
    const auto id = outer.int64(0);
    auto inner = query_all(conn(), sql, {id},
                           [](const Row& r) -> StoreResult<int64_t> { return r.int64(0); });
    if (!inner) return std::unexpected(inner.error());
    pairs.push_back(std::to_string(id) + ":" + std::to_string(inner->size()));
    return true;
  });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(pairs, (std::vector<std::string>{"1:3", "2:2", "3:1"}));
  // Only the outer one is kept: nothing is left open but cached statements.
  EXPECT_EQ(rows_of(conn(), sql, {3}), std::vector<std::string>{"3"});
}

TEST_F(StatementCacheTest, BoundedAndTheRecentlyUsedStay) {
  const char* hot = "SELECT COUNT(*) FROM t";
  for (int i = 0; i < 3 * static_cast<int>(kStatementCacheSize); ++i) {
    EXPECT_EQ(int_of(conn(), "SELECT " + std::to_string(i)), i);
    EXPECT_EQ(int_of(conn(), hot), 3);
  }
  EXPECT_EQ(cached_statement_count(conn()), kStatementCacheSize);
  EXPECT_LE(open_statements(conn()), static_cast<int>(kStatementCacheSize));
  // The hot statement survived every eviction: running it adds nothing.
  const auto before = open_statements(conn());
  EXPECT_EQ(int_of(conn(), hot), 3);
  EXPECT_EQ(open_statements(conn()), before);
}

// A cached statement follows the schema: a new column shows in the next run.
TEST_F(StatementCacheTest, SchemaChangesReachCachedStatements) {
  const char* sql = "SELECT * FROM t WHERE id = 1";
  auto columns = [&] {
    int n = -1;
    auto r = for_each_row(conn(), sql, {}, [&](const Row& row) -> StoreResult<bool> {
      n = row.column_count();
      return false;
    });
    EXPECT_TRUE(r);
    return n;
  };
  EXPECT_EQ(columns(), 2);
  exec(conn(), "ALTER TABLE t ADD COLUMN w DEFAULT 'w';");
  EXPECT_EQ(columns(), 3);
  exec(conn(), "DROP TABLE t;");
  auto gone = execute(conn(), sql);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "no such table: t");
}

// Descriptors of this process open on `file`.
int descriptors_on(const std::filesystem::path& file) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == file) ++n;
  }
  return n;
}

// A moved connection keeps its statements; the last owner's end closes the file at once (a
// handle with statements left would stay open as a zombie).
TEST_F(StatementCacheTest, MovedConnectionKeepsItsCacheAndClosesTheFile) {
  const auto file = std::filesystem::canonical(home_.db_folder() / "tormalind.db");
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM t"), 3);
  // A statement lent out across the move goes back to the cache the connection took along.
  auto lent = Statement::prepare(conn(), "SELECT v FROM t WHERE id = ?1");
  ASSERT_TRUE(lent);
  const auto kept = cached_statement_count(conn());
  Connection moved = std::move(*conn_);
  conn_.reset();
  lent = std::unexpected(StoreError::message("dropped"));
  EXPECT_EQ(rows_of(moved, "SELECT v FROM t WHERE id = ?1", {2}), std::vector<std::string>{"b"});
  EXPECT_EQ(int_of(moved, "SELECT COUNT(*) FROM t"), 3);
  EXPECT_EQ(cached_statement_count(moved), kept);
  EXPECT_EQ(open_statements(moved), static_cast<int>(kept));
  EXPECT_EQ(descriptors_on(file), 1);
  { Connection gone = std::move(moved); }
  EXPECT_EQ(descriptors_on(file), 0);
}

// A statement still lent out when its connection closes stays usable and is finalised once,
// by its own end (SQLite keeps the closed handle until then).
TEST_F(StatementCacheTest, ALentStatementMayOutliveItsConnection) {
  auto stmt = Statement::prepare(conn(), "SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(stmt);
  auto row = stmt->step();
  ASSERT_TRUE(row && *row);
  conn_.reset();
  EXPECT_EQ(stmt->row().text_bytes(0), "a");
  row = stmt->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(stmt->row().text_bytes(0), "b");
}

}  // namespace
}  // namespace vv::store
