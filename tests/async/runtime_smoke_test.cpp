/*
 * Checks that block_on runs one coroutine on a default runtime and hands back the value it
 * returns.
 */
#include <gtest/gtest.h>

#include "async/mutex.hpp"
#include "async/task.hpp"

namespace vv::async {
namespace {

TEST(RuntimeSmoke, BlockOnReturnsValue) {
  Runtime rt;
  auto f = []() -> Task<int> { co_return 41 + 1; };
  EXPECT_EQ(block_on(rt, f()), 42);
}

}  // namespace
}  // namespace vv::async
