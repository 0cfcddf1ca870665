// The relay request as the commands send it, against the fake relay: answers and error texts,
// the device and cookie headers, no redirects, encoding of every inserted value, and the
// device token kept out of error texts.
#include "mobile_bridge/relay_client.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "chat/chat_fixture.hpp"
#include "relay_fixture.hpp"

namespace vv::mobile_bridge {
namespace {

using nlohmann::json;
using test_support::FakeResponse;

class RelayClient : public testing::WithRelay<chat::testing::ChatTest> {
 protected:
  // Error text of the devices command with no arguments.
  std::string devices_error() { return err("mobile_bridge_devices", json::object()); }
};

TEST(RelayPathSegment, EncodesEveryByteButTheUnreservedOnes) {
  // The unreserved characters A–Z, a–z, 0–9 and -._~ pass through. Every other byte becomes %XX
  // with uppercase hex, including '/', '?', '&', '=', '%' itself, and each byte of a multi-byte
  // UTF-8 character.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},     {"AZaz09-._~", "AZaz09-._~"}, {"a b/c?d&e=f", "a%20b%2Fc%3Fd%26e%3Df"},
      {"%", "%25"}, {"界", "%E7%95%8C"},          {"c:1+2", "c%3A1%2B2"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(encode_path_segment(text), encoded) << text;
}

TEST_F(RelayClient, NonSuccessAnswersAndBodiesThatAreNotOneJsonValue) {
  struct Case {
    FakeResponse answer;
    std::optional<std::string> error;  // none: the answer is {"x":1}
  };
  // The error text pairs the status with its reason phrase; 599 has none and reads "<unknown
  // status code>". An empty 204 body fails as JSON. So does a value followed by trailing content.
  // Whitespace around one value is accepted.
  const Case cases[] = {
      {FakeResponse::text(404, "gone"), "Bridge HTTP 404 Not Found: gone"},
      {FakeResponse::text(500, ""), "Bridge HTTP 500 Internal Server Error: "},
      {FakeResponse::text(599, "odd"), "Bridge HTTP 599 <unknown status code>: odd"},
      {FakeResponse::text(204, ""), "EOF while parsing a value at line 1 column 0"},
      {FakeResponse::json(200, "[1] x"), "trailing characters at line 1 column 5"},
      {FakeResponse::json(200, " \n{\"x\":1}\n "), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    // Each case rescripts the same route, replacing the previous answer.
    relay_.script("GET", "/devices", c.answer);
    if (c.error) {
      EXPECT_EQ(devices_error(), *c.error);
    } else {
      EXPECT_EQ(ok("mobile_bridge_devices", json::object()), (json{{"x", 1}}));
    }
  }
}

// An answer is read up to a cap (lowered here): a longer success fails, a longer error answer
// is reported with its body cut at the cap.
TEST_F(RelayClient, AnAnswerPastTheCapIsNotHeldWhole) {
  const auto devices = [&] {
    // Calls mobile_relay_request directly with a cap of 1000 bytes instead of going through a
    // command.
    return async::block_on(runtime_,
                           mobile_relay_request(*account_, "GET", "/devices", std::nullopt, 1000));
  };
  // The body {"x":"…"} with 990 letters is 998 bytes, just under the cap.
  const std::string fits = json{{"x", std::string(990, 'a')}}.dump();
  relay_.script("GET", "/devices", FakeResponse::json(200, fits));
  auto small = devices();
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->dump(), fits);

  // A 200 answer of over 2000 bytes fails as a whole instead of being cut.
  relay_.script("GET", "/devices",
                FakeResponse::json(200, json{{"x", std::string(2000, 'a')}}.dump()));
  auto large = devices();
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text(), "error sending request: response body exceeds 1000 bytes");

  // An error answer keeps its status and is reported with exactly the first 1000 bytes of its
  // body.
  relay_.script("GET", "/devices", FakeResponse::text(500, std::string(2000, 'e')));
  auto failed = devices();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().relay_status_is(500));
  EXPECT_EQ(failed.error().text(),
            "Bridge HTTP 500 Internal Server Error: " + std::string(1000, 'e'));
}

TEST_F(RelayClient, DeviceHeadersGoOnlyWithAnIdentityAndTheCookieAlways) {
  std::filesystem::create_directories(data_dir_);
  // The cookie file exists before either request, so both requests can carry it.
  std::ofstream(data_dir_ / "marketing.session.cookie") << "portal_sid=s-1";
  (void)ok("mobile_bridge_devices", json::object());
  pair();
  (void)ok("mobile_bridge_devices", json::object());

  const auto sent = relay_.requests_to("GET", "/devices");
  ASSERT_EQ(sent.size(), 2u);
  for (const char* name :
       {"X-Velmora-Device-Id", "X-Velmora-Device-Kind", "X-Velmora-Device-Token"}) {
    // Before pairing, none of the three device headers is sent.
    EXPECT_FALSE(sent[0].header(name)) << name;
  }
  EXPECT_EQ(sent[1].header("X-Velmora-Device-Id"), testing::kDesk);
  EXPECT_EQ(sent[1].header("X-Velmora-Device-Kind"), "desktop");
  EXPECT_EQ(sent[1].header("X-Velmora-Device-Token"), testing::kToken);
  // Cookie and user agent go on both requests, with or without an identity.
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Cookie"), "portal_sid=s-1");
    EXPECT_EQ(r.header("User-Agent"), "Velmora-Vido/0.7 Marketing");
  }
}

TEST_F(RelayClient, ARedirectIsNotFollowedAndTheTokenStaysOutOfErrorTexts) {
  pair();
  relay_.script("GET", "/devices", [](const test_support::FakeRequest&) {
    FakeResponse r = FakeResponse::text(302, "");
    r.headers.emplace_back("Location", "/api/mobile/changes");
    return r;
  });
  // The 302 is reported as an error with its empty body.
  EXPECT_EQ(devices_error(), "Bridge HTTP 302 Found: ");
  // No request reached the Location target, so the redirect was not followed.
  EXPECT_TRUE(relay_.requests_to("GET", "/changes").empty());

  // A relay that echoes what it was sent.
  relay_.script("GET", "/devices", [](const test_support::FakeRequest& r) {
    return FakeResponse::text(403, "refused " + r.header("X-Velmora-Device-Token").value_or(""));
  });
  const std::string text = devices_error();
  // The echoed token is replaced by "[redacted]" in the error text.
  EXPECT_EQ(text, "Bridge HTTP 403 Forbidden: refused [redacted]");
  EXPECT_EQ(text.find(testing::kToken), std::string::npos);
}

TEST_F(RelayClient, IdentifiersAreCheckedBeforeAnyRequestAndValuesAreEncoded) {
  const std::string urn = std::string("urn:uuid:") + testing::kPhoneSession;
  // Refused ids: a path with "../", a short word, an id containing a space, and an empty id. Each
  // is refused before any request is made.
  const std::pair<const char*, json> refused[] = {
      {"mobile_bridge_pairing_status", {{"pairingId", "../devices"}}},
      {"mobile_bridge_active_turn", {{"sessionId", "x"}}},
      {"mobile_bridge_signals", {{"deviceId", "a b"}, {"after", 1}}},
      {"mobile_bridge_unlink", {{"desktopDeviceId", testing::kDesk}, {"mobileDeviceId", ""}}},
  };
  for (const auto& [name, args] : refused) {
    EXPECT_EQ(err(name, args), "Invalid bridge identifier") << name;
  }
  EXPECT_TRUE(relay_.requests().empty());

  (void)ok("mobile_bridge_signals", {{"deviceId", urn}, {"after", 18446744073709551615ull}});
  (void)ok("mobile_bridge_changes", {{"afterSeq", 7}});
  (void)ok("mobile_bridge_pairing_status",
           {{"pairingId", "{" + std::string(testing::kDesk) + "}"}});
  std::vector<std::string> targets;
  for (const auto& r : relay_.requests()) targets.push_back(r.target);
  // Targets appear in call order under /api/mobile. The colons of the urn become %3A and the
  // braces around the pairing id become %7B and %7D.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/api/mobile/signals?deviceId=urn%3Auuid%3A" +
                             std::string(testing::kPhoneSession) + "&after=18446744073709551615",
                         "/api/mobile/changes?afterSeq=7",
                         "/api/mobile/pairings/%7B" + std::string(testing::kDesk) + "%7D",
                     }));
}

}  // namespace
}  // namespace vv::mobile_bridge
