// The road of an IM message through the real program: scripted channel -> inbound consumer ->
// bound session -> background run of the scripted fake runtime -> reply on the channel.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "codex_runtime/background_run.hpp"
#include "codex_runtime/run_fixture.hpp"
#include "config/app_config.hpp"
#include "gateway/gateway_fixture.hpp"
#include "gateway/im_inbound.hpp"
#include "gateway/im_reply.hpp"
#include "settings/settings_file.hpp"
#include "support/process_probe.hpp"
#include "support/wait.hpp"
#include "util/utf8.hpp"

namespace vv::gateway::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(ImReplyText, MarkersMimeTypesAndErrorReplies) {
  struct Case {
    std::string name, reply, text;
    std::optional<std::string> path;
  } cases[] = {
      {"last line", "Done.\nSEND_FILE:/w/a.png\n", "Done.", "/w/a.png"},
      {"first line, scanning upward", "SEND_IMAGE: /w/b.jpg\nsee above\r\n", "see above",
       "/w/b.jpg"},
      {"two markers: the lower wins", "SEND_FILE:/w/1\nmid\nSEND_FILE:/w/2", "SEND_FILE:/w/1\nmid",
       "/w/2"},
      {"empty marker skipped", "SEND_FILE:/w/1\nSEND_FILE:   ", "SEND_FILE:", "/w/1"},
      {"indented with spaces", "  x\n   SEND_FILE:  /w/c d.pdf  ", "x", "/w/c d.pdf"},
      {"lower case is text", " send_file:/w/1 ", " send_file:/w/1 ", std::nullopt},
      {"inside a line is text", "see SEND_FILE:/w/1", "see SEND_FILE:/w/1", std::nullopt},
      {"empty", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = extract_send_marker(c.reply);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.path, c.path);
  }
  for (auto [path, mime] :
       std::vector<std::pair<std::string, std::string>>{{"/a/B.JPEG", "image/jpeg"},
                                                        {"x.png", "image/png"},
                                                        {"v.mp3", "application/octet-stream"},
                                                        {"png", "application/octet-stream"},
                                                        {"d.PDF", "application/pdf"},
                                                        {"m.mp4", "video/mp4"},
                                                        {"g.gif", "image/gif"},
                                                        {"w.webp", "image/webp"}}) {
    EXPECT_EQ(mime_type_for_path(path), mime) << path;
  }
  std::string long_error = "line one\r\nline two\n";
  for (int i = 0; i < 300; ++i) long_error += "字";
  const auto reply = im_error_reply("en", long_error);
  const std::string head = "Ondrelle could not complete this message. Reason: ";
  ASSERT_TRUE(reply.starts_with(head));
  const std::string reason = reply.substr(head.size());
  EXPECT_EQ(reason.find('\n'), std::string::npos);
  EXPECT_TRUE(reason.starts_with("line one  line two 字"));
  EXPECT_EQ(utf8::count_scalars(reason), 280u);
  EXPECT_EQ(im_error_reply("zh", "x"), "Ondrelle暂时无法完成这条消息。原因：x");
  EXPECT_EQ(im_error_reply("zh-CN", "x"), "Ondrelle could not complete this message. Reason: x");
}

class ImRoad : public GatewayBed<codex_runtime::testing::RunFixture> {
 protected:
  ImRoad() {
    enable_wechat();
    {
      auto s = state_->settings->lock_blocking();
      s->im_auto_minimal_mode = false;
      s->language = "en";
    }
    connect_all();
    wechat = channel("wechat");
    async::spawn_detached(runtime_, im_inbound_consumer(state_, std::make_shared<ImSessions>()));
  }

  static InboundMessage inbound(std::string id, std::string text, std::string user = "u1") {
    InboundMessage m;
    m.message_id = std::move(id);
    m.channel = "wechat";
    m.sender_id = user;
    m.text = std::move(text);
    m.reply_target = user;
    m.sender_name = "Zhang";
    m.conversation_id = "dm:" + user;
    m.routing_state = json{{"context_token", "ct-" + user}};
    return m;
  }
  // A run answering `reply`; with `gated`, only once the gate file exists.
  json reply_script(const std::string& reply, bool gated = false) {
    return test_support::FakeCodex::exec_answer(
        reply, {.thread_id = "th-im", .gate = gated ? std::optional(gate()) : std::nullopt});
  }
  fs::path gate() const { return fake.dir / "gate"; }
  void open_gate() { std::ofstream(gate()) << "go"; }
  std::vector<std::string> prompts() { return fake.exec_prompts(); }
  // The fake runtime's children write their prompts to a file: nothing announces them.
  bool wait_runs_started(std::size_t n) {
    return test_support::wait_until([&] { return prompts().size() >= n; }, 30s);
  }
  // Waits until `done` holds while moving the run clock on, so that cancelled runs notice.
  template <class F>
  bool drive_until(F done) {
    return drive_polls_until(std::move(done));
  }
  bool wait_sent_driving(std::size_t n) {
    return drive_until([&] { return wechat->sent().size() >= n; });
  }
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const auto& m : wechat->sent()) out.push_back(m.content);
    return out;
  }
  std::string only_session() {
    auto ids = rows("SELECT id FROM sessions WHERE source = 'im_wechat'");
    return ids.size() == 1 ? ids[0] : "<" + std::to_string(ids.size()) + " sessions>";
  }
  std::vector<std::string> messages(const std::string& session) {
    return rows("SELECT role || ':' || content FROM messages WHERE session_id = '" + session +
                "' ORDER BY rowid");
  }

  std::shared_ptr<test_support::ScriptedChannel> wechat;
};

TEST_F(ImRoad, AFirstMessageBindsASessionRunsTheAgentAndRepliesOnce) {
  fake.script(reply_script("hello back"));
  wechat->push(inbound("m1", "hi"));
  ASSERT_TRUE(wechat->wait_sent(1));
  const std::string session = only_session();
  EXPECT_TRUE(std::regex_match(
      session,
      std::regex("im_wechat_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << session;
  EXPECT_EQ(
      rows("SELECT binding_key || '|' || session_id || '|' || latest_reply_target || '|' || "
           "routing_state_json FROM im_session_bindings"),
      std::vector<std::string>{"wechat::dm:u1|" + session + "|u1|{\"context_token\":\"ct-u1\"}"});
  EXPECT_EQ(rows("SELECT title FROM sessions"), std::vector<std::string>{"wechat \u00B7 Zhang"});
  const auto sent = wechat->sent();
  EXPECT_EQ(sent[0].content, "hello back");
  EXPECT_EQ(sent[0].recipient, "u1");
  EXPECT_EQ(sent[0].reply_to, "m1");
  EXPECT_EQ(sent[0].routing_state, (json{{"context_token", "ct-u1"}}));
  EXPECT_FALSE(sent[0].media);
  ASSERT_TRUE(wait_logged("IM reply sent successfully via wechat", kImTarget));
  EXPECT_EQ(messages(session), (std::vector<std::string>{"user:hi", "assistant:hello back"}));
  const std::string quoted = json(session).dump();
  EXPECT_EQ(payloads("im_session_updated"), std::vector<std::string>{quoted});
  EXPECT_EQ(payloads("im_session_done"), std::vector<std::string>{quoted});
  EXPECT_EQ(rows("SELECT status FROM sessions"), std::vector<std::string>{"idle"});

  // The same message id again is dropped; the next message reuses the session.
  wechat->push(inbound("m1", "hi"));
  fake.script(reply_script("again"));
  wechat->push(inbound("m2", "more"));
  ASSERT_TRUE(wechat->wait_sent(2));
  EXPECT_EQ(contents(), (std::vector<std::string>{"hello back", "again"}));
  EXPECT_EQ(only_session(), session);
  EXPECT_EQ(prompts(), (std::vector<std::string>{"hi", "more"}));
  EXPECT_EQ(count_logged("Dropping repeated IM message m1 via wechat", kImTarget), 1u);
}

// A marker sends a file only when it is a regular file of the workspace within the channel's
// limit; anything else goes out as text saying the file was not sent.
TEST_F(ImRoad, AMarkedFileIsSentOnlyFromInsideTheWorkspace) {
  wechat->set_media_limit(64);
  std::ofstream(default_ws_ / "chart.png") << "png bytes";
  std::ofstream(profile_.root / "secret.txt") << "private";
  fs::create_symlink(profile_.root / "secret.txt", default_ws_ / "inside-link.txt");
  std::ofstream(default_ws_ / "big.pdf") << std::string(65, 'x');
  fs::create_directories(default_ws_ / "folder.png");

  fake.script(reply_script("Here it is.\nSEND_FILE:" + (default_ws_ / "chart.png").string()));
  wechat->push(inbound("f0", "send the chart"));
  ASSERT_TRUE(wechat->wait_sent(1));
  auto first = wechat->sent()[0];
  EXPECT_EQ(first.content, "Here it is.");
  ASSERT_TRUE(first.media);
  EXPECT_EQ(first.media->mime_type, "image/png");
  EXPECT_EQ(first.media->file_name, "chart.png");
  EXPECT_EQ(first.media->data, "png bytes");

  const fs::path refused[] = {
      profile_.root / "secret.txt",       // outside
      default_ws_ / "inside-link.txt",    // a link leading outside
      default_ws_ / ".." / "secret.txt",  // climbing out
      default_ws_ / "big.pdf",            // over the channel's limit
      default_ws_ / "folder.png",         // not a regular file
      default_ws_ / "missing.png",        // not there
  };
  std::size_t n = 1;
  for (const auto& path : refused) {
    SCOPED_TRACE(path.string());
    fake.script(reply_script("Here it is.\nSEND_IMAGE:" + path.string()));
    wechat->push(inbound("f" + std::to_string(n), "send it"));
    ASSERT_TRUE(wechat->wait_sent(++n));
    auto sent = wechat->sent().back();
    EXPECT_EQ(sent.content, "Here it is.\n\n(The requested file was not sent.)");
    EXPECT_FALSE(sent.media);
  }
  state_->settings->lock_blocking()->language = "zh";
  fake.script(reply_script("SEND_FILE:" + (profile_.root / "secret.txt").string()));
  wechat->push(inbound("f-zh", "send it"));
  ASSERT_TRUE(wechat->wait_sent(++n));
  EXPECT_EQ(wechat->sent().back().content, "（所请求的文件未发送。）");
}

TEST_F(ImRoad, QueueModeRunsWaitingMessagesInOrderAndAcknowledgesThem) {
  state_->settings->lock_blocking()->language = "zh";
  fake.script(reply_script("done", true));
  wechat->push(inbound("q1", "one"));
  ASSERT_TRUE(wait_runs_started(1));
  wechat->push(inbound("q2", "two"));
  wechat->push(inbound("q3", "three"));
  wechat->push(inbound("q4", "four"));
  ASSERT_TRUE(wechat->wait_sent(3));
  auto ack = [](int n) {
    return "当前任务处理中，您的新消息已加入队列（前面还有 " + std::to_string(n) +
           " 条）。发送「取消」可终止当前任务并清空队列。";
  };
  EXPECT_EQ(contents(), (std::vector<std::string>{ack(1), ack(2), ack(3)}));
  // The waiting ones are kept in the database until their runs' turns start, and so is the
  // running one whose turn has not begun (its runtime waits before it).
  auto kept = [&] {
    std::vector<std::string> out;
    for (const auto& text : rows("SELECT message_json FROM im_queued_messages ORDER BY seq")) {
      out.push_back(nlohmann::json::parse(text)["text"]);
    }
    return out;
  };
  EXPECT_EQ(kept(), (std::vector<std::string>{"one", "two", "three", "four"}));
  open_gate();
  ASSERT_TRUE(wechat->wait_sent(7));
  EXPECT_EQ(prompts(), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_TRUE(kept().empty());
  ASSERT_TRUE(wait_logged("Processing queued message for session " + only_session(), kImTarget));
  // Four arrivals and three queued runs announced.
  EXPECT_EQ(payloads("im_session_updated").size(), 7u);

  // The drain has let go: the next message runs at once, unacknowledged.
  wechat->push(inbound("q5", "five"));
  ASSERT_TRUE(wechat->wait_sent(8));
  EXPECT_EQ(contents().back(), "done");
  EXPECT_EQ(prompts().back(), "five");
  // Each message is stored once, though the later ones were not the newest when they ran.
  EXPECT_EQ(rows("SELECT content FROM messages WHERE role = 'user' ORDER BY rowid"),
            (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

// A message that arrives just as the run ends is either queued behind the drain or starts a
// drain of its own; it is never left waiting.
TEST_F(ImRoad, AMessageArrivingAsTheRunEndsIsStillAnswered) {
  fake.script(reply_script("ok", true));
  wechat->push(inbound("r1", "first"));
  ASSERT_TRUE(wait_runs_started(1));
  open_gate();
  wechat->push(inbound("r2", "second"));
  ASSERT_TRUE(wait_runs_started(2));
  // "second" got either a queued acknowledgement and a reply, or a reply alone.
  ASSERT_TRUE(wechat->wait_sent(2));
  ASSERT_TRUE(wait_logged("IM reply sent successfully via wechat", kImTarget));
  ASSERT_TRUE(wait_logged("IM session queue drained for " + only_session(), kImTarget));
  EXPECT_EQ(prompts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(rows("SELECT status FROM sessions"), std::vector<std::string>{"idle"});
}

TEST_F(ImRoad, ACancelCommandStopsTheRunAndClearsTheQueue) {
  fake.script({{"exec", {{{"read_stdin", true}}, {{"pid", true}}, {{"hang", true}}}}});
  wechat->push(inbound("c1", "long job"));
  ASSERT_TRUE(wait_runs_started(1));
  wechat->push(inbound("c2", "waiting"));
  ASSERT_TRUE(wechat->wait_sent(1));
  wechat->push(inbound("c3", "  CANCEL "));
  ASSERT_TRUE(wechat->wait_sent(2));
  EXPECT_EQ(contents()[1], "Current task cancelled and message queue cleared.");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM im_queued_messages"), std::vector<std::string>{"0"});
  // The cut-off run answers nothing; the queued message is gone.
  fake.script(reply_script("as a prompt"));
  const std::string ended =
      "codex exec returned error for " + only_session() + ": codex exec was cancelled";
  ASSERT_TRUE(drive_until([&] { return count_logged(ended, kImTarget) > 0; }));
  for (int pid : fake.pids()) EXPECT_TRUE(test_support::process_gone(pid)) << pid;
  // With no work left, "cancel" is an ordinary prompt.
  ASSERT_TRUE(wait_logged("IM session queue drained for " + only_session(), kImTarget));
  wechat->push(inbound("c4", "cancel"));
  ASSERT_TRUE(wechat->wait_sent(3));
  EXPECT_EQ(contents()[2], "as a prompt");
  EXPECT_EQ(prompts(), (std::vector<std::string>{"long job", "cancel"}));
}

TEST_F(ImRoad, InterruptModeCutsTheRunningAgentShortAndAnswersOnlyTheNewest) {
  state_->settings->lock_blocking()->im_message_mode = "Queue";  // anything but "queue"
  fake.script({{"exec", {{{"read_stdin", true}}, {{"pid", true}}, {{"hang", true}}}}});
  wechat->push(inbound("i1", "first"));
  ASSERT_TRUE(wait_runs_started(1));
  // The child writes its pid after its prompt.
  ASSERT_TRUE(test_support::wait_until([&] { return fake.pids().size() == 1u; }, 30s));
  const int first_pid = fake.pids()[0];
  fake.script(reply_script("second answer"));
  wechat->push(inbound("i2", "second"));
  ASSERT_TRUE(wait_sent_driving(1));
  EXPECT_TRUE(test_support::process_gone(first_pid));
  EXPECT_EQ(contents(), std::vector<std::string>{"second answer"});
  EXPECT_EQ(prompts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(wechat->wait_sent(2, 100ms));
}

// A new message cuts short whatever works in its session, a turn started from the chat window
// on it too: that turn is interrupted on the runtime, as the chat's own cancel would.
TEST_F(ImRoad, InterruptModeAlsoInterruptsAChatTurnInTheSession) {
  state_->settings->lock_blocking()->im_message_mode = "Queue";  // anything but "queue"
  json script = reply_script("answer");
  script["start"] = json::array({{{"pid", true}}});
  script["on"]["thread/resume"] = json::array({{{"result", {{"thread", {{"id", "th-im"}}}}}}});
  script["on"]["turn/start"] = json::array({{{"result", {{"turn", {{"id", "tu-1"}}}}}}});
  script["on"]["turn/interrupt"] = json::array(
      {{{"result", json::object()}},
       {{"notify",
         {{"method", "turn/completed"},
          {"params",
           {{"threadId", "th-im"}, {"turn", {{"id", "tu-1"}, {"status", "interrupted"}}}}}}}}});
  fake.script(script);
  wechat->push(inbound("i1", "first"));
  ASSERT_TRUE(wechat->wait_sent(1));
  const std::string session = only_session();
  const auto started = call(
      "codex_chat_send",
      {{"sessionId", session}, {"content", "from the window"}, {"workspaceRoot", default_ws_}});
  ASSERT_TRUE(started) << test_support::reply_error(started);

  wechat->push(inbound("i2", "second"));
  auto interrupted = [&] {
    for (const auto& l : fake.transcript()) {
      if (json::parse(l).value("method", "") == "turn/interrupt") return true;
    }
    return false;
  };
  ASSERT_TRUE(drive_until(interrupted)) << "the chat turn was left running";
  ASSERT_TRUE(drive_until([&] {
    for (const auto& p : payloads("agent_broadcast")) {
      if (p.find("\"type\":\"cancelled\"") != std::string::npos) return true;
    }
    return false;
  }));
  // The newest message is answered, by its run or by the refusal while the turn was ending.
  ASSERT_TRUE(wait_sent_driving(2));
}

TEST_F(ImRoad, AFailedRunAnswersTheErrorStoresItAndEndsTheRunningState) {
  fake.script({{"exec", {{{"read_stdin", true}}, {{"exit", 3}}}}});
  wechat->push(inbound("e1", "break"));
  ASSERT_TRUE(wechat->wait_sent(1));
  const std::string reply = contents()[0];
  EXPECT_TRUE(reply.starts_with("Ondrelle could not complete this message. Reason: ")) << reply;
  const std::string session = only_session();
  // The failed run announces its end, and the reply's end follows once the error is stored.
  ASSERT_TRUE(
      wait_events([&](const auto&) { return payloads("im_session_done").size() >= 2; }, 30s));
  EXPECT_EQ(messages(session).back(), "assistant:" + reply);
  EXPECT_EQ(rows("SELECT status FROM sessions"), std::vector<std::string>{"idle"});
}

// A run refused because another turn holds the session answers the error, but the session
// stays running: its status belongs to that turn, which ends it.
TEST_F(ImRoad, ARunRefusedByAnotherTurnLeavesThatTurnsSessionRunning) {
  fake.script(reply_script("bound"));
  wechat->push(inbound("t1", "bind"));
  ASSERT_TRUE(wechat->wait_sent(1));
  const std::string session = only_session();
  ASSERT_TRUE(wait_logged("IM session queue drained for " + session, kImTarget));
  fake.script({{"exec", {{{"read_stdin", true}}, {{"hang", true}}}}});
  auto other = start(codex_runtime::run_background_agent(state_, session, "other", "debug", {}));
  ASSERT_TRUE(wait_runs_started(2));

  wechat->push(inbound("t2", "meanwhile"));
  ASSERT_TRUE(wechat->wait_sent(2));
  EXPECT_EQ(contents()[1],
            "Ondrelle could not complete this message. Reason: session already has an active "
            "Codex turn");
  // The refused reply's own end is announced once its error is stored.
  ASSERT_TRUE(
      test_support::wait_until([&] { return payloads("im_session_done").size() >= 2; }, 30s));
  EXPECT_EQ(rows("SELECT status FROM sessions"), std::vector<std::string>{"running"});

  run([](codex_runtime::CodexRuntime r, std::string id) -> async::Task<void> {
    (*co_await r.background_cancels->lock())[id]->store(true);
  }(*runtime, session));
  ASSERT_TRUE(drive_until([&] { return other.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(other.get().error().text(), "codex exec was cancelled");
  EXPECT_EQ(rows("SELECT status FROM sessions"), std::vector<std::string>{"idle"});
}

// Unattended mode moves the overlay and writes the settings file only when the position
// changes, not for every message.
TEST_F(ImRoad, UnattendedModeSavesTheOverlayPositionOnlyWhenItChanges) {
  fs::path file;
  {
    auto s = state_->settings->lock_blocking();
    s->im_auto_minimal_mode = true;
    file = s->settings_path;
  }
  fake.script(reply_script("ok"));
  wechat->push(inbound("u1", "one"));
  ASSERT_TRUE(wechat->wait_sent(1));
  ASSERT_TRUE(wait_logged("Entered unattended IM mode at (100, 100)", kImTarget));
  EXPECT_TRUE(fs::exists(file));
  auto overlay = shell_->windows().get(config::kOverlayWindow);
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(overlay->visible);
  EXPECT_TRUE(overlay->always_on_top);
  EXPECT_FALSE(shell_->windows().get(config::kMainWindow)->visible);
  fs::remove(file);
  wechat->push(inbound("u2", "two"));
  ASSERT_TRUE(wechat->wait_sent(2));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace vv::gateway::testing
