// Appends killed at any moment leave every session's count equal to its rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/session_store.hpp"
#include "store_test_support.hpp"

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
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      append_forever(home.db_folder(), fds[1]);
    }
    ::close(fds[1]);
    // Let a varying number of appends complete, then kill in the middle of the next ones.
    const int wanted = 1 + round % 5;
    for (int got = 0; got < wanted;) {
      char buffer[64];
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the appending child ended early";
      got += int(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));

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
