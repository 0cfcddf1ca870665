// An agent's reply that names a workspace file, through the real program to the fake iLink
// service: inbound consumer -> background run of the scripted fake runtime -> WeChat channel
// -> encrypted upload to the fake CDN -> sendmessage with a file item.
#include <gtest/gtest.h>

#include <fstream>

#include "codex_runtime/run_fixture.hpp"
#include "gateway/gateway_fixture.hpp"
#include "gateway/im_inbound.hpp"
#include "gateway/im_reply.hpp"
#include "gateway/wechat/wechat_channel.hpp"
#include "gateway/wechat/wechat_media.hpp"
#include "support/fake_ilink.hpp"
#include "support/test_files.hpp"

namespace vv::gateway::wechat::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Test bed that runs the gateway with one WeChat channel whose HTTP client talks to the fake iLink
// service, with the inbound consumer already running. A test then only scripts the fake runtime
// and calls receive, and the reply travels the whole way on its own.
class WeChatReplyRoad : public gateway::testing::GatewayBed<codex_runtime::testing::RunFixture> {
 protected:
  // The order matters: settings first, because the channel factory is handed the settings; then
  // the gateway; then connect_all; and only then the consumer, which reads the gateway's inbound
  // queue.
  WeChatReplyRoad() {
    {
      // The inner braces release the settings lock before the gateway is created and connected
      // below.
      auto s = state_->settings->lock_blocking();
      s->wechat_enabled = true;
      s->wechat_bot_token = "bot-secret";
      s->im_auto_minimal_mode = false;
      s->language = "en";
    }
    state_->gateway =
        std::make_shared<GatewayManager>(runtime_, *clock_, [this](const store::Settings& s) {
          std::vector<std::shared_ptr<Channel>> out;
          out.push_back(
              std::make_shared<WeChatChannel>(s, ilink_.make_client(), platform::system_clock()));
          return out;
        });
    connect_all();
    // Detached with a fresh session table; it lives for the rest of the test and takes every
    // message that receive pushes.
    async::spawn_detached(runtime_, im_inbound_consumer(state_, std::make_shared<ImSessions>()));
  }

  // Feeds a direct message from peer u1 into the gateway. The reply target joins the peer and the
  // context token with '|', the form the channel splits into to_user_id and context_token, and
  // routing_state carries the same token with an empty session.
  void receive(std::string id, std::string text) {
    InboundMessage m;
    m.message_id = std::move(id);
    m.channel = "wechat";
    m.sender_id = "u1";
    m.text = std::move(text);
    m.reply_target = "u1|ct-1";
    m.conversation_id = "dm:u1";
    m.routing_state = json{{"context_token", "ct-1"}, {"session_id", ""}};
    // block waits only until the message is queued, not until it is answered; ASSERT inside a void
    // helper just returns from the helper.
    ASSERT_TRUE(block(state_->gateway->inbound_sender().send(std::move(m))));
  }

  test_support::FakeIlink ilink_;
};

TEST_F(WeChatReplyRoad, AWorkspacePdfIsUploadedEncryptedAndSentAsAFileItem) {
  // The file is 9 + 2049 + 7 = 2065 bytes: len must report this plaintext size, while mid_size
  // reports wechat_cipher_size of it.
  const std::string pdf = "%PDF-1.5\n" + std::string(2049, '\xe2') + "\n%%EOF\n";
  test_support::write_file(default_ws_ / "report.pdf", pdf);
  // The scripted answer ends with a SEND_FILE line naming the absolute path. The reply path turns
  // that line into an attachment, so only the first line reaches the user as text.
  fake.script(test_support::FakeCodex::exec_answer("Here is the report.\nSEND_FILE:" +
                                                   (default_ws_ / "report.pdf").string()));
  receive("m1", "send me the report");

  // Four requests are expected: the upload slot, the CDN upload, the text, and the file.
  ASSERT_TRUE(ilink_.server().wait_for_requests(4, 60s));
  // Requests reaching the fake server do not prove the send has returned, so the success log line
  // is awaited as well.
  ASSERT_TRUE(wait_logged("IM reply sent successfully via wechat", kImTarget));
  const auto sent = ilink_.sent_bodies();
  // Two sendmessage bodies: the text first, then the file.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["msg"]["item_list"][0]["text_item"]["text"], "Here is the report.");
  const json& msg = sent[1]["msg"];
  EXPECT_EQ(msg["to_user_id"], "u1");
  EXPECT_EQ(msg["context_token"], "ct-1");
  const json& item = msg["item_list"][0];
  EXPECT_EQ(item["type"], 4);
  EXPECT_EQ(item["file_item"]["file_name"], "report.pdf");
  EXPECT_EQ(item["file_item"]["len"], pdf.size());
  EXPECT_EQ(item["file_item"]["mid_size"], wechat_cipher_size(pdf.size()));

  const auto uploads = ilink_.cdn_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The file item points at the upload through the parameter the fake CDN handed back for it.
  EXPECT_EQ(item["file_item"]["media"]["encrypt_query_param"], uploads[0].encrypted_param);
  // Decrypting the uploaded body with the key carried in the message must give back the exact PDF
  // bytes, so the key sent and the key used must agree.
  auto key = decode_wechat_aes_key(item["file_item"]["media"]["aes_key"].get<std::string>());
  ASSERT_TRUE(key);
  EXPECT_EQ(test_support::fake_aes_ecb_decrypt(uploads[0].request.body, *key), pdf);
  EXPECT_EQ(nlohmann::json::parse(ilink_.getuploadurl_requests().at(0).body)["media_type"], 3);

  // X-WECHAT-UIN is only checked for presence, since its value is fresh for every request.
  for (const auto& r : ilink_.sendmessage_requests()) {
    EXPECT_EQ(r.target, "/ilink/bot/sendmessage");
    EXPECT_EQ(r.header("Authorization"), "Bearer bot-secret");
    EXPECT_EQ(r.header("AuthorizationType"), "ilink_bot_token");
    EXPECT_EQ(r.header("iLink-App-ClientVersion"), "1");
    EXPECT_TRUE(r.header("X-WECHAT-UIN"));
  }
}

}  // namespace
}  // namespace vv::gateway::wechat::testing
