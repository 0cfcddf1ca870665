// Headless runs against the scripted fake runtime: admission, the binding's thread, usage,
// the capture's end, and a run whose writers cannot be confirmed stopped.
#include "codex_runtime/headless_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "agent_core/update_policy.hpp"
#include "codex_runtime/run_fixture.hpp"
#include "store/session_store.hpp"
#include "store/token_usage_store.hpp"
#include "support/process_probe.hpp"
#include "support/wait.hpp"

namespace vv::codex_runtime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh workspace under the profile root. The runtime's usage database is pointed
// at the fixture's own, and session s1 is inserted so usage totals have a row to update.
class HeadlessRunTest : public testing::RunFixture {
 protected:
  HeadlessRunTest() {
    fs::create_directories(workspace);
    *runtime->usage_db->lock_blocking() = state_->db;
    // totals() reads row 0 of this session, so every test that records usage for s1 depends on
    // this insert.
    exec(
        "INSERT INTO sessions (id, title, status, source, created_at, updated_at) VALUES "
        "('s1', 't', 'idle', 'chat', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }

  // No thread id by default. A saved binding can still supply one, as the resume test shows.
  ExecRequest request(std::optional<std::string> thread = std::nullopt) {
    ExecRequest r;
    r.cwd = workspace;
    r.provider = "velmora";
    r.model = "m-1";
    r.prompt = "hello";
    r.thread_id = std::move(thread);
    r.permission_level = PermissionLevel::kFullAccess;
    return r;
  }
  using Outcome = std::expected<CodexExecResult, CodexServiceError>;
  // Drives the run to completion on the fixture's executor and returns its result.
  Outcome headless(std::string session, ExecRequest r) {
    return run(run_headless_exec(*runtime, std::move(session), std::move(r)));
  }
  // background_cancels holds one flag per running headless session. Tests expect 1 while a run is
  // live and 0 once it has ended by any path.
  std::size_t cancels() {
    return run([](CodexRuntime r) -> async::Task<std::size_t> {
      co_return (co_await r.background_cancels->lock())->size();
    }(*runtime));
  }
  // The fake's log also records steps such as stdin reads. Only entries with "args" are process
  // launches, which is why the busy test waits for two log entries yet sees one launch.
  std::vector<json> started_args() {
    std::vector<json> out;
    for (const auto& entry : fake.exec_log()) {
      if (entry.contains("args")) out.push_back(entry["args"]);
    }
    return out;
  }
  // rows() joins columns with '|', so the result reads like "30|3".
  std::string totals() {
    return rows("SELECT total_input_tokens, total_output_tokens FROM sessions WHERE id='s1'")[0];
  }

  // A run that reports a thread and usage and ends well.
  static json finishing_script(const std::string& thread, int input, int output) {
    // The steps run in order: the prompt is consumed from stdin, then two JSON lines are written,
    // one naming the thread and one carrying the turn's usage.
    return {{"exec",
             {{{"read_stdin", true}},
              {{"write", json{{"type", "thread.started"}, {"thread_id", thread}}.dump()}},
              {{"write", json{{"type", "turn.completed"},
                              {"usage", {{"input_tokens", input}, {"output_tokens", output}}}}
                             .dump()}}}}};
  }

  fs::path workspace = profile_.root / "ws";
};

// The pending-install flag is global. It is cleared before any assertion, so a failing check
// cannot leave it set for later tests.
TEST_F(HeadlessRunTest, WhileAnInstallIsPendingTheRunIsRefusedBeforeAnything) {
  agent_core::mark_update_install_pending();
  auto result = headless("s1", request());
  agent_core::clear_update_install_pending();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "waiting for updater installation");
  // Refusal comes before launch and before the workspace is touched: no process and no .ondrelle
  // directory.
  EXPECT_TRUE(fake.exec_log().empty());
  EXPECT_FALSE(fs::exists(workspace / ".ondrelle"));
}

// The "hang" step keeps the first run alive, so the session stays busy for the rest of the test.
TEST_F(HeadlessRunTest, ASecondRunOfABusySessionIsRefusedAndTheFirstGoesOn) {
  fake.script({{"exec", {{{"read_stdin", true}}, {{"hang", true}}}}});
  auto first = start(run_headless_exec(*runtime, "s1", request()));
  // Two log entries mean the launch and the stdin read have both happened, so the first run is
  // registered before the second is tried.
  ASSERT_TRUE(test_support::wait_until([&] { return fake.exec_log().size() >= 2; }, 60s));

  auto second = headless("s1", request());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "session already has an active Codex turn");
  // The refused run neither adds a cancel flag nor removes the first run's flag.
  EXPECT_EQ(cancels(), 1u);
  EXPECT_EQ(started_args().size(), 1u);

  // An interactive turn refuses the same way.
  run([](CodexRuntime r) -> async::Task<void> {
    (*co_await r.session_turns->lock())["s2"] = SessionTurn{};
  }(*runtime));
  // s2 has only an interactive SessionTurn entry, yet the headless run is refused with the same
  // kind.
  auto interactive = headless("s2", request());
  ASSERT_FALSE(interactive);
  EXPECT_EQ(interactive.error().kind(), CodexServiceError::Kind::kTurnAlreadyActive);

  // Raising the first run's flag stops it.
  run([](CodexRuntime r) -> async::Task<void> {
    (*co_await r.background_cancels->lock())["s1"]->store(true);
  }(*runtime));
  // The first run's poll loop sleeps on run_clock. Advancing by one poll lets it see the raised
  // flag.
  ASSERT_TRUE(run_clock.wait_for_sleepers(1));
  run_clock.advance(runtime->exec_limits.poll);
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "codex exec was cancelled");
  // Ending by cancellation still removes the flag and records the turn as complete in the journal.
  EXPECT_EQ(cancels(), 0u);
  EXPECT_EQ(journal_turns(workspace), std::vector<std::string>{"s1|complete"});
}

TEST_F(HeadlessRunTest, TheBindingsThreadIsResumedAndTheReportedThreadSaved) {
  // The saved binding has a different workspace, provider and model, so the test can show the run
  // rewrites all of them.
  ASSERT_TRUE(save_session_binding(bindings(), "s1", "th-old", "/elsewhere", "other", "m-9"));
  fake.script(finishing_script("th-new", 10, 2));
  auto result = headless("s1", request());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->thread_id, "th-new");
  auto args = started_args();
  ASSERT_EQ(args.size(), 1u);
  const auto& a = args[0];
  // The binding's thread is resumed, and the launch ends with "resume", the old thread id and "-".
  EXPECT_EQ((std::vector<std::string>{a[a.size() - 3], a[a.size() - 2], a[a.size() - 1]}),
            (std::vector<std::string>{"resume", "th-old", "-"}));
  auto binding = load_session_binding(bindings(), "s1");
  ASSERT_TRUE(binding && *binding);
  // The thread the run reports replaces the old one, and the binding takes this run's workspace
  // and provider.
  EXPECT_EQ((*binding)->codex_thread_id, "th-new");
  EXPECT_EQ((*binding)->workspace_root, workspace.string());
  EXPECT_EQ((*binding)->provider, "velmora");
  EXPECT_EQ(journal_turns(workspace), std::vector<std::string>{"s1|complete"});
  EXPECT_EQ(cancels(), 0u);
}

TEST_F(HeadlessRunTest, UsageOfAnUnboundSessionCountsUnderTheReportedOrAnUnknownThread) {
  fake.script(finishing_script("th-1", 30, 3));
  ASSERT_TRUE(headless("s1", request()));
  // Totals add the reported usage, 30 input and 3 output, and a watermark keyed by the reported
  // thread stores the input count.
  EXPECT_EQ(totals(), "30|3");
  EXPECT_EQ(rows("SELECT input_tokens FROM codex_usage_watermarks WHERE thread_id='th-1'"),
            std::vector<std::string>{"30"});

  // No thread reported (and a session with no binding of its own).
  exec(
      "INSERT INTO sessions (id, title, status, source, created_at, updated_at) VALUES "
      "('s2', 't', 'idle', 'chat', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  // No thread.started line is written, so the run never learns a thread id.
  fake.script(
      {{"exec",
        {{{"read_stdin", true}},
         {{"write",
           R"({"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":1}})"}}}}});
  ASSERT_TRUE(headless("s2", request()));
  // Usage without a thread is filed under a synthetic thread id beginning "unknown-exec:", tied to
  // the session.
  auto unknown = rows(
      "SELECT input_tokens FROM codex_usage_watermarks WHERE session_id='s2' AND thread_id LIKE "
      "'unknown-exec:%'");
  EXPECT_EQ(unknown, std::vector<std::string>{"5"});
  // Without a reported thread, no binding is created.
  EXPECT_FALSE(*load_session_binding(bindings(), "s2"));
}

// Usage and the thread id arrive before the non-zero exit, which shows what survives a failed run.
TEST_F(HeadlessRunTest, AFailedExitRecordsUsageFinishesTheCaptureAndSavesNoBinding) {
  fake.script(
      {{"exec",
        {{{"read_stdin", true}},
         {{"write", R"({"type":"thread.started","thread_id":"th-x"})"}},
         {{"write", R"({"type":"turn.completed","usage":{"input_tokens":7,"output_tokens":1}})"}},
         {{"stderr", "bad model"}},
         {{"exit", 2}}}}});
  auto result = headless("s1", request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CodexServiceError::Kind::kExec);
  // The message carries both the exit code and the stderr text.
  EXPECT_EQ(result.error().text(), "codex exec returned exit code 2: bad model");
  EXPECT_EQ(totals(), "7|1");
  // Thread th-x was reported, but a failed run saves no binding.
  EXPECT_FALSE(*load_session_binding(bindings(), "s1"));
  EXPECT_EQ(journal_turns(workspace), std::vector<std::string>{"s1|complete"});
}

TEST_F(HeadlessRunTest, AMissingExecutableIsAProcessErrorAndTheCaptureIsFinished) {
  // The path names a file that does not exist in the temporary profile.
  runtime->codex_path = profile_.root / "no-codex";
  auto result = headless("s1", request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Codex executable was not found; set ONDRELLE_CODEX_PATH to its path");
  // The capture is still closed as complete even though no process started.
  EXPECT_EQ(journal_turns(workspace), std::vector<std::string>{"s1|complete"});
  EXPECT_EQ(cancels(), 0u);
}

TEST_F(HeadlessRunTest, UnconfirmedWritersHoldTheSessionUntilTheyAreGone) {
  // The fake records its pid and spawns a grandchild. pids()[0] is the child and pids()[1] the
  // grandchild, which keeps the output pipes open.
  fake.script({{"exec", {{{"read_stdin", true}}, {{"pid", true}}, {{"grandchild", true}}}}});
  auto future = start(run_headless_exec(*runtime, "s1", request()));
  ASSERT_TRUE(test_support::wait_until([&] { return fake.pids().size() >= 2; }, 60s));
  // kill with signal 0 only probes the process. A non-zero return means the child has exited while
  // the grandchild lives on.
  ASSERT_TRUE(test_support::wait_until([&] { return ::kill(fake.pids()[0], 0) != 0; }, 60s));
  // Both joins wait out their limits (the grandchild holds both outputs); one step more in
  // case the first lands on the wait loop's last poll. 15 s stay below the recheck's 30 s.
  auto result = drive(future, runtime->exec_limits.join_limit, 3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "codex exec I/O failed: exec output did not close");
  // A run whose writers may still be alive is journalled as "unavailable", not "complete".
  EXPECT_EQ(journal_turns(workspace), std::vector<std::string>{"s1|unavailable"});
  EXPECT_EQ(cancels(), 0u);
  // The update gate still counts the run as active after its future has resolved.
  EXPECT_EQ(agent_core::update_policy_snapshot().active_runs, 1u);

  // The session's next run is refused while the writer lives.
  auto refused = headless("s1", request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "session already has an active Codex turn");

  // Once the grandchild is gone, the next look releases the session and the gate.
  ASSERT_EQ(::kill(fake.pids()[1], SIGKILL), 0);
  ASSERT_TRUE(
      test_support::wait_until([&] { return test_support::process_gone(fake.pids()[1]); }, 60s));
  // The release path sleeps on run_clock between rechecks. One recheck interval after the
  // grandchild is gone, the gate drops to zero.
  ASSERT_TRUE(run_clock.wait_for_sleepers(1));
  run_clock.advance(runtime->exec_limits.recheck);
  ASSERT_TRUE(test_support::wait_until(
      [&] { return agent_core::update_policy_snapshot().active_runs == 0; }, 60s));
  fake.script(finishing_script("th-3", 1, 1));
  // With the session released, a normal run succeeds again.
  EXPECT_TRUE(headless("s1", request()));
}

TEST_F(HeadlessRunTest, UnconfirmedWritersAreReleasedOnceTheRunLimitHasPassed) {
  // Shortened so one clock step past the run limit forces the release.
  runtime->exec_limits.run_limit = 60s;
  fake.script({{"exec", {{{"read_stdin", true}}, {{"pid", true}}, {{"grandchild", true}}}}});
  auto future = start(run_headless_exec(*runtime, "s1", request()));
  ASSERT_TRUE(test_support::wait_until([&] { return fake.pids().size() >= 2; }, 60s));
  ASSERT_TRUE(test_support::wait_until([&] { return ::kill(fake.pids()[0], 0) != 0; }, 60s));
  ASSERT_FALSE(drive(future, runtime->exec_limits.join_limit, 3));
  EXPECT_EQ(agent_core::update_policy_snapshot().active_runs, 1u);
  // The grandchild lives on; the recheck after the run limit releases the session anyway.
  ASSERT_TRUE(run_clock.wait_for_sleepers(1));
  run_clock.advance(runtime->exec_limits.run_limit);
  ASSERT_TRUE(test_support::wait_until(
      [&] { return agent_core::update_policy_snapshot().active_runs == 0; }, 60s));
  // The release came from the run limit, not from the writer ending: the grandchild is still alive
  // and is killed by hand afterwards.
  EXPECT_FALSE(test_support::process_gone(fake.pids()[1]));
  ::kill(fake.pids()[1], SIGKILL);
}

TEST_F(HeadlessRunTest, ARunCutOffByItsCallerFreesItsSession) {
  fake.script({{"exec", {{{"read_stdin", true}}, {{"pid", true}}, {{"hang", true}}}}});
  // The caller's one-second limit wraps the run. Both sleep on run_clock, so nothing expires
  // without an explicit advance.
  auto cut =
      start(platform::with_time_limit(run_clock, 1s, run_headless_exec(*runtime, "s1", request())));
  ASSERT_TRUE(test_support::wait_until([&] { return !fake.pids().empty(); }, 60s));
  // The caller's limit and the run's poll sleep on the clock.
  ASSERT_TRUE(run_clock.wait_for_sleepers(2));
  // One second is exactly the caller's limit, so the wrapper fires while the run is still hanging.
  run_clock.advance(1s);
  EXPECT_FALSE(cut.get().has_value());
  // The cancel flag and the child go away after the wrapper has returned, so both are waited for,
  // not checked at once.
  ASSERT_TRUE(test_support::wait_until([&] { return cancels() == 0; }, 60s));
  ASSERT_TRUE(
      test_support::wait_until([&] { return test_support::process_gone(fake.pids()[0]); }, 60s));
  fake.script(finishing_script("th-4", 1, 1));
  // The freed session accepts a new run.
  EXPECT_TRUE(headless("s1", request()));
}

}  // namespace
}  // namespace vv::codex_runtime
