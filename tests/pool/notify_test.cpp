// Alerts through the front end's toast and through IM conversations bound to chat sessions,
// with a scripted channel behind the real gateway manager and the real database.
#include "pool/notify.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "gateway/gateway_fixture.hpp"
#include "pool/pool_fixture.hpp"
#include "store/session_store.hpp"

namespace vv::pool {
namespace {

using nlohmann::json;

// Runs the real gateway manager over the pool fixture, with the WeChat channel enabled and
// connected. The test keeps the scripted channel so it can read what was sent and make sends fail.
class Notify : public gateway::testing::GatewayBed<testing::PoolFixture> {
 protected:
  void SetUp() override {
    // The connect result is discarded; the assert below checks only that the channel object
    // exists.
    enable_wechat();
    (void)connect_all();
    wechat = channel("wechat");
    ASSERT_TRUE(wechat);
  }
  // A bound conversation of chat session `session`.
  void bind(const std::string& key, const std::string& session, const std::string& reply_target,
            const std::string& routing, const std::string& updated = "2026-01-01T00:00:00Z") {
    // The chat session row is ensured first because the binding names it.
    with_db([&](store::Connection& c) {
      ASSERT_TRUE(store::db_ensure_session(c, session, "s", "im"));
    });
    // Values are spliced as positional SQL. routing goes in unquoted, so callers pass NULL or an
    // already quoted literal, and `updated` fills all three timestamp columns.
    exec("INSERT INTO im_session_bindings VALUES ('" + key + "', 'wechat', 'conv', '" + session +
         "', 'peer-1', 'Mira', 0, NULL, '" + reply_target + "', " + routing + ", '" + updated +
         "', '" + updated + "', '" + updated + "')");
  }
  // Tests needing a missing handle build the context themselves with nullptr in that slot.
  NotifyContext context() { return {shell_.get(), state_->gateway, state_->db}; }
  std::vector<DeliveryResult> send(Notification n, NotifyContext c) {
    return block(notify(c, std::move(n)));
  }
  // Each result becomes one string of target key, ok or no, and the detail, so a whole delivery
  // can be compared against a single expected list.
  std::vector<std::string> keys(const std::vector<DeliveryResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) {
      out.push_back(notify_delivery_target_key(r.target) + (r.delivered ? " ok " : " no ") +
                    r.detail);
    }
    return out;
  }
  std::vector<json> toasts() {
    std::vector<json> out;
    for (const auto& p : payloads("tormalind_toast")) out.push_back(json::parse(p));
    return out;
  }

  std::shared_ptr<test_support::ScriptedChannel> wechat;
};

// The second ImBindingTarget "k" is dropped and the first-seen order (k, then ui) is kept. The IM
// text is the level prefix, the title, a newline and the message. A NULL routing column gives no
// routing state.
TEST_F(Notify, EachDistinctTargetOnceInItsFirstPlace) {
  bind("k", "s1", "reply-1", "NULL");
  Notification n;
  n.title = "Build";
  n.message = "failed";
  n.level = NotifyLevel::kError;
  n.targets = {ImBindingTarget{"k"}, UiTarget{}, ImBindingTarget{"k"}};
  EXPECT_EQ(keys(send(n, context())),
            (std::vector<std::string>{"im_binding:k ok sent via wechat to reply-1",
                                      "ui ok toast emitted"}));
  ASSERT_EQ(wechat->sent().size(), 1u);
  EXPECT_EQ(wechat->sent()[0].content, "[ERROR] Build\nfailed");
  EXPECT_FALSE(wechat->sent()[0].routing_state);
  EXPECT_EQ(toasts().size(), 1u);
  // The alert is kept in the bound session's history.
  EXPECT_EQ(rows("SELECT role || '|' || content FROM messages WHERE session_id = 's1'"),
            std::vector<std::string>{"assistant|[ERROR] Build\nfailed"});

  // No targets means the front end only.
  n.targets.clear();
  // An empty target list falls back to the UI toast alone.
  EXPECT_EQ(keys(send(n, context())), std::vector<std::string>{"ui ok toast emitted"});
}

TEST_F(Notify, TheToastCarriesLevelDurationAndSource) {
  Notification n;
  n.title = " T ";
  n.message = "m";
  n.pool_id = "p1";
  (void)send(n, context());
  n.duration_ms = 0;
  n.source = "heartbeat_auto";
  n.level = NotifyLevel::kCritical;
  n.decision_id = "d";
  (void)send(n, context());
  auto t = toasts();
  ASSERT_EQ(t.size(), 2u);
  // Defaults when nothing is set: info level, 5000 ms and the default source. The title keeps its
  // spaces in the toast, whereas the IM text trims them.
  EXPECT_EQ(t[0]["level"], "info");
  EXPECT_EQ(t[0]["duration_ms"], 5000);
  EXPECT_EQ(t[0]["source"], "ondrelle");
  EXPECT_EQ(t[0]["title"], " T ");
  EXPECT_EQ(t[0]["pool_id"], "p1");
  EXPECT_TRUE(t[0]["decision_id"].is_null());
  EXPECT_TRUE(
      std::regex_match(t[0]["id"].get<std::string>(), std::regex("toast_[0-9]+_[0-9a-f]{32}")))
      << t[0]["id"];
  // After the six-character "toast_" prefix, the id begins with the toast's ts number, so the id
  // embeds the timestamp ahead of 32 hex characters.
  EXPECT_EQ(t[0]["id"].get<std::string>().substr(6, t[0]["ts"].dump().size()), t[0]["ts"].dump());
  EXPECT_EQ(t[1]["level"], "critical");
  // A duration of 0 is kept as given rather than replaced by the 5000 default.
  EXPECT_EQ(t[1]["duration_ms"], 0);
  EXPECT_EQ(t[1]["source"], "heartbeat_auto");
  EXPECT_EQ(t[1]["decision_id"], "d");
}

TEST(NotifyText, PrefixByLevelAndTrimmedParts) {
  struct Case {
    NotifyLevel level;
    std::string title, message, text;
  };
  // Parts are trimmed, a blank part is dropped together with its newline, and info has no prefix.
  // With both parts empty, only the prefix and its trailing space remain.
  const std::vector<Case> cases = {
      {NotifyLevel::kWarning, "   ", " disk full ", "[WARN] disk full"},
      {NotifyLevel::kCritical, " Stop ", "", "[CRITICAL] Stop"},
      {NotifyLevel::kInfo, "a", "b", "a\nb"},
      {NotifyLevel::kError, "", "", "[ERROR] "},
  };
  for (const auto& c : cases) {
    Notification n;
    n.level = c.level;
    n.title = c.title;
    n.message = c.message;
    EXPECT_EQ(notify_im_text(n), c.text) << c.title << "|" << c.message;
  }
}

TEST_F(Notify, RecipientAndRoutingComeFromTheBinding) {
  // A whitespace-only reply target falls back to the peer id, and routing text that is not valid
  // JSON yields no routing state instead of an error.
  bind("blank", "s1", "   ", "'{not json'");
  bind("routed", "s2", "reply-2", "'{\"context_token\":\"ct\"}'");
  Notification n;
  n.message = "hi";
  // An ImSessionTarget reaches the same channel by looking up the binding of chat session s2.
  n.targets = {ImBindingTarget{"blank"}, ImSessionTarget{"s2"}};
  EXPECT_EQ(keys(send(n, context())),
            (std::vector<std::string>{"im_binding:blank ok sent via wechat to peer-1",
                                      "im_session:s2 ok sent via wechat to reply-2"}));
  auto sent = wechat->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].recipient, "peer-1");
  EXPECT_FALSE(sent[0].routing_state);
  EXPECT_EQ(sent[1].routing_state, json({{"context_token", "ct"}}));
  EXPECT_EQ(sent[1].content, "hi");
}

TEST_F(Notify, AFailedTargetLeavesTheOthers) {
  bind("k", "s1", "r", "NULL");
  Notification n;
  n.message = "x";
  n.targets = {UiTarget{}, ImBindingTarget{"gone"}, ImSessionTarget{"nobody"},
               ImBindingTarget{"k"}};
  // Without an application handle the toast fails; the IM targets are still tried.
  EXPECT_EQ(keys(send(n, {nullptr, state_->gateway, state_->db})),
            (std::vector<std::string>{"ui no UI notifier unavailable (no AppHandle)",
                                      "im_binding:gone no binding 'gone' not found",
                                      "im_session:nobody no no IM binding for session 'nobody'",
                                      "im_binding:k ok sent via wechat to r"}));
  EXPECT_TRUE(toasts().empty());
  // Without a gateway manager, the binding target reports it. Index 2 below shows that a missing
  // database surfaces on the session lookup.
  EXPECT_EQ(keys(send(n, {shell_.get(), nullptr, state_->db}))[1],
            "im_binding:gone no gateway manager unavailable");
  EXPECT_EQ(keys(send(n, {shell_.get(), state_->gateway, nullptr}))[2],
            "im_session:nobody no database handle unavailable");

  // With sends rejected, the detail names the channel and error, and the log line also names the
  // binding key.
  wechat->fail_sends("offline");
  n.targets = {ImBindingTarget{"k"}};
  EXPECT_EQ(keys(send(n, context())),
            std::vector<std::string>{"im_binding:k no gateway send failed (wechat): offline"});
  EXPECT_EQ(logged(kNotifyTarget).back(),
            "notify: failed to send via channel=wechat binding_key=k: offline");
}

TEST_F(Notify, ADeliveredMessageStaysDeliveredWhenItsHistoryCannotBeWritten) {
  bind("k", "s1", "r", "NULL");
  // The trigger aborts every insert into messages, so the history write fails after the channel
  // send has already succeeded.
  exec(
      "CREATE TRIGGER no_history BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk "
      "says no'); END");
  Notification n;
  n.message = "x";
  n.targets = {ImBindingTarget{"k"}};
  // Delivery is still reported ok; the failed history write shows up only as a log line.
  EXPECT_EQ(keys(send(n, context())),
            std::vector<std::string>{"im_binding:k ok sent via wechat to r"});
  EXPECT_EQ(wechat->sent().size(), 1u);
  const auto lines = logged(kNotifyTarget);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(
      "notify: delivered IM notification but failed to persist history for session s1: "))
      << lines.back();
}

}  // namespace
}  // namespace vv::pool
