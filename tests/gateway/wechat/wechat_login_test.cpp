// The QR login commands through the dispatcher against the fake iLink service: the QR image
// read back by a real decoder, every poll answer, and the credentials in the settings file.
#include "gateway/wechat/wechat_login.hpp"

#include <gtest/gtest.h>

#include <future>

#include "gateway/gateway_fixture.hpp"
#include "gateway/wechat/wechat_test_support.hpp"
#include "settings/secret_seal.hpp"
#include "settings/settings_file.hpp"
#include "support/test_files.hpp"
#include "util/base64.hpp"

namespace vv::gateway::wechat::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Tests the WeChat QR login commands end to end, sending them through the gateway dispatcher to a
// fake iLink service whose replies each case scripts in advance. Start answers are checked by
// rendering the returned SVG to PNG and reading it back with a real QR decoder, and each poll
// status is checked against the exact answer object. Confirmed logins are checked in memory, in
// the reloaded settings file and in the raw JSON, where the bot token must be sealed. Requests
// that never get an answer are ended by advancing the fixture's clock while the command blocks on
// another thread.
class WeChatLogin : public gateway::testing::GatewayTest {
 protected:
  // The fake's client is built on the fixture's clock, so request timeouts expire only when the
  // test advances that clock.
  WeChatLogin() { shell_->states().manage(ilink_.make_client(clock_)); }

  fs::path settings_file() { return state_->settings->lock_blocking()->settings_path; }
  // Returns a copy taken under the lock, so later assertions read a snapshot and do not hold the
  // settings lock.
  store::Settings live() { return *state_->settings->lock_blocking(); }
  // The text a real QR reader finds in the answer's image.
  std::string decode_qr(const std::string& data_url) {
    const std::string prefix = "data:image/svg+xml;base64,";
    EXPECT_TRUE(data_url.starts_with(prefix));
    // Everything after the prefix must be standard base64 of the SVG text.
    auto svg = base64::decode_standard(data_url.substr(prefix.size()));
    EXPECT_TRUE(svg);
    const fs::path dir = profile_.root / "qr";
    // If decoding failed, an empty file is written, so the conversion step fails its expectation
    // instead of the helper throwing.
    test_support::write_file(dir / "code.svg", svg.value_or(""));
    // Rasterizes the SVG because the decoder reads raster images; both external tools must be on
    // the PATH.
    EXPECT_EQ(shell("rsvg-convert -o '" + (dir / "code.png").string() + "' '" +
                    (dir / "code.svg").string() + "'"),
              0);
    EXPECT_EQ(shell("zbarimg -q --raw '" + (dir / "code.png").string() + "' > '" +
                    (dir / "text").string() + "' 2>/dev/null"),
              0);
    std::string text = test_support::read_file(dir / "text");
    // The decoder ends its raw output with a newline, and only that one newline is removed.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Scripted replies are queued per endpoint and consumed in order; every request received is
  // recorded for inspection.
  FakeIlink ilink_;
};

// The exact serialized text of a wait answer, with the members in the order the front end receives
// them.
constexpr const char* kWait =
    R"({"qr_data_url":null,"qrcode_token":null,"message":"wait","connected":false,"bot_id":null})";

TEST_F(WeChatLogin, StartAnswersAScannableCodeAndStoresNothing) {
  const fs::path file = settings_file();
  // Saving first makes sure the file exists, so the byte comparison at the end proves that start
  // wrote nothing.
  ASSERT_TRUE(settings::save_settings_file(live()));
  const std::string file_before = test_support::read_file(file);

  // answer is the body the fake returns, token is the expected qrcode_token, and content is the
  // text expected inside the QR image.
  struct Case {
    std::string name;
    std::string answer;
    std::string token;
    std::string content;
  } cases[] = {
      {"image content",
       R"({"qrcode":"tok-A+/=","qrcode_img_content":"https://login.example/q?x=1"})",
       "tok-A+/=", "https://login.example/q?x=1"},
      {"token itself", R"({"qrcode":"tok-B","qrcode_img_content":42})", "tok-B", "tok-B"},
      {"empty token", R"({"qrcode":""})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ilink_.script_qrcode({reply(200, c.answer)});
    const json answer = ok("start_wechat_login", json::object());
    EXPECT_EQ(answer["qrcode_token"], c.token);
    EXPECT_EQ(answer["message"], "scan_qr");
    EXPECT_EQ(answer["connected"], false);
    EXPECT_EQ(answer["bot_id"], nullptr);
    // An empty token with no image content yields a symbol with no data, so there is nothing to
    // decode.
    if (!c.content.empty()) {
      EXPECT_EQ(decode_qr(answer["qr_data_url"]), c.content);
    }
  }
  // The members in their order, as the front end receives them.
  const std::string text = ok_text("start_wechat_login", json::object());
  EXPECT_TRUE(text.starts_with(R"({"qr_data_url":"data:image/svg+xml;base64,)")) << text;
  EXPECT_TRUE(text.ends_with(
      R"(","qrcode_token":"qr-token-1","message":"scan_qr","connected":false,"bot_id":null})"));

  // No login exists yet, so code requests carry only the client version header and no credentials.
  for (const auto& r : ilink_.qr_requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/ilink/bot/get_bot_qrcode?bot_type=3");
    EXPECT_EQ(r.header("iLink-App-ClientVersion"), "1");
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_FALSE(r.header("X-WECHAT-UIN"));
  }
  // No login marker anywhere: neither in memory nor in the file.
  EXPECT_EQ(live().wechat_bot_token, "");
  EXPECT_FALSE(live().wechat_enabled);
  EXPECT_EQ(test_support::read_file(file), file_before);
}

TEST_F(WeChatLogin, TheSvgHasAQuietZoneAndAtLeastTwoHundredPixels) {
  auto svg = wechat_qr_svg("hello");
  ASSERT_TRUE(svg);
  // "hello" fits version 1 at level M: 21 modules, 29 with the quiet zone, 7 pixels each.
  EXPECT_NE(svg->find(R"(width="203" height="203")"), std::string::npos) << *svg;
  EXPECT_NE(svg->find(R"(fill="#fff")"), std::string::npos);
  EXPECT_NE(svg->find(R"(fill="#000")"), std::string::npos);
  EXPECT_NE(svg->find("M28 28h7v7h-7z"), std::string::npos);  // the first finder's corner
  // An empty text (an empty token without image content) is a symbol without data.
  auto empty = wechat_qr_svg("");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_NE(empty->find(R"(width="203" height="203")"), std::string::npos);
  // 4000 bytes is beyond what a QR symbol can hold, so generation fails instead of producing an
  // image.
  auto huge = wechat_qr_svg(std::string(4000, 'x'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "data too long");
  // The same limit reached through the command is reported with the start command's prefix.
  ilink_.script_qrcode(
      {reply(200, json{{"qrcode", "t"}, {"qrcode_img_content", std::string(4000, 'x')}}.dump())});
  EXPECT_EQ(err("start_wechat_login", json::object()), "Failed to generate QR code: data too long");
}

TEST_F(WeChatLogin, StartFailuresEachHaveTheirText) {
  struct Case {
    FakeResponse answer;
    std::string error;
  } cases[] = {
      {reply(500, "boom"), "iLink API returned HTTP 500 Internal Server Error: boom"},
      {reply(200, "{"),
       "Failed to parse QR code response: [json.exception.parse_error.101] parse error at line 1, "
       "column 2: syntax error while parsing object key - unexpected end of input; expected "
       "string literal"},
      {reply(200, R"({"qrcode":7})"), "iLink API response missing 'qrcode' field"},
      {reply(200, R"(["qrcode"])"), "iLink API response missing 'qrcode' field"},
  };
  // A 500 reply echoes its body, a parse failure carries the JSON library's message, and a
  // non-string qrcode or a non-object body both count as a missing field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ilink_.script_qrcode({c.answer});
    EXPECT_EQ(err("start_wechat_login", json::object()), c.error);
  }
  // A code request that is never answered ends at its limit on the program's clock.
  ilink_.script_qrcode({FakeResponse::never_answer()});
  const std::size_t asked = ilink_.server().requests().size();
  // The command blocks until the limit is reached, so it runs on another thread while this thread
  // drives the clock.
  auto pending =
      std::async(std::launch::async, [&] { return err("start_wechat_login", json::object()); });
  // Waiting until the fake has received the request ensures the clock moves only after the request
  // is in flight.
  ASSERT_TRUE(ilink_.server().wait_for_requests(asked + 1));
  clock_->advance(kQrCodeRequestTimeout);
  EXPECT_TRUE(pending.get().starts_with("Network error fetching QR code: "));

  // With the server stopped, the connection itself fails and gives the same network error prefix.
  ilink_.server().stop();
  EXPECT_TRUE(
      err("start_wechat_login", json::object()).starts_with("Network error fetching QR code: "));
}

TEST_F(WeChatLogin, PollAnswersEveryStatusAndEncodesTheToken) {
  struct Case {
    std::string status_body;
    std::string message;
  } cases[] = {
      {R"({"status":"scaned"})", "scaned"}, {R"({"status":"expired"})", "expired"},
      {R"({"status":"SCANED"})", "wait"},   {R"({"status":"later"})", "wait"},
      {R"({"status":3})", "wait"},          {R"({})", "wait"},
      {R"({"status":"wait"})", "wait"},     {R"([1])", "wait"},
  };
  // Only the exact lowercase "scaned" and "expired" are passed through; other strings, non-string
  // statuses, a missing status and a non-object body all answer wait.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_body);
    ilink_.script_qr_status({reply(200, c.status_body)});
    // The token mixes reserved and unreserved characters to exercise the query encoding.
    const json answer = ok("poll_wechat_login", {{"qrcodeToken", "a+b/c=d-._~Z9"}});
    EXPECT_EQ(answer, (json{{"qr_data_url", nullptr},
                            {"qrcode_token", nullptr},
                            {"message", c.message},
                            {"connected", false},
                            {"bot_id", nullptr}}));
  }
  EXPECT_EQ(ok_text("poll_wechat_login", {{"qrcodeToken", "t"}}), kWait);
  const auto requests = ilink_.qr_requests();
  ASSERT_FALSE(requests.empty());
  // '+', '/' and '=' are percent-encoded, while '-', '.', '_', '~' and alphanumerics stay literal.
  EXPECT_EQ(requests[0].target, "/ilink/bot/get_qrcode_status?qrcode=a%2Bb%2Fc%3Dd-._~Z9");
  EXPECT_EQ(requests[0].header("iLink-App-ClientVersion"), "1");
  EXPECT_FALSE(requests[0].header("Authorization"));
  // A poll without the qrcodeToken argument fails with an error that names the argument.
  EXPECT_NE(err("poll_wechat_login", json::object()).find("qrcodeToken"), std::string::npos);
}

TEST_F(WeChatLogin, ConfirmedStoresTheThreeValuesWithTheTokenSealed) {
  struct Case {
    std::string name;
    json answer;
    std::string base_url;
  } cases[] = {
      {"with base",
       {{"status", "confirmed"},
        {"bot_token", "bt-1"},
        {"ilink_bot_id", "bot@im"},
        {"baseurl", "https://ilink2.example"}},
       "https://ilink2.example"},
      {"without base",
       {{"status", "confirmed"}, {"bot_token", "bt-2"}, {"ilink_bot_id", "bot@im"}},
       std::string(kDefaultIlinkBaseUrl)},
      {"empty base",
       {{"status", "confirmed"}, {"bot_token", "bt-3"}, {"ilink_bot_id", 5}, {"baseurl", ""}},
       ""},
  };
  // A given baseurl is stored as is, even when empty; a missing one falls back to the default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ilink_.script_qr_status({reply(200, c.answer.dump())});
    const json answer = ok("poll_wechat_login", {{"qrcodeToken", "t"}});
    // A non-string ilink_bot_id, such as 5, is stored and answered as an empty bot id.
    const std::string bot_id = c.answer["ilink_bot_id"].is_string() ? "bot@im" : "";
    EXPECT_EQ(answer, (json{{"qr_data_url", nullptr},
                            {"qrcode_token", nullptr},
                            {"message", "connected"},
                            {"connected", true},
                            {"bot_id", bot_id}}));
    const std::string token = c.answer["bot_token"];
    // Checks both the in-memory settings and a fresh load of the file, so both the save and the
    // load path agree.
    for (const auto& s : {live(), *settings::load_settings_file(settings_file())}) {
      EXPECT_EQ(s.wechat_bot_token, token);
      EXPECT_EQ(s.wechat_bot_id, bot_id);
      EXPECT_EQ(s.wechat_base_url, c.base_url);
      EXPECT_TRUE(s.wechat_enabled);
    }
    // On disk the token is sealed under the folder's key and listed as sealed.
    const json on_disk = json::parse(test_support::read_file(settings_file()));
    const std::string sealed = on_disk["wechat_bot_token"];
    EXPECT_EQ(sealed.find(token), std::string::npos);
    // The key lives in the settings file's folder; loading it here reads the key the save used.
    auto key = settings::load_or_create_secret_key(settings_file().parent_path());
    ASSERT_TRUE(key);
    EXPECT_EQ(settings::decrypt_secret(*key, sealed), token);
    // The sealed field is listed by its JSON pointer under _secret_storage.
    EXPECT_NE(on_disk["_secret_storage"].dump().find("/wechat_bot_token"), std::string::npos);
    EXPECT_EQ(on_disk["wechat_bot_id"], bot_id);
    EXPECT_EQ(on_disk["wechat_base_url"], c.base_url);
  }
}

TEST_F(WeChatLogin, AConfirmedLoginThatCannotBeSavedStillConnectsInMemory) {
  // The settings folder is a regular file: the save fails.
  test_support::write_file(profile_.root / "not-a-folder", "x");
  // Pointing the settings path inside a regular file makes creating its folder fail, so the save
  // fails.
  state_->settings->lock_blocking()->settings_path = profile_.root / "not-a-folder" / "config.json";
  ilink_.script_qr_status(
      {reply(200, R"({"status":"confirmed","bot_token":"bt","ilink_bot_id":"b1"})")});
  EXPECT_EQ(ok("poll_wechat_login", {{"qrcodeToken", "t"}})["message"], "connected");
  EXPECT_EQ(live().wechat_bot_token, "bt");
  EXPECT_TRUE(live().wechat_enabled);
  std::size_t warned = 0;
  // Exactly one warning is expected, so a failed save is neither silent nor retried.
  for (const auto& line : logged(kWechatTarget)) {
    warned += line.starts_with("Failed to save WeChat credentials: ");
  }
  EXPECT_EQ(warned, 1u);
}

TEST_F(WeChatLogin, ConfirmedWithoutABotTokenStoresNothing) {
  // The file may not exist yet; the test only requires that its existence and contents are
  // unchanged.
  const bool existed = fs::exists(settings_file());
  const std::string before = test_support::read_file(settings_file());
  // A missing, empty or non-string bot_token all reject the confirmed login with the same error.
  for (const std::string body : {R"({"status":"confirmed","ilink_bot_id":"b"})",
                                 R"({"status":"confirmed","bot_token":"","ilink_bot_id":"b"})",
                                 R"({"status":"confirmed","bot_token":9})"}) {
    SCOPED_TRACE(body);
    ilink_.script_qr_status({reply(200, body)});
    EXPECT_EQ(err("poll_wechat_login", {{"qrcodeToken", "t"}}), kLoginWithoutBotToken);
  }
  EXPECT_FALSE(live().wechat_enabled);
  EXPECT_EQ(live().wechat_bot_id, "");
  EXPECT_EQ(fs::exists(settings_file()), existed);
  EXPECT_EQ(test_support::read_file(settings_file()), before);
}

TEST_F(WeChatLogin, PollFailuresEachHaveTheirText) {
  // Two replies are consumed by the two polls below in order; unlike start, the poll's HTTP error
  // omits the body.
  ilink_.script_qr_status({reply(500, "body not shown"), reply(200, "nope")});
  EXPECT_EQ(err("poll_wechat_login", {{"qrcodeToken", "t"}}),
            "iLink status API returned HTTP 500 Internal Server Error");
  EXPECT_TRUE(
      err("poll_wechat_login", {{"qrcodeToken", "t"}})
          .starts_with("Failed to parse status response: [json.exception.parse_error.101]"));

  // A status request that is never answered ends at the limit on the program's clock.
  ilink_.script_qr_status({FakeResponse::never_answer()});
  const std::size_t asked = ilink_.server().requests().size();
  auto pending = std::async(std::launch::async, [&] {
    return err("poll_wechat_login", {{"qrcodeToken", "t"}});
  });
  ASSERT_TRUE(ilink_.server().wait_for_requests(asked + 1));
  // Advancing by the status limit ends the pending poll with a network error.
  clock_->advance(kQrStatusRequestTimeout);
  EXPECT_TRUE(pending.get().starts_with("Network error polling QR status: ")) << "timed out";
  // A timed-out poll leaves the stored login state untouched.
  EXPECT_FALSE(live().wechat_enabled);
}

}  // namespace
}  // namespace vv::gateway::wechat::testing
