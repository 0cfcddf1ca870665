// A restore killed with SIGKILL at any moment leaves the file either as it was or restored,
// and the journal openable. The restore runs in a real child process that is killed.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "file_journal/journal_test_support.hpp"
#include "file_journal/restore.hpp"
#include "platform/unique_fd.hpp"
#include "store/column_rules.hpp"
#include "store/query.hpp"

namespace vv::file_journal::testing {
namespace {

using RestoreKillTest = JournalTest;

TEST_F(RestoreKillTest, KilledRestoreLeavesOldOrNewFileAndAnOpenableJournal) {
  std::string before_bytes(256 * 1024, 'b');
  std::string after_bytes(200 * 1024, 'a');
  write_file(at("a.txt"), before_bytes);
  ASSERT_EQ(begin("s", "k1"), std::nullopt);
  write_file(at("a.txt"), after_bytes);
  ASSERT_EQ(finish("s", "k1"), std::nullopt);
  const std::string expected = sha256sum_of(at("a.txt"));

  // How long one whole restore takes, measured in the first round.
  std::chrono::steady_clock::duration restore_time{};
  int restored = 0;
  int untouched = 0;
  for (int round = 0; round < 100; ++round) {
    // Back to the turn's after state, replaced atomically, with no restore recorded.
    for (const auto& name : restore_leftovers(ws_)) fs::remove(ws_ / name);
    if (read_file(at("a.txt")) != after_bytes) {
      write_file(at("a.next"), after_bytes);
      fs::rename(at("a.next"), at("a.txt"));
    }
    {
      auto db = open();
      ASSERT_TRUE(db);
      ASSERT_TRUE(store::execute(db->connection, "DELETE FROM journal_v2_restores"));
    }

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    platform::UniqueFd ready_read(ready[0]);
    platform::UniqueFd ready_write(ready[1]);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ready_read.reset();
      (void)!::write(ready_write.get(), "r", 1);
      auto r = restore_journal_file(ws(), "s", "k1", "a.txt", expected, true, clock_);
      ::_exit(r ? 0 : 1);
    }
    ready_write.reset();
    char byte = 0;
    ASSERT_EQ(::read(ready_read.get(), &byte, 1), 1);
    const auto began = std::chrono::steady_clock::now();
    ready_read.reset();
    if (round == 0) {
      // The first restore runs to its end, which measures it.
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      restore_time = std::chrono::steady_clock::now() - began;
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ASSERT_EQ(read_file(at("a.txt")), before_bytes);
      continue;
    }
    // Later rounds are killed at points spread over the whole restore. The test sleeps
    // meanwhile rather than polling, so the child has a processor to itself.
    std::this_thread::sleep_until(began + restore_time * (round % 40) / 36);
    int status = 0;
    const bool ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) {
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }

    std::string now = read_file(at("a.txt"));
    ASSERT_TRUE(now == after_bytes || now == before_bytes)
        << "round " << round << ": torn or missing file of " << now.size() << " bytes";
    (now == before_bytes ? restored : untouched) += 1;
    auto db = open();
    ASSERT_TRUE(db) << "round " << round;
    auto check =
        store::query_one(db->connection, "PRAGMA integrity_check", {},
                         [](const store::Row& row) { return store::rule::text.read(row, 0); });
    ASSERT_TRUE(check && *check == "ok") << "round " << round;
    // A recorded restore always means the file was restored.
    auto rows =
        store::query_one(db->connection, "SELECT count(*) FROM journal_v2_restores", {},
                         [](const store::Row& row) { return store::rule::integer.read(row, 0); });
    ASSERT_TRUE(rows);
    if (**rows > 0) {
      EXPECT_EQ(now, before_bytes) << "round " << round;
    }
    // Whatever the kill left, the next attempt ends with the file restored and recorded.
    auto again = restore_journal_file(ws(), "s", "k1", "a.txt", expected, true, clock_);
    EXPECT_TRUE(again || again.error().text() == "ALREADY_RESTORED: refresh the change list")
        << "round " << round << ": " << again.error().text();
    EXPECT_EQ(read_file(at("a.txt")), before_bytes) << "round " << round;
  }
  RecordProperty("restored", restored);
  RecordProperty("untouched", untouched);
}

}  // namespace
}  // namespace vv::file_journal::testing
