// One cancel of a session reaches each way its work may run: a run the application registered,
// the interactive turn and the headless run; other sessions are left alone.
#include "codex_runtime/run_cancel.hpp"

#include <gtest/gtest.h>

#include "codex_runtime/run_fixture.hpp"
#include "codex_runtime/turn_registry.hpp"

namespace vv::codex_runtime::testing {
namespace {

class RunCancel : public RunFixture {};

TEST_F(RunCancel, OneCancelReachesEveryMechanismOfItsSessionOnly) {
  auto registered = run(state_->running_tasks->register_session_run("S"));
  auto turn = std::make_shared<TurnState>();
  ASSERT_TRUE(run(admit_session_turn(
      *runtime, "S",
      SessionTurn{std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, turn})));
  auto background = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(run(admit_background_run(*runtime, "B", background)));
  auto elsewhere = run(state_->running_tasks->register_session_run("E"));

  auto s = run(cancel_session_run(*state_, "S"));
  EXPECT_TRUE(s.registered);
  EXPECT_FALSE(s.background);
  EXPECT_TRUE(registered->load());
  EXPECT_TRUE(turn->cancelled.load());
  EXPECT_FALSE(background->load());

  auto b = run(cancel_session_run(*state_, "B"));
  EXPECT_FALSE(b.registered);
  EXPECT_TRUE(b.background);
  EXPECT_TRUE(background->load());

  auto none = run(cancel_session_run(*state_, "none"));
  EXPECT_FALSE(none.registered || none.background);
  EXPECT_FALSE(elsewhere->load());
  // Nothing was started on the runtime for a turn that had not reached it.
  EXPECT_TRUE(fake.transcript().empty());
}

TEST_F(RunCancel, WithoutARuntimeOnlyTheRegisteredRunIsFlagged) {
  state::AppState early = *state_;
  early.app_handle = nullptr;
  auto registered = run(early.running_tasks->register_session_run("S"));
  auto background = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(run(admit_background_run(*runtime, "S", background)));
  auto found = run(cancel_session_run(early, "S"));
  EXPECT_TRUE(found.registered);
  EXPECT_FALSE(found.background);
  EXPECT_TRUE(registered->load());
  EXPECT_FALSE(background->load());
}

}  // namespace
}  // namespace vv::codex_runtime::testing
