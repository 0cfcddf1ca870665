// The background worker against the fake relay, its pauses on a manual clock: one loop per
// desktop id, a start for another id ends the first loop, and a stop in the middle of a run
// leaves every page of messages whole.
#include "mobile_bridge/bridge_worker.hpp"

#include <gtest/gtest.h>

#include <future>

#include "chat/chat_fixture.hpp"
#include "relay_fixture.hpp"
#include "support/wait.hpp"

namespace vv::mobile_bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
using testing::kDesk;
using testing::kPhoneSession;

class BridgeWorker : public testing::WithRelay<chat::testing::ChatTest> {
 protected:
  BridgeWorker() { pair(); }
  void start(const std::string& id) {
    auto r = call("mobile_bridge_start_worker", {{"desktopDeviceId", id}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "null");
  }
  std::size_t listings(const std::string& id) {
    std::size_t n = 0;
    for (const auto& r : relay_.requests_to("GET", "/sessions")) {
      n += test_support::query_value(r.target, "desktopDeviceId") == id;
    }
    return n;
  }
};

TEST_F(BridgeWorker, OneLoopPerIdAndAnotherIdEndsTheFirst) {
  EXPECT_EQ(ok_text("mobile_bridge_stop_worker", json::object()), "null");  // nothing held

  start(kDesk);
  ASSERT_TRUE(loop_clock_->wait_for_sleepers(1));
  EXPECT_EQ(listings(kDesk), 1u);
  start(kDesk);  // the same id: nothing new starts
  EXPECT_FALSE(loop_clock_->wait_for_sleepers(2, 300ms));
  loop_clock_->advance(3s);
  ASSERT_TRUE(test_support::wait_until([&] { return listings(kDesk) == 2; }));
  ASSERT_TRUE(loop_clock_->wait_for_sleepers(1));
  EXPECT_EQ(listings(kDesk), 2u);

  // Another id: the first loop ends at its next step; the second one's runs fail at once, as
  // the identity is not its own, and send nothing.
  const std::string other = "7a1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
  start(other);
  EXPECT_EQ(mobile_worker_device_id(), other);
  ASSERT_TRUE(loop_clock_->wait_for_sleepers(2));
  loop_clock_->advance(3s);
  ASSERT_TRUE(test_support::wait_until([&] { return loop_clock_->sleepers() == 1; }));
  EXPECT_EQ(listings(kDesk), 2u);
  EXPECT_EQ(listings(other), 0u);

  EXPECT_EQ(ok_text("mobile_bridge_stop_worker", json::object()), "null");
  EXPECT_FALSE(mobile_worker_device_id());
}

TEST_F(BridgeWorker, AStopInTheMiddleOfARunLeavesNoHalfImportedMessage) {
  relay_.add_session(kPhoneSession, "long chat");
  for (int i = 1; i <= 250; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000001-0000-4000-8000-%012d", i);
    relay_.add_message(kPhoneSession, id, i % 2 ? "user" : "assistant", "m" + std::to_string(i));
  }
  // The second page of messages waits until the worker has been stopped.
  std::promise<void> asked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string path = std::string("/sessions/") + kPhoneSession + "/messages";
  // The model's pages, with the wait in front of the second.
  relay_.script("GET", path, [this, &asked, released](const FakeRequest& r) {
    if (test_support::query_value(r.target, "afterSeq") == "100") {
      asked.set_value();
      released.wait();
    }
    json items = json::array();
    for (const auto& m : relay_.messages(kPhoneSession)) {
      const auto after = std::stoull(test_support::query_value(r.target, "afterSeq").value());
      if (m.seq <= after || items.size() == 100) continue;
      items.push_back({{"id", m.id}, {"role", m.role}, {"content", m.content}, {"seq", m.seq}});
    }
    return FakeResponse::json(200, json{{"messages", items}}.dump());
  });

  start(kDesk);
  asked.get_future().wait();
  EXPECT_EQ(ok_text("mobile_bridge_stop_worker", json::object()), "null");
  release.set_value();
  ASSERT_TRUE(test_support::wait_until([] { return !mobile_sync_in_progress(); }));

  // The first page is whole, the second not begun; numbers and counts agree.
  EXPECT_EQ(file_rows("SELECT COUNT(*) || '|' || MIN(server_seq) || '|' || MAX(server_seq) || "
                      "'|' || (SELECT message_count FROM sessions) FROM messages"),
            std::vector<std::string>{"100|1|100|100"});
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM messages WHERE server_seq IS NULL"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(loop_clock_->sleepers(), 0u);  // the loop ended instead of pausing

  // The next run goes on from there.
  relay_.unscript("GET", path);
  EXPECT_EQ(sync()["importedMessages"], 150);
  EXPECT_EQ(file_rows("SELECT COUNT(*) || '|' || (SELECT message_count FROM sessions) FROM "
                      "messages"),
            std::vector<std::string>{"250|250"});
}

}  // namespace
}  // namespace vv::mobile_bridge
