// The WeChat local bridge road through the built program: a bridge on this machine long-polls
// the program's local server, its users' messages run the agent and the answers (and the
// outbox's messages) come back in the poll's answer; a web page in a browser gets nothing in.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "gateway/wechat/wechat_listen_bed.hpp"
#include "platform/browser_lookup.hpp"
#include "shell/support/child_process.hpp"
#include "shell/support/fake_codex_program.hpp"
#include "shell/support/real_runtime_program.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace vv::gateway::wechat::testing {
namespace {

using nlohmann::json;
using shell_test::Child;

json user_message(const std::string& id, const std::string& text) {
  return {{"message_type", 1},
          {"from_user_id", "u1"},
          {"message_id", id},
          {"context_token", "ct-u1"},
          {"item_list", {{{"type", 1}, {"text_item", {{"text", text}}}}}}};
}

// The one queued text of a getupdates answer, with the stamp the channel gave it.
json expected_text(const json& got, const std::string& to, const std::string& text) {
  const auto stamp = got.value("message_id", json());
  return {{"context_token", ""},
          {"create_time_ms", stamp},
          {"item_list", {{{"text_item", {{"text", text}}}, {"type", 1}}}},
          {"message_id", stamp},
          {"message_state", 2},
          {"message_type", 2},
          {"to_user_id", to}};
}

// A loopback port for the program's server, free now and below the range the system hands
// out for `bind` to port 0 and for outgoing connections. The tests' other servers and clients
// all take theirs from that range, so none of them takes this one while no program holds it
// (before the first start, between a kill and the restart).
std::uint16_t program_port() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low <= 10001) return free_port();
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port =
        static_cast<std::uint16_t>(std::uniform_int_distribution(10000, low - 1)(pick));
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
  ADD_FAILURE() << "no free loopback port below " << low;
  return 0;
}

// How often the program's log says that its WeChat server listens on `port`. Every start
// appends to the same log, so a new line tells that the started program serves the port; a
// connection alone could reach another process that took the port while none listened.
std::size_t listening_lines(const std::string& log, std::uint16_t port) {
  const std::string line =
      "WeChat iLink Bot HTTP server listening on 127.0.0.1:" + std::to_string(port) + " ";
  std::size_t n = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

// Whether the program's start-up connect of the channels is done: it starts the inbound
// consumer right after. A connect asked for before that is redone by it, and the server the
// test talks to is stopped and bound anew meanwhile.
bool started_up(const std::string& log) {
  return log.find("Gateway inbound consumer started") != std::string::npos;
}

class WeChatLocalProgram : public shell_test::FakeCodexProgram {
 protected:
  // Switches the channel on in local mode and waits until its server listens.
  void enable(const std::string& token) {
    ASSERT_TRUE(test_support::wait_until([&] { return started_up(log_text()); }, 20s))
        << log_text();
    call("save_settings", {{"updates",
                            {{"wechat_enabled", true},
                             {"wechat_gateway_port", port_},
                             {"wechat_gateway_token", token}}}});
    call("connect_gateway_channels");
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          return log_text().find("WeChat iLink Bot HTTP server listening on 127.0.0.1:" +
                                 std::to_string(port_)) != std::string::npos;
        },
        20s))
        << log_text();
  }
  std::string getupdates(const json& body, const std::string& token) {
    return post(port_, "/ilink/bot/getupdates", body.dump(),
                token.empty() ? "" : "Authorization: Bearer " + token + "\r\n");
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto conn = store::testing::open_shared(profile_.roaming_dir() / "tormalind.db");
    if (!conn) return {"<no database>"};
    return store::testing::rows_of(*conn, sql);
  }
  bool sqlite3(const std::string& sql) {
    auto r = shell_test::run_to_end(
        {"/usr/bin/sqlite3", (profile_.roaming_dir() / "tormalind.db").string(), ".timeout 5000",
         sql},
        env(), profile_.root);
    return r.code == 0 && r.err.empty();
  }
  std::string poll_request(const json& body) const {
    const std::string text = body.dump();
    return "POST /ilink/bot/getupdates HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  }
  // How many runs of the fake runtime have started.
  std::size_t exec_starts() const {
    std::size_t n = 0;
    for (const auto& e : fake.exec_log()) n += e.contains("args");
    return n;
  }
  std::uint16_t port_ = program_port();
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Made when the test ends: runs of the fake runtime a killed program left waiting for them end.
struct Gates {
  std::vector<std::filesystem::path> files;
  ~Gates() {
    for (const auto& f : files) std::ofstream(f) << "open";
  }
};

TEST_F(WeChatLocalProgram, RefusalsAndAnOutboxRowReachTheBridgeAsTheyStand) {
  auto instance = start();
  enable("tok");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  EXPECT_EQ(round_trip(port_, "GET /ilink/bot/getupdates HTTP/1.1\r\n" + host + "\r\n"),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 34\r\n"
            "Connection: close\r\n\r\n{\"errmsg\":\"unauthorized\",\"ret\":-1}");
  EXPECT_EQ(round_trip(port_, "GET /ilink/bot/getupdates HTTP/1.1\r\n" + host +
                                  "Authorization: Bearer tok\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\n"
            "Content-Length: 40\r\nConnection: close\r\n\r\n"
            "{\"errmsg\":\"method not allowed\",\"ret\":-1}");
  EXPECT_EQ(post(port_, "/ilink/bot/getupdates/", "{}", "Authorization: Bearer tok\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
            "Connection: close\r\n\r\n{\"errmsg\":\"unknown endpoint: \",\"ret\":-1}");

  // A row the MCP host queued goes out in the answer of the bridge's waiting poll.
  auto poll = std::async(std::launch::async, [&] { return getupdates(json::object(), "tok"); });
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return sqlite3(
            "INSERT INTO im_outbox_requests (id, channel, recipient, content, status, created_at, "
            "updated_at) VALUES ('o1', 'wechat', 'u9|ct9', 'from the outbox', 'queued', "
            "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
      },
      20s));
  const std::string got = poll.get();
  const json body = answer_body(got);
  ASSERT_TRUE(body.is_object()) << got;
  ASSERT_EQ(body["msgs"].size(), 1u) << got;
  const json exact = {{"get_updates_buf", body["get_updates_buf"]},
                      {"longpolling_timeout_ms", 35000},
                      {"msgs", {expected_text(body["msgs"][0], "u9|ct9", "from the outbox")}},
                      {"ret", 0}};
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), exact.dump());
  EXPECT_TRUE(body["msgs"][0]["message_id"].is_number_unsigned());
  EXPECT_TRUE(
      std::regex_match(body["get_updates_buf"].get<std::string>(), std::regex("[1-9][0-9]{12}")));
  EXPECT_TRUE(test_support::wait_until([&] {
    return rows("SELECT status FROM im_outbox_requests") == std::vector<std::string>{"delivered"};
  }));
  quit(*instance);
}

TEST_F(WeChatLocalProgram, ABridgesMessageRunsTheAgentOnceAndTheAnswerComesBackInThePoll) {
  fake.script(test_support::FakeCodex::exec_answer("hello back"));
  auto instance = start();
  enable("");
  // The bridge sends the same message twice; the answer comes back in the same poll.
  const std::string got = getupdates(
      {{"get_updates_buf", "b0"}, {"msgs", {user_message("m1", "hi"), user_message("m1", "hi")}}},
      "");
  json body = answer_body(got);
  ASSERT_TRUE(body.is_object()) << got << log_text();
  ASSERT_EQ(body["msgs"].size(), 1u) << got << log_text();
  EXPECT_EQ(body["msgs"][0], expected_text(body["msgs"][0], "u1|ct-u1", "hello back"));
  EXPECT_NE(log_text().find("WeChat dropping duplicate inbound message id=m1 from u1"),
            std::string::npos);

  // Later the same id again beside a new message: only the new one runs.
  fake.script(test_support::FakeCodex::exec_answer("again"));
  body = answer_body(
      getupdates({{"msgs", {user_message("m1", "hi"), user_message("m2", "more")}}}, ""));
  ASSERT_EQ(body["msgs"].size(), 1u) << log_text();
  EXPECT_EQ(body["msgs"][0]["item_list"][0]["text_item"]["text"], "again");
  EXPECT_EQ(fake.exec_prompts(), (std::vector<std::string>{"hi", "more"}));
  const auto sessions = rows("SELECT id FROM sessions WHERE source = 'im_wechat'");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(rows("SELECT role || ':' || content FROM messages WHERE session_id = '" + sessions[0] +
                 "' ORDER BY rowid"),
            (std::vector<std::string>{"user:hi", "assistant:hello back", "user:more",
                                      "assistant:again"}));
  quit(*instance);
}

// A row left "sending" by a killed program goes back to the queue at the next start; the outbox
// sends it only once the start-up has registered the channels, so it reaches the bridge.
TEST_F(WeChatLocalProgram, ARowLeftSendingByAKilledProgramReachesTheBridgeAfterTheRestart) {
  auto instance = start();
  enable("");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    instance->signal(SIGKILL);
    ASSERT_TRUE(instance->wait_for(10s));
    const std::string id = "k" + std::to_string(round);
    ASSERT_TRUE(sqlite3(
        "INSERT INTO im_outbox_requests (id, channel, recipient, content, status, created_at, "
        "updated_at) VALUES ('" +
        id + "', 'wechat', 'u1', 'after restart " + id + "', 'sending', '2026-01-01T00:00:0" +
        std::to_string(round) + "Z', '2026-01-01T00:00:00Z')"));
    const std::size_t listened = listening_lines(log_text(), port_);
    instance = start();
    ASSERT_TRUE(test_support::wait_until(
        [&] { return listening_lines(log_text(), port_) > listened; }, 20s))
        << log_text();
    if (round == 0) {
      // Claimed and handed to the channel, but not delivered before a bridge has taken it.
      ASSERT_TRUE(test_support::wait_until(
          [&] {
            return rows("SELECT status FROM im_outbox_requests WHERE id = '" + id +
                        "' AND updated_at <> '2026-01-01T00:00:00Z'") ==
                   std::vector<std::string>{"sending"};
          },
          20s))
          << log_text();
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(rows("SELECT status FROM im_outbox_requests WHERE id = '" + id + "'"),
                std::vector<std::string>{"sending"});
    }
    auto poll = std::async(std::launch::async, [&] { return getupdates(json::object(), ""); });
    std::string status;
    test_support::wait_until(
        [&] {
          auto r = rows(
              "SELECT status || '|' || COALESCE(error, '-') FROM im_outbox_requests "
              "WHERE id = '" +
              id + "'");
          status = r.empty() ? "" : r[0];
          return status == "delivered|-" || status.starts_with("failed");
        },
        20s);
    if (status != "delivered|-") instance->signal(SIGKILL);  // ends the waiting poll
    const std::string got = poll.get();
    const json body = answer_body(got);
    ASSERT_EQ(status, "delivered|-") << got << log_text();
    ASSERT_TRUE(body.is_object()) << got << log_text();
    ASSERT_EQ(body["msgs"].size(), 1u) << got << log_text();
    EXPECT_EQ(body["msgs"][0]["item_list"][0]["text_item"]["text"], "after restart " + id);
  }
  quit(*instance);
}

// A restart that finds the port held by another process: the channel's bind fails and its
// listener retries it; the outbox leaves the row queued meanwhile (a send waiting for a bridge
// would hold the channel, and the retry with it, for good) and sends it once the server
// listens.
TEST_F(WeChatLocalProgram, ARowClaimedWhileAnotherProcessHoldsThePortGoesOutOnceItIsFree) {
  auto instance = start();
  enable("");
  instance->signal(SIGKILL);
  ASSERT_TRUE(instance->wait_for(10s));
  ASSERT_TRUE(sqlite3(
      "INSERT INTO im_outbox_requests (id, channel, recipient, content, status, created_at, "
      "updated_at) VALUES ('h1', 'wechat', 'u1', 'once the port is free', 'queued', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
  platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 4), 0);

  const std::size_t listened = listening_lines(log_text(), port_);
  instance = start();
  // The outbox has mirrored the channel's error and claimed the row, which waits for a bridge;
  // that wait must not hold up the listener's retries.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return rows("SELECT status FROM im_channel_state WHERE channel = 'wechat'") ==
                   std::vector<std::string>{"error"} &&
               rows("SELECT status FROM im_outbox_requests WHERE id = 'h1'") ==
                   std::vector<std::string>{"sending"};
      },
      20s))
      << log_text();
  EXPECT_NE(log_text().find("failed to bind 127.0.0.1:" + std::to_string(port_)),
            std::string::npos);

  holder.reset();
  ASSERT_TRUE(
      test_support::wait_until([&] { return listening_lines(log_text(), port_) > listened; }, 30s))
      << log_text();
  const std::string got = getupdates(json::object(), "");
  const json body = answer_body(got);
  ASSERT_TRUE(body.is_object()) << got << log_text();
  ASSERT_EQ(body["msgs"].size(), 1u) << got;
  EXPECT_EQ(body["msgs"][0]["item_list"][0]["text_item"]["text"], "once the port is free");
  EXPECT_TRUE(test_support::wait_until([&] {
    return rows("SELECT status FROM im_outbox_requests WHERE id = 'h1'") ==
           std::vector<std::string>{"delivered"};
  })) << log_text();
  quit(*instance);
}

// A reply the bridge's poll could not take (its client left) waits for the next poll across a
// reconnect of the channels, and across a kill of the program; each message runs once.
TEST_F(WeChatLocalProgram, AReplyWaitingForTheBridgeSurvivesAReconnectAndAKill) {
  const auto gate = fake.dir / "gate";
  Gates gates{{gate}};
  auto leave_before_the_reply = [&](const std::string& id, const std::string& text) {
    fake.script(test_support::FakeCodex::exec_answer("answer to " + text, {.gate = gate}));
    std::filesystem::remove(gate);
    const std::size_t kept = count_of(log_text(), "message(s) kept for the next poll");
    {
      // Open until the run has its message: the server admits only a peer it can still see.
      Peer gone(port_);
      ASSERT_TRUE(gone.write(poll_request({{"msgs", {user_message(id, text)}}})));
      ASSERT_TRUE(test_support::wait_until(
          [&] { return fake.exec_prompts().size() == 1 + (id == "r2"); }, 30s))
          << log_text();
    }
    std::ofstream(gate) << "open";
    ASSERT_TRUE(test_support::wait_until(
        [&] { return count_of(log_text(), "message(s) kept for the next poll") > kept; }, 30s))
        << log_text();
  };
  auto next_poll_has = [&](const std::string& text) {
    const json body = answer_body(getupdates(json::object(), ""));
    ASSERT_TRUE(body.is_object()) << log_text();
    ASSERT_EQ(body["msgs"].size(), 1u) << body.dump() << log_text();
    EXPECT_EQ(body["msgs"][0]["to_user_id"], "u1|ct-u1");
    EXPECT_EQ(body["msgs"][0]["item_list"][0]["text_item"]["text"], text);
  };

  auto instance = start();
  enable("");
  leave_before_the_reply("r1", "hi");
  if (HasFatalFailure()) return;
  std::size_t listened = listening_lines(log_text(), port_);
  call("connect_gateway_channels");
  ASSERT_TRUE(
      test_support::wait_until([&] { return listening_lines(log_text(), port_) > listened; }, 20s))
      << log_text();
  next_poll_has("answer to hi");
  if (HasFatalFailure()) return;

  leave_before_the_reply("r2", "again");
  if (HasFatalFailure()) return;
  instance->signal(SIGKILL);
  ASSERT_TRUE(instance->wait_for(10s));
  listened = listening_lines(log_text(), port_);
  instance = start();
  ASSERT_TRUE(
      test_support::wait_until([&] { return listening_lines(log_text(), port_) > listened; }, 20s))
      << log_text();
  next_poll_has("answer to again");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(test_support::wait_until([&] {
    return rows("SELECT status FROM im_outbox_requests") ==
           std::vector<std::string>{"delivered", "delivered"};
  })) << log_text();
  EXPECT_EQ(fake.exec_prompts(), (std::vector<std::string>{"hi", "again"}));
  quit(*instance);
}

// Messages queued behind a running agent, then two kills in a row, the second while the next
// message's run was being set up: every message runs once, and a run's history holds only
// what came before its own message.
TEST_F(WeChatLocalProgram, QueuedMessagesRunOnceEachAcrossTwoKillsInARow) {
  const auto gate = fake.dir / "gate";  // never made while the program runs
  Gates gates{{gate}};
  using test_support::FakeCodex;
  const json started = FakeCodex::exec_line({{"type", "turn.started"}});
  fake.script({{"exec", {{{"read_stdin", true}}, started, {{"wait_file", gate.string()}}}}});
  auto instance = start();
  enable("");
  const std::vector<std::string> texts = {"alpha-one", "bravo-two", "charlie-three", "delta-four"};
  json msgs = json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    msgs.push_back(user_message("q" + std::to_string(i), texts[i]));
  }
  auto poll = std::async(std::launch::async, [&] { return getupdates({{"msgs", msgs}}, ""); });
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return fake.exec_prompts() == std::vector<std::string>{"alpha-one"} &&
               rows(
                   "SELECT json_extract(message_json, '$.text') FROM im_queued_messages ORDER "
                   "BY seq") == std::vector<std::string>(texts.begin() + 1, texts.end());
      },
      30s))
      << log_text();
  instance->signal(SIGKILL);
  ASSERT_TRUE(instance->wait_for(10s));
  (void)poll.get();

  // The next message's run is held before its turn starts; the program is killed there.
  fake.script({{"exec", {{{"wait_file", gate.string()}}}}});
  instance = start();
  ASSERT_TRUE(test_support::wait_until([&] { return exec_starts() == 2; }, 30s)) << log_text();
  instance->signal(SIGKILL);
  ASSERT_TRUE(instance->wait_for(10s));

  fake.script(FakeCodex::exec_answer("done", {.thread_id = ""}));
  const std::size_t listened = listening_lines(log_text(), port_);
  instance = start();
  ASSERT_TRUE(
      test_support::wait_until([&] { return listening_lines(log_text(), port_) > listened; }, 20s))
      << log_text();
  std::size_t answers = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answers < 3 && std::chrono::steady_clock::now() < deadline) {
    const json body = answer_body(getupdates(json::object(), ""));
    ASSERT_TRUE(body.is_object()) << log_text();
    for (const auto& m : body["msgs"]) answers += m["item_list"][0]["text_item"]["text"] == "done";
  }
  EXPECT_EQ(answers, 3u) << log_text();
  EXPECT_EQ(fake.exec_prompts(), texts) << log_text();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM im_queued_messages"), std::vector<std::string>{"0"});
  for (const auto& e : fake.exec_log()) {
    if (!e.contains("stdin")) continue;
    const std::string in = e["stdin"];
    if (!in.ends_with("\n\nbravo-two")) continue;
    EXPECT_NE(in.find("alpha-one"), std::string::npos) << in;  // earlier messages are history
    EXPECT_EQ(in.find("charlie-three"), std::string::npos) << in;
    EXPECT_EQ(in.find("delta-four"), std::string::npos) << in;
  }
  quit(*instance);
}

// The bridge whose poll died with the program posts its message again after the restart: the
// message queued before the kill runs once, the repeated post not at all.
TEST_F(WeChatLocalProgram, AMessageTheBridgePostsAgainAfterAKillRunsOnce) {
  const auto gate = fake.dir / "gate";
  Gates gates{{gate}};
  using test_support::FakeCodex;
  fake.script({{"exec",
                {{{"read_stdin", true}},
                 FakeCodex::exec_line({{"type", "turn.started"}}),
                 {{"wait_file", gate.string()}}}}});
  auto instance = start();
  enable("");
  auto poll = std::async(std::launch::async, [&] {
    return getupdates({{"msgs", {user_message("d1", "first"), user_message("d2", "second")}}}, "");
  });
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return fake.exec_prompts() == std::vector<std::string>{"first"} &&
               rows("SELECT json_extract(message_json, '$.text') FROM im_queued_messages") ==
                   std::vector<std::string>{"second"};
      },
      30s))
      << log_text();
  instance->signal(SIGKILL);
  ASSERT_TRUE(instance->wait_for(10s));
  (void)poll.get();

  fake.script(FakeCodex::exec_answer("done"));
  const std::size_t listened = listening_lines(log_text(), port_);
  instance = start();
  ASSERT_TRUE(
      test_support::wait_until([&] { return listening_lines(log_text(), port_) > listened; }, 20s))
      << log_text();
  (void)getupdates({{"msgs", {user_message("d2", "second")}}}, "");
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        return log_text().find("Dropping repeated IM message d2 via wechat") != std::string::npos;
      },
      20s))
      << log_text();
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        return fake.exec_prompts() == std::vector<std::string>{"first", "second"};
      },
      30s))
      << log_text();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'second'"),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(test_support::wait_until([&] {
    return rows("SELECT COUNT(*) FROM im_queued_messages") == std::vector<std::string>{"0"};
  })) << log_text();
  EXPECT_EQ(fake.exec_prompts(), (std::vector<std::string>{"first", "second"}));
  quit(*instance);
}

TEST_F(WeChatLocalProgram, APageInABrowserCannotPostAPrompt) {
  const auto browser = platform::find_browser_executable();
  ASSERT_TRUE(browser) << "no Chromium: install it with scripts/install-deps.sh";
  auto instance = start();
  enable("");  // no token: the page's only obstacle is the server's admission
  test_support::FakeHttpServer site;
  const std::string target = "http://127.0.0.1:" + std::to_string(port_) + "/ilink/bot/getupdates";
  const json payload = {{"msgs", {user_message("w1", "prompt from a page")}}};
  site.route("GET", "/page", [&](const test_support::FakeRequest&) {
    return test_support::FakeResponse{
        200,
        {{"Content-Type", "text/html"}},
        "<!doctype html><html><body>waiting<script>"
        "fetch(" +
            json(target).dump() +
            ", {method: 'POST', headers: {'Content-Type': "
            "'text/plain'}, body: " +
            json(payload.dump()).dump() +
            "})"
            ".then(r => r.text()).then(t => { document.body.textContent = 'answered ' + t; })"
            ".catch(e => { document.body.textContent = 'refused ' + e; })"
            ".finally(() => fetch('/done'));"
            "</script></body></html>"};
  });
  site.route("GET", "/done", [](const test_support::FakeRequest&) {
    return test_support::FakeResponse::text(200, "ok");
  });
  auto r = shell_test::run_to_end(
      {browser->path.string(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + (profile_.root / "chromium").string(), "--virtual-time-budget=10000",
       "--dump-dom", site.base_url() + "/page"},
      env(), profile_.root, 100s);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(site.wait_for_requests(2, 20s));  // the page ran to its end
  EXPECT_TRUE(test_support::wait_until([&] {
    return log_text().find("WeChat HTTP: refused a request with an Origin header") !=
           std::string::npos;
  })) << r.out
      << log_text();
  EXPECT_EQ(r.out.find("answered"), std::string::npos) << r.out;
  EXPECT_EQ(log_text().find("prompt from a page"), std::string::npos);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sessions WHERE source = 'im_wechat'"),
            std::vector<std::string>{"0"});
  EXPECT_TRUE(fake.exec_log().empty());
  quit(*instance);
}

// The same road with the pinned agent runtime in its default sandboxed mode, pointed at the fake
// model provider.
class WeChatRealRuntime : public shell_test::RealRuntimeProgram {
 protected:
  std::uint16_t port_ = program_port();
};

TEST_F(WeChatRealRuntime, ABridgesMessageIsAnsweredWithTheModelsText) {
  provider_.answer_with({test_support::ModelAnswer::message("the answer from the model")});
  start({{"wechat_enabled", true}, {"wechat_gateway_port", port_}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test_support::wait_until([&] { return started_up(log_text()); }, 20s)) << log_text();
  ASSERT_EQ(call_raw("connect_gateway_channels").code, 0);
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return log_text().find("WeChat iLink Bot HTTP server listening on") != std::string::npos;
      },
      20s));
  // The bridge polls on until the answer comes (a slow turn may outlast one 35 s poll).
  json body = answer_body(post(port_, "/ilink/bot/getupdates",
                               json{{"msgs", {user_message("r1", "say something")}}}.dump()));
  const auto deadline = std::chrono::steady_clock::now() + 100s;
  while (body.is_object() && body["msgs"].empty() && std::chrono::steady_clock::now() < deadline) {
    body = answer_body(post(port_, "/ilink/bot/getupdates", "{}"));
  }
  ASSERT_TRUE(body.is_object()) << log_text();
  ASSERT_EQ(body["msgs"].size(), 1u) << body.dump() << log_text();
  EXPECT_EQ(body["msgs"][0]["to_user_id"], "u1|ct-u1");
  EXPECT_EQ(body["msgs"][0]["item_list"][0]["text_item"]["text"], "the answer from the model");
  const auto asked = provider_.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.front().dump().find("say something"), std::string::npos);
}

// Messages acknowledged as queued behind a running agent survive a kill -9: after the restart
// each runs once, in order, and nothing else runs.
TEST_F(WeChatRealRuntime, QueuedMessagesRunOnceEachAfterAKill) {
  provider_.answer_with({test_support::ModelAnswer::hang(),
                         test_support::ModelAnswer::message("answer two"),
                         test_support::ModelAnswer::message("answer three")});
  const json settings = {
      {"wechat_enabled", true}, {"wechat_gateway_port", port_}, {"im_auto_minimal_mode", false}};
  start(settings);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test_support::wait_until([&] { return started_up(log_text()); }, 20s)) << log_text();
  ASSERT_EQ(call_raw("connect_gateway_channels").code, 0);
  ASSERT_TRUE(test_support::wait_until([&] { return Peer(port_).connected(); }, 20s));
  // The first message's run hangs at the model; the other two are acknowledged as queued.
  auto poll = std::async(std::launch::async, [&] {
    return post(port_, "/ilink/bot/getupdates",
                json{{"msgs",
                      {user_message("q1", "first"), user_message("q2", "second"),
                       user_message("q3", "third")}}}
                    .dump());
  });
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return provider_.requests().size() == 1 &&
               row("SELECT COUNT(*) FROM im_queued_messages") == "2";
      },
      60s))
      << log_text();
  instance_->signal(SIGKILL);
  ASSERT_TRUE(instance_->wait_for(20s));
  (void)poll.get();

  const std::size_t listened = listening_lines(log_text(), port_);
  start(settings);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      test_support::wait_until([&] { return listening_lines(log_text(), port_) > listened; }, 20s))
      << log_text();
  // The acknowledgements a poll had not taken before the kill come too; they are left out here.
  std::vector<std::string> answers;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    const json body = answer_body(post(port_, "/ilink/bot/getupdates", "{}"));
    ASSERT_TRUE(body.is_object()) << log_text();
    for (const auto& m : body["msgs"]) {
      const std::string text = m["item_list"][0]["text_item"]["text"];
      if (!text.starts_with("Current task is still running.") &&
          !text.starts_with("当前任务处理中")) {
        answers.push_back(text);
      }
    }
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"answer two", "answer three"})) << log_text();
  EXPECT_EQ(row("SELECT COUNT(*) FROM im_queued_messages"), "0");
  const auto asked = provider_.requests();
  ASSERT_EQ(asked.size(), 3u) << log_text();
  auto last_input = [](const json& request) { return request["input"].back().dump(); };
  EXPECT_NE(last_input(asked[1]).find("second"), std::string::npos) << last_input(asked[1]);
  EXPECT_NE(last_input(asked[2]).find("third"), std::string::npos) << last_input(asked[2]);
}

}  // namespace
}  // namespace vv::gateway::wechat::testing
