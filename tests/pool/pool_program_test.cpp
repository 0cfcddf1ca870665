// Pools in the built program through `velmora-work call`, with the scripted fake runtime: the
// mention road, and a start after the program was killed in the middle of a Zir's run.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pool/pool_program_fixture.hpp"
#include "pool/pool_scripts.hpp"
#include "shell/support/child_process.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using shell_test::Child;
using shell_test::program_path;
using shell_test::run_to_end;
using test_support::wait_until;

class PoolProgram : public testing::PoolProgramFixture {};

TEST_F(PoolProgram, AMentionRunsTheZirsTodoAndPostsItsResult) {
  fake.script(testing::answered_turn_script("wrote x"));
  auto instance = start();
  const std::string zir = make_zir("Quill");
  // This goes through run_to_end as a separate process rather than call, so the exact stdout can
  // be checked: exit code 0, the field order, and the defaults of a new pool.
  auto created = run_to_end({program_path(), "call", "create_pool_session", R"({"name":"P"})"},
                            env(), profile_.root);
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_TRUE(created.out.starts_with(R"({"id":")")) << created.out;
  EXPECT_NE(created.out.find(R"(","name":"P","org_spec":"","status":"active","project_dir":null,)"
                             R"("task_timeout_secs":0,"member_zir_ids":[],"last_active_at":")"),
            std::string::npos)
      << created.out;
  const std::string pool = json::parse(created.out)["id"];

  // The refusals reach the caller as they stand.
  auto refused =
      call_raw("send_pool_message",
               {{"input", {{"session_id", pool}, {"sender_id", "user"}, {"content", "x"}}}});
  // A refused call exits with code 1, and its stderr is the refusal text followed by one newline.
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "Pool chat no longer accepts sender_id \"user\". Humans act as the Ondrelle "
            "coordinator (sender_id \"ondrelle\") and delegate to Zir via @!mentions.\n");
  auto outsider =
      call_raw("create_zir_todo",
               {{"input", {{"owner_id", zir}, {"title", "t"}, {"pool_session_id", pool}}}});
  EXPECT_EQ(outsider.err, "该 Zir 还不是本项目成员，请先在参与者面板将其加入项目。\n");
  // Only the name breaks a rule here, so the error names the whitespace, not the empty fields.
  auto bad_name = call_raw("create_zir", {{"input",
                                           {{"name", "a b"},
                                            {"role", ""},
                                            {"icon", ""},
                                            {"color", ""},
                                            {"system_prompt", ""},
                                            {"description", ""}}}});
  EXPECT_EQ(bad_name.err, "Zir 名称不能包含空格或其他空白字符\n");

  call("send_pool_message", {{"input",
                              {{"session_id", pool},
                               {"sender_id", "ondrelle"},
                               {"content", "@!Quill [Priority: high] write x"}}}});
  // On timeout the status, any blocked reason and the program log are printed, to show where the
  // run stopped.
  EXPECT_TRUE(wait_until([&] { return row("SELECT status FROM zir_todos") == "done"; }, 30s))
      << row("SELECT status || ' ' || COALESCE(blocked_reason, '') FROM zir_todos") << log_text();
  const std::string todo = row("SELECT id FROM zir_todos");
  EXPECT_EQ(row("SELECT priority FROM zir_todos"), "high");
  EXPECT_EQ(
      row("SELECT sender_id || '|' || content || '|' || metadata || '|' || event_type FROM "
          "pool_messages WHERE msg_type = 'result'"),
      zir + "|wrote x|{\"runtime\":\"codex_exec\",\"todo_id\":\"" + todo + "\"}|task_completed");
  EXPECT_EQ(row("SELECT status FROM kois WHERE id = '" + zir + "'"), "idle");
  auto messages = call("get_pool_messages", {{"input", {{"session_id", pool}}}});
  // The refused send left no row, so the pool holds just the mention and, second, the result.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["msg_type"], "result");
  quit(*instance);
}

TEST_F(PoolProgram, AStartAfterAKillInTheMiddleOfARunFreesTheTodoAndTheZir) {
  fake.script(testing::hanging_turn_script());
  auto instance = start();
  const std::string zir = make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  call("send_pool_message",
       {{"input", {{"session_id", pool}, {"sender_id", "ondrelle"}, {"content", "@!Quill go"}}}});
  // The fake records a pid only once the run has started. This wait makes the two checks below
  // read the mid-run state.
  ASSERT_TRUE(wait_until([&] { return !fake.pids().empty(); }, 30s));
  EXPECT_EQ(row("SELECT status FROM zir_todos"), "in_progress");
  EXPECT_EQ(row("SELECT status FROM kois WHERE id = '" + zir + "'"), "busy");
  // SIGKILL gives the program no chance to tidy its rows. The wait's result is dropped because
  // only the process's end matters.
  instance->signal(SIGKILL);
  (void)instance->wait_for(10s);
  // The runtime's child processes outlive the killed program, so they are killed here.
  for (int pid : fake.pids()) ::kill(pid, SIGKILL);

  auto again = start();
  EXPECT_EQ(row("SELECT status || '|' || COALESCE(claimed_by, '-') FROM zir_todos"), "todo|-");
  EXPECT_EQ(row("SELECT status FROM kois WHERE id = '" + zir + "'"), "idle");
  quit(*again);
}

}  // namespace
}  // namespace vv::pool
