// Start and quit of the built program over temporary profiles: the start-up steps against the
// database and the settings file, the shutdown's lines in order, and that no child outlives
// the program (a quit or a restart).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/unique_fd.hpp"
#include "shell/support/child_process.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/store_test_support.hpp"
#include "support/temp_profile.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vv::app {
namespace {

using namespace std::chrono_literals;
using shell_test::Child;
using shell_test::program_path;
using shell_test::run_to_end;
using test_support::wait_until;

// A missing file reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search restarts one past each hit, so overlapping matches are counted too.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A handle on a process that is not our child: readable once it has ended.
class ProcessWatch {
 public:
  // A pidfd becomes readable when the process ends, and unlike waiting on a pid it works for a
  // process that is not this test's child.
  explicit ProcessWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  bool valid() const { return bool(fd_); }
  bool ended_within(std::chrono::milliseconds limit) const {
    pollfd p{fd_.get(), POLLIN, 0};
    // `poll` returns 1 once the fd is readable and 0 on timeout, so a limit of 0ms checks without
    // waiting.
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  platform::UniqueFd fd_;
};

class StartupProgram : public ::testing::Test {
 protected:
  std::filesystem::path bridge_file() const { return profile_.local_dir() / "bridge.json"; }
  std::filesystem::path log_file() const {
    return profile_.local_dir() / "logs" / "tormalind.latest.log";
  }
  std::filesystem::path pid_file() const { return profile_.root / "child.pid"; }

  // The program writes its bridge token to this file. A missing file or one without a token gives
  // nullopt.
  std::optional<std::string> token() const {
    auto value = nlohmann::json::parse(slurp(bridge_file()), nullptr, false);
    if (!value.is_object() || !value.contains("token")) return std::nullopt;
    return value["token"].get<std::string>();
  }

  // Waits until the bridge file holds a token different from `after`, which tells a freshly
  // started instance apart from the one before.
  std::unique_ptr<Child> start(const std::string& program, std::optional<std::string> after = {}) {
    auto env = profile_.env();
    // Names the file from which `held_child` later reads a pid.
    env.push_back("VV_TEST_CHILD_PID_FILE=" + pid_file().string());
    auto child = std::make_unique<Child>(std::vector<std::string>{program}, env, profile_.root);
    EXPECT_TRUE(wait_until([&] {
      auto t = token();
      return t && t != after;
    })) << child->err();
    return child;
  }
  // Runs the same program as a client over the same profile and waits for it to end.
  shell_test::RunResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), program_path());
    return run_to_end(std::move(args), profile_.env(), profile_.root);
  }
  pid_t held_child() const { return static_cast<pid_t>(std::stol(slurp(pid_file()))); }
  static std::string holder_path() { return vv::test_support::binary_dir() + "/vv_child_holder"; }

  test_support::TempProfile profile_;
};

TEST_F(StartupProgram, AFreshProfileIsSeededAndQuitEndsInOrder) {
  auto instance = start(program_path());
  auto quit = cli({"call", "quit_app"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_EQ(quit.out, "null\n");
  EXPECT_EQ(instance->wait_for(10s), 0);

  const auto log = slurp(log_file());
  const std::vector<std::string> in_order{
      "Startup Zir seed: created starter Zir [Architect, Coder, Reviewer]",
      "Velmora Vido started",
      "Shutdown requested",
      "Shutdown: cancelling active agent runs",
      "Shutdown: stopping IM gateway channels",
      "Shutdown: destroying IDE terminals",
      "Shutdown: clearing file watchers",
      "Shutdown: stopping LSP sessions",
      "Stopped all 0 LSP session(s)",
      "Shutdown: prepare complete",
      "Shutdown: calling app.exit(0)",
  };
  // Each search starts after the previous match, so the lines must appear in this order, not
  // merely all appear.
  std::size_t at = 0;
  for (const auto& line : in_order) {
    auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found + line.size();
  }
  // It ended before the backstop had to.
  EXPECT_EQ(log.find("Shutdown: force-exit backstop"), std::string::npos);
  // Nothing a user reads as trouble: no desktop folder means no shortcut, and the new
  // database gets each column once.
  for (const char* noise : {"Workspace shortcut", "无法定位桌面目录", "duplicate column name"}) {
    EXPECT_EQ(log.find(noise), std::string::npos) << noise;
  }
  EXPECT_FALSE(std::filesystem::exists(profile_.home / "Desktop"));

  // The main database lives in the roaming folder and holds the three seeded entries, all idle.
  auto conn = store::testing::open_db(profile_.roaming_dir());
  EXPECT_EQ(store::testing::rows_of(conn, "SELECT name, status FROM kois ORDER BY rowid"),
            (std::vector<std::string>{"Architect|idle", "Coder|idle", "Reviewer|idle"}));
  auto settings = nlohmann::json::parse(slurp(profile_.roaming_dir() / "config.json"));
  EXPECT_EQ(settings["starter_kois_initialized"], true);
  EXPECT_TRUE(std::filesystem::is_directory(profile_.roaming_dir() / "skills" / "installed"));

  // A second start seeds nothing more.
  auto again = start(program_path());
  // The second instance is ended by SIGTERM rather than quit_app and still exits with 0.
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_for(10s), 0);
  EXPECT_EQ(store::testing::int_of(conn, "SELECT COUNT(*) FROM kois"), 3);
}

// The todo belongs to a pool: the patrol's pending-todo pass, which would start it again right
// after the recovery, leaves a pool's todos to the heartbeat.
TEST_F(StartupProgram, WorkLeftRunningByAnEarlierRunIsRecoveredOnce) {
  {
    std::filesystem::create_directories(profile_.roaming_dir());
    auto conn = store::testing::migrated_db(profile_.roaming_dir());
    store::testing::exec(conn, R"SQL(
      INSERT INTO kois (id, name, status, created_at, updated_at) VALUES
        ('z', 'Coder', 'busy', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
      INSERT INTO pool_sessions (id, name, created_at, updated_at) VALUES
        ('p', 'P', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
      INSERT INTO zir_todos (id, owner_id, title, status, claimed_by, claimed_at, pool_session_id,
          created_at, updated_at) VALUES
        ('t', 'z', 'todo', 'in_progress', 'z', '2026-01-01T00:00:00+00:00', 'p',
         '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
      INSERT INTO sessions (id, status, created_at, updated_at) VALUES
        ('s', 'running', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
    )SQL");
  }
  auto instance = start(program_path());
  EXPECT_EQ(cli({"call", "quit_app"}).code, 0);
  EXPECT_EQ(instance->wait_for(10s), 0);

  auto conn = store::testing::open_db(profile_.roaming_dir());
  EXPECT_EQ(store::testing::rows_of(conn, "SELECT status FROM kois"),
            (std::vector<std::string>{"idle"}));
  EXPECT_EQ(store::testing::rows_of(conn, "SELECT status, claimed_by, claimed_at FROM zir_todos"),
            (std::vector<std::string>{"todo|<NULL>|<NULL>"}));
  EXPECT_EQ(store::testing::rows_of(conn, "SELECT status FROM sessions"),
            (std::vector<std::string>{"idle"}));
  const auto log = slurp(log_file());
  EXPECT_EQ(count_of(log, "Startup recovery: reset 1 stale busy Zir to idle"), 1u) << log;
  EXPECT_EQ(count_of(log, "Startup recovery: reset 1 stale in_progress todos to todo"), 1u);
  // Exactly two reset lines overall, so recovery ran once and nothing else was reset.
  EXPECT_EQ(count_of(log, "Startup recovery: reset"), 2u);
  // The existing Zir means no starter Kois.
  EXPECT_EQ(
      count_of(log, "Startup Zir seed: skipped starter Zir creation because Zir already exist"),
      1u);
}

TEST_F(StartupProgram, NoChildOutlivesAQuit) {
  // The holder program starts a child that the pid file names.
  auto instance = start(holder_path());
  ProcessWatch child(held_child());
  ASSERT_TRUE(child.valid());
  // The child is checked alive before the quit, so its ending afterwards is due to the quit.
  EXPECT_FALSE(child.ended_within(0ms));
  EXPECT_EQ(cli({"call", "quit_app"}).code, 0);
  EXPECT_EQ(instance->wait_for(10s), 0);
  // The child ignores SIGTERM; it still ends with the program.
  EXPECT_TRUE(child.ended_within(10s));
  // It ended without the force-exit backstop.
  EXPECT_EQ(slurp(log_file()).find("Shutdown: force-exit backstop"), std::string::npos);
}

TEST_F(StartupProgram, NoChildOutlivesARestart) {
  auto instance = start(holder_path());
  const auto before = token();
  ProcessWatch first(held_child());
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(cli({"call", "restart_app"}).code, 0);
  // The restart ends the first child before the new instance appears.
  EXPECT_TRUE(first.ended_within(10s));
  ASSERT_TRUE(wait_until([&] {
    auto t = token();
    return t && t != before;
  }));
  // Taken once the new token shows, the watch follows the child held by the restarted instance.
  ProcessWatch second(held_child());
  EXPECT_FALSE(second.ended_within(0ms));
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->wait_for(10s), 0);
  // SIGTERM on the program also ends the restarted instance's child.
  EXPECT_TRUE(second.ended_within(10s));
}

}  // namespace
}  // namespace vv::app
