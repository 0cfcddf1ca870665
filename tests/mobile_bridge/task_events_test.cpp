// The task-event pump on its own, fed through its channel, against the fake relay: which
// runtime events become task events, the order and ids on the relay across an outage, the
// queue's limit, and the flush limit after the channel closed.
#include "mobile_bridge/task_events.hpp"

#include <gtest/gtest.h>

#include <set>

#include "async/abortable.hpp"
#include "task_fixture.hpp"

namespace vv::mobile_bridge {
namespace {

using nlohmann::json;
using testing::kPhoneSession;
using testing::kTask;

TEST(TaskEventOf, TurnsOnlyTheTurnStartAndToolItemsIntoTaskEvents) {
  auto item = [](const char* phase, json type) {
    return json{{"type", phase}, {"item", {{"id", "i"}, {"type", std::move(type)}}}};
  };
  struct Case {
    json event;
    std::optional<std::pair<std::string, json>> expected;
  };
  const json none = json::object();
  const std::vector<Case> cases{
      {{{"type", "turn.started"}}, {{"planning", none}}},
      {item("item.started", "web_search"), {{"tool_started", {{"toolName", "网页检索"}}}}},
      {item("item.started", "file_change"), {{"tool_started", {{"toolName", "文件修改"}}}}},
      {item("item.started", "mcp_tool_call"), {{"tool_started", {{"toolName", "外部工具"}}}}},
      {item("item.started", "command_execution"), {{"tool_started", {{"toolName", "终端命令"}}}}},
      {item("item.completed", "web_search"), {{"tool_finished", {{"toolName", "网页检索"}}}}},
      {item("item.completed", "file_change"), {{"tool_finished", {{"toolName", "文件修改"}}}}},
      {item("item.completed", "mcp_tool_call"), {{"tool_finished", {{"toolName", "外部工具"}}}}},
      {item("item.completed", "command_execution"),
       {{"tool_finished", {{"toolName", "终端命令"}}}}},
      {item("item.started", "agent_message"), std::nullopt},
      {item("item.started", "Command_execution"), std::nullopt},
      {item("item.started", 7), std::nullopt},
      {item("item.updated", "command_execution"), std::nullopt},
      {{{"type", "turn.completed"}}, std::nullopt},
      {{{"type", "Turn.started"}}, std::nullopt},
      {{{"type", 1}}, std::nullopt},
      {{{"item", {{"type", "web_search"}}}}, std::nullopt},
      {{{"type", "item.started"}, {"item", "web_search"}}, std::nullopt},
      {json::array({"turn.started"}), std::nullopt},
      {"turn.started", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = task_event_of(c.event);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.event.dump();
    if (!got) continue;
    EXPECT_EQ(got->kind, c.expected->first) << c.event.dump();
    EXPECT_EQ(got->payload, c.expected->second) << c.event.dump();
  }
}

class TaskEventPump : public testing::TaskRunFixture {
 protected:
  TaskEventPump() { relay_.add_task(kTask, kPhoneSession, "pumped", "claimed"); }

  // Starts the pump on its own channel; `sender` feeds it.
  async::TaskHandle start_pump() {
    auto [tx, rx] = async::make_channel<json>();
    sender = std::move(tx);
    return async::spawn_abortable(
        runtime_,
        pump_task_events(account_, state_, kTask, std::string("lease-") + kTask, std::move(rx)));
  }
  static json tool_event(int n) {
    return {{"type", n % 2 == 0 ? "item.started" : "item.completed"},
            {"item", {{"id", std::to_string(n)}, {"type", "file_change"}}}};
  }
  std::vector<std::string> relay_kinds() {
    std::vector<std::string> out;
    for (const auto& e : relay_.task_events(kTask)) out.push_back(e.body["kind"]);
    return out;
  }

  async::Sender<json> sender;
};

TEST_F(TaskEventPump, AnOutageHoldsEventsInOrderAndTheQueueKeepsAtMost128) {
  relay_.fail_task_events(40);  // twenty seconds of ticks
  auto pump = start_pump();
  sender.send({{"type", "turn.started"}});
  for (int n = 0; n < 131; ++n) sender.send(tool_event(n));
  ASSERT_TRUE(wait_changes(132)) << "every step reaches the front end";

  ASSERT_TRUE(drive_until([&] { return relay_.task_events(kTask).size() == 128; }));
  const auto posted = relay_.requests_to("POST", "/tasks/" + std::string(kTask) + "/events");
  EXPECT_EQ(posted.size(), 40u + 128u);
  // The held head went out again and again with the id it got when it was converted.
  std::set<std::string> head_ids;
  for (std::size_t i = 0; i < 41; ++i) head_ids.insert(json::parse(posted[i].body)["eventId"]);
  EXPECT_EQ(head_ids.size(), 1u);
  const auto stored = relay_.task_events(kTask);
  EXPECT_EQ(stored[0].body["eventId"], *head_ids.begin());
  std::vector<std::string> expected{"planning"};
  for (int n = 0; n < 127; ++n) expected.push_back(n % 2 == 0 ? "tool_started" : "tool_finished");
  EXPECT_EQ(relay_kinds(), expected);
  std::set<std::string> ids;
  for (const auto& e : stored) ids.insert(e.body["eventId"]);
  EXPECT_EQ(ids.size(), 128u);

  sender.reset();
  ASSERT_TRUE(drive_until([&] { return pump.finished(); }));
  EXPECT_EQ(relay_.task_events(kTask).size(), 128u);
}

TEST_F(TaskEventPump, AfterTheCloseThePumpPostsOnePerTickForTenSecondsAtMost) {
  auto pump = start_pump();
  for (int n = 0; n < 30; ++n) sender.send(tool_event(n));
  ASSERT_TRUE(wait_changes(30));
  sender.reset();
  const auto closed = loop_clock_->steady_now();
  ASSERT_TRUE(drive_until([&] { return pump.finished(); }));
  // The pump may see the close a tick or two after it happened here.
  EXPECT_LE(loop_clock_->steady_now() - closed, std::chrono::seconds(11));
  const auto sent = relay_.task_events(kTask).size();
  EXPECT_GE(sent, 20u);
  EXPECT_LE(sent, 22u);

  // An empty queue ends the pump as soon as the channel closes.
  auto idle = start_pump();
  sender.reset();
  EXPECT_TRUE(
      async::block_on(runtime_, async::with_timeout(std::chrono::seconds(20), idle.wait())));
}

}  // namespace
}  // namespace vv::mobile_bridge
