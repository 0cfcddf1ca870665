// Waiting for the WeCom channel's log lines in tests, with the gateway's lines in the failure
// message so that a broken run shows where it stopped.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "gateway/gateway_manager.hpp"
#include "gateway/wecom/wecom_protocol.hpp"
#include "store/store_test_support.hpp"

namespace vv::gateway::testing {

// Waits until `line` was logged at least `count` times; fails after `limit`.
inline ::testing::AssertionResult logged_times(
    store::testing::LogRecorder& log, const std::string& line, std::size_t count = 1,
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const bool seen = log.wait_for(
      [&](const auto& entries) {
        return std::size_t(std::ranges::count_if(
                   entries, [&](const auto& e) { return e.message == line; })) >= count;
      },
      limit);
  if (seen) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "not logged " << count << "x: " << line;
  for (const auto& e : log.at_least(log::Level::kInfo)) {
    if (e.target == kWeComTarget || e.target == kGatewayTarget) failure << "\n  " << e.message;
  }
  return failure;
}

}  // namespace vv::gateway::testing
