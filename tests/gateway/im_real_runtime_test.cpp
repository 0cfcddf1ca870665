// An IM user's stop with the pinned agent runtime in its default sandbox, pointed at the fake
// model provider on 127.0.0.1: the command the agent started for the message ends within
// seconds of the cancel. As on a user's machine the profile lies outside /tmp.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "codex_runtime/run_fixture.hpp"
#include "gateway/gateway_fixture.hpp"
#include "gateway/im_inbound.hpp"
#include "support/fake_model_provider.hpp"
#include "support/pinned_codex.hpp"
#include "support/process_probe.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::gateway::testing {
namespace {

using nlohmann::json;
using test_support::FakeModelProvider;
using test_support::ModelAnswer;
using test_support::processes_with_argument;
namespace fs = std::filesystem;

class ImRealRuntime : private test_support::TmpdirOutsideTmp,
                      public GatewayBed<codex_runtime::testing::RunFixture> {
 protected:
  ImRealRuntime() {
    restore();
    runtime->codex_path = fs::canonical(test_support::pinned_codex_executable());
    {
      auto s = state_->settings->lock_blocking();
      s->provider = "custom";
      s->model = "deepseek-v4-flash";
      s->custom_base_url = provider.base_url();
      s->openai_api_key = "test-key";
      // The runtime's default: sandboxed, asking before it leaves the sandbox.
      s->confirm_shell_commands = true;
      s->confirm_file_writes = true;
      s->im_auto_minimal_mode = false;
      s->language = "en";
      s->wechat_enabled = true;
    }
    connect_all();
    wechat = channel("wechat");
    async::spawn_detached(runtime_, im_inbound_consumer(state_, std::make_shared<ImSessions>()));
  }
  ~ImRealRuntime() override {
    for (pid_t pid : processes_with_argument(mark)) ::kill(pid, SIGKILL);
  }

  static InboundMessage inbound(std::string id, std::string text) {
    InboundMessage m;
    m.message_id = std::move(id);
    m.channel = "wechat";
    m.sender_id = "u1";
    m.text = std::move(text);
    m.reply_target = "u1";
    m.sender_name = "Zhang";
    m.conversation_id = "dm:u1";
    m.routing_state = json{{"context_token", "ct-u1"}};
    return m;
  }
  // Waits until `done` holds while moving the run clock on, so that the run's waits pass.
  template <class F>
  bool drive_until(F done, std::chrono::milliseconds limit) {
    return test_support::wait_until(
        [&] {
          if (done()) return true;
          if (run_clock.wait_for_sleepers(1, 20ms)) run_clock.advance(runtime->exec_limits.poll);
          return false;
        },
        limit, 2ms);
  }

  FakeModelProvider provider;
  const std::string mark = test_support::process_mark(1);
  std::shared_ptr<test_support::ScriptedChannel> wechat;
};

TEST_F(ImRealRuntime, ACancelEndsTheCommandTheAgentStarted) {
  ASSERT_FALSE(fs::canonical(profile_.root).string().starts_with("/tmp/"));
  provider.answer_with(
      {ModelAnswer::tool_call("exec_command", {{"cmd", "sleep " + mark}, {"yield_time_ms", 30000}},
                              "call_1"),
       ModelAnswer::message("stopped")});
  wechat->push(inbound("c1", "run the long job"));
  ASSERT_TRUE(drive_until([&] { return !processes_with_argument(mark).empty(); }, 120s))
      << provider.requests().size();

  wechat->push(inbound("c2", "cancel"));
  ASSERT_TRUE(wechat->wait_sent(1));
  EXPECT_EQ(wechat->sent().back().content, "Current task cancelled and message queue cleared.");
  EXPECT_TRUE(drive_until([&] { return processes_with_argument(mark).empty(); }, 15s));
}

}  // namespace
}  // namespace vv::gateway::testing
