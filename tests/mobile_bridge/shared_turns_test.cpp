// The phone mirror of a desktop turn against a relay transport the test answers: the length
// rule counted in characters, the relay's acknowledgement, and the report of failed turns.
#include "mobile_bridge/shared_turns.hpp"

#include <gtest/gtest.h>

#include "chat/chat_fixture.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "store/session_store.hpp"

namespace vv::mobile_bridge {
namespace {

using nlohmann::json;

constexpr const char* kSession = "0b7c6f3e-8a51-4d2e-9f43-2c1d5e6a7b80";

class SharedTurns : public chat::testing::ChatTest {
 protected:
  SharedTurns() {
    with_db([](store::Connection& c) {
      EXPECT_TRUE(store::db_ensure_session(c, kSession, "shared", "mobile"));
    });
    set_device_identity(DeviceIdentity{"desk-1", "token"});
    set_relay_transport([this](std::string method, std::string path,
                               std::optional<json> body) -> async::Task<RelayAnswer> {
      std::lock_guard lock(mutex_);
      requests_.push_back(method + " " + path + " " + (body ? body->dump() : "-"));
      co_return answer_;
    });
  }
  ~SharedTurns() override {
    set_relay_transport(nullptr);
    set_device_identity(std::nullopt);
  }

  std::expected<void, std::string> mirror(std::string content) {
    return async::block_on(runtime_, mirror_turn_to_phone(state_, kSession, std::move(content)));
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  RelayAnswer answer_ = json{{"message", {{"seq", 5}}}};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST_F(SharedTurns, TheLengthRuleCountsCharactersAndRefusesBeforeAnyRequest) {
  const std::string refused = "Shared conversation messages must contain 1–8000 characters";
  std::string han;
  for (int i = 0; i < 8000; ++i) han += "界";  // three bytes each
  struct Case {
    std::string content;
    bool mirrored;
  };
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
    SCOPED_TRACE(c.content.size());
    auto r = mirror(c.content);
    if (c.mirrored) {
      EXPECT_TRUE(r) << r.error();
      ++sent;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), refused);
    }
    EXPECT_EQ(requests().size(), sent);
  }
}

TEST_F(SharedTurns, TheRelaysSequenceNumbersTheStoredMessage) {
  ASSERT_TRUE(mirror("hello phone"));
  ASSERT_EQ(requests().size(), 1u);
  const std::string request = requests()[0];
  EXPECT_TRUE(request.starts_with(std::string("POST /sessions/") + kSession + "/turns/start "));
  const auto body = json::parse(request.substr(request.find('{')));
  const std::string message_id = body["message"]["id"];
  EXPECT_EQ(body["message"]["content"], "hello phone");
  EXPECT_EQ(rows("SELECT id || '|' || role || '|' || content || '|' || server_seq FROM messages"),
            std::vector<std::string>{message_id + "|user|hello phone|5"});
  EXPECT_EQ(rows("SELECT turn_id || '|' || initiating_message_id || '|' || completed FROM "
                 "mobile_desktop_turns"),
            std::vector<std::string>{body["turnId"].get<std::string>() + "|" + message_id + "|0"});

  // An acknowledgement without a usable sequence number stores nothing.
  for (const auto& ack : {json{{"message", {{"seq", -1}}}}, json::object(),
                          json{{"message", {{"seq", "5"}}}}, json{{"message", {{"seq", 1.5}}}}}) {
    SCOPED_TRACE(ack.dump());
    answer_ = ack;
    auto r = mirror("again");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid shared message acknowledgement");
  }
  EXPECT_EQ(rows("SELECT count(*) FROM messages"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows("SELECT count(*) FROM mobile_desktop_turns"), std::vector<std::string>{"1"});
}

TEST_F(SharedTurns, AFailedStartReportsEveryOpenTurnOfTheSessionInOrder) {
  with_db([](store::Connection& c) {
    EXPECT_TRUE(store::db_ensure_session(c, "other", "other", "mobile"));
    EXPECT_TRUE(store::db_insert_mobile_desktop_turn(c, kSession, "turn-1", "m-1"));
    EXPECT_TRUE(store::db_insert_mobile_desktop_turn(c, "other", "turn-x", "m-x"));
    EXPECT_TRUE(store::db_insert_mobile_desktop_turn(c, kSession, "turn-2", "m-2"));
  });
  answer_ = std::unexpected(std::string("relay down"));  // ignored row by row
  async::block_on(runtime_, report_failed_phone_turns(state_, kSession));
  const std::string base = std::string("POST /sessions/") + kSession + "/turns/";
  EXPECT_EQ(requests(),
            (std::vector<std::string>{base + "turn-1/complete {\"status\":\"failed\"}",
                                      base + "turn-2/complete {\"status\":\"failed\"}"}));
  EXPECT_EQ(rows("SELECT turn_id || '|' || completed FROM mobile_desktop_turns ORDER BY turn_id"),
            (std::vector<std::string>{"turn-1|1", "turn-2|1", "turn-x|0"}));
}

}  // namespace
}  // namespace vv::mobile_bridge
