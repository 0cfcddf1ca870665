// The gateway manager and the channel commands over scripted channels.
#include "gateway/gateway_manager.hpp"

#include <gtest/gtest.h>

#include "gateway/gateway_fixture.hpp"
#include "gateway/platform_channels.hpp"
#include "support/fake_wecom_server.hpp"
#include "util/json/record.hpp"

namespace vv::gateway::testing {
namespace {

using nlohmann::json;

// A status has three renderings. The JSON value is a bare string for plain kinds and a one-key
// object for Error. The log form is Error("...") with the inner quotes escaped. The word is in
// lower case.
TEST(ChannelRecords, StatusFormsAndConversationKeys) {
  struct StatusCase {
    ChannelStatus::Kind kind;
    std::string message;
    json value;
    std::string log_form;
    std::string word;
  } statuses[] = {
      {ChannelStatus::Kind::kDisconnected, "", "Disconnected", "Disconnected", "disconnected"},
      {ChannelStatus::Kind::kConnecting, "", "Connecting", "Connecting", "connecting"},
      {ChannelStatus::Kind::kConnected, "", "Connected", "Connected", "connected"},
      {ChannelStatus::Kind::kError,
       "say \"no\"",
       {{"Error", "say \"no\""}},
       R"(Error("say \"no\""))",
       "error"},
  };
  // Each case must give all three renderings for one status.
  for (const auto& c : statuses) {
    const ChannelStatus status{c.kind, c.message};
    EXPECT_EQ(status_value(status), c.value);
    EXPECT_EQ(status_log_form(status), c.log_form);
    EXPECT_EQ(status_word(status), c.word);
  }
  // A missing connected_at is written as null, not left out.
  EXPECT_EQ(vv::json::to_text(ChannelList{{{"wecom", "Connected", std::nullopt}}}),
            R"({"channels":[{"name":"wecom","status":"Connected","connected_at":null}]})");

  // The key is the trimmed conversation_id when that is not blank. Otherwise it is reply_target,
  // untrimmed, when that is not blank. Otherwise it is sender_id. For example, "   " falls through
  // to "user:zhang", and an ideographic space counts as blank.
  struct KeyCase {
    std::optional<std::string> conversation_id;
    std::string reply_target;
    std::string key;
  } keys[] = {
      {" group:g1 ", "user:zhang", "group:g1"},
      {"   ", "user:zhang", "user:zhang"},
      {std::nullopt, " user:zhang", " user:zhang"},  // as received
      {std::nullopt, " \t", "zhang-id"},
      {"\u3000", "", "zhang-id"},
  };
  for (const auto& c : keys) {
    InboundMessage m;
    m.sender_id = "zhang-id";
    m.conversation_id = c.conversation_id;
    m.reply_target = c.reply_target;
    EXPECT_EQ(conversation_key(m), c.key);
  }
}

// The queue holds 2 messages. A third send suspends until a receive frees a slot, and a send after
// the receiver closes returns false.
TEST(InboundQueueTest, AFullQueueWaitsAndAClosedOneRefuses) {
  async::Runtime runtime({.workers = 2, .blocking_threads = 1});
  auto [tx, rx] = InboundQueue::make(2);
  auto message = [](std::string id) {
    InboundMessage m;
    m.message_id = std::move(id);
    return m;
  };
  EXPECT_TRUE(async::block_on(runtime, tx.send(message("1"))));
  EXPECT_TRUE(async::block_on(runtime, tx.send(message("2"))));
  std::promise<bool> third;
  auto third_sent = third.get_future();
  async::spawn_detached(
      runtime,
      [](InboundQueue::Sender s, InboundMessage m, std::promise<bool>& p) -> async::Task<void> {
        p.set_value(co_await s.send(std::move(m)));
      }(tx, message("3"), third));
  // A 50 ms timeout shows the third send is still waiting on the full queue.
  EXPECT_EQ(third_sent.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(async::block_on(runtime, rx.recv())->message_id, "1");
  // Taking message 1 frees a slot, so the pending send completes with true; receives keep FIFO
  // order.
  EXPECT_TRUE(third_sent.get());
  EXPECT_EQ(async::block_on(runtime, rx.recv())->message_id, "2");
  EXPECT_EQ(async::block_on(runtime, rx.recv())->message_id, "3");
  rx.close();
  EXPECT_FALSE(async::block_on(runtime, tx.send(message("4"))));
}

// Until a connect, the channel list is empty.
TEST_F(GatewayTest, CommandsAnswerTheirFixedForms) {
  EXPECT_EQ(ok_text("list_gateway_channels", json::object()), R"({"channels":[]})");
  {
    // A bot id with an empty secret makes WeCom unconfigured. The diagnosis lists wecom before
    // wechat.
    auto s = state_->settings->lock_blocking();
    s->wecom_bot_id = "bot";
    s->wecom_bot_secret = "";
  }
  EXPECT_EQ(
      ok_text("diagnose_gateway_channels", json::object()),
      R"([{"channel":"wecom","enabled":false,"configured":false,"message":"missing wecom bot_id / bot_secret"},)"
      R"({"channel":"wechat","enabled":false,"configured":true,"message":"WeChat iLink gateway on port 18789"}])");
  state_->settings->lock_blocking()->wecom_bot_secret = "s";
  EXPECT_EQ(ok("diagnose_gateway_channels", json::object())[0]["message"],
            "wecom long-connection ready");

  // WeChat enabled, WeCom disabled: one connected channel, answered and emitted alike.
  enable_wechat();
  const std::string connected =
      R"({"channels":[{"name":"wechat","status":"Connected","connected_at":null}]})";
  // The connect answer and the gateway_channels_updated event carry the same text.
  EXPECT_EQ(ok_text("connect_gateway_channels", json::object()), connected);
  EXPECT_EQ(payloads("gateway_channels_updated"), std::vector<std::string>{connected});
  ASSERT_TRUE(channel("wechat")->wait_listening(true));

  // The event after a disconnect lists no channels, but list_gateway_channels still reports the
  // channel as Disconnected.
  EXPECT_EQ(ok("disconnect_gateway_channels", json::object()), json(nullptr));
  EXPECT_EQ(payloads("gateway_channels_updated").back(), R"({"channels":[]})");
  EXPECT_EQ(ok_text("list_gateway_channels", json::object()),
            R"({"channels":[{"name":"wechat","status":"Disconnected","connected_at":null}]})");
  EXPECT_TRUE(channel("wechat")->wait_listening(false));
  EXPECT_EQ(count_logged("Channel 'wechat' listener stopped (disconnect requested)"), 1u);
}

// A channel standing in error is not reported as ready: the diagnosis carries the error.
TEST_F(GatewayTest, TheDiagnosisNamesTheErrorAChannelStandsIn) {
  // The first connect fails. Index 1 of the diagnosis is wechat, and its message appends the error
  // to the base message.
  prepare_ = [](test_support::ScriptedChannel& c) {
    c.fail_next_connects(1, "port 18789 is already in use");
  };
  enable_wechat();
  (void)connect_all();
  EXPECT_EQ(
      ok("diagnose_gateway_channels", json::object())[1],
      json({{"channel", "wechat"},
            {"enabled", true},
            {"configured", true},
            {"message", "WeChat iLink gateway on port 18789: port 18789 is already in use"}}));
}

// The factory the program starts with: what the settings call for.
TEST_F(GatewayTest, ThePlatformFactoryFollowsTheSettings) {
  // The WeCom long connection goes to the fake service, never out.
  test_support::FakeWeComServer wecom_service;
  // Replaces the fixture's scripted factory with the platform one. The WeCom channel dials the
  // fake server.
  state_->gateway = std::make_shared<GatewayManager>(
      runtime_, *clock_,
      platform_channel_factory(
          {.clock = clock_.get(), .wecom_dial = wecom_service.dial_options()}));
  struct Case {
    std::string name;
    bool wechat;
    std::string id, secret;
    std::string list;
  } cases[] = {
      {"nothing enabled", false, "", "", R"({"channels":[]})"},
      {"wecom with an empty secret", false, "bot", "", R"({"channels":[]})"},
      {"wecom with a blank secret", false, "bot", "  ",
       R"({"channels":[{"name":"wecom","status":{"Error":"missing wecom bot_id / bot_secret"},"connected_at":null}]})"},
      {"both", true, "bot", "s",
       R"({"channels":[{"name":"wechat","status":"Connected","connected_at":null},)"
       R"({"name":"wecom","status":"Connected","connected_at":null}]})"},
  };
  // wecom_enabled is true in every case. An empty secret builds no channel, while a blank one
  // builds a channel that stands in error. Each connect's list is also the latest emitted payload.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = state_->settings->lock_blocking();
      s->wechat_enabled = c.wechat;
      s->wecom_enabled = true;
      s->wecom_bot_id = c.id;
      s->wecom_bot_secret = c.secret;
    }
    EXPECT_EQ(ok_text("connect_gateway_channels", json::object()), c.list);
    EXPECT_EQ(payloads("gateway_channels_updated").back(), c.list);
  }
  // Only the blank-secret case fails to connect, so the failure is logged exactly once.
  EXPECT_EQ(count_logged("Failed to connect channel 'wecom': missing wecom bot_id / bot_secret"),
            1u);
}

TEST_F(GatewayTest, SendFindsTheChannelByName) {
  enable_wechat();
  connect_all();
  // No channel is called feishu, so the lookup by name must fail with kChannelNotFound.
  OutboundMessage m{"feishu", "u1", "hi", std::nullopt, std::nullopt, std::nullopt};
  auto missing = block(state_->gateway->send(m));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Channel 'feishu' not found");
  EXPECT_EQ(missing.error().code(), GatewayErrorCode::kChannelNotFound);
  m.channel = "wechat";
  ASSERT_TRUE(block(state_->gateway->send(m)));
  // The channel's send error text passes through unchanged. sent() records only the one successful
  // send.
  channel("wechat")->fail_sends("rate limited");
  auto failed = block(state_->gateway->send(m));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "rate limited");
  ASSERT_EQ(channel("wechat")->sent().size(), 1u);
  EXPECT_EQ(channel("wechat")->sent()[0].content, "hi");
}

// Sleepers on the clock: the cron scheduler, the health task, and a listener in back-off.
constexpr std::size_t kIdleSleepers = 2;

// Eight listens fail in a row. The wait doubles from 1 s and stays at 60 s once it reaches that
// cap.
TEST_F(GatewayTest, EveryFailedListenLengthensTheBackoffUpToAMinute) {
  enable_wechat();
  prepare_ = [](test_support::ScriptedChannel& c) { c.fail_next_listens(8, "port taken"); };
  connect_all();
  auto ch = channel("wechat");
  for (int waited : {1, 2, 4, 8, 16, 32, 60, 60}) {
    // kIdleSleepers + 1 waits until the listener is in its back-off sleep before the clock moves
    // by exactly that wait.
    ASSERT_NO_FATAL_FAILURE(step(kIdleSleepers + 1, std::chrono::seconds(waited)));
  }
  ASSERT_TRUE(ch->wait_listening(true));
  std::vector<std::string> waits;
  for (const auto& l : logged(kGatewayTarget)) {
    if (l.starts_with("Channel 'wechat' listen error: port taken \u2014 reconnecting in ")) {
      // Keeps the last word of the log line, the wait such as "16s".
      waits.push_back(l.substr(l.rfind(' ') + 1));
    }
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s"}));
  EXPECT_EQ(count_logged("Channel 'wechat' reconnected successfully"), 8u);
  // One first connect plus one reconnect after each of the eight failures gives 9.
  EXPECT_EQ(ch->connects(), 9);
}

TEST_F(GatewayTest, AChannelDisconnectedDuringTheBackoffIsNotReconnected) {
  enable_wechat();
  connect_all();
  auto ch = channel("wechat");
  ASSERT_TRUE(ch->wait_listening(true));
  ch->fail_next_listens(1, "dropped");
  // The dropped listener is now in its 1 s back-off. The disconnect lands before the back-off
  // ends.
  ASSERT_TRUE(clock_->wait_for_sleepers(kIdleSleepers + 1));
  EXPECT_EQ(ok("disconnect_gateway_channels", json::object()), json(nullptr));
  clock_->advance(1s);
  ASSERT_TRUE(wait_logged("Channel 'wechat' was disconnected during backoff, not reconnecting"));
  EXPECT_EQ(count_logged("Channel 'wechat' was disconnected during backoff, not reconnecting"), 1u);
  // After the back-off the listener sees the disconnect and ends, so connects stays 1.
  EXPECT_EQ(ch->connects(), 1);
}

// A listen that does not let go within five seconds keeps its channel connected through the
// stop; the new channel takes over all the same, and the old listener ends without
// reconnecting. One health task serves every connect-all.
TEST_F(GatewayTest, ReplacedChannelsTasksEndAndOneHealthTaskServesAll) {
  enable_wechat();
  connect_all();
  auto old_channel = channel("wechat");
  ASSERT_TRUE(old_channel->wait_listening(true));
  // The old listener now keeps its channel's lock. The stop inside the second connect-all can only
  // wait out its 5 s timeout.
  old_channel->hold_listen(true);
  // Runs the second connect-all on the runtime, because it blocks until the clock passes the
  // stop's timeout.
  auto second = test_support::spawn_future(runtime_, gateway_connect_all(state_));
  // The stop's five-second wait for the exclusive lock.
  ASSERT_NO_FATAL_FAILURE(step(kIdleSleepers + 1, 5s));
  auto list = second.get();
  EXPECT_EQ(vv::json::to_text(list),
            R"({"channels":[{"name":"wechat","status":"Connected","connected_at":null}]})");
  EXPECT_EQ(count_logged("Timeout waiting for write lock on channel 'wechat' during stop_all"), 1u);
  auto new_channel = channel("wechat");
  ASSERT_NE(new_channel, old_channel);
  ASSERT_TRUE(new_channel->wait_listening(true));
  // The stop never got the old channel's lock, so that channel was not disconnected.
  EXPECT_EQ(old_channel->status().kind, ChannelStatus::Kind::kConnected);

  // The old listen fails at last: its back-off ends in the replacement check.
  old_channel->fail_next_listens(1, "late failure");
  old_channel->hold_listen(false);
  ASSERT_NO_FATAL_FAILURE(step(kIdleSleepers + 1, 1s));
  ASSERT_TRUE(old_channel->wait_listening(false));
  ASSERT_TRUE(clock_->wait_for_sleepers(kIdleSleepers));
  EXPECT_EQ(old_channel->connects(), 1);
  // The sleepers fall back to the idle two, so the two connect-alls left just one health task.
  EXPECT_EQ(clock_->sleepers(), kIdleSleepers);  // still one health task
}

}  // namespace
}  // namespace vv::gateway::testing
