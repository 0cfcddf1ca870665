#include "util/sodium_init.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <latch>
#include <thread>
#include <vector>

namespace vv {
namespace {

// Each test runs in a process of its own, so these calls race the process's first one.
TEST(SodiumInit, ConcurrentFirstCallsAllSucceedAndLeaveLibsodiumUsable) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::array<bool, kThreads> ready{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ready[i] = init_sodium().has_value();
    });
  }
  for (auto& t : threads) t.join();
  for (bool r : ready) EXPECT_TRUE(r);

  // Once initialised, libsodium reports itself so and hands out random bytes.
  EXPECT_EQ(sodium_init(), 1);
  std::array<unsigned char, 32> a{}, b{};
  randombytes_buf(a.data(), a.size());
  randombytes_buf(b.data(), b.size());
  EXPECT_NE(a, b);
  EXPECT_TRUE(init_sodium());
}

}  // namespace
}  // namespace vv
