// Appends killed at any moment leave every session's count equal to its rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/session_store.hpp"
#include "store_test_support.hpp"
#include "support/kill_during.hpp"

namespace vv::store {
namespace {

using testing::int_of;
using testing::TempHome;

// Appends to two sessions until killed; one byte on the pipe after each completed append.
[[noreturn]] void append_forever(const std::filesystem::path& folder, int done_fd) {
  auto conn = open_main_database(folder);
  if (!conn) ::_exit(2);
  for (int i = 0;; ++i) {
    const char* session = i % 2 ? "s1" : "s2";
    if (!db_append_message(*conn, session, "user", std::to_string(i), std::nullopt, std::nullopt,
                           std::nullopt)) {
      ::_exit(3);
    }
    char one = 1;
    if (::write(done_fd, &one, 1) != 1) ::_exit(4);
  }
}

TEST(MessageAppendCrash, KillDuringAppendsLeavesCountsEqualToRows) {
  TempHome home;
  {
    auto conn = open_main_database(home.db_folder());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db_migrate_schema(*conn));
    ASSERT_TRUE(db_ensure_session(*conn, "s1", "T", "chat"));
    ASSERT_TRUE(db_ensure_session(*conn, "s2", "T", "chat"));
  }
  for (int round = 0; round < 30; ++round) {
    // Let a varying number of appends complete, then kill in the middle of the next ones.
    ASSERT_TRUE(test_support::kill_during_step(
        [&](int fd) { append_forever(home.db_folder(), fd); }, 1 + round % 5));

    auto conn = open_main_database(home.db_folder());
    ASSERT_TRUE(conn);
    EXPECT_EQ(int_of(*conn,
                     "SELECT COUNT(*) FROM sessions s WHERE message_count != (SELECT COUNT(*) "
                     "FROM messages m WHERE m.session_id = s.id)"),
              0)
        << "round " << round;
  }
}

}  // namespace
}  // namespace vv::store
