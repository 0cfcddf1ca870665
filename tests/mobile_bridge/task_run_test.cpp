// Phone task runs through the sync's claim, with the scripted fake runtime and the fake relay:
// the claim, the lease heartbeats, the task events, the completion and its retries, the share
// request folder, the lost lease, and the one-at-a-time slot on every way a run ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include "app/shutdown_preparation.hpp"
#include "platform/file_read.hpp"
#include "task_fixture.hpp"

namespace vv::mobile_bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
using testing::kDesk;
using testing::kPhoneSession;
using testing::kSecondTask;
using testing::kTask;

std::string task_path(const std::string& id, const std::string& what) {
  return "/tasks/" + id + "/" + what;
}

// Uses lstat, so a symlink reports its own bits rather than its target's; only the permission bits
// are kept, and a missing path gives 0, so an absent folder fails a 0700 check instead of stopping
// the test.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

using TaskRun = testing::TaskRunFixture;

TEST_F(TaskRun, AClaimedTaskRunsReportsItsStepsAndCompletesOnTheRelay) {
  // Twelve pieces of four characters make 48 characters; the session title checked further down is
  // the first ten pieces, 40 characters.
  const std::string prompt = repeat("整理报告", 12);  // 48 characters
  // The completion checked below carries only the first 10,000 of these 12,000 characters.
  const std::string answer(12'000, 'r');
  // The script's wait_file step holds the agent before its reply until this file exists, so the
  // share-request checks run while the task is still active.
  const fs::path gate = profile_.root / "gate";
  json steps = {line({{"type", "thread.started"}, {"thread_id", "th-task"}}),
                line({{"type", "turn.started"}}),
                item("item.started", "command_execution"),
                item("item.completed", "command_execution"),
                item("item.started", "agent_message"),
                {{"wait_file", gate.string()}},
                reply(answer)};
  // The script sends the thread and turn start, one command's start and end, and an agent message
  // start; only the turn start and the two command items become task events.
  fake.script(run_script(steps));
  relay_.add_task(kTask, kPhoneSession, prompt);
  relay_.fail_task_events(1);  // the first post is retried with the same event id

  EXPECT_EQ(sync()["claimedTasks"], 1);
  // Three front-end changes: planning, tool_started and tool_finished, all sent before the gate
  // opens.
  ASSERT_TRUE(wait_changes(3));

  // While the agent works: the request folder is private, "active" names it.
  const auto started = fake.exec_log();
  ASSERT_FALSE(started.empty());
  // The first exec-log entry records the child's environment, where the run passed its capability
  // token.
  const json token = started[0]["env"][kMobileTaskCapabilityVariable];
  ASSERT_TRUE(token.is_string());
  // The token has 43 characters from the URL-safe base64 alphabet, with no padding.
  EXPECT_TRUE(std::regex_match(token.get<std::string>(), std::regex("[A-Za-z0-9_-]{43}")));
  // Where the MCP host writes its requests.
  const fs::path requests = mcp_app_data_dir() / "mobile_share_requests";
  // The shared requests folder and this run's token folder are owner-only (0700), and the "active"
  // file is owner read-write (0600).
  EXPECT_EQ(mode_of(requests), 0700u);
  EXPECT_EQ(mode_of(requests / token.get<std::string>()), 0700u);
  EXPECT_EQ(mode_of(requests / "active"), 0600u);
  // "active" holds exactly the token, naming this run's folder.
  EXPECT_EQ(platform::read_file(requests / "active").value_or(""), token.get<std::string>());
  // The run serves the agent's share requests from its folder.
  const fs::path request_dir = requests / token.get<std::string>();
  const std::string request_id = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
  // A request file whose path is relative, which the run must refuse.
  std::ofstream(request_dir / (request_id + ".request.json"))
      << R"({"path":"relative.txt","displayName":"notes"})";
  const fs::path response = request_dir / (request_id + ".response.json");
  // Requests are picked up only as the account's clock moves, so the loop clock is driven until
  // the response file appears next to the request.
  ASSERT_TRUE(drive_until([&] { return fs::exists(response); }));
  EXPECT_EQ(json::parse(platform::read_file(response).value_or("null")),
            json({{"error", "File share path must be absolute"}}));
  // Another run (a second instance) takes "active" over meanwhile.
  std::ofstream(requests / "active") << "another-run";
  // Opens the gate so the agent sends its reply and the turn completes.
  std::ofstream(gate) << "go";

  ASSERT_TRUE(drive_until([&] { return relay_.completions(kTask).size() == 1; }));
  ASSERT_TRUE(wait_changes(4));
  ASSERT_TRUE(wait_slot_free());

  // Exactly one claim, whose body names only this desktop's device id.
  const auto claims = relay_.requests_to("POST", task_path(kTask, "claim"));
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(json::parse(claims[0].body), json({{"desktopDeviceId", kDesk}}));
  const std::string lease = std::string("lease-") + kTask;
  ASSERT_FALSE(relay_.heartbeats(kTask).empty());
  // Heartbeats carry the lease token the fake relay handed out at the claim, "lease-" followed by
  // the task id.
  EXPECT_EQ(relay_.heartbeats(kTask)[0], lease);

  const auto stored = relay_.task_events(kTask);
  // The relay stores three events even though the first post failed, so the retry added no
  // duplicate.
  ASSERT_EQ(stored.size(), 3u);
  const json tool = {{"toolName", "终端命令"}};
  const std::vector<std::pair<std::string, json>> expected{
      {"planning", json::object()}, {"tool_started", tool}, {"tool_finished", tool}};
  std::set<std::string> ids;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].body["kind"], expected[i].first);
    EXPECT_EQ(stored[i].body["payload"], expected[i].second);
    EXPECT_EQ(stored[i].body["leaseToken"], lease);
    const std::string id = stored[i].body["eventId"];
    // Each event id matches the random (version 4) UUID pattern.
    EXPECT_TRUE(
        std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                        "[0-9a-f]{12}")))
        << id;
    ids.insert(id);
  }
  // All three ids differ, so each event was given its own id.
  EXPECT_EQ(ids.size(), 3u);
  const auto posted = relay_.requests_to("POST", task_path(kTask, "events"));
  // Four posts: the failed first one, then the three that were stored.
  ASSERT_EQ(posted.size(), 4u);
  // The retry repeats the failed body exactly, event id included.
  EXPECT_EQ(json::parse(posted[0].body), json::parse(posted[1].body)) << "a retry is the same";

  const auto done = relay_.completions(kTask);
  // The result is cut to 10,000 characters; the completion carries the lease and the status.
  EXPECT_EQ(
      done[0].body,
      json({{"leaseToken", lease}, {"result", std::string(10'000, 'r')}, {"status", "succeeded"}}));
  // The front end sees the three steps with the task id, then a "succeeded" change that has no
  // payload.
  EXPECT_EQ(
      task_changes(),
      (std::vector<json>{{{"kind", "planning"}, {"payload", json::object()}, {"taskId", kTask}},
                         {{"kind", "tool_started"}, {"payload", tool}, {"taskId", kTask}},
                         {{"kind", "tool_finished"}, {"payload", tool}, {"taskId", kTask}},
                         {{"kind", "succeeded"}, {"taskId", kTask}}}));

  // The local session is the task's; the agent was told how to share files.
  EXPECT_EQ(
      rows(std::string("SELECT source || '|' || title FROM sessions WHERE id = '") + kTask + "'"),
      std::vector<std::string>{"mobile_executor|" + repeat("整理报告", 10)});
  ASSERT_EQ(fake.exec_prompts().size(), 1u);
  // The prompt reaches the agent unchanged.
  EXPECT_EQ(fake.exec_prompts()[0], prompt);
  // The second exec-log entry holds what the child read on stdin, which includes the file-sharing
  // hint.
  EXPECT_NE(started.at(1)["stdin"].get<std::string>().find(kFileSharingHint), std::string::npos);

  // Clean-up: the run's folder goes, the other run's "active" stays; the token is never logged.
  EXPECT_FALSE(fs::exists(requests / token.get<std::string>()));
  // Clean-up removes this run's token folder but leaves an "active" file that now names another
  // run.
  EXPECT_EQ(platform::read_file(requests / "active").value_or(""), "another-run");
  // No log message or field, at trace level or above, contains the token.
  for (const auto& e : log_->at_least(log::Level::kTrace)) {
    EXPECT_EQ(e.message.find(token.get<std::string>()), std::string::npos) << e.message;
    for (const auto& f : e.fields)
      EXPECT_EQ(f.value.find(token.get<std::string>()), std::string::npos);
  }
}

// The relay's refusal of the lease cancels the agent run and nothing is reported; a server
// failure that merely mentions the number is retried and the run completes.
TEST_F(TaskRun, OnlyTheRelaysOwnRefusalOfTheLeaseCancelsTheRun) {
  struct Case {
    int status;
    std::string body;
    bool cancels;
    std::string id, waiting;
  };
  // The 409 and 403 cases are refusals and cancel the run; the 500 case only mentions 409 in its
  // body and must be retried.
  for (const Case& c :
       {Case{409, "lease expired", true, kTask, "8d4b3f5e-0a6c-4b1d-8e9f-3a4b5c6d7e80"},
        Case{403, "not yours", true, kSecondTask, "8d4b3f5e-0a6c-4b1d-8e9f-3a4b5c6d7e81"},
        Case{500, "upstream said 409", false, "7c3a2e4d-9f5b-4a0c-9d8e-2f3a4b5c6d7e", ""}}) {
    SCOPED_TRACE(c.status);
    // Resets heartbeats to success at the start of each case, so the previous case's refusal
    // cannot reach this one.
    relay_.answer_heartbeats(200);
    const std::string& id = c.id;
    const std::size_t changes_before = task_changes().size();
    const std::size_t pids_before = fake.pids().size();
    // Cancel cases use a hanging script, so only the cancel can end the run; the 500 case's script
    // completes on its own.
    fake.script(run_script({line({{"type", "turn.started"}})}, c.cancels));
    relay_.add_task(id, kPhoneSession, "do it");
    // A failing relay answers the very first heartbeat already.
    if (!c.cancels) relay_.answer_heartbeats(c.status, c.body);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sync()["claimedTasks"], 1);
    ASSERT_TRUE(wait_changes(changes_before + 1));
    // Waits for the new child process, whose pid shows below whether the run was stopped.
    ASSERT_TRUE(test_support::wait_until([&] { return fake.pids().size() > pids_before; }));
    const int child = fake.pids().back();

    if (c.cancels) {
      // While it runs, the next sync claims nothing.
      relay_.add_task(c.waiting, kPhoneSession, "wait your turn");
      // The slot is held, so a second sync claims nothing, even with a task waiting.
      EXPECT_EQ(sync()["claimedTasks"], 0);
      // The refusal is set only after the claim, so later heartbeats meet it.
      relay_.answer_heartbeats(c.status, c.body);
      ASSERT_TRUE(drive_until([&] { return relay_.heartbeats(id).size() >= 2; }));
      // The runtime's run notices the cancel only when its own run clock moves, so that clock is
      // stepped by the poll interval until the slot is free.
      ASSERT_TRUE(drive_run_clock_until_slot_free());
      // Signal 0 only checks whether the process exists; the check fails once the child is gone.
      EXPECT_TRUE(test_support::wait_until([&] { return ::kill(child, 0) != 0; }))
          << "the runtime's run was stopped";
      EXPECT_TRUE(relay_.requests_to("POST", task_path(id, "complete")).empty());
      // Only the planning change reached the front end: no tool step and no end kind.
      EXPECT_EQ(task_changes().size(), changes_before + 1) << "only the planning step";
      (void)::testing::internal::GetCapturedStderr();
      // Its end frees the slot: the waiting task is claimed now.
      relay_.answer_heartbeats(200);
      fake.script(run_script({reply("ok")}));
      EXPECT_EQ(sync()["claimedTasks"], 1);
      ASSERT_TRUE(drive_until([&] { return relay_.completions(c.waiting).size() == 1; }));
      ASSERT_TRUE(wait_slot_free());
    } else {
      ASSERT_TRUE(drive_until([&] { return relay_.completions(id).size() == 1; }));
      ASSERT_TRUE(wait_slot_free());
      const std::string err = ::testing::internal::GetCapturedStderr();
      // The 500 answer is logged as a heartbeat retry, body text included, and the run still
      // succeeds.
      EXPECT_NE(err.find("Mobile bridge heartbeat will retry: "), std::string::npos) << err;
      EXPECT_NE(err.find("upstream said 409"), std::string::npos) << err;
      EXPECT_EQ(relay_.completions(id)[0].body["status"], "succeeded");
    }
  }
}

// The first refusal comes while the agent run is still held before it registers (the
// database is busy), so that cancel finds nothing: a later refusal must cancel it.
TEST_F(TaskRun, ALeaseRefusedBeforeTheAgentRunRegisteredStillCancelsIt) {
  fake.script(run_script({line({{"type", "turn.started"}})}, true));
  relay_.add_task(kTask, kPhoneSession, "do it");
  // Every heartbeat is refused from the start.
  relay_.answer_heartbeats(409, "lease expired");
  std::mutex mu;
  std::optional<decltype(state_->db->lock_blocking())> busy;
  relay_.script("POST", task_path(kTask, "claim"), [&](const FakeRequest&) {
    std::lock_guard lock(mu);
    // The claim answer takes the database lock and keeps it in `busy`, so the agent run cannot
    // register while the first refusals arrive.
    busy.emplace(state_->db->lock_blocking());
    return FakeResponse::json(200,
                              json({{"leaseToken", "lease"},
                                    {"task", {{"sessionId", kPhoneSession}, {"prompt", "do it"}}}})
                                  .dump());
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sync()["claimedTasks"], 1);
  // Drives the loop clock until at least two heartbeats have gone out while registration is still
  // blocked.
  ASSERT_TRUE(drive_until([&] { return relay_.heartbeats(kTask).size() >= 2; }));
  {
    std::lock_guard lock(mu);
    // Releasing the lock lets the run register, so a later refusal can find and cancel it.
    busy.reset();
  }
  ASSERT_TRUE(drive_until([&] {
    // Steps the run clock whenever something sleeps on it, so the run sees its cancel flag.
    if (run_clock.sleepers() > 0) run_clock.advance(runtime->exec_limits.poll);
    return !mobile_task_slot().held();
  })) << "the agent run was never cancelled";
  (void)::testing::internal::GetCapturedStderr();
  for (int child : fake.pids()) {
    EXPECT_TRUE(test_support::wait_until([&] { return ::kill(child, 0) != 0; }));
  }
  // A cancelled run posts no completion.
  EXPECT_TRUE(relay_.requests_to("POST", task_path(kTask, "complete")).empty());
}

// Retries 1, 2, 4, 8, 16 and 16 seconds apart; a task the relay never takes the result of is
// reported failed in the log and to the front end.
TEST_F(TaskRun, ACompletionIsRetriedAndAGivenUpOneIsReportedFailed) {
  struct Case {
    int failures;
    std::vector<int> gaps;
    std::string kind;
  };
  // With two failures there are three attempts, spaced 1 s then 2 s, and the task succeeds; with
  // six, every attempt is answered 502 and the gaps are 1, 2, 4, 8 and 16 s before the run gives
  // up with "failed".
  for (const Case& c : {Case{2, {1, 2}, "succeeded"}, Case{6, {1, 2, 4, 8, 16}, "failed"}}) {
    SCOPED_TRACE(c.failures);
    // Each case uses its own task id, so its scripted complete handler does not collide with the
    // other case's.
    const std::string id = c.failures == 2 ? kTask : kSecondTask;
    std::mutex mu;
    std::vector<platform::Clock::SteadyTime> at;
    int left = c.failures;
    relay_.script("POST", task_path(id, "complete"), [&](const FakeRequest&) {
      std::lock_guard lock(mu);
      // Records the account clock's time of each attempt; the exact gap checks rely on that clock
      // being manual.
      at.push_back(loop_clock_->steady_now());
      if (left-- > 0) return FakeResponse::text(502, "bad gateway");
      return FakeResponse::json(200, R"({"ok":true})");
    });
    fake.script(run_script({reply("fine")}));
    relay_.add_task(id, kPhoneSession, "report back");
    const std::size_t changes_before = task_changes().size();
    EXPECT_EQ(sync()["claimedTasks"], 1);
    // The slot stays held through the completion retries, so its release marks the end of every
    // attempt.
    ASSERT_TRUE(drive_until([&] { return !mobile_task_slot().held(); }));
    // The handler runs on the relay's side, so reading `at` takes the same mutex.
    std::lock_guard lock(mu);
    ASSERT_EQ(at.size(), c.gaps.size() + 1);
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
      EXPECT_EQ(at[i + 1] - at[i], std::chrono::seconds(c.gaps[i])) << i;
    }
    const auto changes = task_changes();
    // The script sends only a reply, with no turn start, so the single front-end change is the end
    // kind.
    ASSERT_EQ(changes.size(), changes_before + 1);
    EXPECT_EQ(changes.back(), json({{"kind", c.kind}, {"taskId", id}}));
  }
  bool logged = false;
  for (const auto& e : log_->at_least(log::Level::kError)) {
    logged = logged || e.message.starts_with("Phone task could not be completed on the relay: ");
  }
  EXPECT_TRUE(logged);
}

// Candidates the claim step passes over keep the slot free for the next one; a list that is
// no list claims nothing, a failed one fails the sync.
TEST_F(TaskRun, TheClaimStepSkipsWhatItCannotClaimAndTakesOneTask) {
  const std::string failing = "1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d";
  const std::string malformed = "2b3c4d5e-6f7a-4b1c-9d2e-3f4a5b6c7d8e";
  relay_.add_task(kTask, kPhoneSession, "the one");
  relay_.add_task(kSecondTask, kPhoneSession, "after it");
  // A "running" entry, the ids "../x" and 7, and an entry with no id are skipped without any
  // request; the failing claim gets 500 and the malformed claim answers with session "../x", so
  // both are passed over; kTask is claimed and kSecondTask is never tried.
  relay_.script(
      "GET", "/tasks",
      FakeResponse::json(
          200, json({{"tasks",
                      {{{"id", "9c8b7a6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}, {"status", "running"}},
                       {{"id", "../x"}, {"status", "queued"}},
                       {{"id", 7}, {"status", "queued"}},
                       {{"status", "queued"}},
                       {{"id", failing}, {"status", "queued"}},
                       {{"id", malformed}, {"status", "claimed"}},
                       {{"id", kTask}, {"status", "queued"}},
                       {{"id", kSecondTask}, {"status", "queued"}}}}})
                   .dump()));
  relay_.script("POST", task_path(failing, "claim"), FakeResponse::text(500, "busy"));
  relay_.script("POST", task_path(malformed, "claim"),
                FakeResponse::json(200, R"({"leaseToken":"l","task":{"sessionId":"../x",)"
                                        R"("prompt":"p"}})"));
  fake.script(run_script({reply("one")}));
  EXPECT_EQ(sync()["claimedTasks"], 1);
  std::vector<std::string> claimed;
  for (const auto& r : relay_.requests()) {
    if (r.method == "POST" && r.path.ends_with("/claim")) claimed.push_back(r.path);
  }
  // The raw request list shows full paths under the "/api/mobile/tasks/" prefix.
  const std::string base = "/api/mobile/tasks/";
  EXPECT_EQ(claimed,
            (std::vector<std::string>{base + failing + "/claim", base + malformed + "/claim",
                                      base + kTask + "/claim"}));
  ASSERT_TRUE(drive_until([&] { return relay_.completions(kTask).size() == 1; }));
  ASSERT_TRUE(wait_slot_free());

  // A "tasks" value that is an object and not a list claims nothing, and the sync does not fail.
  relay_.script("GET", "/tasks", FakeResponse::json(200, R"({"tasks":{"id":"x"}})"));
  EXPECT_EQ(sync()["claimedTasks"], 0);
  relay_.script("GET", "/tasks", FakeResponse::text(503, "down"));
  // A 503 listing fails the sync with the status in its error, and the slot stays free.
  EXPECT_NE(err("mobile_bridge_sync", {{"desktopDeviceId", kDesk}}).find("503"), std::string::npos);
  EXPECT_FALSE(mobile_task_slot().held());
}

TEST_F(TaskRun, WithoutAUsableDataFolderTheTaskRunsWithoutFileSharing) {
  fs::create_directories(app_dir());
  // A plain file where the requests folder should be makes the folder unusable.
  std::ofstream(app_dir() / "mobile_share_requests") << "a file where the folder should be";
  fake.script(run_script({reply("done anyway")}));
  relay_.add_task(kTask, kPhoneSession, "no sharing");
  EXPECT_EQ(sync()["claimedTasks"], 1);
  ASSERT_TRUE(drive_until([&] { return !mobile_task_slot().held(); }));
  const auto log = fake.exec_log();
  ASSERT_EQ(log.size(), 2u);
  // The child got no capability token, and its stdin has no file-sharing hint.
  EXPECT_TRUE(log[0]["env"][kMobileTaskCapabilityVariable].is_null());
  EXPECT_EQ(log[1]["stdin"].get<std::string>().find(kFileSharingHint), std::string::npos);
  ASSERT_EQ(relay_.completions(kTask).size(), 1u);
  // The task still completes with the agent's reply.
  EXPECT_EQ(relay_.completions(kTask)[0].body["result"], "done anyway");
}

TEST_F(TaskRun, AFailedAgentRunIsReportedFailedWithItsError) {
  // The agent writes to stderr and exits with 3; that stderr text becomes the failed completion's
  // result.
  fake.script({{"exec", {{{"read_stdin", true}}, {{"stderr", "model refused"}}, {{"exit", 3}}}}});
  relay_.add_task(kTask, kPhoneSession, "fail please");
  EXPECT_EQ(sync()["claimedTasks"], 1);
  ASSERT_TRUE(drive_until([&] { return !mobile_task_slot().held(); }));
  ASSERT_EQ(relay_.completions(kTask).size(), 1u);
  const json body = relay_.completions(kTask)[0].body;
  EXPECT_EQ(body["status"], "failed");
  EXPECT_NE(body["result"].get<std::string>().find("model refused"), std::string::npos)
      << body.dump();
  EXPECT_EQ(task_changes().back(), json({{"kind", "failed"}, {"taskId", kTask}}));
}

TEST_F(TaskRun, ARuntimeThatStopsGivesTheSlotBack) {
  fake.script(run_script({line({{"type", "turn.started"}})}, true));
  relay_.add_task(kTask, kPhoneSession, "forever");
  EXPECT_EQ(sync()["claimedTasks"], 1);
  ASSERT_TRUE(wait_changes(1));
  EXPECT_TRUE(mobile_task_slot().held());
  // Stopping the runtime frees the slot at once, while the hanging run is still waiting.
  runtime_.stop();
  EXPECT_FALSE(mobile_task_slot().held());
  // Kills the children left by the hanging script.
  for (int pid : fake.pids()) ::kill(pid, SIGKILL);
}

// A quit while the agent works: the shutdown's preparation, then the runtime stops with the
// run still waiting. Its request folder and the "active" file naming it go along.
TEST_F(TaskRun, AQuitDuringATaskLeavesNeitherItsFolderNorTheActiveFile) {
  fake.script(run_script({line({{"type", "turn.started"}})}, true));
  relay_.add_task(kTask, kPhoneSession, "forever");
  EXPECT_EQ(sync()["claimedTasks"], 1);
  ASSERT_TRUE(wait_changes(1));
  const auto started = fake.exec_log();
  ASSERT_FALSE(started.empty());
  const std::string token = started[0]["env"][kMobileTaskCapabilityVariable];
  const fs::path requests = mcp_app_data_dir() / "mobile_share_requests";
  ASSERT_TRUE(fs::is_directory(requests / token));
  ASSERT_EQ(platform::read_file(requests / "active").value_or(""), token);

  // The shutdown waits on the run clock for the headless run to end: step it meanwhile.
  auto shutdown = start([](auto prepared) -> async::Task<bool> {
    co_await std::move(prepared);
    co_return true;
  }(app::prepare_shutdown(*state_, *clock_, runtime)));
  // The preparation waits on the run clock for the headless run to end, so that clock is stepped
  // until the shutdown future is ready.
  ASSERT_TRUE(drive_polls_until(
      [&] { return shutdown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  runtime_.stop();
  EXPECT_FALSE(mobile_task_slot().held());
  EXPECT_FALSE(fs::exists(requests / token));
  // Here "active" still named this run, so it is removed together with the folder.
  EXPECT_FALSE(fs::exists(requests / "active"));
  for (int pid : fake.pids()) ::kill(pid, SIGKILL);
}

TEST_F(TaskRun, ChannelFailuresAreToldApartFromMentions) {
  struct Case {
    std::string text;
    bool failure;
  };
  for (const Case& c : std::vector<Case>{
           {"No available channel for model codex-auto-review", true},
           {"codex-auto-review answered 503", true},
           {"codex-auto-review: No available channel", true},
           {"codex-auto-review looked at the diff", false},
           {"503 No available channel", false},
           {"", false},
       }) {
    EXPECT_EQ(is_channel_failure(c.text), c.failure) << c.text;
  }
}

TEST_F(TaskRun, TheTaskCommandsPassTheRelaysAnswersOn) {
  relay_.add_task(kTask, kPhoneSession, "listed", "succeeded");
  EXPECT_EQ(
      ok("mobile_bridge_tasks", json::object()),
      json({{"tasks", {{{"id", kTask}, {"sessionId", kPhoneSession}, {"status", "succeeded"}}}}}));
  // Braces around the session id are sent percent-encoded as %7B and %7D in the path, as the
  // request lookup below shows.
  const std::string braced = std::string("{") + kPhoneSession + "}";
  EXPECT_EQ(ok("mobile_bridge_task_events", {{"sessionId", braced}, {"afterSeq", 7}}),
            json({{"events", json::array()}}));
  const auto asked = relay_.requests_to(
      "GET", "/sessions/" + std::string("%7B") + kPhoneSession + "%7D/task-events");
  ASSERT_EQ(asked.size(), 1u);
  // afterSeq is passed through as a query parameter.
  EXPECT_EQ(test_support::query_value(asked[0].target, "afterSeq"), "7");
  // An id such as "../x" is refused before any request goes to the relay.
  EXPECT_EQ(err("mobile_bridge_task_events", {{"sessionId", "../x"}, {"afterSeq", 0}}),
            "Invalid bridge identifier");
  // Without a device identity, the task commands ask for the desktop to be reconnected.
  set_device_identity(std::nullopt);
  EXPECT_EQ(err("mobile_bridge_tasks", json::object()), "Please reconnect this desktop");
}

}  // namespace
}  // namespace vv::mobile_bridge
