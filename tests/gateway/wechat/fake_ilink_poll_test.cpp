// The fake iLink service's long poll, as the listener's tests rely on it: pushed batches in
// order, a poll that holds until a batch arrives or the polls are released.
#include <gtest/gtest.h>

#include <future>

#include "gateway/wechat/wechat_test_support.hpp"
#include "support/spawn_future.hpp"

namespace vv::gateway::wechat::testing {
namespace {

using nlohmann::json;

class FakeIlinkPoll : public WeChatBed {
 protected:
  std::future<net::HttpResult> poll(std::string cursor) {
    return test_support::spawn_future(
        runtime_, ilink_post(*http_, "bot", "", "getupdates",
                             json{{"get_updates_buf", cursor}, {"base_info", ilink_base_info()}},
                             std::chrono::seconds(60)));
  }
  static json body_of(std::future<net::HttpResult>& f) {
    auto r = f.get();
    EXPECT_TRUE(r);
    return r ? json::parse(r->body) : json();
  }
};

TEST_F(FakeIlinkPoll, BatchesComeInOrderAndAHeldPollEndsWithTheNextOrOnRelease) {
  ilink_.push_updates(
      {{"ret", 0}, {"msgs", json::array({{{"message_id", 1}}})}, {"get_updates_buf", "c1"}});
  auto first = poll("");
  EXPECT_EQ(body_of(first)["get_updates_buf"], "c1");

  auto held = poll("c1");
  ASSERT_TRUE(ilink_.wait_held_polls(1));
  ilink_.push_updates({{"msg", {{"message_id", 2}}}});
  EXPECT_EQ(body_of(held)["msg"]["message_id"], 2);

  auto released = poll("c2");
  ASSERT_TRUE(ilink_.wait_held_polls(1));
  ilink_.release_polls();
  EXPECT_EQ(body_of(released),
            (json{{"ret", 0}, {"msgs", json::array()}, {"get_updates_buf", "c2"}}));

  const auto requests = ilink_.getupdates_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer bot");
  EXPECT_EQ(json::parse(requests[1].body)["get_updates_buf"], "c1");
}

}  // namespace
}  // namespace vv::gateway::wechat::testing
