/*
 * Checks how release_active_turn delivers a turn's event batches and removes the turn from the
 * registry. Each test registers a turn the way the send path does: an ActiveTurn entry plus an
 * ApprovalPolicy, keyed by thread and tied to a TurnState and generation. It then releases batches
 * under some TurnIdentity and reads the receiver without blocking. Results are compared as variant
 * indices of the event type, together with the sizes of the two maps.
 */
#include "codex_runtime/registry.hpp"

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "codex_runtime/runtime_handle.hpp"

namespace vv::codex_runtime {
namespace {

namespace ev = store::agent_event;

// The runtime home points at a path that does not exist, because these tests never start a server.
// They only touch the registry maps.
struct RegistryTest : ::testing::Test {
  // Before the runtime: its threads may still read the clock until they are joined.
  platform::ManualClock clock{utc_now()};
  async::Runtime rt{{.workers = 2, .blocking_threads = 1}};
  CodexRuntime runtime = CodexRuntime::create(rt, clock, "/nonexistent/codex-home");

  // Registers a turn (and its approval policy) on the thread; returns its identity and events.
  std::pair<TurnIdentity, async::Receiver<AgentEvent>> register_turn(const std::string& thread,
                                                                     std::uint64_t generation) {
    // A fresh TurnState gives each registration its own identity. A later registration on the same
    // thread therefore has a different state pointer, even when its generation is the same.
    auto state = std::make_shared<TurnState>();
    auto [tx, rx] = async::make_channel<AgentEvent>();
    async::block_on(rt,
                    [](CodexRuntime r, std::string thread, std::shared_ptr<TurnState> s,
                       std::uint64_t g, async::Sender<AgentEvent> tx) -> async::Task<void> {
                      // Named guards: g++ 12 does not destroy a temporary that spans a co_await.
                      auto turns = co_await r.active_turns->lock();
                      (*turns)[thread] = ActiveTurn{{}, std::nullopt, s, g, tx};
                      // The turns lock is released before the policies lock is taken, so only one
                      // guard is held at a time.
                      turns.unlock();
                      auto policies = co_await r.approval_policies->lock();
                      (*policies)[thread] = ApprovalPolicy{s, g, true, true, true};
                    }(runtime, thread, state, generation, tx));
    // The identity (state plus generation) is what release_active_turn compares against the
    // registered entry.
    return {TurnIdentity{state, generation}, std::move(rx)};
  }

  void release(const std::string& thread, std::vector<AgentEvent> batch, TurnIdentity id) {
    async::block_on(rt, release_active_turn(runtime, thread, std::move(batch), id));
  }

  std::size_t active() {
    auto guard = async::block_on(rt, runtime.active_turns->lock());
    return guard->size();
  }
  std::size_t policies() {
    auto guard = async::block_on(rt, runtime.approval_policies->lock());
    return guard->size();
  }
};

// Drains whatever is already queued without waiting and returns each event's variant index. An
// empty result means nothing was delivered.
std::vector<std::size_t> kinds(async::Receiver<AgentEvent>& rx) {
  std::vector<std::size_t> out;
  while (auto e = rx.try_recv()) out.push_back(e->index());
  return out;
}

// A non-terminal batch is delivered and the turn stays registered. The RunStatus plus Done batch
// is delivered whole and removes both the turn and its policy. The late TextDelta is then dropped,
// so only the indices of TextDelta, RunStatus and Done arrive.
TEST_F(RegistryTest, ATerminalBatchIsDeliveredWholeAndEndsTheRegistration) {
  auto [id, rx] = register_turn("t", 1);
  release("t", {ev::TextDelta{"a"}}, id);
  EXPECT_EQ(active(), 1u);
  release("t", {ev::RunStatus{}, ev::Done{}}, id);
  EXPECT_EQ(active(), 0u);
  EXPECT_EQ(policies(), 0u);
  release("t", {ev::TextDelta{"late"}}, id);
  EXPECT_EQ(kinds(rx), (std::vector<std::size_t>{2, 0, 11}));
}

// The second registration replaces the first. The old identity's Done is ignored because the state
// differs. The same state under generation 2 is ignored too. Both channels stay empty and the
// entry remains.
TEST_F(RegistryTest, BatchesOfAnotherTurnOrGenerationAreDropped) {
  auto [old_id, old_rx] = register_turn("t", 1);
  auto [new_id, new_rx] = register_turn("t", 1);  // replaces the entry of the same thread
  release("t", {ev::Done{}}, old_id);
  EXPECT_EQ(active(), 1u);
  release("t", {ev::Done{}}, TurnIdentity{new_id.turn_state, 2});
  EXPECT_EQ(active(), 1u);
  EXPECT_TRUE(kinds(old_rx).empty());
  EXPECT_TRUE(kinds(new_rx).empty());
}

// While the turn is cancelled, an empty batch changes nothing. The next batch is not delivered as
// two TextDeltas but as a single event of index 12, and the registration ends.
TEST_F(RegistryTest, ACancelledTurnGetsOneCancelledEventAndAnEmptyBatchChangesNothing) {
  auto [id, rx] = register_turn("t", 1);
  id.turn_state->cancelled = true;
  release("t", {}, id);
  EXPECT_EQ(active(), 1u);
  release("t", {ev::TextDelta{"x"}, ev::TextDelta{"y"}}, id);
  EXPECT_EQ(active(), 0u);
  EXPECT_EQ(kinds(rx), (std::vector<std::size_t>{12}));
}

// The receiver is closed, as if the pump had stopped. A terminal Error batch still ends the
// registration even though it can no longer be delivered.
TEST_F(RegistryTest, AnEndedPumpStillEndsTheRegistrationAndOnlyTheTurnsOwnPolicyGoes) {
  auto [id, rx] = register_turn("t", 1);
  rx.close();
  // A newer turn's policy on the same thread stays.
  auto newer = std::make_shared<TurnState>();
  async::block_on(rt, [](CodexRuntime r, std::shared_ptr<TurnState> s) -> async::Task<void> {
    auto policies = co_await r.approval_policies->lock();
    (*policies)["t"] = ApprovalPolicy{s, 1, false, false, false};
  }(runtime, newer));
  release("t", {ev::Error{"boom"}}, id);
  EXPECT_EQ(active(), 0u);
  // The remaining policy belongs to the newer TurnState. Only the policy whose state matches the
  // released turn is removed.
  EXPECT_EQ(policies(), 1u);
}

}  // namespace
}  // namespace vv::codex_runtime
