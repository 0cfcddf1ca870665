// The single-instance guard within one process (flock locks are per open file, so a second
// claim here behaves like a second start).
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/temp_profile.hpp"

namespace vv::shell {
namespace {

TEST(SingleInstance, SecondClaimReachesTheFirstWithItsArguments) {
  test_support::TempProfile profile;
  const auto dir = profile.local_dir();
  auto first = claim_single_instance(dir, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->guard);

  std::promise<SecondStart> seen;
  first->guard->listen([&](const SecondStart& s) { seen.set_value(s); });

  auto second = claim_single_instance(dir, SecondStart{{"velmora-work", "--x"}, "/somewhere"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->guard);
  EXPECT_TRUE(second->notified);
  auto got = seen.get_future().get();
  EXPECT_EQ(got.args, (std::vector<std::string>{"velmora-work", "--x"}));
  EXPECT_EQ(got.cwd, "/somewhere");

  // Once the first instance is gone, the next start is first again.
  first->guard.reset();
  auto third = claim_single_instance(dir, {});
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->guard);
  EXPECT_FALSE(std::filesystem::exists(dir / "instance.sock"));
}

}  // namespace
}  // namespace vv::shell
