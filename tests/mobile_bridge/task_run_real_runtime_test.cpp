// A phone task run by the pinned agent runtime in its default sandboxed mode, with the fake
// model provider and the fake relay: the model runs a shell command that writes the capability
// variable into the workspace (the command does not see it: only the runtime's MCP host gets
// it), answers, and the run reports its steps and its result to the relay. As on a user's machine
// the profile (data folder, runtime home, workspace) lies outside /tmp, which the runtime's sandbox
// hides from its helper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/fake_model_provider.hpp"
#include "support/pinned_codex.hpp"
#include "support/temp_profile.hpp"
#include "task_fixture.hpp"

namespace vv::mobile_bridge {
namespace {

using nlohmann::json;
using test_support::FakeModelProvider;
using test_support::ModelAnswer;
using testing::kPhoneSession;
using testing::kTask;

class RealRuntimeTaskRun : private test_support::TmpdirOutsideTmp, public testing::TaskRunFixture {
 protected:
  RealRuntimeTaskRun() { restore(); }
  FakeModelProvider provider;
};

TEST_F(RealRuntimeTaskRun, APhoneTaskRunsInTheSandboxAndCompletesOnTheRelay) {
  ASSERT_TRUE(std::filesystem::exists(test_support::pinned_codex_executable()))
      << "the pinned runtime is missing: run scripts/install-deps.sh";
  ASSERT_FALSE(std::filesystem::canonical(profile_.root).string().starts_with("/tmp/"));
  runtime->codex_path = std::filesystem::canonical(test_support::pinned_codex_executable());
  {
    auto settings = state_->settings->lock_blocking();
    settings->provider = "custom";
    settings->custom_base_url = provider.base_url();
    settings->openai_api_key = "test-key";
    // The runtime's default: sandboxed, asking before it leaves the sandbox.
    settings->confirm_shell_commands = true;
    settings->confirm_file_writes = true;
  }
  provider.answer_with(
      {ModelAnswer::tool_call(
           "exec_command",
           {{"cmd", "printf '%s' \"${TORMALIND_MOBILE_TASK_CAPABILITY-unset}\" > capability.txt"}},
           "call_1"),
       ModelAnswer::message("capability 令牌已写入")});
  relay_.add_task(kTask, kPhoneSession, "把能力令牌写进文件");

  EXPECT_EQ(sync()["claimedTasks"], 1);
  ASSERT_TRUE(drive_until([&] { return relay_.completions(kTask).size() == 1; }));
  ASSERT_TRUE(wait_slot_free());

  const auto done = relay_.completions(kTask)[0].body;
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(done["result"], "capability 令牌已写入");
  std::vector<std::string> kinds;
  for (const auto& e : relay_.task_events(kTask)) kinds.push_back(e.body["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"planning", "tool_started", "tool_finished"}));
  const json tool = {{"toolName", "终端命令"}};
  EXPECT_EQ(relay_.task_events(kTask).at(1).body["payload"], tool);

  // The command the runtime ran in its sandbox did not see the run's capability.
  std::ifstream in(default_ws_ / "capability.txt");
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "unset");
  // The model was told how to share files.
  ASSERT_FALSE(provider.requests().empty());
  EXPECT_NE(provider.requests()[0].dump().find("share_file"), std::string::npos);
}

}  // namespace
}  // namespace vv::mobile_bridge
