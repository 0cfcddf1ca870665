// An in-process shell with its bridge on a real loopback port, the whole command table plus a
// few test commands, and a temporary profile.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <semaphore>

#include "async/runtime.hpp"
#include "commands/register/registrations.hpp"
#include "platform/clock.hpp"
#include "shell/shell.hpp"
#include "shell/support/test_bridge_client.hpp"
#include "support/temp_profile.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::shell_test {

using test_support::TempProfile;

struct Counter {
  int value = 0;
};

// A record whose declared key order is not the sorted one.
struct Ordered {
  std::uint32_t zeta = 0;
  std::string alpha;
};
VV_JSON_RECORD(Ordered);

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<TestSocket> socket(const std::string& target = "/ws") {
    return TestSocket::open_with_token(port(), token(), target);
  }
  std::uint16_t port() const { return shell_->bridge().port(); }
  const std::string& token() const { return shell_->bridge().token(); }

  TempProfile profile_;
  std::unique_ptr<async::Runtime> runtime_ =
      std::make_unique<async::Runtime>(async::RuntimeOptions{2, 2});
  // The shell's clock (test_sleep sleeps on it); declared after the runtime so that its
  // sleepers' timers go before the runtime does.
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(utc_now());
  commands::CommandRegistry registry_;
  std::unique_ptr<shell::Shell> shell_;
  std::atomic<int> body_runs_{0};
  // Released by a test to let "test_sync_hold" answer.
  std::binary_semaphore hold_{0};
  // Bridge options for SetUp (a test fixture may lower the queue limits).
  shell::BridgeOptions bridge_options_;
};

}  // namespace vv::shell_test
