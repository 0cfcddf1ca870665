// A WeCom message through the real program: the fake long-connection service -> the WeCom
// channel the settings call for -> inbound consumer -> bound session -> background run of the
// scripted fake runtime -> the answer (and a workspace file) back over the long connection.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "codex_runtime/run_fixture.hpp"
#include "gateway/gateway_manager.hpp"
#include "gateway/im_inbound.hpp"
#include "gateway/im_reply.hpp"
#include "gateway/im_sessions.hpp"
#include "gateway/platform_channels.hpp"
#include "gateway/wecom/wecom_channel.hpp"
#include "gateway/wecom/wecom_log_wait.hpp"
#include "support/fake_wecom_server.hpp"
#include "util/md5.hpp"

namespace vv::gateway::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test_support::FakeWeComServer;
namespace fs = std::filesystem;

// Distinctive secret that the first test searches for in every log line and event payload.
constexpr const char* kRoadSecret = "wecom-secret-7Hq2-never-logged";

// Runs the real gateway against a FakeWeComServer and the fixture's manual clock, with settings
// that turn WeCom on.
class WeComRoad : public codex_runtime::testing::RunFixture {
 protected:
  WeComRoad() {
    {
      // The settings lock is held only while these fields are written and is released at the end
      // of the inner scope.
      auto s = state_->settings->lock_blocking();
      s->im_auto_minimal_mode = false;
      s->language = "en";
      s->wecom_enabled = true;
      s->wecom_bot_id = "bot-road";
      s->wecom_bot_secret = kRoadSecret;
    }
    // The built channels dial the fake server and sleep on the test clock, so back-off, heartbeat
    // and request limits pass only when the test advances it.
    auto factory =
        platform_channel_factory({.clock = clock_.get(), .wecom_dial = server.dial_options()});
    state_->gateway = std::make_shared<GatewayManager>(
        runtime_, *clock_, [this, factory](const store::Settings& s) {
          auto built = factory(s);
          for (const auto& c : built) {
            if (auto w = std::dynamic_pointer_cast<WeComChannel>(c)) {
              std::lock_guard lock(channel_mutex_);
              wecom_ = w;
            }
          }
          return built;
        });
    // Sleepers already on the clock before any channel starts. step() counts new sleepers from
    // this baseline.
    baseline_ = clock_->sleepers();
    // The consumer that turns inbound messages into session runs is started up front and lives
    // until the runtime stops.
    async::spawn_detached(runtime_, im_inbound_consumer(state_, std::make_shared<ImSessions>()));
  }
  // Stopping the runtime ends the detached consumer and channel tasks before the server and
  // channel members are destroyed.
  ~WeComRoad() override { runtime_.stop(); }

  void connect_all() { async::block_on(runtime_, gateway_connect_all(state_)); }
  std::shared_ptr<WeComChannel> wecom() {
    std::lock_guard lock(channel_mutex_);
    return wecom_;
  }
  json reply_script(const std::string& reply) {
    return test_support::FakeCodex::exec_answer(reply, {.thread_id = "th-wecom"});
  }
  std::vector<std::string> prompts() { return fake.exec_prompts(); }
  ::testing::AssertionResult wait_logged(const std::string& line, std::size_t count = 1) {
    return testing::logged_times(*log_, line, count);
  }
  // Moves the clock once the channel's loop (and the manager's health task) sleep on it.
  void step(async::Duration by, std::size_t extra = 0) {
    // Waits until the channel loop and the gateway's health task, plus any extra sleepers, are
    // parked on the clock. An advance made earlier would land before they sleep and wake nothing.
    ASSERT_TRUE(clock_->wait_for_sleepers(baseline_ + 2 + extra));
    clock_->advance(by);
  }

  FakeWeComServer server;
  std::size_t baseline_ = 0;
  std::mutex channel_mutex_;
  std::shared_ptr<WeComChannel> wecom_;
};

TEST_F(WeComRoad, AMessageIsAnsweredOnTheLongConnectionAndTheLineKeptAlive) {
  connect_all();
  ASSERT_TRUE(server.wait_frames("aibot_subscribe", 1));
  const auto first = server.frames()[0];
  EXPECT_EQ(first.cmd(), "aibot_subscribe");
  EXPECT_TRUE(std::regex_match(
      first.req_id(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The subscribe frame carries the bot id and secret from settings under a fresh UUID request id.
  EXPECT_EQ(first.frame["body"], (json{{"bot_id", "bot-road"}, {"secret", kRoadSecret}}));
  ASSERT_TRUE(wait_logged("WeCom: subscription established"));

  fake.script(reply_script("Hi **zhang**"));
  // The callback text is padded; the recorded prompt below shows the runtime received it trimmed.
  ASSERT_TRUE(server.push(FakeWeComServer::text_callback("cb-road-1", "zhang", "  hello  ")));
  ASSERT_TRUE(server.wait_frames("aibot_respond_msg", 1));
  const auto answer = server.frames_of("aibot_respond_msg")[0].frame;
  // The answer goes out as aibot_respond_msg reusing the callback's req_id, not as a new send.
  EXPECT_EQ(
      answer,
      (json{{"cmd", "aibot_respond_msg"},
            {"headers", {{"req_id", "cb-road-1"}}},
            {"body", {{"msgtype", "markdown"}, {"markdown", {{"content", "Hi **zhang**"}}}}}}));
  EXPECT_EQ(prompts(), std::vector<std::string>{"hello"});
  // The binding key is the channel and reply target joined by "::", and the row also records the
  // latest reply target.
  EXPECT_EQ(rows("SELECT binding_key || '|' || latest_reply_target FROM im_session_bindings"),
            std::vector<std::string>{"wecom::user:zhang|user:zhang"});
  ASSERT_TRUE(wait_logged("IM reply sent successfully via wecom"));

  // No heartbeat before the 30th quiet second. (A step that lands while the loop is busy
  // adds no quiet second, so a few more may be needed.)
  int seconds = 0;
  // Advances one second at a time, at most 40 times. From the 30th second on, it also gives the
  // ping up to half a second of real time to arrive.
  while (server.frames_of("ping").empty() && seconds < 40) {
    step(1s);
    if (++seconds >= 30) (void)server.wait_frames("ping", 1, 500ms);
  }
  EXPECT_GE(seconds, 30);
  ASSERT_EQ(server.frames_of("ping").size(), 1u);
  // The ping frame has exactly two members, cmd and headers.
  EXPECT_EQ(server.frames_of("ping")[0].frame.size(), 2u);

  // The secret went out in the subscribe frame only.
  for (const auto& e : log_->at_least(log::Level::kTrace)) {
    // Every log line down to trace level is checked, not just those the failure message shows.
    EXPECT_EQ(e.message.find(kRoadSecret), std::string::npos) << e.message;
  }
  for (const auto& e : events())
    EXPECT_EQ(e.payload.find(kRoadSecret), std::string::npos) << e.name;
}

// A subscribe answered with errcode 93 counts as a listen error and schedules a one-second
// back-off. A server-side drop later takes the same path, and each new dial is one more connection
// counted by the server.
TEST_F(WeComRoad, ARejectedSubscribeAndADroppedLineAreDialledAgain) {
  server.set_subscribe_answer(93, "invalid bot secret");
  connect_all();
  ASSERT_TRUE(wait_logged(
      "Channel 'wecom' listen error: WeCom subscribe error 93: invalid bot secret \u2014 "
      "reconnecting in 1s"));
  EXPECT_EQ(server.connections(), 1);
  server.set_subscribe_answer(0, "ok");
  // One second on the clock ends the back-off, so a second connection opens and now gets the
  // accepting answer.
  step(1s);
  ASSERT_TRUE(server.wait_connections(2));
  ASSERT_TRUE(wait_logged("WeCom: subscription established"));

  fake.script(reply_script("first"));
  ASSERT_TRUE(server.push(FakeWeComServer::text_callback("cb-1", "zhang", "one")));
  ASSERT_TRUE(server.wait_frames("aibot_respond_msg", 1));
  // The reply's request waits for its answer on the clock; only once it has its answer do the
  // sleepers `step` counts stand for the health task and the loop's back-off.
  ASSERT_TRUE(wait_logged("IM reply sent successfully via wecom"));

  // drop closes the live connection from the server side while the channel is idle.
  ASSERT_TRUE(server.drop());
  ASSERT_TRUE(wait_logged("WeCom: reconnecting in 1s"));
  step(1s);
  ASSERT_TRUE(server.wait_connections(3));
  ASSERT_TRUE(wait_logged("WeCom: subscription established", 2));
  fake.script(reply_script("second"));
  ASSERT_TRUE(server.push(FakeWeComServer::text_callback("cb-2", "zhang", "two")));
  ASSERT_TRUE(server.wait_frames("aibot_respond_msg", 2));
  const auto answers = server.frames_of("aibot_respond_msg");
  // The second answer must leave on the third connection, showing replies follow the connection
  // that is currently up.
  EXPECT_EQ(answers[1].connection, 3);
  EXPECT_EQ(answers[1].req_id(), "cb-2");
  EXPECT_EQ(answers[1].frame["body"]["markdown"]["content"], "second");
  EXPECT_EQ(prompts(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(WeComRoad, AWorkspaceFileGoesOutInChunksAsAFileMessage) {
  std::string bytes(1363149, '\0');  // 1.3 MiB
  // Fills with a non-repeating byte pattern, so a lost, duplicated or reordered chunk changes the
  // bytes the server reassembles.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131 + i / 7) & 0xff);
  std::ofstream(default_ws_ / "report.bin", std::ios::binary) << bytes;
  connect_all();
  ASSERT_TRUE(wait_logged("WeCom: subscription established"));

  // The SEND_FILE line is split off the reply: the text part goes out as the callback answer and
  // the file follows as an upload.
  fake.script(reply_script("The report.\nSEND_FILE:" + (default_ws_ / "report.bin").string()));
  ASSERT_TRUE(server.push(FakeWeComServer::text_callback("cb-f", "zhang", "send the report")));
  ASSERT_TRUE(server.wait_frames("aibot_send_msg", 1));
  ASSERT_TRUE(wait_logged("IM reply sent successfully via wecom"));

  std::vector<std::string> cmds;
  for (const auto& f : server.frames()) cmds.push_back(f.cmd());
  // The respond frame comes first, then upload init, three chunks for the 1363149 bytes, finish,
  // and last the file message.
  EXPECT_EQ(cmds, (std::vector<std::string>{"aibot_subscribe", "aibot_respond_msg",
                                            "aibot_upload_media_init", "aibot_upload_media_chunk",
                                            "aibot_upload_media_chunk", "aibot_upload_media_chunk",
                                            "aibot_upload_media_finish", "aibot_send_msg"}));
  EXPECT_EQ(server.frames_of("aibot_respond_msg")[0].frame["body"]["markdown"]["content"],
            "The report.");
  EXPECT_EQ(server.frames_of("aibot_upload_media_init")[0].frame["body"],
            (json{{"type", "file"},
                  {"filename", "report.bin"},
                  {"total_size", 1363149},
                  {"total_chunks", 3},
                  {"md5", md5_hex(bytes)}}));
  // The server joins the chunks of upload-1 in index order; the result must equal the original
  // bytes.
  EXPECT_EQ(server.upload_bytes("upload-1"), bytes);
  // The file message uses the media id the fake server hands out for upload-1, addressed by the
  // user's id.
  EXPECT_EQ(server.frames_of("aibot_send_msg")[0].frame["body"],
            (json{{"chatid", "zhang"},
                  {"msgtype", "file"},
                  {"file", {{"media_id", "media-of-upload-1"}}}}));
}

TEST_F(WeComRoad, AnUnansweredUploadFailsTheReplyAfterNinetySeconds) {
  std::ofstream(default_ws_ / "a.png") << "png";
  connect_all();
  ASSERT_TRUE(wait_logged("WeCom: subscription established"));
  // hold keeps the upload init unanswered, so its request stays pending on the channel.
  server.hold("aibot_upload_media_init");
  fake.script(reply_script("Chart:\nSEND_IMAGE:" + (default_ws_ / "a.png").string()));
  ASSERT_TRUE(server.push(FakeWeComServer::text_callback("cb-t", "zhang", "chart please")));
  ASSERT_TRUE(server.wait_frames("aibot_upload_media_init", 1));
  const std::string id = server.frames_of("aibot_upload_media_init")[0].req_id();
  // Exactly one request is outstanding while the init waits.
  EXPECT_EQ(wecom()->pending_requests(), 1u);
  // The loop, the health task and the request's limit sleep on the clock.
  step(90s, 1);
  // After 90 seconds the pending request expires. The text already went out, so the error says
  // only the attachment failed and quotes the request id.
  ASSERT_TRUE(wait_logged(
      "Failed to send IM reply via wecom: WeCom text was sent, but the attachment was not: "
      "WeCom request " +
      id + " timed out"));
  // The expired request is removed from the pending table.
  EXPECT_EQ(wecom()->pending_requests(), 0u);
  EXPECT_EQ(server.frames_of("aibot_respond_msg").size(), 1u);
  // No media message follows the failed upload.
  EXPECT_TRUE(server.frames_of("aibot_send_msg").empty());
}

}  // namespace
}  // namespace vv::gateway::testing
