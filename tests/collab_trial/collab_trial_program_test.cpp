// Collaboration trials in the built program with the scripted fake runtime: the scenario from
// the environment, the set-up and kickoff, the watch to a snapshot and what stays afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "pool/fake_runs.hpp"
#include "pool/pool_program_fixture.hpp"
#include "shell/support/child_process.hpp"
#include "support/process_probe.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using shell_test::run_to_end;
namespace fs = std::filesystem;

// The role has no iteration limit (0) and fixed looks, so the tests can find the icon 🧪 and the
// "<name> work" descriptions in the pool's texts.
json role(const std::string& name, const std::string& role_name) {
  return {{"name", name},
          {"role", role_name},
          {"icon", "🧪"},
          {"color", "#123456"},
          {"system_prompt", "be brief"},
          {"description", name + " work"},
          {"max_iterations", 0},
          {"step_name", "s"},
          {"task_label", "t"}};
}

// A short trial: one-second polls, two quiet polls, a minute at most.
json scenario(const std::string& kickoff) {
  // The three roles use the role names that the start-up team also uses. This lets the tests check
  // that the trial's Kois stay apart from the user's.
  return {{"pool_name", "Trial Pool"},
          {"project_title", "Tiny"},
          {"goal", "Check the road"},
          {"kickoff_phase", "lead"},
          {"kickoff_detail", "kick"},
          {"kickoff_message", kickoff},
          {"workflow", {"first", "second"}},
          {"success_criteria", {"done"}},
          {"lead", role("Architect", "架构师")},
          {"second", role("Coder", "程序员")},
          {"third", role("Reviewer", "代码审查员")},
          {"chain_timeout_secs", 60},
          {"poll_interval_secs", 1},
          {"quiet_polls_needed", 2}};
}

// The tests run the built program against the fixture's fake runtime and read the program's SQLite
// database directly through the sqlite3 command-line tool.
class CollabTrialProgram : public testing::PoolProgramFixture {
 protected:
  fs::path db_path() const { return profile_.roaming_dir() / "tormalind.db"; }
  // Runs one statement or dot-command and returns its text output. A non-zero exit fails the
  // current test and shows stderr.
  std::string sqlite3(const std::string& sql) {
    // The 5000 ms busy timeout lets the tool wait while the running program holds the database,
    // instead of failing at once.
    auto r = run_to_end({"/usr/bin/sqlite3", db_path().string(), ".timeout 5000", sql}, env(),
                        profile_.root);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  // The user's own Kois, one of them with the role the trial's lead has (blanks around it) and
  // on vacation, the other with a coder role in capitals: the trial must leave both as they are.
  void seed_user_kois() {
    sqlite3(R"SQL(
INSERT INTO kois (id, name, role, icon, color, system_prompt, description, status, created_at,
                  updated_at, max_iterations, task_timeout_secs)
VALUES ('a1a1a1a1-0000-4000-8000-000000000001', 'Ada', ' 架构师 ', '🦉', '#111111', 'mine',
        'my architect', 'offline', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 7, 30),
       ('b2b2b2b2-0000-4000-8000-000000000002', 'Bo', 'CODER', '🐝', '#222222', 'mine too',
        'my coder', 'idle', '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z', 0, 0);
)SQL");
  }
  // The full dump shows both that the trial's Kois are gone and that the user's rows are
  // unchanged, down to every column.
  std::string kois_dump() { return sqlite3(".dump kois"); }
  // Reads only the two seeded rows, for tests where the trial's own Kois are expected to remain.
  std::string user_kois_rows() {
    return sqlite3(
        "SELECT * FROM kois WHERE id IN ('a1a1a1a1-0000-4000-8000-000000000001', "
        "'b2b2b2b2-0000-4000-8000-000000000002') ORDER BY id");
  }
  std::string counts() {
    return row(
        "SELECT (SELECT COUNT(*) FROM kois) || '/' || (SELECT COUNT(*) FROM pool_sessions) || "
        "'/' || (SELECT COUNT(*) FROM zir_todos) || '/' || (SELECT COUNT(*) FROM pool_messages)");
  }
  // Every fake run reads its input, starts thread "th", posts `text` as the agent's message and
  // completes the turn. Each Zir turn therefore ends with that reply.
  void answer_every_run_with(const std::string& text) {
    const json reply = {{"type", "item.completed"},
                        {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}};
    fake.script(
        {{"exec",
          {{{"read_stdin", true}},
           {{"write", json({{"type", "thread.started"}, {"thread_id", "th"}}).dump()}},
           {{"write", reply.dump()}},
           {{"write", json({{"type", "turn.completed"}, {"usage", json::object()}}).dump()}}}}});
  }
  // Collects the step names in the reply's order, so tests can check the first and last steps and
  // the steps in between.
  static std::vector<std::string> step_names(const json& result) {
    std::vector<std::string> out;
    for (const auto& s : result["steps"]) out.push_back(s["name"]);
    return out;
  }
};

TEST_F(CollabTrialProgram, AnUnreadableScenarioFailsBeforeAnythingChanges) {
  struct Case {
    std::string value;
    std::string error;
  };
  // Each bad value ends in a parse error that names the environment variable, the expected type
  // and the line and column.
  const Case cases[] = {
      {"{}",
       "Failed to parse TORMALIND_COLLAB_TRIAL_SPEC_JSON as TrialScenario JSON: missing field "
       "`pool_name` at line 1 column 2\n"},
      {"[1]",
       "Failed to parse TORMALIND_COLLAB_TRIAL_SPEC_JSON as TrialScenario JSON: invalid type: "
       "integer `1`, expected a string at line 1 column 2\n"},
  };
  for (const auto& c : cases) {
    // The variable is set before `start`, so the program reads this scenario when it starts.
    extra_env_ = {std::string("TORMALIND_COLLAB_TRIAL_SPEC_JSON=") + c.value};
    auto instance = start();
    seed_user_kois();
    const std::string before = counts();
    auto r = call_raw("run_collaboration_trial", json::object());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.error);
    // The table counts stay the same and no start is logged, so the scenario fails before any
    // pool, Zir or message is made.
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(log_text().find("Collaboration Trial: starting"), std::string::npos);
    quit(*instance);
    // Removes every Koi so the next case can seed the same fixed rows again.
    sqlite3("DELETE FROM kois;");
  }
}

TEST_F(CollabTrialProgram, AFullTrialReachesReviewThenRemovesWhatItMadeAndSparesTheUsersKois) {
  // The reply's status line reports the project as ready for Ondrelle's review, which is the stop
  // reason the trial watches for.
  answer_every_run_with("[ProjectStatus] ready_for_ondrelle_review @ondrelle\nSpec written.");
  extra_env_ = {"TORMALIND_COLLAB_TRIAL_SPEC_JSON=" + scenario("@!Architect design it").dump()};
  auto instance = start();
  seed_user_kois();
  const std::string kois_before = kois_dump();
  const std::string counts_before = counts();

  const auto reply = call_raw("run_collaboration_trial", json::object());
  ASSERT_EQ(reply.code, 0) << reply.err;
  // The reply keeps the record's key order.
  EXPECT_EQ(reply.out.rfind(R"({"phase":"completed","pool_id":")", 0), 0u) << reply.out;
  const json result = json::parse(reply.out);
  EXPECT_EQ(result["phase"], "completed");
  EXPECT_EQ(result["completed"], true);
  EXPECT_TRUE(result["error"].is_null());
  EXPECT_TRUE(result["error_key"].is_null());
  EXPECT_TRUE(result["error_params"].is_null());
  // There is one id for each of the three roles (lead, second and third), and all three Kois are
  // created by the trial.
  ASSERT_EQ(result["zir_ids"].size(), 3u);
  const auto names = step_names(result);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "kickoff_dispatch");
  EXPECT_EQ(names.back(), "ondrelle_assess");
  EXPECT_NE(std::find(names.begin(), names.end(), "task_completed"), names.end());
  // The kickoff step is made by Ondrelle and names the mention from the scenario's kickoff
  // message.
  const json& kickoff = result["steps"][0];
  EXPECT_EQ(kickoff["zir_name"], "Ondrelle");
  EXPECT_EQ(kickoff["task"], "Kick off collaboration with @!Architect");
  EXPECT_EQ(kickoff["success"], true);
  EXPECT_EQ(kickoff["reply_preview"],
            "Initial @!mention dispatched to Architect. Zir turn is running — results will "
            "stream via pool events.");
  for (const auto& step : result["steps"]) {
    EXPECT_TRUE(step["reply_preview_key"].is_null());
    EXPECT_TRUE(step["reply_preview_params"].is_null());
  }
  EXPECT_EQ(result["steps"].back()["success"], true);

  // The pool, its todos and chat and the trial's own Kois are gone; the user's are untouched.
  EXPECT_EQ(counts(), counts_before);
  // An equal dump shows that the trial's three Kois were deleted and that the seeded user rows
  // kept every column.
  EXPECT_EQ(kois_dump(), kois_before);
  const std::string log = log_text();
  EXPECT_NE(log.find("=== Collaboration Trial snapshot stop_reason=ready_for_ondrelle_review"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Trial] Deleted trial pool " + result["pool_id"].get<std::string>()),
            std::string::npos);
  quit(*instance);
}

TEST_F(CollabTrialProgram, KeepingArtifactsLeavesThePoolWithItsSnapshotAndTheTrialKois) {
  answer_every_run_with("[ProjectStatus] ready_for_ondrelle_review @ondrelle");
  extra_env_ = {"TORMALIND_COLLAB_TRIAL_SPEC_JSON=" + scenario("@!Architect design it").dump(),
                "TORMALIND_COLLAB_TRIAL_KEEP_ARTIFACTS=1"};
  auto instance = start();
  seed_user_kois();
  // Only the user's rows are compared, because the trial's own Kois are meant to remain when
  // artifacts are kept.
  const std::string user_kois = user_kois_rows();

  const json result = call("run_collaboration_trial");
  const std::string pool = result["pool_id"];
  ASSERT_FALSE(pool.empty());
  // The highest message id is the latest message, which is where the snapshot is expected to be
  // posted.
  const std::string snapshot = row("SELECT content FROM pool_messages WHERE pool_session_id = '" +
                                   pool + "' ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(snapshot.rfind("✅ **Collaboration Trial Snapshot**\n\nStop reason: "
                           "`ready_for_ondrelle_review`\n",
                           0),
            0u)
      << snapshot;
  EXPECT_NE(snapshot.find("\n- ✅ **Ondrelle** [ondrelle_assess]: Observe whether the project "
                          "reached a ready-for-review snapshot ("),
            std::string::npos);
  // The texts name the trial's own Kois.
  const std::string architect = row("SELECT name FROM kois WHERE name LIKE 'Architect-trial-%'");
  // The name suffix is the trial's mark. It must be 8 characters long, and the names of the coder
  // and the reviewer are built from the same mark.
  const std::string mark = architect.substr(std::string("Architect-trial-").size());
  ASSERT_EQ(mark.size(), 8u) << architect;
  const std::string coder = "Coder-trial-" + mark;
  const std::string reviewer = "Reviewer-trial-" + mark;
  // The spec lists each trial Koi with its role and description, and numbers the workflow steps 1
  // and 2 in scenario order.
  EXPECT_EQ(row("SELECT org_spec FROM pool_sessions WHERE id = '" + pool + "'"),
            "## Project: Tiny\n\n### Goal\nCheck the road\n\n### Team\n- **" + architect +
                "** (架构师): " + architect + " work\n- **" + coder + "** (程序员): " + coder +
                " work\n- **" + reviewer + "** (代码审查员): " + reviewer +
                " work\n\n### Workflow\n1. first\n2. second\n\n### Success Criteria\n- done");
  // The lowest message id is the opening announcement. Its workflow line chains the three trial
  // names in the order lead, second, third.
  EXPECT_EQ(row("SELECT content FROM pool_messages WHERE pool_session_id = '" + pool +
                "' ORDER BY id LIMIT 1"),
            "🚀 **Tiny started**\n\nTeam: 🧪 " + architect + ", 🧪 " + coder + ", 🧪 " +
                reviewer + "\nGoal: Check the road\n\nWorkflow: " + architect + " → " + coder +
                " → " + reviewer);
  EXPECT_EQ(row("SELECT COUNT(*) FROM zir_todos WHERE pool_session_id = '" + pool + "'"), "1");
  const auto ids = result["zir_ids"];
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(row("SELECT COUNT(*) FROM kois WHERE id IN ('" + ids[0].get<std::string>() + "', '" +
                ids[1].get<std::string>() + "', '" + ids[2].get<std::string>() + "')"),
            "3");
  EXPECT_EQ(user_kois_rows(), user_kois);
  EXPECT_NE(log_text().find("[Trial] Keeping artifacts for inspection: pool=" + pool +
                            " remains active; todos remain available"),
            std::string::npos);
  quit(*instance);
}

TEST_F(CollabTrialProgram, AFailedKickoffOrSetUpLeavesNothingOfTheTrialBehind) {
  // The first start has no scenario. It only seeds the user's Kois and takes the baseline that
  // both failures are compared against.
  auto instance = start();
  seed_user_kois();
  const std::string kois_before = kois_dump();
  const std::string counts_before = counts();

  // The kickoff names no Zir: reported in the reply, and the trial's pool and Kois go.
  extra_env_ = {"TORMALIND_COLLAB_TRIAL_SPEC_JSON=" + scenario("@!Nobody go").dump()};
  // The program is restarted so that it reads the new scenario variable.
  quit(*instance);
  instance = start();
  const json result = call("run_collaboration_trial");
  // The phase stays at the scenario's kickoff phase "lead" because the kickoff dispatch failed.
  EXPECT_EQ(result["phase"], "lead");
  EXPECT_EQ(result["completed"], false);
  EXPECT_EQ(result["error"], "Initial dispatch to Architect failed");
  EXPECT_EQ(result["error_key"], "debug.multiAgentTrialTaskFailed");
  EXPECT_EQ(result["error_params"], json({{"subject", "Architect"}}));
  ASSERT_EQ(result["steps"].size(), 1u);
  EXPECT_EQ(result["steps"][0]["name"], "kickoff_dispatch");
  EXPECT_EQ(result["steps"][0]["success"], false);
  // The reply still reports the failure, but the pool and Kois made for the trial are removed
  // again.
  EXPECT_EQ(counts(), counts_before);
  EXPECT_EQ(kois_dump(), kois_before);

  // The third name is refused after two Kois were made: the command fails, they go again.
  json bad = scenario("@!Architect go");
  // Only blanks in the third name make the set-up fail after the first two Kois were created.
  bad["third"]["name"] = "  ";
  extra_env_ = {"TORMALIND_COLLAB_TRIAL_SPEC_JSON=" + bad.dump()};
  quit(*instance);
  instance = start();
  auto r = call_raw("run_collaboration_trial", json::object());
  // The command exits with code 1 and writes an error, and the two Kois it made are removed as
  // well.
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(counts(), counts_before);
  EXPECT_EQ(kois_dump(), kois_before);
  quit(*instance);
}

TEST_F(CollabTrialProgram, ATimeOutWhileATrialZirStillWorksRemovesItAndEndsItsRun) {
  // The fake run waits on this file, so the Architect's turn cannot finish until the test creates
  // the file.
  const fs::path gate = fake.dir / "gate";
  // Each run records its pid and reads its input, then waits on the gate without writing anything,
  // so no Zir reply ever arrives.
  fake.script(
      {{"exec", {{{"pid", true}}, {{"read_stdin", true}}, {{"wait_file", gate.string()}}}}});
  json short_run = scenario("@!Architect design it");
  // A 2-second chain timeout makes the trial stop while the Architect's run is still waiting on
  // the gate.
  short_run["chain_timeout_secs"] = 2;
  extra_env_ = {"TORMALIND_COLLAB_TRIAL_SPEC_JSON=" + short_run.dump()};
  auto instance = start();
  seed_user_kois();
  const std::string kois_before = kois_dump();
  const std::string counts_before = counts();

  const json result = call("run_collaboration_trial");
  // The Architect's turn was still waiting on the gate: the clean-up ends it.
  ASSERT_FALSE(fake.pids().empty());
  // The clean-up must end the waiting fake run. The test waits up to 30 s for that process to
  // exit.
  EXPECT_TRUE(test_support::wait_until(
      [&] { return test_support::process_gone(fake.pids().front()); }, 30s));
  // The gate is opened only after the process is gone, so it cannot end that run itself. Opening
  // it frees any run that is still waiting.
  std::ofstream(gate) << "open";
  EXPECT_EQ(result["phase"], "completed");
  EXPECT_EQ(result["completed"], false);
  const auto names = step_names(result);
  EXPECT_EQ(names, (std::vector<std::string>{"kickoff_dispatch", "ondrelle_assess"}));
  EXPECT_EQ(result["steps"][1]["success"], false);
  EXPECT_NE(log_text().find("[Trial] Chain timed out after 2s"), std::string::npos);
  // In "1/2", the kickoff is counted as ok and the assessment that timed out is not.
  EXPECT_NE(log_text().find("stop_reason=timeout (1/2 observations marked ok)"), std::string::npos);
  EXPECT_EQ(counts(), counts_before);
  EXPECT_EQ(kois_dump(), kois_before);
  quit(*instance);
}

// The start-up team has the trial's role names. While a trial runs, the user's "@!Coder" still
// names the user's Coder; when the program ends in the middle of the trial, the next start
// removes the trial's Kois, pool and todo, and keeps the user's.
TEST_F(CollabTrialProgram, AUsersMentionWorksDuringATrialAndAnInterruptedTrialIsGoneAfterAStart) {
  const fs::path gate = fake.dir / "gate";
  fake.script(
      {{"exec", {{{"pid", true}}, {{"read_stdin", true}}, {{"wait_file", gate.string()}}}}});
  extra_env_ = {"TORMALIND_COLLAB_TRIAL_SPEC_JSON=" + scenario("@!Architect design it").dump()};
  auto instance = start();
  const std::string coder = row("SELECT id FROM kois WHERE name = 'Coder'");
  ASSERT_NE(coder, "<none>") << kois_dump();
  // Names and ids: the start after the kill returns the busy Coder to idle.
  const auto kois = [&] { return sqlite3("SELECT id, name FROM kois ORDER BY id"); };
  const std::string kois_before = kois();
  // A pool of the user's own, so the user's mention can be tested next to the running trial.
  const std::string mine = call("create_pool_session", {{"name", "Mine"}})["id"];

  // The trial runs as a separate "call" process, so it keeps running while this test sends
  // messages.
  shell_test::Child trial({shell_test::program_path(), "call", "run_collaboration_trial", "{}"},
                          env(), profile_.root);
  // One recorded pid means the Architect's run has started and is now held at the gate.
  ASSERT_TRUE(test_support::wait_until([&] { return fake.pids().size() == 1; }, 60s)) << log_text();
  call("send_pool_message",
       {{"input", {{"session_id", mine}, {"sender_id", "ondrelle"}, {"content", "@!Coder fix"}}}});
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return row("SELECT owner_id FROM zir_todos WHERE pool_session_id = '" + mine + "'") ==
               coder;
      },
      30s))
      << log_text();
  EXPECT_EQ(log_text().find("ambiguous"), std::string::npos);

  // The program ends in the middle of the trial.
  instance->signal(SIGKILL);
  (void)instance->wait_for(10s);
  (void)trial.wait_for(30s);
  // The gate is opened after the kill so that the fake run no longer waits. The trial's pool is
  // still in the database at this point.
  std::ofstream(gate) << "open";
  ASSERT_EQ(row("SELECT COUNT(*) FROM pool_sessions WHERE name = 'Trial Pool'"), "1");

  instance = start();
  EXPECT_EQ(kois(), kois_before);
  EXPECT_EQ(row("SELECT group_concat(name) FROM pool_sessions"), "Mine");
  EXPECT_EQ(row("SELECT group_concat(owner_id) FROM zir_todos"), coder);
  EXPECT_EQ(row("SELECT COUNT(*) FROM pool_messages WHERE pool_session_id <> '" + mine + "'"), "0");
  // Entries with a collab_trial prefix in app_meta are also removed at this start.
  EXPECT_EQ(row("SELECT COUNT(*) FROM app_meta WHERE key LIKE 'collab_trial%'"), "0");
  EXPECT_NE(log_text().find("Startup trial clean-up: removed what 1 unfinished trial(s) left"),
            std::string::npos)
      << log_text();
  quit(*instance);
}

// The trial's texts ask its Kois to hand off by name: they name the trial's own Kois, so the
// hand-off a trial Zir posts as told reaches the trial's Coder, never the user's.
TEST_F(CollabTrialProgram, TheTrialsHandOffsReachItsOwnKois) {
  const fs::path gate = fake.dir / "gate";
  const json reply = {{"type", "item.completed"},
                      {"item",
                       {{"id", "m"},
                        {"type", "agent_message"},
                        {"text", "[ProjectStatus] ready_for_ondrelle_review @ondrelle"}}}};
  // Each run waits on the gate before writing its reply, so the test can read the Architect's
  // input while the trial is still running.
  fake.script(
      {{"exec",
        {{{"pid", true}},
         {{"read_stdin", true}},
         {{"wait_file", gate.string()}},
         {{"write", json({{"type", "thread.started"}, {"thread_id", "th"}}).dump()}},
         {{"write", reply.dump()}},
         {{"write", json({{"type", "turn.completed"}, {"usage", json::object()}}).dump()}}}}});
  json handing_off = scenario("@!Architect design it, then hand off to Coder.");
  // The rules and the workflow name the bare role "Coder". The checks below expect the trial to
  // replace it with its own Coder's name.
  handing_off["lead"]["system_prompt"] =
      "Post the design, then hand off with `[ProjectStatus] follow_up_needed` and @!Coder.";
  handing_off["workflow"] = {"Architect hands off to @!Coder."};
  // 20 seconds is long enough for the hand-off below to happen before the chain times out.
  handing_off["chain_timeout_secs"] = 20;
  extra_env_ = {"TORMALIND_COLLAB_TRIAL_SPEC_JSON=" + handing_off.dump()};
  auto instance = start();
  const std::string users_coder = row("SELECT id FROM kois WHERE name = 'Coder'");
  ASSERT_NE(users_coder, "<none>");

  shell_test::Child trial({shell_test::program_path(), "call", "run_collaboration_trial", "{}"},
                          env(), profile_.root);
  // Waits until the Architect's run has received one input, which holds the rules and the task to
  // check.
  ASSERT_TRUE(
      test_support::wait_until([&] { return testing::fake_runs(fake).inputs.size() == 1; }, 60s))
      << log_text();
  const std::string coder = row("SELECT name FROM kois WHERE name LIKE 'Coder-trial-%'");
  const std::string coder_id = row("SELECT id FROM kois WHERE name LIKE 'Coder-trial-%'");
  const std::string architect_id = row("SELECT id FROM kois WHERE name LIKE 'Architect-trial-%'");
  const std::string pool = row("SELECT id FROM pool_sessions WHERE name = 'Trial Pool'");
  const std::string input = testing::fake_runs(fake).inputs[0];
  // The lead's rules and its task name the trial's Coder, never the bare role name.
  EXPECT_NE(input.find("hand off with `[ProjectStatus] follow_up_needed` and @!" + coder + "."),
            std::string::npos)
      << input;
  EXPECT_NE(input.find("then hand off to " + coder + "."), std::string::npos) << input;
  // Every "Coder" in the input must start the full trial name, so no bare "@!Coder" remains that
  // could point at the user's Koi.
  for (size_t at = input.find("Coder"); at != std::string::npos; at = input.find("Coder", at + 1)) {
    EXPECT_EQ(input.compare(at, coder.size(), coder), 0) << input.substr(at, 40);
  }
  // The stored spec's workflow line also names the trial's Coder.
  EXPECT_NE(row("SELECT org_spec FROM pool_sessions WHERE id = '" + pool + "'")
                .find("1. " + row("SELECT name FROM kois WHERE id = '" + architect_id + "'") +
                      " hands off to @!" + coder + "."),
            std::string::npos);

  // The lead hands off as it was told.
  call("send_pool_message",
       {{"input",
         {{"session_id", pool},
          {"sender_id", architect_id},
          {"content", "[ProjectStatus] follow_up_needed @!" + coder + " implement the design"}}}});
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return row("SELECT COUNT(*) FROM zir_todos WHERE owner_id = '" + coder_id + "'") == "1";
      },
      30s))
      << log_text();
  EXPECT_EQ(row("SELECT COUNT(*) FROM zir_todos WHERE owner_id = '" + users_coder + "'"), "0");
  EXPECT_EQ(log_text().find("找不到人员"), std::string::npos);

  std::ofstream(gate) << "open";
  EXPECT_EQ(trial.wait_for(120s), 0) << trial.err();
  EXPECT_EQ(row("SELECT COUNT(*) FROM zir_todos WHERE owner_id = '" + users_coder + "'"), "0");
  quit(*instance);
}

}  // namespace
}  // namespace vv::pool
