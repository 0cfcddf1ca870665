// The fake iLink service's long poll, as the listener's tests rely on it: pushed batches in
// order, a poll that holds until a batch arrives or the polls are released, and a standing
// answer given at once.
#include <gtest/gtest.h>

#include <future>

#include "gateway/wechat/wechat_test_support.hpp"
#include "support/spawn_future.hpp"

namespace vv::gateway::wechat::testing {
namespace {

using nlohmann::json;

class FakeIlinkPoll : public WeChatBed {
 protected:
  // Fixture for the fake iLink service's getupdates long poll, run on the WeChatBed test bed.
  std::future<net::HttpResult> poll(std::string cursor) {
    // Runs the poll on the runtime and hands back a future, so the test thread can push batches or
    // release polls while this poll is held.
    return test_support::spawn_future(
        runtime_, ilink_post(*http_, "bot", "", "getupdates",
                             json{{"get_updates_buf", cursor}, {"base_info", ilink_base_info()}},
                             std::chrono::seconds(60)));
  }
  // Blocks until the poll ends; a failed result records a test failure and yields an empty json,
  // so the checks after it still run.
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

  // The only pushed batch went to the first poll, so this poll is held; waiting for the hold first
  // ensures the next push answers it.
  auto held = poll("c1");
  ASSERT_TRUE(ilink_.wait_held_polls(1));
  ilink_.push_updates({{"msg", {{"message_id", 2}}}});
  EXPECT_EQ(body_of(held)["msg"]["message_id"], 2);

  auto released = poll("c2");
  ASSERT_TRUE(ilink_.wait_held_polls(1));
  ilink_.release_polls();
  // On release, the empty answer echoes back the cursor the poll sent.
  EXPECT_EQ(body_of(released),
            (json{{"ret", 0}, {"msgs", json::array()}, {"get_updates_buf", "c2"}}));

  const auto requests = ilink_.getupdates_requests();
  // Three polls: the first, the held one and the released one.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer bot");
  EXPECT_EQ(json::parse(requests[1].body)["get_updates_buf"], "c1");
}

TEST_F(FakeIlinkPoll, AStandingAnswerEndsAHeldPollAndAnswersEveryLaterOneAtOnce) {
  auto held = poll("c0");
  ASSERT_TRUE(ilink_.wait_held_polls(1));
  ilink_.answer_updates_always(test_support::FakeResponse::json(200, R"({"ret":"1"})"));
  EXPECT_EQ(body_of(held), (json{{"ret", "1"}}));
  // Pushed batches still come first.
  ilink_.push_updates({{"ret", 0}, {"msgs", json::array()}, {"get_updates_buf", "p"}});
  auto pushed = poll("c1");
  EXPECT_EQ(body_of(pushed)["get_updates_buf"], "p");
  for (int i = 0; i < 3; ++i) {
    auto again = poll("c2");
    EXPECT_EQ(body_of(again), (json{{"ret", "1"}})) << i;
  }
  EXPECT_EQ(ilink_.held_polls(), 0u);
  // Five polls: the held one, the pushed one and three answered at once.
  EXPECT_EQ(ilink_.getupdates_requests().size(), 5u);
}

}  // namespace
}  // namespace vv::gateway::wechat::testing
