// A chat turn in a session shared with a phone, with the scripted fake runtime and the fake
// relay: the turn is opened on the relay before the user message is stored, closed by the next
// sync once the answer is on the relay, and reported failed when the runtime cannot start it.
#include <gtest/gtest.h>

#include "chat/turn_fixture.hpp"
#include "relay_fixture.hpp"

namespace vv::mobile_bridge {
namespace {

using chat::testing::completed;
using chat::testing::notify;
using chat::testing::turn_answer;
using chat::testing::turn_params;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
using testing::kPhoneSession;

class SharedChatTurn : public testing::WithRelay<chat::testing::TurnTest> {
 protected:
  SharedChatTurn() {
    relay_.add_session(kPhoneSession, "phone chat");
    pair();
    EXPECT_EQ(sync()["addedSessions"], 1);
  }
  json shared_args(std::string content) {
    return {{"sessionId", kPhoneSession},
            {"content", std::move(content)},
            {"workspaceRoot", workspace_}};
  }
  bool wait_done() {
    const std::string name = std::string("agent_event_") + kPhoneSession;
    return wait_events([&](const auto& all) { return has(all, name, "{\"type\":\"done\""); });
  }
  std::vector<std::string> turn_log() {
    std::vector<std::string> out;
    for (const auto& e : relay_.turn_events()) out.push_back(e.what);
    return out;
  }
};

TEST_F(SharedChatTurn, TheTurnOpensOnTheRelayFirstAndTheNextSyncClosesIt) {
  // While the relay opens the turn, nothing of it is stored here yet.
  std::vector<std::string> stored_at_open;
  std::string turn_id;
  relay_.script("POST", std::string("/sessions/") + kPhoneSession + "/turns/start",
                [&](const FakeRequest& r) {
                  stored_at_open = file_rows("SELECT COUNT(*) FROM messages");
                  turn_id = json::parse(r.body)["turnId"];
                  relay_.set_active_turn(kPhoneSession, turn_id);
                  return FakeResponse::json(200, R"({"message":{"seq":41}})");
                });
  script_turn(json::array({turn_answer(),
                           notify("item/agentMessage/delta", turn_params({{"delta", "answer"}})),
                           completed("completed")}));
  ASSERT_TRUE(call("codex_chat_send", shared_args("hello from the desk")));
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(stored_at_open, std::vector<std::string>{"0"});
  EXPECT_EQ(file_rows("SELECT role || '|' || content || '|' || COALESCE(server_seq, '-') FROM "
                      "messages ORDER BY rowid"),
            (std::vector<std::string>{"user|hello from the desk|41", "assistant|answer|-"}));
  EXPECT_EQ(file_rows("SELECT turn_id || '|' || completed FROM mobile_desktop_turns"),
            std::vector<std::string>{turn_id + "|0"});

  // The next run shares the answer, then closes the turn.
  EXPECT_EQ(sync()["uploadedMessages"], 1);
  EXPECT_EQ(turn_log(), std::vector<std::string>{"complete:completed"});
  EXPECT_EQ(file_rows("SELECT turn_id || '|' || completed FROM mobile_desktop_turns"),
            std::vector<std::string>{turn_id + "|1"});
  EXPECT_EQ(relay_.messages(kPhoneSession).back().content, "answer");
}

TEST_F(SharedChatTurn, ATurnTheRuntimeCannotStartIsFailedOnTheRelay) {
  script_turn(json::array({{{"error", {{"code", -32000}, {"message", "thread is busy"}}}}}));
  const std::string error = err("codex_chat_send", shared_args("try this"));
  EXPECT_NE(error.find("thread is busy"), std::string::npos) << error;
  EXPECT_EQ(turn_log(), (std::vector<std::string>{"start", "complete:failed"}));
  EXPECT_EQ(file_rows("SELECT completed FROM mobile_desktop_turns"), std::vector<std::string>{"1"});

  // Without an identity the shared session refuses the turn before anything is sent.
  set_device_identity(std::nullopt);
  EXPECT_EQ(err("codex_chat_send", shared_args("again")), "Please reconnect this desktop");
  EXPECT_EQ(turn_log().size(), 2u);
}

}  // namespace
}  // namespace vv::mobile_bridge
