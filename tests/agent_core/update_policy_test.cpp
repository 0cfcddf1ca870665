/*
 * Checks the process-wide update gate. Copies of an UpdatePolicyRun share one count in
 * active_runs, which drops only when the last copy is reset. A pending install refuses new runs
 * without changing the count. clear_update_install_pending(true) leaves the flag set.
 */
#include "agent_core/update_policy.hpp"

#include <gtest/gtest.h>

namespace vv::agent_core {
namespace {

TEST(RunGate, HoldsCountUntilTheLastCopyAndRefuseWhileAnInstallIsPending) {
  // The count is global to the process, so the test measures changes from the starting value.
  const auto base = update_policy_snapshot().active_runs;
  auto run = begin_update_policy_run();
  ASSERT_TRUE(run);
  UpdatePolicyRun copy = *run;
  EXPECT_EQ(update_policy_snapshot().active_runs, base + 1);
  run->reset();
  EXPECT_EQ(update_policy_snapshot().active_runs, base + 1);

  mark_update_install_pending();
  auto refused = begin_update_policy_run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "正在等待安装更新，请稍后重试");
  EXPECT_EQ(update_policy_snapshot().active_runs, base + 1);
  clear_update_install_pending(true);
  EXPECT_TRUE(update_policy_snapshot().install_pending);
  clear_update_install_pending();
  EXPECT_FALSE(update_policy_snapshot().install_pending);

  copy.reset();
  EXPECT_EQ(update_policy_snapshot().active_runs, base);
  EXPECT_TRUE(begin_update_policy_run());
}

}  // namespace
}  // namespace vv::agent_core
