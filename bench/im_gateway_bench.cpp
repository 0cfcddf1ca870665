// The core's own time for one IM message: a message handed to a scripted channel's `listen`
// until its reply is recorded by the channel's `send` (queue, consumer, binding, user message,
// drain task, background run of the scripted fake, reply), beside the bare
// `run_background_agent` call of the same session with the same fake. The difference is what
// the gateway road adds to a run; it should stay within about 2 ms.
//
//   TMPDIR=/dev/shm ./build/vv_bench --benchmark_filter=ImMessage
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/init_app_state.hpp"
#include "async/runtime.hpp"
#include "codex_runtime/background_run.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "commands/registry.hpp"
#include "gateway/gateway_manager.hpp"
#include "gateway/im_inbound.hpp"
#include "platform/clock.hpp"
#include "program.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "support/fake_codex.hpp"
#include "support/scripted_channel.hpp"
#include "support/temp_profile.hpp"

namespace vv::bench {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ImBed {
 public:
  ImBed() {
    fake_.script(test_support::FakeCodex::exec_answer("ok"));
    auto state = app::init_app_state(*shell_);
    if (!state) vv::bench::setup_failed("im gateway bench", state.error());
    state_ = *state;
    shell_->states().manage(state_);
    auto written = codex_runtime::write_codex_config(profile_.roaming_dir());
    if (!written) vv::bench::setup_failed("im gateway bench", written.error().text());
    runtime_ = std::make_shared<codex_runtime::CodexRuntime>(codex_runtime::CodexRuntime::create(
        rt_, *platform::system_clock(), profile_.roaming_dir() / "codex-home"));
    codex_runtime::install_config_home(*runtime_, written);
    runtime_->codex_path = test_support::FakeCodex::executable();
    shell_->states().manage(runtime_);
    fs::create_directories(profile_.root / "ws");
    {
      auto settings = state_->settings->lock_blocking();
      settings->provider = "velmora";
      settings->workspace_root = (profile_.root / "ws").string();
      settings->wechat_enabled = true;
      settings->im_auto_minimal_mode = false;
    }
    state_->gateway = std::make_shared<gateway::GatewayManager>(
        rt_, *platform::system_clock(), [this](const store::Settings&) {
          return std::vector<std::shared_ptr<gateway::Channel>>{channel_};
        });
    (void)async::block_on(rt_, gateway::gateway_connect_all(state_));
    async::spawn_detached(
        rt_, gateway::im_inbound_consumer(state_, std::make_shared<gateway::ImSessions>()));
  }
  ~ImBed() { rt_.stop(); }

  bool message() {
    gateway::InboundMessage m;
    m.message_id = "b" + std::to_string(++sent_);
    m.channel = "wechat";
    m.sender_id = "u1";
    m.reply_target = "u1";
    m.conversation_id = "dm:u1";
    m.text = "hello";
    channel_->push(std::move(m));
    // A failed run answers too (its error reply): only the agent's own answer counts.
    return channel_->wait_sent(sent_) && channel_->sent().back().content == "ok";
  }

  bool bare() {
    auto out = async::block_on(
        rt_, codex_runtime::run_background_agent(state_, "bare", "hello", "wechat", {}));
    return out.has_value();
  }

 private:
  test_support::TempProfile profile_;
  test_support::FakeCodex fake_;
  async::Runtime rt_{{.workers = 2, .blocking_threads = 4}};
  commands::CommandRegistry registry_;
  std::unique_ptr<shell::Shell> shell_ =
      std::make_unique<shell::Shell>(rt_, registry_, shell::ShellOptions{});
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<codex_runtime::CodexRuntime> runtime_;
  std::shared_ptr<test_support::ScriptedChannel> channel_ =
      std::make_shared<test_support::ScriptedChannel>("wechat");
  std::size_t sent_ = 0;
};

void BM_ImMessageToReply(benchmark::State& state) {
  ImBed bed;
  if (!bed.message()) vv::bench::setup_failed("im gateway bench", "first message");
  for (auto _ : state) {
    if (!bed.message()) {
      state.SkipWithError("no reply");
      break;
    }
  }
}
BENCHMARK(BM_ImMessageToReply)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImMessageBareBackgroundRun(benchmark::State& state) {
  ImBed bed;
  if (!bed.bare()) vv::bench::setup_failed("im gateway bench", "first run");
  for (auto _ : state) {
    if (!bed.bare()) {
      state.SkipWithError("run failed");
      break;
    }
  }
}
BENCHMARK(BM_ImMessageBareBackgroundRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vv::bench
