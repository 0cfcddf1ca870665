/*
 * Tests `prepare_shutdown` over the app-state fixture, using a fake clock. Even with nothing
 * registered, each step is logged under `kShutdownTarget` in a fixed order. Registered runs are
 * flagged but kept, terminals are ended and removed, and LSP sessions are stopped. A gateway
 * channel whose disconnect never finishes holds shutdown up for only three seconds of the fake
 * clock. The doubles are a channel that sleeps an hour on that clock, an empty LSP session, and a
 * terminal backed by a real sleeping child.
 */
#include "app/shutdown_preparation.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "app/app_state_fixture.hpp"
#include "app/shutdown.hpp"
#include "gateway/gateway_manager.hpp"
#include "ide/ide_registries.hpp"
#include "lsp/manager.hpp"
#include "platform/process.hpp"

namespace vv::app {
namespace {

using namespace std::chrono_literals;

// A channel whose disconnect ends only when the clock reaches an hour from now.
class StuckChannel final : public gateway::Channel {
 public:
  explicit StuckChannel(platform::Clock& clock) : clock_(clock) {}
  std::string name() const override { return "wechat"; }
  async::Task<Result> connect() override { co_return Result{}; }
  async::Task<Result> disconnect() override {
    co_await clock_.sleep_for(1h);
    co_return Result{};
  }
  async::Task<Result> send(const gateway::OutboundMessage&) override { co_return Result{}; }
  async::Task<Result> listen(gateway::InboundQueue::Sender) override { co_return Result{}; }
  gateway::ChannelStatus status() const override { return {}; }
  async::Task<bool> health_check() override { co_return true; }
  // Records the stop request so the test can check that shutdown asked for it.
  void request_stop() override { asked = true; }
  std::atomic<bool> asked = false;

 private:
  platform::Clock& clock_;
};

// An empty session, only counted by the stop message.
struct Session final : lsp::LspSession {};

// A terminal whose shell is a plain child: ending it kills the child.
struct ChildShell final : ide::TerminalShell {
  explicit ChildShell(std::shared_ptr<platform::ChildProcess> p) : process(std::move(p)) {}
  std::error_code write(std::string_view) override { return {}; }
  void resize(std::uint16_t, std::uint16_t) override {}
  void end() override { (void)process->kill(); }
  std::shared_ptr<platform::ChildProcess> process;
};

// The shutdown target's lines in the order the steps log them.
const std::vector<std::string> kAllLines{
    "Shutdown: cancelling active agent runs", "Shutdown: stopping IM gateway channels",
    "Shutdown: destroying IDE terminals",     "Shutdown: clearing file watchers",
    "Shutdown: stopping LSP sessions",        "Shutdown: prepare complete",
};

class ShutdownPreparation : public testing::AppStateFixture {};

TEST_F(ShutdownPreparation, EmptyRegistriesStillLogEveryStep) {
  async::block_on(runtime_, prepare_shutdown(*state_, *clock_));
  EXPECT_EQ(logged(kShutdownTarget), kAllLines);
  EXPECT_EQ(logged(lsp::kLspManagerTarget),
            (std::vector<std::string>{"Stopped all 0 LSP session(s)"}));
}

TEST_F(ShutdownPreparation, RunsAreFlaggedTerminalsKilledAndSessionsStopped) {
  // The returned flag is set when the run is cancelled.
  auto flag = async::block_on(runtime_, state_->running_tasks->register_session_run("session-1"));
  platform::ProcessCommand sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"600"};
  auto child = platform::spawn_process(runtime_, sleeper);
  ASSERT_TRUE(child) << child.error().message();
  auto process = std::make_shared<platform::ChildProcess>(std::move(*child));
  state_->terminals->terminals.lock_blocking()->emplace(
      "term-1", ide::IdeTerminal{std::make_shared<ChildShell>(process)});
  state_->lsp->sessions().lock_blocking()->emplace("/p:rust", std::make_unique<Session>());
  state_->lsp->sessions().lock_blocking()->emplace("/p:go", std::make_unique<Session>());

  async::block_on(runtime_, prepare_shutdown(*state_, *clock_));
  EXPECT_TRUE(flag->load());
  // Flagged, not removed.
  EXPECT_EQ(async::block_on(runtime_, state_->running_tasks->runs()).size(), 1u);
  EXPECT_TRUE(state_->terminals->terminals.lock_blocking()->empty());
  // `ChildShell::end` kills the sleeping child, so it ends by SIGKILL long before its 600 seconds.
  auto status = async::block_on(runtime_, process->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(logged(lsp::kLspManagerTarget),
            (std::vector<std::string>{"Stopped all 2 LSP session(s)"}));
}

TEST_F(ShutdownPreparation, AChannelThatNeverStopsCostsThreeSecondsOfTheClock) {
  auto channel = std::make_shared<StuckChannel>(*clock_);
  async::block_on(runtime_, state_->gateway->register_channel(channel));
  std::promise<void> done;
  auto finished = done.get_future();
  // Shutdown runs detached so that this thread stays free to move the fake clock. The promise
  // lives in this scope until `finished` is ready.
  async::spawn_detached(
      runtime_,
      [](state::AppState s, platform::Clock& c, std::promise<void>& d) -> async::Task<void> {
        co_await prepare_shutdown(s, c);
        d.set_value();
      }(*state_, *clock_, done));
  // The scheduler, the channel's disconnect and the three-second limit.
  ASSERT_TRUE(clock_->wait_for_sleepers(3));
  EXPECT_TRUE(channel->asked);
  EXPECT_EQ(logged(gateway::kGatewayTarget),
            (std::vector<std::string>{"Registering gateway channel: wechat",
                                      "Requested shutdown for channel 'wechat'"}));
  // At 2999ms the limit is not reached, so only the first two steps (runs and gateway) have
  // logged.
  clock_->advance(2999ms);
  ASSERT_TRUE(clock_->wait_for_sleepers(3));
  EXPECT_EQ(logged(kShutdownTarget).size(), 2u);
  // The last millisecond reaches three seconds, and shutdown goes on through the remaining steps.
  clock_->advance(1ms);
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(logged(kShutdownTarget), kAllLines);
}

}  // namespace
}  // namespace vv::app
