#include "async/semaphore.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"

namespace vv::async {
namespace {

// Two permits: the first two takers go at once, the others wait and get a freed permit in the
// order they asked, never more than two holding at a time. (One worker runs the tasks in the
// order they were started, so they ask in that order.)
TEST(AsyncSemaphore, HandsOutItsPermitsInRequestOrder) {
  Runtime runtime({.workers = 1, .blocking_threads = 1});
  AsyncSemaphore permits(2);
  auto first = block_on(runtime, permits.acquire());
  auto second = block_on(runtime, permits.acquire());
  EXPECT_EQ(permits.available(), 0u);

  auto [order_out, order_in] = make_channel<int>();
  std::vector<Signal> go(3);
  for (int i = 0; i < 3; ++i) {
    spawn_detached(runtime,
                   [](AsyncSemaphore& p, Sender<int> out, int i, Signal& done) -> Task<void> {
                     auto permit = co_await p.acquire();
                     out.send(i);
                     co_await done.wait();
                   }(permits, order_out, i, go[i]));
  }
  order_out.reset();

  first.release();
  EXPECT_EQ(block_on(runtime, order_in.recv()), 0);
  second.release();
  EXPECT_EQ(block_on(runtime, order_in.recv()), 1);
  EXPECT_EQ(permits.waiting(), 1u);
  go[0].set();
  EXPECT_EQ(block_on(runtime, order_in.recv()), 2);
  go[1].set();
  go[2].set();
  EXPECT_EQ(block_on(runtime, order_in.recv()), std::nullopt);
}

}  // namespace
}  // namespace vv::async
