// A bed for the WeChat client's tests: a runtime, the fake iLink service and media CDN with a
// client that reaches them under their real names, and a log recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "gateway/wechat/ilink_client.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_ilink.hpp"
#include "support/temp_profile.hpp"

namespace vv::gateway::wechat::testing {

using test_support::FakeIlink;
using test_support::FakeRequest;
using test_support::FakeResponse;

using test_support::reply;

// Runs a shell command line; its exit status.
inline int shell(const std::string& line) {
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WeChatBed : public ::testing::Test {
 protected:
  template <class T>
  T block(async::Task<T> task) {
    return async::block_on(runtime_, std::move(task));
  }
  std::vector<std::string> logged(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : log_.recorder->with_level(level)) {
      if (e.target == kWechatTarget) out.push_back(e.message);
    }
    return out;
  }

  test_support::TempProfile profile_;
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  store::testing::LogScope log_;
  FakeIlink ilink_;
  std::shared_ptr<net::HttpClient> http_ = ilink_.make_client();
};

}  // namespace vv::gateway::wechat::testing
