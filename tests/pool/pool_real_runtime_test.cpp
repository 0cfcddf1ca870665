// The mention road in the built program against the pinned agent runtime, pointed at the fake
// model provider on 127.0.0.1, in the runtime's default sandboxed mode. As on a user's machine
// the program's data folder and the workspace lie outside /tmp (the runtime's sandbox hides
// /tmp from its helper) and there is no TMPDIR.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "shell/support/real_runtime_program.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_model_provider.hpp"
#include "support/pinned_codex.hpp"
#include "support/process_probe.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using shell_test::Child;
using test_support::FakeModelProvider;
using test_support::ModelAnswer;
using test_support::wait_until;

class PoolRealRuntime : public shell_test::RealRuntimeProgram {};

TEST_F(PoolRealRuntime, AMentionsTodoRunsAndItsResultHoldsTheModelsText) {
  // A repository, as most workspaces are: the runtime asks git about it, and those helpers may
  // outlive the run and come to the program.
  ASSERT_EQ(std::system(("git init -q '" + workspace_.string() + "'").c_str()), 0);
  provider_.answer_with({ModelAnswer::message("x is written")});
  start();
  if (HasFatalFailure()) return;
  const std::string zir = call("create_zir", {{"input",
                                               {{"name", "Quill"},
                                                {"role", "coder"},
                                                {"icon", "🐙"},
                                                {"color", "#7c6af7"},
                                                {"system_prompt", "be brief"},
                                                {"description", "writes code"}}}})["id"];
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  call("send_pool_message",
       {{"input",
         {{"session_id", pool}, {"sender_id", "ondrelle"}, {"content", "@!Quill write x"}}}});
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string status = row("SELECT status FROM zir_todos");
        return status == "done" || status == "blocked";
      },
      120s))
      << row("SELECT status FROM zir_todos") << log_text();

  const std::string todo = row("SELECT id FROM zir_todos");
  EXPECT_EQ(row("SELECT status || '|' || COALESCE(blocked_reason, '-') FROM zir_todos"), "done|-");
  EXPECT_EQ(row("SELECT sender_id || '|' || content || '|' || metadata FROM pool_messages "
                "WHERE msg_type = 'result'"),
            zir + "|x is written|{\"runtime\":\"codex_exec\",\"todo_id\":\"" + todo + "\"}");
  EXPECT_EQ(row("SELECT result_message_id = (SELECT id FROM pool_messages WHERE msg_type = "
                "'result') FROM zir_todos"),
            "1");
  EXPECT_EQ(row("SELECT status FROM kois WHERE id = '" + zir + "'"), "idle");
  // The model was asked with the Zir's task.
  const auto asked = provider_.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.front().dump().find("write x"), std::string::npos);
  // Whatever the run left behind is reaped as it ends, not at a later sweep.
  EXPECT_TRUE(
      wait_until([&] { return test_support::zombie_children(instance_->pid()).empty(); }, 3s));
}

// Pausing or archiving a pool stops its coordinator's running turn as deleting it does: the
// model is asked nothing more, and nothing is posted into the pool afterwards.
class PoolRealRuntimeStop : public shell_test::RealRuntimeProgram,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(PoolRealRuntimeStop, ThePoolsRunningCoordinatorTurnStops) {
  provider_.answer_with({ModelAnswer::tool_call("exec_command", {{"cmd", "sleep 3"}}, "call_1"),
                         ModelAnswer::message("done")});
  start();
  if (HasFatalFailure()) return;
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  call("send_pool_message",
       {{"input",
         {{"session_id", pool}, {"sender_id", "guest"}, {"content", "@!ondrelle run the check"}}}});
  // The turn's first request was answered with the command; the turn goes on with it.
  ASSERT_TRUE(wait_until([&] { return provider_.requests().size() == 1; }, 120s)) << log_text();
  EXPECT_TRUE(call(GetParam(), {{"id", pool}}).is_null());

  const std::string session = "ondrelle_pool_" + pool;
  ASSERT_TRUE(wait_until(
      [&] { return row("SELECT status FROM sessions WHERE id = '" + session + "'") == "idle"; },
      60s))
      << log_text();
  EXPECT_TRUE(wait_until(
      [&] {
        return log_text().find("Ondrelle mention dispatch failed for pool " + pool) !=
               std::string::npos;
      },
      30s))
      << log_text();
  EXPECT_EQ(provider_.requests().size(), 1u);
  EXPECT_EQ(row("SELECT COUNT(*) FROM pool_messages WHERE sender_id = 'ondrelle'"), "0");
}

INSTANTIATE_TEST_SUITE_P(Commands, PoolRealRuntimeStop,
                         ::testing::Values("pause_pool_session", "archive_pool_session"),
                         [](const auto& info) {
                           return std::string(info.param) == "pause_pool_session" ? "Pause"
                                                                                  : "Archive";
                         });

// A pause stops the Zir's run, and with it the command its agent started: the command is gone
// within seconds.
TEST_F(PoolRealRuntime, APauseEndsTheCommandTheZirsAgentStarted) {
  const std::string mark = test_support::process_mark(1);
  provider_.answer_with(
      {ModelAnswer::tool_call("exec_command", {{"cmd", "sleep " + mark}, {"yield_time_ms", 30000}},
                              "call_1"),
       ModelAnswer::message("stopped")});
  start();
  if (HasFatalFailure()) return;
  call("create_zir", {{"input",
                       {{"name", "Quill"},
                        {"role", "coder"},
                        {"icon", "🐙"},
                        {"color", "#7c6af7"},
                        {"system_prompt", "be brief"},
                        {"description", "writes code"}}}});
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  call("send_pool_message",
       {{"input",
         {{"session_id", pool}, {"sender_id", "ondrelle"}, {"content", "@!Quill run the job"}}}});
  ASSERT_TRUE(
      wait_until([&] { return !test_support::processes_with_argument(mark).empty(); }, 120s))
      << row("SELECT status FROM zir_todos") << log_text();

  EXPECT_TRUE(call("pause_pool_session", {{"id", pool}}).is_null());
  EXPECT_TRUE(wait_until([&] { return test_support::processes_with_argument(mark).empty(); }, 15s))
      << log_text();
  for (pid_t pid : test_support::processes_with_argument(mark)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vv::pool
