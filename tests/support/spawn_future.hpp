// Starts a task on a runtime and hands back a future of its value, for tests that do
// something else (move a manual clock, answer a request) while the task waits.
#pragma once

#include <future>
#include <memory>

#include "async/task.hpp"

namespace vv::test_support {

template <class T>
std::future<T> spawn_future(async::Runtime& rt, async::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  async::spawn_detached(
      rt, [](async::Task<T> t, std::shared_ptr<std::promise<T>> p) -> async::Task<void> {
        p->set_value(co_await std::move(t));
      }(std::move(task), promise));
  return future;
}

}  // namespace vv::test_support
