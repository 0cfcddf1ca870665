// The exec child: its command line and input, and real runs of the scripted fake runtime in
// its "exec" mode (events, usage, exit codes, a child that floods its output before reading,
// one that never ends, one whose grandchild keeps the output open).
#include "codex_runtime/exec_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <thread>

#include "async/runtime.hpp"
#include "codex_runtime/provider_watch.hpp"
#include "platform/clock.hpp"
#include "support/fake_codex.hpp"
#include "support/process_probe.hpp"
#include "support/spawn_future.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::codex_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeCodex;

// Fixed cwd, provider and model so that the expected argument head can be written out literally;
// only the level, reach, thread and attachments vary.
ExecRequest request_of(PermissionLevel level, bool outside, std::optional<std::string> thread,
                       std::vector<ExecAttachment> attachments = {}) {
  ExecRequest r;
  r.cwd = "/work/space";
  r.provider = "velmora";
  r.model = "m-1";
  r.prompt = "do it";
  r.thread_id = std::move(thread);
  r.allow_outside_workspace = outside;
  r.permission_level = level;
  r.attachments = std::move(attachments);
  return r;
}

// Each case gives the arguments that follow the common head. The sandbox depends on the level and
// on reach outside the workspace, and "restricted" is read-only whatever the reach. The approval
// policy depends on the level, with a reviewer only at the default level. The thread is trimmed
// and a blank one means no resume. An attachment becomes `--image` only when its type starts with
// lowercase "image/".
TEST(ExecArguments, FollowTheLevelTheReachTheImagesAndTheThread) {
  const std::vector<std::string> head = {
      "exec", "--json", "--skip-git-repo-check",     "--color", "never", "-C", "/work/space", "-m",
      "m-1",  "-c",     "model_provider=\"velmora\""};
  struct Case {
    std::string name;
    ExecRequest request;
    std::vector<std::string> tail;
  } cases[] = {
      {"default level inside the workspace",
       request_of(PermissionLevel::kDefault, false, std::nullopt),
       {"--sandbox", "workspace-write", "-c", "approval_policy=\"on-request\"", "-c",
        "approvals_reviewer=\"auto_review\"", "-"}},
      {"default level outside",
       request_of(PermissionLevel::kDefault, true, std::nullopt),
       {"--sandbox", "danger-full-access", "-c", "approval_policy=\"on-request\"", "-c",
        "approvals_reviewer=\"auto_review\"", "-"}},
      {"restricted ignores the reach",
       request_of(PermissionLevel::kRestricted, true, std::nullopt),
       {"--sandbox", "read-only", "-c", "approval_policy=\"never\"", "-"}},
      {"full access outside",
       request_of(PermissionLevel::kFullAccess, true, std::nullopt),
       {"--sandbox", "danger-full-access", "-c", "approval_policy=\"never\"", "-"}},
      {"full access inside, resumed thread trimmed",
       request_of(PermissionLevel::kFullAccess, false, " th-1 \n"),
       {"--sandbox", "workspace-write", "-c", "approval_policy=\"never\"", "resume", "th-1", "-"}},
      {"blank thread is no resume",
       request_of(PermissionLevel::kFullAccess, false, "   "),
       {"--sandbox", "workspace-write", "-c", "approval_policy=\"never\"", "-"}},
      {"images only by their exact prefix",
       request_of(PermissionLevel::kFullAccess, false, std::nullopt,
                  {{"/a.png", "a.png", "image/png"},
                   {"/b.pdf", "b.pdf", "application/pdf"},
                   {"/c.png", "c.png", "Image/png"}}),
       {"--sandbox", "workspace-write", "-c", "approval_policy=\"never\"", "--image", "/a.png",
        "-"}},
  };
  // Before the thread and the prompt: the agent's commands get none of the child's variables,
  // and the runtime fetches no plugins from outside hosts.
  const std::vector<std::string> shell_policy = {
      "-c",
      "shell_environment_policy.exclude=[\"*_API_KEY\", \"TORMALIND_MOBILE_TASK_CAPABILITY\"]",
      "-c",
      "features.shell_snapshot=false",
      "-c",
      "features.plugins=false"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    // The shell policy options come before the positional arguments: before "resume <thread>" when
    // resuming, otherwise before the final "-".
    auto positional = std::find(expected.begin(), expected.end(), "resume");
    // Every case ends in "-", so without "resume" the insertion point is the last element.
    if (positional == expected.end()) positional = expected.end() - 1;
    expected.insert(positional, shell_policy.begin(), shell_policy.end());
    EXPECT_EQ(exec_arguments(c.request), expected);
  }
  auto with_env = request_of(PermissionLevel::kDefault, false, std::nullopt);
  // Variable names passed to the child join the exclude list after the fixed entries; a name
  // already listed is not added again.
  with_env.env = {{"MY_PROVIDER_TOKEN", "t"}, {"TORMALIND_MOBILE_TASK_CAPABILITY", "c"}};
  const auto args = exec_arguments(with_env);
  EXPECT_NE(std::find(args.begin(), args.end(),
                      "shell_environment_policy.exclude=[\"*_API_KEY\", "
                      "\"TORMALIND_MOBILE_TASK_CAPABILITY\", \"MY_PROVIDER_TOKEN\"]"),
            args.end());
}

// Images go to the command line, so the turn text is the prompt alone unless other files are
// attached. Each non-image is then listed as "- name: path" under a heading line, in attachment
// order; "Image/png" does not count as an image.
TEST(ExecArguments, TheTurnTextListsTheAttachmentsThatAreNoImages) {
  auto plain = request_of(PermissionLevel::kDefault, false, std::nullopt,
                          {{"/a.png", "a.png", "image/png"}});
  EXPECT_EQ(exec_turn_text(plain), "do it");
  auto listed = request_of(PermissionLevel::kDefault, false, std::nullopt,
                           {{"/a.png", "a.png", "image/png"},
                            {"/b.pdf", "b.pdf", "application/pdf"},
                            {"/c.png", "c.png", "Image/png"}});
  EXPECT_EQ(exec_turn_text(listed),
            "do it\n\n可访问的附件文件：\n- b.pdf: /b.pdf\n- c.png: /c.png");
}

// `partial` takes its text from the wrapped error, so the timeout text comes through unchanged. An
// empty stderr drops the ": " suffix, and a missing exit code has its own text.
TEST(ExecErrors, TextsOfEveryKind) {
  CodexExecResult empty;
  EXPECT_EQ(CodexExecError::start("No such file").text(),
            "failed to start codex exec: No such file");
  EXPECT_EQ(CodexExecError::io(kExecOutputOpen).text(),
            "codex exec I/O failed: exec output did not close");
  EXPECT_EQ(CodexExecError::timeout().text(), "codex exec exceeded the 30 minute safety timeout");
  EXPECT_EQ(CodexExecError::cancelled().text(), "codex exec was cancelled");
  EXPECT_EQ(CodexExecError::failed(2, "bad").text(), "codex exec returned exit code 2: bad");
  EXPECT_EQ(CodexExecError::failed(1, "").text(), "codex exec returned exit code 1");
  EXPECT_EQ(CodexExecError::failed(std::nullopt, "").text(),
            "codex exec ended without an exit code");
  EXPECT_EQ(CodexExecError::no_answer(provider_silence_text(std::chrono::seconds(120))).text(),
            "the model provider did not answer within 120 seconds");
  EXPECT_EQ(CodexExecError::partial(CodexExecError::timeout(), empty, true).text(),
            "codex exec exceeded the 30 minute safety timeout");
  EXPECT_EQ(CodexExecError::missing(CodexExecError::Kind::kMissingStdout).text(),
            "codex exec stdout was not available");
}

struct ExecChildTest : ::testing::Test {
  test_support::TempProfile profile;
  FakeCodex fake;
  // Before the runtime: its threads may still read the clock until they are joined.
  platform::ManualClock clock{utc_now()};
  async::Runtime rt{{.workers = 2, .blocking_threads = 2}};
  // Shared with each run through `setup()`; a test raises it to cancel, and must lower it again
  // before starting another run.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Default limits; a test changes a member before calling `setup()`, which copies them.
  ExecLimits limits;

  // Runs the fake with its own codex home and an extra variable "EXTRA" that the log can confirm.
  // No event sender is set here; tests that want the events assign `events` themselves.
  ExecChildSetup setup() {
    return ExecChildSetup{FakeCodex::executable(),
                          profile.root / "codex-home",
                          {{"EXTRA", "1"}},
                          cancel,
                          std::nullopt,
                          limits};
  }
  ExecRequest request() {
    auto r = request_of(PermissionLevel::kDefault, false, std::nullopt);
    // A directory that exists, unlike the fixed "/work/space".
    r.cwd = profile.root;
    return r;
  }
  using Outcome = std::expected<CodexExecResult, CodexExecError>;
  Outcome run(ExecChildSetup s, ExecRequest r) {
    return async::block_on(rt, run_codex_exec(rt, clock, std::move(s), std::move(r)));
  }
  // Moves the clock on by `step` whenever the run sleeps on it, until the run has ended.
  Outcome drive(std::future<Outcome>& future, async::Duration step) {
    // Steps the manual clock each time the run sleeps on it, so limits that are hours or minutes
    // long pass at once.
    return test_support::drive_clock(clock, future, {.step = step});
  }
  std::future<Outcome> start(ExecChildSetup s, ExecRequest r) {
    // Runs in the background and returns a future, so the test can move the clock or cancel while
    // the run waits.
    return test_support::spawn_future(rt, run_codex_exec(rt, clock, std::move(s), std::move(r)));
  }
};

bool alive(int pid) {
  return !test_support::process_gone(pid);
}

// Lines that are not JSON are skipped, but any JSON value, even an array, is an event. A lone "\r"
// line yields nothing, and a trailing "\r" does not stop a line from parsing. That leaves five
// events. Usage comes from the first `turn.completed`; the second, with a negative count, is kept
// as an event but does not change the usage. Stderr lines are joined with "\n".
TEST_F(ExecChildTest, ReadsEventsUsageAndTheLastMessageOfAFinishedRun) {
  fake.script(
      {{"exec_env", {"CODEX_HOME", "EXTRA"}},
       {"exec",
        {{{"read_stdin", true}},
         {{"write", "not json"}},
         {{"write", "[1,2]"}},
         {{"write", R"({"type":"thread.started","thread_id":"th-9"})"}},
         {{"write", R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})"}},
         {{"write",
           "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":100,"
           "\"cached_input_tokens\":7,\"output_tokens\":9}}\r"}},
         {{"write", R"({"type":"turn.completed","usage":{"input_tokens":40,"output_tokens":-3}})"}},
         {{"write", "\r"}},
         {{"stderr", "warn one"}},
         {{"stderr", "warn two"}}}}});
  auto [tx, rx] = async::make_channel<json>();
  auto s = setup();
  s.events = tx;
  // Drops the test's own sender, so that the channel closes once the run drops its copy and the
  // drain below can end.
  tx.reset();
  auto result = run(std::move(s), request());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->thread_id, "th-9");
  EXPECT_EQ(result->final_message, "hi");
  EXPECT_EQ(result->usage, (CodexExecUsage{100, 7, 9}));
  ASSERT_EQ(result->events.size(), 5u);
  EXPECT_EQ(result->events[0], json::parse("[1,2]"));
  EXPECT_EQ(result->stderr_text, "warn one\nwarn two");
  // Every value went to the sender too, and the channel closed with the output.
  auto sent = async::block_on(rt, [](async::Receiver<json> r) -> async::Task<std::vector<json>> {
    std::vector<json> out;
    while (auto v = co_await r.recv()) out.push_back(std::move(*v));
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(sent, result->events);

  // The fake logs its arguments and environment first, then the input it read.
  auto log = fake.exec_log();
  ASSERT_EQ(log.size(), 2u);
  auto args = exec_arguments(request());
  EXPECT_EQ(log[0]["args"], json(args));
  EXPECT_EQ(log[0]["env"]["CODEX_HOME"], (profile.root / "codex-home").string());
  EXPECT_EQ(log[0]["env"]["EXTRA"], "1");
  // With no attachments, the child's input is exactly the prompt.
  EXPECT_EQ(log[1]["stdin"], "do it");
}

// A later `thread.started` without an id clears the earlier one. An agent message without text
// leaves an empty final message. `turn.failed` usage counts too, with the fractional input count
// read as 0.
TEST_F(ExecChildTest, ThreadAndMessageMembersOfOddShape) {
  fake.script(
      {{"exec",
        {{{"read_stdin", true}},
         {{"write", R"({"type":"thread.started","thread_id":"th-1"})"}},
         {{"write", R"({"type":"thread.started"})"}},
         {{"write", R"({"type":"item.completed","item":{"type":"agent_message","text":"a"}})"}},
         {{"write", R"({"type":"item.completed","item":{"type":"agent_message"}})"}},
         {{"write",
           R"({"type":"turn.failed","usage":{"input_tokens":1.5,"output_tokens":4}})"}}}}});
  auto result = run(setup(), request());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->thread_id, std::nullopt);
  EXPECT_EQ(result->final_message, "");
  EXPECT_EQ(result->usage, (CodexExecUsage{0, 0, 4}));
}

TEST_F(ExecChildTest, ANonZeroExitIsAPartialWithTheStandardErrorAndStoppedWriters) {
  fake.script(
      {{"exec",
        {{{"read_stdin", true}},
         {{"write", R"({"type":"turn.completed","usage":{"input_tokens":3,"output_tokens":1}})"}},
         {{"stderr", "boom"}},
         {{"exit", 2}}}}});
  auto result = run(setup(), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CodexExecError::Kind::kPartial);
  // A non-zero exit still stops the writers and keeps the partial result, whose usage was read
  // before the exit.
  EXPECT_TRUE(result.error().writers_stopped());
  EXPECT_EQ(result.error().text(), "codex exec returned exit code 2: boom");
  ASSERT_NE(result.error().result(), nullptr);
  EXPECT_EQ(result.error().result()->usage.input_tokens, 3u);
}

// Standard error is read past a line that is not UTF-8, whose bad bytes become U+FFFD.
TEST_F(ExecChildTest, StandardErrorIsReadPastALineThatIsNotUtf8) {
  fake.script({{"exec",
                {{{"read_stdin", true}},
                 {{"stderr_hex", "6e6f20ff0a"}},
                 {{"stderr", "then the reason"}},
                 {{"exit", 2}}}}});
  auto result = run(setup(), request());
  ASSERT_FALSE(result);
  // The two stderr lines are joined with "\n" after the exit-code text.
  EXPECT_EQ(result.error().text(),
            "codex exec returned exit code 2: no \xEF\xBF\xBD\nthen the reason");
}

// A failed run says first why the runtime failed it (its failed turn's message), then its
// standard error with the runtime's notes on its start ("WARNING:") last.
TEST_F(ExecChildTest, AFailedRunNamesTheRuntimesReasonFirstAndItsStartWarningsLast) {
  // The `turn.failed` message leads, and the `error` events before it do not appear in the text.
  // The stderr line follows, and the "WARNING:" line is moved to the end.
  fake.script(
      {{"exec",
        {{{"read_stdin", true}},
         {{"stderr", "WARNING: proceeding, even though we could not create PATH aliases"}},
         {{"write", R"({"type":"turn.started"})"}},
         {{"write", R"j({"type":"error","message":"Reconnecting... 1/3 (Connection failed)"})j"}},
         {{"write", R"({"type":"error","message":"Connection failed"})"}},
         {{"write",
           R"({"type":"turn.failed","error":{"message":"refused key sk-live-0123456789abcdef"}})"}},
         {{"stderr", "Error: the turn failed"}},
         {{"exit", 1}}}}});
  // The reason is cleaned of the child's keys as its standard error is.
  auto s = setup();
  // The value of this variable in the child's environment is what the reason must show as
  // "[REDACTED]".
  s.env["OPENAI_API_KEY"] = "sk-live-0123456789abcdef";
  auto result = run(std::move(s), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "codex exec returned exit code 1: refused key [REDACTED]\n"
            "Error: the turn failed\n"
            "WARNING: proceeding, even though we could not create PATH aliases");
}

// A turn that waits for its provider with nothing heard ends at the silence limit; an open
// item (a command running) is the runtime at work and does not count as silence.
TEST_F(ExecChildTest, ATurnWhoseProviderNeverAnswersEndsAtTheSilenceLimit) {
  limits.silence_limit = 20s;
  // Starts a run whose child prints `lines` and hangs; returns once the run has read the last.
  auto hanging_run = [&](std::vector<std::string> lines) {
    std::vector<json> steps = {{{"read_stdin", true}}, {{"pid", true}}};
    for (auto& line : lines) steps.push_back({{"write", line}});
    steps.push_back({{"hang", true}});
    fake.script({{"exec", steps}});
    auto [tx, rx] = async::make_channel<json>();
    auto s = setup();
    s.events = std::move(tx);
    auto future = start(std::move(s), request());
    auto read = test_support::spawn_future(
        rt, [](async::Receiver<json> r, std::size_t n) -> async::Task<std::size_t> {
          std::size_t got = 0;
          while (got < n) {
            auto value = co_await r.recv();
            if (!value) break;
            ++got;
          }
          co_return got;
        }(std::move(rx), lines.size()));
    EXPECT_EQ(read.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    return future;
  };

  // Past the limit while the item is open: the run goes on.
  auto busy =
      hanging_run({R"({"type":"thread.started","thread_id":"th-1"})", R"({"type":"turn.started"})",
                   R"({"type":"item.started","item":{"id":"c1"}})"});
  // 30 s is past the 20 s limit, but item "c1" is still open, so the run only sleeps again.
  clock.advance(30s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(busy.wait_for(200ms), std::future_status::timeout);
  cancel->store(true);
  // One poll interval wakes the run so that it sees the flag.
  clock.advance(limits.poll);
  ASSERT_EQ(busy.get().error().text(), "codex exec was cancelled");

  // Nothing open: the limit ends the run with its reason, the child stopped.
  cancel->store(false);
  // "c1" has completed here, so nothing is open and silence counts.
  auto silent =
      hanging_run({R"({"type":"thread.started","thread_id":"th-2"})", R"({"type":"turn.started"})",
                   R"({"type":"item.started","item":{"id":"c1"}})",
                   R"({"type":"item.completed","item":{"id":"c1"}})"});
  // 19 s is one second short of the limit, and the run must still be waiting.
  clock.advance(19s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(silent.wait_for(200ms), std::future_status::timeout);
  // This reaches exactly 20 s, which ends the run.
  clock.advance(1s);
  auto result = silent.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the model provider did not answer within 20 seconds");
  EXPECT_TRUE(result.error().writers_stopped());
  ASSERT_NE(result.error().result(), nullptr);
  // The partial result keeps what was read before the stop, here the thread id.
  EXPECT_EQ(result.error().result()->thread_id, "th-2");
  for (int pid : fake.pids()) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(ExecChildTest, AChildThatFillsItsOutputBeforeReadingItsInputFinishes) {
  // The child writes 1 MiB before reading any input. With an input larger than a pipe holds, the
  // run has to read output while it writes input, or both sides block.
  fake.script({{"exec",
                {{{"flood", 1 << 20}},
                 {{"read_stdin", true}},
                 {{"write",
                   R"({"type":"item.completed","item":{"type":"agent_message","text":"ok"}})"}}}}});
  auto r = request();
  r.prompt = std::string(256 * 1024, 'p');  // more than a pipe holds
  auto result = run(setup(), r);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->final_message, "ok");
  auto log = fake.exec_log();
  ASSERT_EQ(log.size(), 2u);
  // The child received the whole prompt.
  EXPECT_EQ(log[1]["stdin"].get<std::string>().size(), r.prompt.size());
}

TEST_F(ExecChildTest, AChildThatNeverEndsIsStoppedAtTheLimitWithItsWholeGroup) {
  fake.script({{"exec", {{{"pid", true}}, {{"grandchild", true}}, {{"hang", true}}}}});
  // The run limit is lowered to 10 s, but the error text below is the fixed text of `timeout()`.
  limits.run_limit = 10s;
  auto future = start(setup(), request());
  // Both processes exist, and the run's wait sleeps on the clock.
  ASSERT_TRUE(test_support::wait_until([&] { return fake.pids().size() >= 2; }, 60s));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "codex exec exceeded the 30 minute safety timeout");
  EXPECT_TRUE(result.error().writers_stopped());
  // Both the child and its grandchild were stopped, so the whole process group went.
  for (int pid : fake.pids()) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(ExecChildTest, RaisingTheCancelFlagStopsTheChild) {
  fake.script({{"exec", {{{"pid", true}}, {{"hang", true}}}}});
  auto future = start(setup(), request());
  ASSERT_TRUE(test_support::wait_until([&] { return !fake.pids().empty(); }, 60s));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  cancel->store(true);
  // The flag is noticed only when the run wakes from its poll sleep.
  clock.advance(limits.poll);
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "codex exec was cancelled");
  EXPECT_TRUE(result.error().writers_stopped());
  EXPECT_FALSE(alive(fake.pids()[0]));
}

TEST_F(ExecChildTest, OutputKeptOpenByAGrandchildIsReportedAndLeavesWritersUnconfirmed) {
  fake.script({{"exec",
                {{{"read_stdin", true}},
                 {{"write", R"({"type":"thread.started","thread_id":"th-2"})"}},
                 {{"pid", true}},
                 {{"grandchild", true}}}}});
  auto [tx, rx] = async::make_channel<json>();
  auto s = setup();
  s.events = tx;
  tx.reset();
  auto future = start(std::move(s), request());
  // The thread line has been read before the clock moves: on a loaded machine the reader
  // could otherwise still be behind when the join gives up.
  auto first =
      async::block_on(rt, [](async::Receiver<json>& r) -> async::Task<std::optional<json>> {
        co_return co_await r.recv();
      }(rx));
  ASSERT_TRUE(first);
  // The child exits (and is reaped by the run); its grandchild still holds the output, so the
  // join waits on the clock.
  ASSERT_TRUE(test_support::wait_until([&] { return fake.pids().size() >= 2; }, 60s));
  // `kill(pid, 0)` fails once the child no longer exists, meaning it has exited and been reaped.
  ASSERT_TRUE(test_support::wait_until([&] { return ::kill(fake.pids()[0], 0) != 0; }, 60s));
  // The grandchild holds the standard error too: both joins wait out their limits.
  auto result = drive(future, limits.join_limit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "codex exec I/O failed: exec output did not close");
  // The output never closed, so the writers are not confirmed stopped and the child is handed back
  // as unconfirmed.
  EXPECT_FALSE(result.error().writers_stopped());
  EXPECT_NE(result.error().unconfirmed_child, nullptr);
  // What was read before the join gave up is kept.
  EXPECT_EQ(result.error().result()->thread_id, "th-2");
  ::kill(fake.pids()[1], SIGKILL);
}

TEST_F(ExecChildTest, AMissingExecutableFailsToStart) {
  auto s = setup();
  s.executable = profile.root / "no-such-codex";
  auto result = run(std::move(s), request());
  ASSERT_FALSE(result);
  // A missing executable fails at start, before any output is read.
  EXPECT_EQ(result.error().kind(), CodexExecError::Kind::kStart);
  EXPECT_TRUE(result.error().text().starts_with("failed to start codex exec: "));
}

}  // namespace
}  // namespace vv::codex_runtime
