// Shared turns against the fake relay: the length rule counted in characters, the relay's
// acknowledgement, the report of failed turns, the import of relay messages, and the active
// turn command.
#include "mobile_bridge/shared_turns.hpp"

#include <gtest/gtest.h>

#include "chat/chat_fixture.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "relay_fixture.hpp"
#include "store/session_store.hpp"

namespace vv::mobile_bridge {
namespace {

using nlohmann::json;
using test_support::FakeResponse;
using testing::kDesk;
using testing::kPhoneSession;

// Every test in this file works on this one session, which the fixture registers both on the fake
// relay and in the local store.
constexpr const char* kSession = kPhoneSession;

class SharedTurns : public testing::WithRelay<chat::testing::ChatTest> {
 protected:
  SharedTurns() {
    pair();  // first: a new identity clears the shared sessions
    relay_.add_session(kSession, "shared");
    with_db([](store::Connection& c) {
      EXPECT_TRUE(store::db_ensure_session(c, kSession, "shared", "mobile"));
    });
  }

  // Runs the shared-turn mirror to completion on the test runtime, so each call returns only after
  // any relay request and store write have finished.
  std::expected<void, MobileBridgeError> mirror(std::string content) {
    return async::block_on(runtime_,
                           mirror_turn_to_phone(account_, state_, kSession, std::move(content)));
  }
  // Counts only POST requests to the turn-start path; the length tests use it to prove that a
  // refused message never reached the relay.
  std::size_t starts() { return relay_.requests_to("POST", start_path()).size(); }
  static std::string start_path() { return std::string("/sessions/") + kSession + "/turns/start"; }
};

TEST_F(SharedTurns, TheLengthRuleCountsCharactersAndRefusesBeforeAnyRequest) {
  const std::string refused = "Shared conversation messages must contain 1–8000 characters";
  std::string han;
  for (int i = 0; i < 8000; ++i) han += "界";  // three bytes each
  struct Case {
    std::string content;
    bool mirrored;
  };
  // The limit is on characters, not bytes: 8000 'a' and 8000 three-byte characters (24000 bytes)
  // both pass, while one more of either, whitespace only, or empty text is refused.
  const Case cases[] = {
      {std::string(8000, 'a'), true},
      {han, true},
      {std::string(8001, 'a'), false},
      {han + "界", false},
      {" \n\t ", false},
      {"", false},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // Tags failures with the byte size, which tells the two passing cases apart (8000 versus
    // 24000).
    SCOPED_TRACE(c.content.size());
    auto r = mirror(c.content);
    if (c.mirrored) {
      EXPECT_TRUE(r) << r.error().text();
      ++sent;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), refused);
    }
    // Checked after every case, so the running total of start requests must equal the number of
    // mirrored cases so far.
    EXPECT_EQ(starts(), sent);
  }

  // Without an identity nothing goes out.
  set_device_identity(std::nullopt);
  auto r = mirror("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Please reconnect this desktop");
  // The missing identity is caught before the start request, so the count does not grow.
  EXPECT_EQ(starts(), sent);
}

TEST_F(SharedTurns, TheRelaysSequenceNumbersTheStoredMessage) {
  ASSERT_TRUE(mirror("hello phone"));
  const auto sent = relay_.requests_to("POST", start_path());
  ASSERT_EQ(sent.size(), 1u);
  const auto body = json::parse(sent[0].body);
  const std::string message_id = body["message"]["id"];
  EXPECT_EQ(body["message"]["content"], "hello phone");
  // Only the length, 36, of the generated message id is checked, not its value.
  EXPECT_EQ(message_id.size(), 36u);
  // The user message is stored with the relay's sequence number (1 here) and this desktop as
  // origin, and its id links it to the open turn row.
  EXPECT_EQ(rows("SELECT id || '|' || role || '|' || content || '|' || server_seq || '|' || "
                 "origin_device_id FROM messages"),
            std::vector<std::string>{message_id + "|user|hello phone|1|" + kDesk});
  EXPECT_EQ(rows("SELECT turn_id || '|' || initiating_message_id || '|' || completed FROM "
                 "mobile_desktop_turns"),
            std::vector<std::string>{body["turnId"].get<std::string>() + "|" + message_id + "|0"});

  // An acknowledgement without a usable sequence number stores nothing.
  for (const auto& ack : {R"({"message":{"seq":-1}})", "{}", R"({"message":{"seq":"5"}})",
                          R"({"message":{"seq":1.5}})", R"({"message":5})"}) {
    SCOPED_TRACE(ack);
    relay_.script("POST", start_path(), FakeResponse::json(200, ack));
    auto r = mirror("again");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid shared message acknowledgement");
  }
  relay_.script("POST", start_path(), FakeResponse::text(409, "turn active"));
  auto r = mirror("again");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Bridge HTTP 409 Conflict: turn active");
  // Neither the rejected acknowledgements nor the 409 added a row, so only the first mirrored
  // message and its turn remain.
  EXPECT_EQ(rows("SELECT count(*) FROM messages"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows("SELECT count(*) FROM mobile_desktop_turns"), std::vector<std::string>{"1"});
}

TEST_F(SharedTurns, AFailedStartReportsEveryOpenTurnOfTheSessionInOrder) {
  const std::string other = "1b7c6f3e-8a51-4d2e-9f43-2c1d5e6a7b80";
  with_db([&](store::Connection& c) {
    EXPECT_TRUE(store::db_ensure_session(c, other, "other", "mobile"));
    // Turns of the shared session are inserted around one for another session, to check both the
    // order and the session filter.
    EXPECT_TRUE(store::db_insert_mobile_desktop_turn(c, kSession, "turn-1", "m-1"));
    EXPECT_TRUE(store::db_insert_mobile_desktop_turn(c, other, "turn-x", "m-x"));
    EXPECT_TRUE(store::db_insert_mobile_desktop_turn(c, kSession, "turn-2", "m-2"));
  });
  // A refused report is dropped, row by row.
  relay_.script("POST", std::string("/sessions/") + kSession + "/turns/turn-1/complete",
                FakeResponse::text(500, "down"));
  async::block_on(runtime_, report_failed_phone_turns(account_, state_, kSession));
  std::vector<std::string> sent;
  // Recorded targets carry the /api/mobile prefix that the scripted paths leave out.
  for (const auto& r : relay_.requests()) sent.push_back(r.method + " " + r.target + " " + r.body);
  const std::string base = std::string("POST /api/mobile/sessions/") + kSession + "/turns/";
  EXPECT_EQ(sent, (std::vector<std::string>{base + "turn-1/complete {\"status\":\"failed\"}",
                                            base + "turn-2/complete {\"status\":\"failed\"}"}));
  // turn-1 is marked completed even though its report got a 500, while turn-x of the other session
  // stays open.
  EXPECT_EQ(rows("SELECT turn_id || '|' || completed FROM mobile_desktop_turns ORDER BY turn_id"),
            (std::vector<std::string>{"turn-1|1", "turn-2|1", "turn-x|0"}));
}

TEST_F(SharedTurns, ImportsStoreOnceMarkLocalCopiesAndRefuseDisagreement) {
  auto import = [&](const char* id, const char* content, std::uint64_t seq) {
    return with_db([&](store::Connection& c) {
      return import_shared_message(c, kSession, id, "user", content, seq, "phone");
    });
  };
  // The first import of an id returns true because it stored a new row; importing the same id,
  // content and sequence again returns false.
  auto first = import("m1", "你好", 7);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto again = import("m1", "你好", 7);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // A local message not yet shared, acknowledged by the relay: marked, not counted again.
  exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m2', '" +
       std::string(kSession) + "', 'user', 'local', 'x')");
  // The existing local row takes the relay sequence 8 and origin "phone" but returns false, so the
  // session's message count does not rise for it.
  auto marked = import("m2", "local", 8);
  ASSERT_TRUE(marked);
  EXPECT_FALSE(*marked);

  // The same id with other content or another sequence conflicts; 9223372036854775808 is one above
  // the largest signed 64-bit value and is refused as out of range.
  const std::tuple<const char*, const char*, std::uint64_t, const char*> refused[] = {
      {"m1", "你好!", 7, "shared message ID conflicts with local content"},
      {"m1", "你好", 9, "shared message ID conflicts with local content"},
      {"m3", "new", 9223372036854775808ull, "shared sequence out of range"},
  };
  for (const auto& [id, content, seq, text] : refused) {
    auto r = import(id, content, seq);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), text);
  }
  EXPECT_EQ(rows("SELECT id || '|' || server_seq || '|' || origin_device_id FROM messages "
                 "ORDER BY id"),
            (std::vector<std::string>{"m1|7|phone", "m2|8|phone"}));
  // Only the first import of m1 raised the count.
  EXPECT_EQ(rows("SELECT message_count FROM sessions WHERE id = '" + std::string(kSession) + "'"),
            std::vector<std::string>{"1"});
}

TEST_F(SharedTurns, TheActiveTurnCommandAsksTheRelay) {
  // A malformed id is refused locally, as the empty request log then shows.
  EXPECT_EQ(err("mobile_bridge_active_turn", {{"sessionId", "not-a-uuid"}}),
            "Invalid bridge identifier");
  EXPECT_TRUE(relay_.requests().empty());
  // With no active turn on the relay the command returns a null turn.
  EXPECT_EQ(ok("mobile_bridge_active_turn", {{"sessionId", kSession}}), (json{{"turn", nullptr}}));
  relay_.set_active_turn(kSession, "t-1");
  EXPECT_EQ(ok("mobile_bridge_active_turn", {{"sessionId", kSession}}),
            (json{{"turn", {{"id", "t-1"}}}}));
}

TEST_F(SharedTurns, DeletingASharedSessionReachesTheRelayFirst) {
  const std::string path = std::string("/sessions/") + kSession;
  // The relay refuses the first delete, and the local session must survive it.
  relay_.script("DELETE", path, FakeResponse::text(503, "later"));
  EXPECT_EQ(err("delete_session", {{"sessionId", kSession}}),
            "Bridge HTTP 503 Service Unavailable: later");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"1"});
  relay_.unscript("DELETE", path);
  EXPECT_EQ(ok_text("delete_session", {{"sessionId", kSession}}), "null");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"0"});
  EXPECT_TRUE(relay_.session_ids().empty());
  // Both attempts reached the relay, the failed one and the successful one.
  EXPECT_EQ(relay_.requests_to("DELETE", path).size(), 2u);
}

}  // namespace
}  // namespace vv::mobile_bridge
