// The WeChat direct long poll against the fake iLink service and media CDN: the cursor, the
// duplicate filter, the pauses after errors, inbound media decrypted to their bytes, and stops.
#include <gtest/gtest.h>

#include "gateway/wechat/wechat_inbound.hpp"
#include "gateway/wechat/wechat_listen_bed.hpp"
#include "gateway/wechat/wechat_listener.hpp"
#include "support/fake_ilink.hpp"
#include "util/base64.hpp"

namespace vv::gateway::wechat::testing {
namespace {

using nlohmann::json;
using test_support::FakeIlink;
using test_support::FakeResponse;
using test_support::IlinkKey;

json text_message(json id, const std::string& text, json extra = json::object()) {
  json m = {{"message_type", 1},
            {"from_user_id", "u1"},
            {"message_id", std::move(id)},
            {"item_list", {{{"type", 1}, {"text_item", {{"text", text}}}}}}};
  m.update(extra);
  return m;
}

std::string hex(const IlinkKey& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : key) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

class WeChatDirectPoll : public WeChatListenBed {
 protected:
  void start_direct(std::string base_url = "") {
    store::Settings s;
    s.wechat_enabled = true;
    s.wechat_bot_token = "bt";
    s.wechat_base_url = std::move(base_url);
    s.wechat_gateway_port = port_ = free_port();
    start(s, ilink_.make_client());
  }
  std::vector<std::string> cursors() {
    std::vector<std::string> out;
    for (const auto& r : ilink_.getupdates_requests()) {
      auto body = json::parse(r.body);
      EXPECT_EQ(body["base_info"], (json{{"channel_version", "2.0.0"}}));
      out.push_back(body["get_updates_buf"]);
    }
    return out;
  }
  // Waits until the poll sleeps, checks it still sleeps just before `pause` is over, and ends
  // the pause.
  void expect_pause(async::Duration pause) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    const auto asked = ilink_.getupdates_requests().size();
    clock_->advance(pause - 1ms);
    EXPECT_EQ(clock_->sleepers(), 1u);
    EXPECT_EQ(ilink_.getupdates_requests().size(), asked);
    clock_->advance(1ms);
  }

  FakeIlink ilink_;
};

TEST_F(WeChatDirectPoll, BatchesArriveInOrderOnceEachAndTheCursorFollowsTheAnswers) {
  ilink_.push_updates({{"get_updates_buf", "cur1"},
                       {"msgs", {text_message(1, "one")}},
                       {"msg", text_message(2, "two", {{"context_token", "ct"}})}});
  ilink_.push_updates({{"msgs", {text_message(1, "one again"), text_message("m3", "three")}}});
  ilink_.push_updates(
      {{"get_updates_buf", ""}, {"longpolling_timeout_ms", 1}, {"msgs", json::array()}});
  start_direct("https://ilink.weixin.qq.com///");
  ASSERT_TRUE(logged("WeChat iLink direct listener ready (bot token configured)"));
  ASSERT_TRUE(
      logged("WeChat direct long-poll listener started against https://ilink.weixin.qq.com"));
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto r = next();
    ASSERT_TRUE(r) << i;
    texts.push_back(r->message_id + ":" + r->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"1:one", "2:two", "m3:three"}));
  EXPECT_TRUE(logged("WeChat dropping duplicate inbound message id=1 from u1"));
  EXPECT_TRUE(logged("WeChat inbound from u1: three"));
  ASSERT_TRUE(ilink_.wait_held_polls(1));
  EXPECT_FALSE(Peer(port_).connected());  // with a bot token no local port is bound
  EXPECT_EQ(cursors(), (std::vector<std::string>{"", "cur1", "cur1", ""}));
  const auto first = ilink_.getupdates_requests().front();
  EXPECT_EQ(first.target, "/ilink/bot/getupdates");
  EXPECT_EQ(first.header("Authorization"), "Bearer bt");
  EXPECT_EQ(first.header("AuthorizationType"), "ilink_bot_token");
  // A stop ends the poll in flight without waiting for its answer.
  ASSERT_TRUE(stop(5s));
  EXPECT_TRUE(logged("WeChat direct long-poll listener stopped"));
}

TEST_F(WeChatDirectPoll, ErrorsPauseThePollAndAnExpiredSessionKeepsTheCursor) {
  ilink_.push_updates({{"get_updates_buf", "c1"}, {"ret", 0}, {"msgs", json::array()}});
  ilink_.push_updates_response(FakeResponse::text(500, "boom"));
  ilink_.push_updates_response(FakeResponse::text(200, "not json"));
  ilink_.push_updates(
      {{"ret", -14}, {"get_updates_buf", "lost"}, {"msgs", {text_message(9, "x")}}});
  ilink_.push_updates({{"errcode", -14}});
  // The code as text names the same expiry.
  ilink_.push_updates(
      {{"errcode", "-14"}, {"get_updates_buf", "lost"}, {"msgs", {text_message(8, "y")}}});
  ilink_.push_updates({{"msgs", {text_message(5, "still read")}}});
  start_direct();
  expect_pause(3s);
  EXPECT_TRUE(logged("WeChat getupdates HTTP 500 Internal Server Error: boom"));
  expect_pause(2s);
  EXPECT_TRUE(logged_starting("WeChat getupdates: failed to parse JSON: "));
  expect_pause(5s);
  expect_pause(5s);
  expect_pause(5s);
  EXPECT_EQ(count_logged("WeChat session expired; please bind/login again"), 3u);
  auto r = next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "still read");  // nothing of the expired answers was delivered
  ASSERT_TRUE(ilink_.wait_held_polls(1));
  EXPECT_EQ(cursors(), (std::vector<std::string>{"", "c1", "c1", "c1", "c1", "c1", "c1", "c1"}));
}

TEST_F(WeChatDirectPoll, AnAnswerWithoutABatchOrWithAnErrorCodePausesBeforeTheNextPoll) {
  ilink_.push_updates_response(FakeResponse::json(200, "[1,2]"));
  ilink_.push_updates_response(FakeResponse::json(200, "7"));
  ilink_.push_updates({{"ret", -1}, {"errcode", -15}, {"msgs", {text_message(5, "still read")}}});
  ilink_.push_updates({{"errcode", 2}});
  start_direct();
  expect_pause(3s);
  EXPECT_TRUE(logged("WeChat getupdates: the answer is not an object"));
  expect_pause(3s);
  auto r = next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "still read");  // an error code does not lose the batch it carries
  expect_pause(3s);
  EXPECT_TRUE(logged("WeChat getupdates answered ret=-1 errcode=-15"));
  expect_pause(3s);
  ASSERT_TRUE(ilink_.wait_held_polls(1));
  EXPECT_EQ(ilink_.getupdates_requests().size(), 5u);
}

// An answer a service gives at once to every poll. Only a well-formed batch ("ret" and
// "errcode" absent or the integer 0, "msgs" a list) may be followed by the next poll at once.
struct StandingAnswer {
  const char* name;
  const char* body;
  const char* warning;  // how the log line of each answer starts
};

void PrintTo(const StandingAnswer& answer, std::ostream* os) {
  *os << answer.body;
}

constexpr const char* kUnusable = "WeChat getupdates: unusable answer: ";
constexpr const char* kExpired = "WeChat session expired; please bind/login again";

const StandingAnswer kStandingAnswers[] = {
    {"RetAsText", R"({"ret":"1"})", kUnusable},
    {"RetAsTextBesideAList", R"({"ret":"1","msgs":[]})", kUnusable},
    {"RetAsFraction", R"({"ret":1.5})", kUnusable},
    {"RetAsFractionBesideAList", R"({"ret":1.5,"msgs":[]})", kUnusable},
    {"RetAsBoolean", R"({"ret":true,"msgs":[]})", kUnusable},
    {"RetNull", R"({"ret":null})", kUnusable},
    {"RetNullBesideAList", R"({"ret":null,"msgs":[]})", kUnusable},
    {"RetPastSigned64Bits", R"({"ret":9223372036854775808,"msgs":[]})", kUnusable},
    {"RetPast64Bits", R"({"ret":18446744073709551616,"msgs":[]})", kUnusable},
    {"RetThatWouldWrapToMinus14", R"({"ret":18446744073709551602,"msgs":[]})", kUnusable},
    {"ErrcodeAsText", R"({"errcode":"7","msgs":[]})", kUnusable},
    {"EmptyObject", "{}", kUnusable},
    {"MessagesNotAList", R"({"ret":0,"msgs":"x"})", kUnusable},
    {"MessagesNull", R"({"ret":0,"msgs":null})", kUnusable},
    {"NonZeroRet", R"({"ret":1,"msgs":[]})", "WeChat getupdates answered ret=1 errcode=0"},
    {"ExpiredAsText", R"({"errcode":"-14"})", kExpired},
    {"ExpiredRetAsTextBesideAList", R"({"ret":"-14","msgs":[]})", kExpired},
    {"ExpiredAsNumber", R"({"ret":-14,"msgs":[]})", kExpired},
};

class WeChatDirectPollAnswers : public WeChatDirectPoll,
                                public ::testing::WithParamInterface<StandingAnswer> {};

TEST_P(WeChatDirectPollAnswers, AnAnswerThatIsNoBatchIsAskedForAgainOnlyAfterAPause) {
  const StandingAnswer& answer = GetParam();
  ilink_.answer_updates_always(FakeResponse::json(200, answer.body));
  start_direct();
  // Ten seconds of the clock, one at a time, each once the poll sleeps: a poll that pauses
  // asks a few times; one that loops never sleeps and asks without end meanwhile.
  for (int second = 0; second < 10; ++second) {
    if (!clock_->wait_for_sleepers(1, 5s)) break;
    clock_->advance(1s);
  }
  const auto asked = ilink_.getupdates_requests().size();
  EXPECT_GE(asked, 2u);
  EXPECT_LE(asked, 5u);
  EXPECT_TRUE(logged_starting(answer.warning));
  ASSERT_TRUE(stop(5s));
}

INSTANTIATE_TEST_SUITE_P(Forms, WeChatDirectPollAnswers, ::testing::ValuesIn(kStandingAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WeChatDirectPoll, AStopCutsAPauseShortAndAFailedRequestAfterTheStopEndsQuietly) {
  ilink_.push_updates_response(FakeResponse::text(503, ""));
  start_direct();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the 3 s pause; the clock stands still
  ASSERT_TRUE(stop(2s));
  EXPECT_EQ(count_logged("WeChat direct long-poll listener stopped"), 1u);
  EXPECT_EQ(count_logged("WeChat getupdates error: "), 0u);
}

TEST_F(WeChatDirectPoll, AClosedInboundQueueEndsTheListenAtTheNextRecord) {
  ilink_.push_updates({{"msgs", {text_message(1, "a"), text_message(2, "b")}}});
  rx_.close();
  start_direct();
  ASSERT_EQ(listen_result_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(listen_result_.get().has_value());
  EXPECT_EQ(count_logged("WeChat inbound consumer dropped"), 1u);
  EXPECT_EQ(count_logged("WeChat inbound from u1: b"), 0u);
}

TEST_F(WeChatDirectPoll, InboundMediaAreDecryptedToTheirBytesWithTheirNameAndType) {
  IlinkKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
  const std::string key_bytes(key.begin(), key.end());
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');
  const std::string pdf = "%PDF-1.4 tiny";
  const std::string image_param = ilink_.serve_media(png, key);
  const std::string file_param = ilink_.serve_media(pdf, key);
  const std::string voice_param = ilink_.serve_media("silk", key);
  const std::string broken_param = ilink_.serve_raw_media(std::string(17, 'x'));
  auto message = [](int id, json item) {
    return json{{"message_type", 1},
                {"from_user_id", "u1"},
                {"message_id", id},
                {"item_list", {std::move(item)}}};
  };
  const std::string cdn = "https://ilink-cdn.weixin.qq.com/c2c/download?encrypted_query_param=";
  ilink_.push_updates(
      {{"msgs",
        {// The image's own key (hex) and a name from its address.
         message(1, {{"type", 2},
                     {"image_item",
                      {{"aeskey", hex(key)},
                       {"url", "https://img.example/a/b/Photo.PNG?size=2"},
                       {"media", {{"encrypt_query_param", image_param}, {"aes_key", "junk"}}}}}}),
         // Base64 of the hex text; the file's own name.
         message(2, {{"type", 4},
                     {"file_item",
                      {{"file_name", "report.pdf"},
                       {"media",
                        {{"encrypt_query_param", file_param},
                         {"aes_key", base64::encode_standard(hex(key))}}}}}}),
         // Named by a full address on the CDN, Base64 of the bare key.
         message(3, {{"type", 3},
                     {"voice_item",
                      {{"media",
                        {{"full_url", " " + cdn + voice_param + " "},
                         {"aes_key", base64::encode_standard(key_bytes)}}}}}}),
         // A full address that names a private host is never fetched.
         message(4,
                 {{"type", 3},
                  {"voice_item",
                   {{"media", {{"full_url", "https://10.1.2.3/c2c/x"}, {"aes_key", hex(key)}}}}}}),
         // Plain http is refused too.
         message(5, {{"type", 5},
                     {"video_item",
                      {{"media",
                        {{"full_url", "http://ilink-cdn.weixin.qq.com/c2c/download"},
                         {"aes_key", hex(key)}}}}}}),
         // A ciphertext of 17 bytes.
         message(6,
                 {{"type", 2},
                  {"image_item",
                   {{"media", {{"encrypt_query_param", broken_param}, {"aes_key", hex(key)}}}}}}),
         // No address at all.
         message(7, {{"type", 4}, {"file_item", {{"media", {{"aes_key", hex(key)}}}}}})}}});
  start_direct();
  std::vector<InboundMessage> got;
  for (int i = 0; i < 7; ++i) {
    auto r = next();
    ASSERT_TRUE(r) << i;
    got.push_back(std::move(*r));
  }
  ASSERT_TRUE(got[0].media);
  EXPECT_EQ(got[0].text, "[图片消息]");
  EXPECT_EQ(got[0].media->data, png);
  EXPECT_EQ(got[0].media->mime_type, "image/png");
  EXPECT_EQ(got[0].media->file_name, "Photo.PNG");
  EXPECT_FALSE(got[0].media->url);
  ASSERT_TRUE(got[1].media);
  EXPECT_EQ(got[1].media->data, pdf);
  EXPECT_EQ(got[1].media->mime_type, "application/octet-stream");
  EXPECT_EQ(got[1].media->file_name, "report.pdf");
  ASSERT_TRUE(got[2].media);
  EXPECT_EQ(got[2].media->data, "silk");
  EXPECT_EQ(got[2].media->mime_type, "audio/silk");
  EXPECT_EQ(got[2].media->file_name, "wechat_voice_3.silk");
  EXPECT_EQ(got[2].media->url, " " + cdn + voice_param + " ");
  // Failed downloads leave the record as parsed: the voice keeps its placeholder.
  ASSERT_TRUE(got[3].media);
  EXPECT_EQ(got[3].media->mime_type, "audio/unknown");
  EXPECT_EQ(got[3].text, "[语音消息]");
  for (int i : {4, 5, 6}) EXPECT_FALSE(got[i].media) << i;
  EXPECT_TRUE(logged_starting("WeChat inbound media download failed for message 4: "));
  EXPECT_TRUE(logged_starting("WeChat inbound media download failed for message 5: "));
  EXPECT_TRUE(
      logged("WeChat inbound media download failed for message 6: WeChat AES-128-ECB "
             "ciphertext length 17 is not a multiple of 16"));
  EXPECT_TRUE(
      logged("WeChat inbound media download failed for message 7: WeChat media is "
             "missing encrypt_query_param"));
  // Only the CDN was asked; never the private or plain-http addresses.
  for (const auto& r : ilink_.server().requests()) {
    EXPECT_TRUE(r.path == "/ilink/bot/getupdates" || r.path == "/c2c/download") << r.target;
  }
}

}  // namespace
}  // namespace vv::gateway::wechat::testing
