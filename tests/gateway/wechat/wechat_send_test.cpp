// Sending through the WeChat channel: the iLink request form against the fake iLink service,
// the context-token cache, attachments through the fake CDN, and the local bridge's queue.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>

#include "async/task.hpp"
#include "gateway/wechat/wechat_channel.hpp"
#include "gateway/wechat/wechat_listen_bed.hpp"
#include "gateway/wechat/wechat_media.hpp"
#include "gateway/wechat/wechat_test_support.hpp"
#include "support/test_files.hpp"
#include "support/wait.hpp"
#include "util/base64.hpp"

namespace vv::gateway::wechat::testing {
namespace {

using nlohmann::json;

// Waits on the signal in a task of its own, then reports.
async::Task<void> wait_then(WakeAll& signal, std::uint64_t seen, std::function<void()> done) {
  // Runs on the runtime's thread once the signal's generation moves past seen, so done must be
  // safe to call from there.
  co_await signal.wait(seen);
  done();
}

class WeChatSend : public WeChatBed {
 protected:
  // An empty bot token puts the channel in local mode; an empty base URL still reaches the fake
  // iLink paths. Every channel shares http_, so all requests land on the same fake server.
  std::shared_ptr<WeChatChannel> channel(std::string bot_token = "bot-secret",
                                         std::string base_url = "") {
    store::Settings s;
    s.wechat_bot_token = std::move(bot_token);
    s.wechat_base_url = std::move(base_url);
    s.wechat_gateway_token = "gw";
    s.wechat_gateway_port = free_port();  // a local-mode connect binds it
    return std::make_shared<WeChatChannel>(s, http_, platform::system_clock());
  }
  Channel::Result send(WeChatChannel& ch, std::string recipient, std::string content,
                       std::optional<MediaAttachment> media = std::nullopt,
                       std::optional<json> routing = std::nullopt) {
    OutboundMessage m{"wechat",     std::move(recipient), std::move(content),
                      std::nullopt, std::move(media),     std::move(routing)};
    // block drives the send coroutine to completion and returns its result.
    return block(ch.send(m));
  }
  ContextEntry cached(WeChatChannel& ch, const std::string& peer) {
    auto contexts = ch.shared()->context_tokens.lock_blocking();
    auto it = contexts->find(peer);
    return it == contexts->end() ? ContextEntry{"<none>", "<none>"} : it->second;
  }
  // The "msg" of each sendmessage body since the last look.
  std::vector<json> new_msgs() {
    auto bodies = ilink_.sent_bodies();
    std::vector<json> out;
    // Only bodies past seen_ are returned. For example, with 3 bodies seen earlier and 5 now, it
    // yields bodies 3 and 4 and sets seen_ to 5.
    for (std::size_t i = seen_; i < bodies.size(); ++i) out.push_back(bodies[i]["msg"]);
    seen_ = bodies.size();
    return out;
  }
  std::size_t seen_ = 0;
};

TEST_F(WeChatSend, EveryRequestCarriesTheIlinkHeadersAndOneSlashBeforeThePath) {
  // An empty base, a plain base, and one with trailing slashes must all end at the same
  // single-slash path.
  for (const std::string base :
       {"", "https://ilink.weixin.qq.com", "https://ilink.weixin.qq.com///"}) {
    SCOPED_TRACE(base);
    auto ch = channel("bot-secret", base);
    ASSERT_TRUE(send(*ch, "u1|tok", "hi"));
  }
  const auto requests = ilink_.sendmessage_requests();
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> uins;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ilink/bot/sendmessage");
    // Collected in the order the headers were sent, so the index checks below also pin down the
    // header order.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : r.headers) {
      for (const char* wanted : {"Authorization", "AuthorizationType", "Content-Type",
                                 "X-WECHAT-UIN", "iLink-App-ClientVersion"}) {
        if (name == wanted) ours.emplace_back(name, value);
      }
    }
    ASSERT_EQ(ours.size(), 5u);
    EXPECT_EQ(ours[0], (std::pair<std::string, std::string>{"Authorization", "Bearer bot-secret"}));
    EXPECT_EQ(ours[1],
              (std::pair<std::string, std::string>{"AuthorizationType", "ilink_bot_token"}));
    EXPECT_EQ(ours[2], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(ours[3].first, "X-WECHAT-UIN");
    EXPECT_EQ(ours[4], (std::pair<std::string, std::string>{"iLink-App-ClientVersion", "1"}));
    // Base64 of a decimal number below 2^32 without leading zeros.
    auto decimal = base64::decode_standard(ours[3].second);
    ASSERT_TRUE(decimal);
    // The pattern allows 1 to 10 digits with no leading zero, and the stoull check caps the value
    // at 2^32 − 1.
    EXPECT_TRUE(std::regex_match(*decimal, std::regex("0|[1-9][0-9]{0,9}"))) << *decimal;
    EXPECT_LE(std::stoull(*decimal), 4294967295ull);
    uins.insert(ours[3].second);
  }
  EXPECT_EQ(uins.size(), 3u);  // fresh for every request
  // The decimal text "7", base64-encoded.
  EXPECT_EQ(wechat_uin_for(7), "Nw==");
}

TEST_F(WeChatSend, TheBodyHasTheMessageShapeWithAFreshClientId) {
  auto ch = channel();
  // The leading and trailing whitespace is trimmed, so "  hi there \n" goes out as "hi there".
  ASSERT_TRUE(send(*ch, "u1|tok", "  hi there \n"));
  ASSERT_TRUE(send(*ch, "u1|tok", "again"));
  const auto bodies = ilink_.sent_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["base_info"], (json{{"channel_version", "2.0.0"}}));
  json msg = bodies[0]["msg"];
  const std::string id = msg["client_id"];
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(bodies[1]["msg"]["client_id"], id);
  msg.erase("client_id");
  // The recipient "u1|tok" splits into to_user_id u1 and context_token tok.
  EXPECT_EQ(msg, (json{{"to_user_id", "u1"},
                       {"session_id", ""},
                       {"message_type", 2},
                       {"message_state", 2},
                       {"context_token", "tok"},
                       {"item_list", {{{"type", 1}, {"text_item", {{"text", "hi there"}}}}}}}));
  // Members go out sorted by key.
  const std::string raw = ilink_.sendmessage_requests()[0].body;
  EXPECT_LT(raw.find("\"base_info\""), raw.find("\"msg\""));
  EXPECT_LT(raw.find("\"client_id\""), raw.find("\"context_token\""));
}

TEST_F(WeChatSend, ContextTokenAndSessionComeFromRecipientRoutingAndCache) {
  auto ch = channel();
  const auto line_reuse = "WeChat sendmessage reusing cached context_token for u1";
  const auto line_missing =
      "WeChat sendmessage to u1 has no context_token; delivery may be dropped";

  // No token anywhere: a warning, still sent with empty values; nothing worth caching.
  ASSERT_TRUE(send(*ch, "u1", "a"));
  auto msgs = new_msgs();
  EXPECT_EQ(msgs[0]["context_token"], "");
  EXPECT_EQ(msgs[0]["session_id"], "");
  EXPECT_EQ(logged(log::Level::kWarn), std::vector<std::string>{line_missing});
  EXPECT_EQ(cached(*ch, "u1").context_token, "");

  // An explicit token: used, no line, cached after success. An empty suffix counts as none.
  log_.recorder->clear();
  ASSERT_TRUE(send(*ch, "u1|tok1", "b", std::nullopt, json{{"session_id", "s2"}}));
  EXPECT_EQ(new_msgs()[0]["context_token"], "tok1");
  EXPECT_EQ(cached(*ch, "u1").context_token, "tok1");
  EXPECT_EQ(cached(*ch, "u1").session_id, "s2");
  EXPECT_TRUE(logged(log::Level::kWarn).empty());
  // Both a bare peer and an empty suffix fall back to the cached tok1 and s2, and log the reuse
  // line before the success line.
  for (const std::string recipient : {"u1", "u1|"}) {
    log_.recorder->clear();
    ASSERT_TRUE(send(*ch, recipient, "c"));
    msgs = new_msgs();
    EXPECT_EQ(msgs[0]["to_user_id"], "u1");
    EXPECT_EQ(msgs[0]["context_token"], "tok1");
    EXPECT_EQ(msgs[0]["session_id"], "s2");
    EXPECT_EQ(logged(log::Level::kInfo),
              (std::vector<std::string>{line_reuse, "WeChat sendmessage OK to u1"}));
  }

  // A routing token beats the cache; the cached session beats the routing one.
  ASSERT_TRUE(
      send(*ch, "u1", "d", std::nullopt, json{{"context_token", "tok2"}, {"session_id", "s9"}}));
  msgs = new_msgs();
  EXPECT_EQ(msgs[0]["context_token"], "tok2");
  EXPECT_EQ(msgs[0]["session_id"], "s2");
  EXPECT_EQ(cached(*ch, "u1").context_token, "tok2");

  // A routing state of another shape counts as empty; peers are matched exactly.
  ASSERT_TRUE(send(*ch, "U1", "e", std::nullopt, json::array({"x"})));
  msgs = new_msgs();
  EXPECT_EQ(msgs[0]["context_token"], "");
  EXPECT_EQ(msgs[0]["session_id"], "");
  // The numeric token is not a string; only the session s3 is taken from this routing state.
  ASSERT_TRUE(send(*ch, "u2", "f", std::nullopt, json{{"context_token", 5}, {"session_id", "s3"}}));
  EXPECT_EQ(new_msgs()[0]["session_id"], "s3");
}

TEST_F(WeChatSend, BlankTextWithoutMediaSendsOneEmptyText) {
  auto ch = channel();
  // Whitespace-only content trims to "", yet one text item still goes out.
  ASSERT_TRUE(send(*ch, "u1|t", " \n\t "));
  const auto msgs = new_msgs();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["item_list"], (json{{{"type", 1}, {"text_item", {{"text", ""}}}}}));
}

TEST_F(WeChatSend, AcceptedAnswersAndTheFirstFailureEndsTheSend) {
  auto ch = channel();
  MediaAttachment pdf{"application/pdf", std::nullopt, std::string("%PDF"), std::string("a.pdf")};
  // Every case attaches a PDF. On success the text and then the file are sent (2 messages); a
  // failure stops after the text (1 message). Accepted answers are [] and {}; an errcode missing
  // from the reply reads as 0, errmsg defaults to "unknown error", and an out-of-range ret with a
  // fractional errcode counts as accepted.
  struct Case {
    std::string name;
    std::vector<FakeResponse> answers;
    std::string error;  // empty: success
    std::size_t sent;
  } cases[] = {
      {"[] and {}", {reply(200, "[]"), reply(200, "{}")}, "", 2},
      {"ret 0, errcode -14, no errmsg",
       {reply(200, R"({"ret":0,"errcode":-14})")},
       "WeChat sendmessage rejected: ret=0, errcode=-14, errmsg=unknown error",
       1},
      {"ret with errmsg",
       {reply(200, R"({"ret":-3,"errmsg":"bad"})")},
       "WeChat sendmessage rejected: ret=-3, errcode=0, errmsg=bad",
       1},
      {"huge ret counts as 0",
       {reply(200, R"({"ret":18446744073709551615,"errcode":1.5})"), reply(200, "{}")},
       "",
       2},
      {"502",
       {reply(502, "gateway down")},
       "WeChat sendmessage HTTP 502 Bad Gateway: gateway down",
       1},
      {"not JSON",
       {reply(200, "")},
       "WeChat sendmessage parse error: [json.exception.parse_error.101] parse error at line 1, "
       "column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal",
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.recorder->clear();
    // Each case queues its own answers for the fake sendmessage endpoint.
    ilink_.script_sendmessage(c.answers);
    // A new peer per case, so the cache check sees only this case's outcome.
    const std::string peer = "u" + std::to_string(++n);
    auto result = send(*ch, peer + "|tokA", "hello", pdf);
    const auto msgs = new_msgs();
    ASSERT_EQ(msgs.size(), c.sent);
    EXPECT_EQ(msgs[0]["item_list"][0]["type"], 1);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
      EXPECT_EQ(msgs[1]["item_list"][0]["type"], 4);
      EXPECT_EQ(cached(*ch, peer).context_token, "tokA");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
      EXPECT_EQ(logged(log::Level::kWarn), std::vector<std::string>{c.error});
      EXPECT_EQ(cached(*ch, peer).context_token, "<none>");  // the cache is left alone
    }
  }
}

TEST_F(WeChatSend, AWorkspacePdfTravelsEncryptedAsAFileItemAfterTheText) {
  // 9 + 5000 + 7 = 5016 bytes of PDF.
  const std::string pdf = "%PDF-1.7\n" + std::string(5000, '\x9c') + "\n%%EOF\n";
  const auto path = profile_.root / "workspace" / "report.pdf";
  test_support::write_file(path, pdf);
  auto ch = channel();
  MediaAttachment media{"application/pdf", std::nullopt, test_support::read_file(path),
                        std::string("report.pdf")};
  ASSERT_TRUE(send(*ch, "u1|ctx", "  hi  ", media));

  const auto msgs = new_msgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["item_list"][0]["text_item"]["text"], "hi");
  const auto& item = msgs[1]["item_list"][0];
  EXPECT_EQ(item["type"], 4);
  EXPECT_EQ(item["file_item"]["file_name"], "report.pdf");
  EXPECT_EQ(item["file_item"]["len"], pdf.size());
  EXPECT_EQ(msgs[1]["context_token"], "ctx");

  // The upload happened before the first sendmessage, with the iLink headers on the slot only.
  const auto all = ilink_.server().requests();
  // The four requests, in order: getuploadurl, the CDN upload, then sendmessage for the text and
  // for the file.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].path, "/ilink/bot/getuploadurl");
  EXPECT_EQ(all[0].header("Authorization"), "Bearer bot-secret");
  EXPECT_EQ(all[1].path, "/c2c/upload");
  // The CDN upload carries no iLink headers; the missing X-WECHAT-UIN shows this.
  EXPECT_FALSE(all[1].header("X-WECHAT-UIN"));
  EXPECT_EQ(all[2].path, "/ilink/bot/sendmessage");

  const auto uploads = ilink_.cdn_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The uploaded body does not begin with the plaintext header, so it was not sent in the clear.
  EXPECT_NE(uploads[0].request.body.find("%PDF"), 0u);
  EXPECT_EQ(item["file_item"]["media"]["encrypt_query_param"], uploads[0].encrypted_param);
  auto key = decode_wechat_aes_key(item["file_item"]["media"]["aes_key"].get<std::string>());
  ASSERT_TRUE(key);
  EXPECT_EQ(test_support::fake_aes_ecb_decrypt(uploads[0].request.body, *key), pdf);
}

TEST_F(WeChatSend, AFailedUploadSendsNothingAtAll) {
  auto ch = channel();
  // The failure happens before any sendmessage, so even the caption text is not sent.
  ilink_.script_cdn_upload({reply(403, "no")});
  MediaAttachment media{"image/png", std::nullopt, std::string("png"), std::nullopt};
  auto result = send(*ch, "u1|t", "caption", media);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "WeChat CDN upload client error 403 Forbidden: no");
  EXPECT_TRUE(ilink_.sendmessage_requests().empty());
  EXPECT_EQ(logged(log::Level::kWarn),
            std::vector<std::string>{"WeChat media preparation failed: WeChat CDN upload client "
                                     "error 403 Forbidden: no"});
}

// Local mode (empty bot token) queues for the local bridge instead of using HTTP. The text is kept
// untrimmed, to_user_id keeps the full "peer|tok", and context_token is empty despite the routing
// token.
TEST_F(WeChatSend, LocalModeQueuesTheTextWakesWaitersAndReportsAFileAsUndelivered) {
  auto ch = channel("");
  auto& signal = ch->shared()->queue_signal;
  const auto before = signal.generation();
  std::promise<void> woke;
  // The waiter is spawned before the send, so the generation bump from the send is what wakes it.
  async::spawn_detached(runtime_, wait_then(signal, before, [&] { woke.set_value(); }));

  ASSERT_TRUE(send(*ch, "peer|tok", "  hi  ", std::nullopt, json{{"context_token", "x"}}));
  ASSERT_EQ(woke.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  MediaAttachment media{"application/pdf", std::nullopt, std::string("%PDF"), std::string("a.pdf")};
  // The text of a message with a file is still queued, but the send reports the file as
  // undelivered.
  auto with_file = send(*ch, "peer", "see file", media);
  ASSERT_FALSE(with_file);
  EXPECT_EQ(with_file.error().text(), kLocalModeFileNotDelivered);

  auto queue = ch->shared()->outbound_queue.lock_blocking();
  ASSERT_EQ(queue->size(), 2u);
  json first = queue->at(0).message;
  // message_id and create_time_ms carry the same value, checked against a lower bound and then
  // removed before the exact comparison.
  EXPECT_EQ(first["message_id"], first["create_time_ms"]);
  EXPECT_GT(first["message_id"].get<std::uint64_t>(), 1700000000000u);
  first.erase("message_id");
  first.erase("create_time_ms");
  EXPECT_EQ(first, (json{{"to_user_id", "peer|tok"},
                         {"message_type", 2},
                         {"message_state", 2},
                         {"item_list", {{{"type", 1}, {"text_item", {{"text", "  hi  "}}}}}},
                         {"context_token", ""}}));
  EXPECT_EQ(queue->at(1).message["item_list"][0]["text_item"]["text"], "see file");
  // Local mode makes no request to the iLink server.
  EXPECT_TRUE(ilink_.server().requests().empty());
}

TEST_F(WeChatSend, RequestStopWakesEveryWaiterAndDisconnectSetsTheFlag) {
  auto ch = channel("");
  // A local-mode connect binds the gateway port chosen in channel().
  ASSERT_TRUE(block(ch->connect()));
  EXPECT_EQ(ch->status().kind, ChannelStatus::Kind::kConnected);
  auto& signal = ch->shared()->queue_signal;
  const auto seen = signal.generation();
  // Shared with the waiters: the last one may still be notifying when the count is seen.
  struct Woken {
    std::atomic<int> count{0};
    test_support::Wakeup wakeup;
  };
  auto woken = std::make_shared<Woken>();
  // All three waiters wait on the same generation, so one request_stop must wake every one of
  // them.
  for (int i = 0; i < 3; ++i) {
    async::spawn_detached(runtime_, wait_then(signal, seen, [woken] {
                            ++woken->count;
                            woken->wakeup.notify();
                          }));
  }
  ch->request_stop();
  EXPECT_TRUE(
      woken->wakeup.wait_until([&] { return woken->count == 3; }, std::chrono::seconds(20)));
  EXPECT_TRUE(ch->stop_requested());
  EXPECT_EQ(logged(log::Level::kInfo).back(), "WeChat HTTP server: shutdown flag set");

  // Connecting again clears the stop flag, and disconnect sets it once more.
  ASSERT_TRUE(block(ch->connect()));
  EXPECT_FALSE(ch->stop_requested());
  ASSERT_TRUE(block(ch->disconnect()));
  EXPECT_TRUE(ch->stop_requested());
  EXPECT_EQ(ch->status().kind, ChannelStatus::Kind::kDisconnected);
  EXPECT_EQ(logged(log::Level::kInfo).back(), "WeChat iLink HTTP server disconnected");
}

}  // namespace
}  // namespace vv::gateway::wechat::testing
