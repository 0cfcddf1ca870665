// The pairing and device commands against the fake relay: the desktop name, pairing afresh
// after the relay refuses the held identity, the identity's checks, its sealed file and what a
// change of it discards, signals and unlinking.
#include <gtest/gtest.h>

#include "chat/chat_fixture.hpp"
#include "mobile_bridge/pairing_commands.hpp"
#include "platform/file_read.hpp"
#include "relay_fixture.hpp"

namespace vv::mobile_bridge {
namespace {

using nlohmann::json;
using test_support::FakeResponse;
using testing::kDesk;
using testing::kPhoneSession;
using testing::kToken;

class Pairing : public testing::WithRelay<chat::testing::ChatTest> {};

// Each case is an input and the name expected back. Null, blank and control-only inputs fall back
// to the default name. A tab or newline inside is dropped rather than replaced, so " Desk\tOne \n"
// gives "DeskOne". The two-byte C1 control \xc2\x85 is dropped too. A lone \xff, which is not
// valid UTF-8, also gives the default.
TEST(DesktopPairingName, TrimsDropsControlsAndCutsAtEightyCharacters) {
  const std::string hundred(100, 'x');
  std::string han;
  // "界" takes three bytes in UTF-8, so 81 of them make 243 bytes. The expected 240 bytes are 80
  // whole characters, which shows the cut at eighty counts characters, not bytes.
  for (int i = 0; i < 81; ++i) han += "界";
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, "Velmora Vido Windows"},
      {"  ", "Velmora Vido Windows"},
      {"\t\x01\x7f", "Velmora Vido Windows"},
      {" Desk\tOne \n", "DeskOne"},
      {"A\xc2\x85"
       "B",
       "AB"},
      {"\xff", "Velmora Vido Windows"},
      {hundred.c_str(), std::string(80, 'x')},
      {han.c_str(), han.substr(0, 80 * 3)},
  };
  for (const auto& [given, name] : cases) {
    // A null char* cannot be streamed, so the trace prints "(unset)" in its place.
    EXPECT_EQ(desktop_pairing_name(given), name) << (given ? given : "(unset)");
  }
}

TEST_F(Pairing, ARefusedIdentityIsGivenUpAndThePairingSentAfreshWithoutIt) {
  profile_.set_env("COMPUTERNAME", "Studio");
  // Pairing first makes the first POST carry the identity kDesk/kToken, which the scripted relay
  // then refuses.
  pair();
  // The relay answers 403 to any request that carries the device token header and accepts one
  // without it. Only a request sent without the identity can succeed.
  relay_.script("POST", "/pairings", [](const test_support::FakeRequest& r) {
    if (r.header("X-Velmora-Device-Token")) return FakeResponse::text(403, "unknown device");
    return FakeResponse::json(200, R"({"pairingId":"p"})");
  });
  EXPECT_EQ(ok("mobile_bridge_start_pairing", json::object()), (json{{"pairingId", "p"}}));
  const auto sent = relay_.requests_to("POST", "/pairings");
  // Exactly two posts: the refused one with the identity and one retry without it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].body),
            (json{{"desktopDeviceId", kDesk}, {"desktopName", "Studio"}}));
  // The retry drops desktopDeviceId from the body and the device id header, keeping only the
  // desktop name.
  EXPECT_EQ(json::parse(sent[1].body), (json{{"desktopName", "Studio"}}));
  EXPECT_FALSE(sent[1].header("X-Velmora-Device-Id"));
  // After the 403 the identity is gone both from memory and from its file.
  EXPECT_FALSE(current_device_identity());
  EXPECT_FALSE(load_device_identity(data_dir_));

  // Another refusal is only an error: the identity stays.
  pair();
  // The body contains "403" but the status is 409, so a retry must depend on the status alone. The
  // identity is kept and the error is returned as is.
  relay_.script("POST", "/pairings", FakeResponse::text(409, "403 busy"));
  EXPECT_EQ(err("mobile_bridge_start_pairing", json::object()),
            "Bridge HTTP 409 Conflict: 403 busy");
  EXPECT_TRUE(current_device_identity());
  // Two earlier posts plus this one; no retry followed the 409.
  EXPECT_EQ(relay_.requests_to("POST", "/pairings").size(), 3u);
}

TEST_F(Pairing, TheIdentityIsCheckedAndKeptSealed) {
  // kToken is 43 characters. The first two cases are one short and one long. The last two token
  // cases keep the length at 43 but end in '=' or '+', so they fail on the characters alone. The
  // final case fails on a device id that is not in the identifier form.
  const std::pair<json, const char*> refused[] = {
      {{{"deviceId", kDesk}, {"deviceToken", std::string(kToken).substr(1)}},
       "Invalid device token"},
      {{{"deviceId", kDesk}, {"deviceToken", std::string(kToken) + "A"}}, "Invalid device token"},
      {{{"deviceId", kDesk}, {"deviceToken", std::string(kToken).substr(1) + "="}},
       "Invalid device token"},
      {{{"deviceId", kDesk}, {"deviceToken", std::string(kToken).substr(1) + "+"}},
       "Invalid device token"},
      {{{"deviceId", "desk"}, {"deviceToken", kToken}}, "Invalid bridge identifier"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(err("mobile_bridge_set_device", args), text);
  EXPECT_FALSE(current_device_identity());
  // None of the refused calls stored an identity or wrote a file.
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / kIdentityFileName));

  pair();
  auto stored = platform::read_file(data_dir_ / kIdentityFileName);
  ASSERT_TRUE(stored);
  // The stored file holds neither the token nor the device id in plain text.
  EXPECT_EQ(stored->find(kToken), std::string::npos);
  EXPECT_EQ(stored->find(kDesk), std::string::npos);
  // Only the owner may read and write the file; every group and other bit is clear.
  EXPECT_EQ(std::filesystem::status(data_dir_ / kIdentityFileName).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A new start finds it again; a damaged file is no identity.
  set_device_identity(std::nullopt);
  // Clearing the identity in memory and restoring it from the folder stands for a fresh start.
  restore_device_identity(data_dir_);
  EXPECT_EQ(current_device_identity(), (DeviceIdentity{kDesk, kToken}));
  { std::ofstream(data_dir_ / kIdentityFileName) << "00ff"; }
  EXPECT_FALSE(load_device_identity(data_dir_));

  ASSERT_TRUE(call("mobile_bridge_sign_out", json::object()));
  EXPECT_FALSE(current_device_identity());
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / kIdentityFileName));
}

TEST_F(Pairing, AChangeOfIdentityDiscardsWhatTheOldOneHeld) {
  pair();
  relay_.add_session(kPhoneSession, "phone chat");
  relay_.add_message(kPhoneSession, "11111111-1111-4111-8111-111111111111", "user", "hi");
  // One imported message confirms the phone session row exists before the identity changes.
  ASSERT_EQ(sync()["importedMessages"], 1);
  // A local chat session that did not come from the relay; it must survive the change of identity.
  exec(
      "INSERT INTO sessions (id, title, status, source, created_at, updated_at) VALUES "
      "('local', 't', 'idle', 'chat', 'x', 'x')");
  ASSERT_TRUE(call("mobile_bridge_start_worker", {{"desktopDeviceId", kDesk}}));
  ASSERT_EQ(mobile_worker_device_id(), kDesk);
  // Its first run is over once it pauses.
  ASSERT_TRUE(loop_clock_->wait_for_sleepers(1));
  const auto updated_before = count_events("mobile_bridge_updated");

  // The same pair again changes nothing.
  pair();
  EXPECT_EQ(count_events("mobile_bridge_updated"), updated_before);
  EXPECT_EQ(file_rows("SELECT id FROM sessions ORDER BY id"),
            (std::vector<std::string>{kPhoneSession, "local"}));
  EXPECT_EQ(mobile_worker_device_id(), kDesk);

  // The same id with a new token is another identity.
  std::string token = kToken;
  // Changing one letter keeps the token's length and characters valid, so pairing accepts it as a
  // new identity.
  token[0] = 'W';
  pair(kDesk, token);
  // Only the phone session is discarded; the local one stays.
  EXPECT_EQ(file_rows("SELECT id FROM sessions"), std::vector<std::string>{"local"});
  EXPECT_FALSE(mobile_worker_device_id());
  std::vector<std::string> mobile_events;
  for (const auto& e : events()) {
    if (e.name.starts_with("mobile_bridge_")) mobile_events.push_back(e.name + " " + e.payload);
  }
  ASSERT_GE(mobile_events.size(), 2u);
  // The change ends with a link change and then an update, both with a null payload.
  EXPECT_EQ(
      std::vector<std::string>(mobile_events.end() - 2, mobile_events.end()),
      (std::vector<std::string>{"mobile_bridge_link_changed null", "mobile_bridge_updated null"}));
  // The cursors went too: the next run asks the relay from the start again.
  (void)sync();
  const auto pages =
      relay_.requests_to("GET", std::string("/sessions/") + kPhoneSession + "/messages");
  ASSERT_FALSE(pages.empty());
  // The message cursor was cleared, so the first page is asked from afterSeq=0.
  EXPECT_TRUE(pages.back().target.ends_with("afterSeq=0"));
  // The message is imported again once, so the count is 1, not 2.
  EXPECT_EQ(file_rows("SELECT message_count FROM sessions WHERE id = '" +
                      std::string(kPhoneSession) + "'"),
            std::vector<std::string>{"1"});
}

TEST_F(Pairing, SignalsAreCheckedAndUnlinkingAnnouncesOnlySuccess) {
  const json base = {{"desktopDeviceId", kDesk}, {"mobileDeviceId", kPhoneSession},
                     {"senderDeviceId", kDesk},  {"recipientDeviceId", kPhoneSession},
                     {"kind", "offer"},          {"payload", {{"sdp", "v=0"}}}};
  // Copies the valid signal arguments with one key replaced, so each refusal below has a single
  // cause.
  auto with = [&](const char* key, json value) {
    json args = base;
    args[key] = std::move(value);
    return args;
  };
  // The kind check is case-sensitive: "Offer" is refused.
  EXPECT_EQ(err("mobile_bridge_send_signal", with("kind", "Offer")), "Invalid signal");
  EXPECT_EQ(err("mobile_bridge_send_signal", with("payload", "v=0")), "Invalid signal");
  EXPECT_EQ(err("mobile_bridge_send_signal", with("recipientDeviceId", "x")),
            "Invalid bridge identifier");
  // None of the three refused signals reached the relay.
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_EQ(ok("mobile_bridge_send_signal", with("kind", "candidate")), (json{{"ok", true}}));
  const auto sent = relay_.requests_to("POST", "/signals");
  ASSERT_EQ(sent.size(), 1u);
  // nlohmann::json keeps object keys sorted by default, so dump() gives the keys in alphabetical
  // order. The sent body must match that serialization exactly.
  EXPECT_EQ(sent[0].body, json({{"desktopDeviceId", kDesk},
                                {"kind", "candidate"},
                                {"mobileDeviceId", kPhoneSession},
                                {"payload", {{"sdp", "v=0"}}},
                                {"recipientDeviceId", kPhoneSession},
                                {"senderDeviceId", kDesk}})
                              .dump());

  const std::string link = std::string("/links/") + kDesk + "/" + kPhoneSession;
  const json args = {{"desktopDeviceId", kDesk}, {"mobileDeviceId", kPhoneSession}};
  relay_.script("DELETE", link, FakeResponse::text(500, "down"));
  EXPECT_EQ(err("mobile_bridge_unlink", args), "Bridge HTTP 500 Internal Server Error: down");
  // A failed unlink announces nothing.
  EXPECT_EQ(count_events("mobile_bridge_link_changed"), 0u);
  relay_.unscript("DELETE", link);
  EXPECT_EQ(ok("mobile_bridge_unlink", args), (json{{"ok", true}}));
  std::vector<std::string> names;
  for (const auto& e : events()) names.push_back(e.name);
  // This test never pairs, so the full event list is only the successful unlink's two events.
  EXPECT_EQ(names,
            (std::vector<std::string>{"mobile_bridge_link_changed", "mobile_bridge_updated"}));
}

}  // namespace
}  // namespace vv::mobile_bridge
