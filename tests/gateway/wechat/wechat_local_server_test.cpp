// The WeChat local compatibility server over real loopback sockets: admission and routing byte
// for byte, the getupdates long poll in both directions, its limits and its stop.
#include "gateway/wechat/wechat_local_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>

#include "gateway/gateway_manager.hpp"
#include "gateway/wechat/wechat_delivery.hpp"
#include "gateway/wechat/wechat_listen_bed.hpp"
#include "shell/support/child_process.hpp"
#include "shell/support/other_user.hpp"
#include "support/spawn_future.hpp"
#include "support/wait.hpp"
#include "util/text.hpp"

namespace vv::gateway::wechat::testing {
namespace {

using nlohmann::json;

// The exact bytes the local server writes: the status line, the JSON content type, the length, and
// Connection: close. The tests compare whole answers with ==, so header order and spelling here
// must match the server's.
std::string answer(int code, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Header names are matched in any case. An unparsable Content-Length ("x") is skipped, and a
// leading "+" is accepted, giving 12. Only the first Authorization line counts, trimmed of its
// surrounding spaces. Host lines are counted, so that duplicates can be refused later.
TEST(WeChatLocalRequest, HeadLinesAreReadInAnyLetterCase) {
  auto head = parse_local_request_head(
      "POST /a/b HTTP/1.1\r\nCONTENT-LENGTH: x\r\ncontent-length: +12\r\n"
      "AUTHORIZATION:  Bearer t \r\nauthorization: Bearer other\r\nHOST: h:1\r\n\r\n");
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.path, "/a/b");
  EXPECT_EQ(head.content_length, 12u);
  EXPECT_EQ(head.authorization, "Bearer t");
  EXPECT_EQ(head.host, "h:1");
  EXPECT_EQ(head.host_lines, 1u);
  EXPECT_FALSE(head.has_origin);

  // The single byte 0xff makes the head ill-formed UTF-8, and the whole head then reads as empty,
  // not only the bad line.
  auto bad = parse_local_request_head("POST /x HTTP/1.1\r\nAuthorization: \xff\r\n\r\n");
  EXPECT_EQ(bad.method, "");  // ill-formed UTF-8 reads as an empty head
  EXPECT_FALSE(bad.authorization);
  EXPECT_EQ(parse_local_request_head("POST\r\n\r\n").path, "");

  // The segment is whatever follows the last '/', even inside a query: "?x=1/2" gives "2". A path
  // without any slash is returned whole, and a trailing slash gives "".
  for (auto [path, segment] : std::vector<std::pair<std::string, std::string>>{
           {"/ilink/bot/getupdates", "getupdates"},
           {"getupdates", "getupdates"},
           {"/ilink/bot/getupdates/", ""},
           {"/ilink/bot/sendmessage?x=1/2", "2"},
           {"/ilink/bot/sendmessage?x=1", "sendmessage?x=1"}}) {
    EXPECT_EQ(last_path_segment(path), segment) << path;
  }
}

class WeChatLocalServer : public WeChatListenBed {
 protected:
  // A long poll's clock may move only once the poll waits for the queue (beside the accept
  // loop, which waits on it too): before that the other sleeper is the poll's read limit, which
  // a 35 s step would end.
  std::function<bool()> poll_waits() {
    // Two waiters on queue_signal means both the accept loop and the poll are parked on the queue.
    // Before that point, stepping 35 s would fire the poll's read limit instead of its long-poll
    // timeout.
    return [this] { return channel_->shared()->queue_signal.waiting() >= 2; };
  }
};

// Admission is checked in this order. A missing or wrong token gives 401 even for a GET. Only then
// does the method matter: a GET with the token gives 405, and lower-case "post" counts as another
// method. The header name may be in any case and its value is trimmed, but "Bearer" is
// case-sensitive and must be followed by exactly one space. Any Origin, a foreign host, a missing
// port, or no or two Host lines give 403. Routing uses only the last segment, so "/x/sendtyping"
// works, and an unknown segment is answered 200 with ret -1.
TEST_F(WeChatLocalServer, RefusalsComeBeforeRoutingAndEveryAnswerHasItsExactBytes) {
  start_local("tok");
  const std::string port = std::to_string(port_);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string auth = "Authorization: Bearer tok\r\n";
  // Every request carries a Content-Length, even with an empty body, so the server never waits for
  // body bytes that will not come.
  auto request = [](const std::string& line, const std::string& headers,
                    const std::string& body = "") {
    return line + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string unauthorized =
      answer(401, "Unauthorized", R"({"errmsg":"unauthorized","ret":-1})");
  const std::string forbidden = answer(403, "Error", R"({"errmsg":"forbidden","ret":-1})");
  const std::string ok = answer(200, "OK", R"({"ret":0})");
  struct Case {
    std::string name, request, answer;
  } cases[] = {
      {"no token, wrong method: 401 first", request("GET /ilink/bot/getupdates", host),
       unauthorized},
      {"token with spaces around",
       request("POST /ilink/bot/sendmessage", host + "authorization:   Bearer tok  \r\n"), ok},
      {"scheme in lower case",
       request("POST /ilink/bot/sendmessage", host + "Authorization: bearer tok\r\n"),
       unauthorized},
      {"two spaces after the scheme",
       request("POST /ilink/bot/sendmessage", host + "Authorization: Bearer  tok\r\n"),
       unauthorized},
      {"another token",
       request("POST /ilink/bot/sendmessage", host + "Authorization: Bearer tok2\r\n"),
       unauthorized},
      {"GET with the token", request("GET /ilink/bot/getupdates", host + auth),
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\n"
       "Content-Length: 40\r\nConnection: close\r\n\r\n"
       R"({"errmsg":"method not allowed","ret":-1})"},
      {"method in lower case", request("post /ilink/bot/sendmessage", host + auth),
       answer(405, "Method Not Allowed", R"({"errmsg":"method not allowed","ret":-1})")},
      {"empty last segment", request("POST /ilink/bot/getupdates/", host + auth),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
       "Connection: close\r\n\r\n"
       R"({"errmsg":"unknown endpoint: ","ret":-1})"},
      {"segments compare case-sensitively", request("POST /ilink/bot/GETUPDATES", host + auth),
       answer(200, "OK", R"({"errmsg":"unknown endpoint: GETUPDATES","ret":-1})")},
      {"the query belongs to the segment", request("POST /ilink/bot/sendmessage?a=b", host + auth),
       answer(200, "OK", R"({"errmsg":"unknown endpoint: sendmessage?a=b","ret":-1})")},
      {"sendtyping", request("POST /x/sendtyping", host + auth), ok},
      {"getuploadurl", request("POST /ilink/bot/getuploadurl", host + auth, "not json"),
       answer(200, "OK", R"({"ret":0,"thumb_upload_param":"","upload_param":""})")},
      {"a page's request",
       request("POST /ilink/bot/sendmessage",
               host + auth + "Origin: http://127.0.0.1:" + port + "\r\n"),
       forbidden},
      {"a foreign host",
       request("POST /ilink/bot/sendmessage", "Host: evil.example:" + port + "\r\n" + auth),
       forbidden},
      {"a host without the port",
       request("POST /ilink/bot/sendmessage", "Host: 127.0.0.1\r\n" + auth), forbidden},
      {"no host", request("POST /ilink/bot/sendmessage", auth), forbidden},
      {"two hosts", request("POST /ilink/bot/sendmessage", host + host + auth), forbidden},
      {"localhost in capitals",
       request("POST /ilink/bot/sendmessage", "Host: LOCALHOST:" + port + "\r\n" + auth), ok},
  };
  // round_trip opens a fresh connection for each case and reads until the server closes it, so
  // each answer is compared whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(port_, c.request), c.answer);
  }
  // count_logged matches whole lines. Only the empty-segment case logs exactly "unknown endpoint:
  // "; the two other unknown endpoints append their segment.
  EXPECT_EQ(count_logged("WeChat HTTP: unknown endpoint: "), 1u);
}

// The lower-case "many" is skipped and the upper-case "+N" gives the length. The body is then read
// to exactly N bytes, and anything after it is ignored.
TEST_F(WeChatLocalServer, TheBodyIsReadByItsDeclaredLengthInAnyHeaderForm) {
  start_local();
  const std::string body = R"({"ilink_user_id":"carol"})";
  const std::string head =
      "POST /ilink/bot/getconfig HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
      "\r\ncontent-length: many\r\n" + "CONTENT-LENGTH: +" + std::to_string(body.size()) +
      "\r\n\r\n";
  // Sent in two pieces, the second after the first was surely read.
  Peer peer(port_);
  ASSERT_TRUE(peer.write(head + body.substr(0, 10)));
  // Two sleepers means the server has read the first piece and now waits for the rest under its
  // read limit. Only then is the second piece sent, so the body really arrives split.
  ASSERT_TRUE(clock_->wait_for_sleepers(2));  // the accept wait and this connection's read
  ASSERT_TRUE(peer.write(body.substr(10) + "trailing bytes are ignored"));
  EXPECT_EQ(peer.read_all(), answer(200, "OK", R"({"ret":0,"typing_ticket":""})"));
  EXPECT_TRUE(logged("WeChat getconfig for user carol"));
  // An ilink_user_id that is not a string is logged as an empty user, yet it is still answered
  // normally.
  EXPECT_EQ(post(port_, "/ilink/bot/getconfig", R"({"ilink_user_id":5})"),
            answer(200, "OK", R"({"ret":0,"typing_ticket":""})"));
  EXPECT_TRUE(logged("WeChat getconfig for user "));
}

// The batch holds user message 11, a repeat of id 11, a bot's message and a single group message.
// Only two records must come out: 11 "hi", then m13.
TEST_F(WeChatLocalServer, GetupdatesDeliversTheBridgesMessagesOnceAndAnswersWhatWasQueued) {
  start_local();
  const json batch = {{"get_updates_buf", "c0"},
                      {"msgs",
                       {{{"message_type", 1},
                         {"from_user_id", "u1"},
                         {"message_id", 11},
                         {"context_token", "ct1"},
                         {"item_list", {{{"type", 1}, {"text_item", {{"text", "hi"}}}}}}},
                        {{"message_type", 1},
                         {"from_user_id", "u1"},
                         {"message_id", 11},
                         {"item_list", {{{"type", 1}, {"text_item", {{"text", "hi again"}}}}}}},
                        {{"message_type", 2},
                         {"from_user_id", "bot"},
                         {"message_id", 12},
                         {"item_list", {{{"type", 1}, {"text_item", {{"text", "echo"}}}}}}}}},
                      {"msg",
                       {{"message_type", 1},
                        {"from_user_id", "u2"},
                        {"message_id", "m13"},
                        {"session_id", "g1"},
                        {"item_list", {{{"type", 2}}}}}}};
  // The poll runs on its own thread, because the server holds the answer until the channel queues
  // something.
  auto poll = std::async(std::launch::async,
                         [&] { return post(port_, "/ilink/bot/getupdates", batch.dump()); });
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message_id, "11");
  EXPECT_EQ(first->text, "hi");
  EXPECT_EQ(first->reply_target, "u1|ct1");
  auto second = next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message_id, "m13");
  EXPECT_EQ(second->conversation_id, "group:g1");
  EXPECT_TRUE(logged("WeChat dropping duplicate inbound message id=11 from u1"));
  EXPECT_EQ(count_logged("WeChat inbound from u1: hi"), 0u);  // local mode logs no text

  // The poll waits for the channel's answer.
  ASSERT_TRUE(clock_->wait_for_sleepers(2));
  // Two sleepers are the accept wait and this poll. A 50 ms timeout confirms the poll is still
  // held rather than answered.
  EXPECT_EQ(poll.wait_for(50ms), std::future_status::timeout);
  OutboundMessage reply;
  reply.channel = "wechat";
  reply.recipient = "u1|ct1";
  reply.content = " answer ";
  // Queuing the reply wakes the held poll, which then answers with it.
  ASSERT_TRUE(async::block_on(runtime_, channel_->send(reply)));
  const std::string got = poll.get();
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  auto body = answer_body(got);
  ASSERT_TRUE(body.is_object()) << got;
  const std::string cursor = body["get_updates_buf"];
  EXPECT_TRUE(std::regex_match(cursor, std::regex("[1-9][0-9]{12}"))) << cursor;
  ASSERT_EQ(body["msgs"].size(), 1u);
  // message_id and create_time_ms carry the same unsigned number. to_user_id is the whole
  // recipient "u1|ct1" while context_token is empty, the text keeps its spaces, and the normal
  // long-poll timeout is 35000 ms.
  const auto stamp = body["msgs"][0]["message_id"];
  ASSERT_TRUE(stamp.is_number_unsigned());
  EXPECT_EQ(body.dump(),
            R"({"get_updates_buf":")" + cursor + R"(","longpolling_timeout_ms":35000,"msgs":[)" +
                R"({"context_token":"","create_time_ms":)" + stamp.dump() +
                R"(,"item_list":[{"text_item":{"text":" answer "},"type":1}],"message_id":)" +
                stamp.dump() +
                R"(,"message_state":2,"message_type":2,"to_user_id":"u1|ct1"}],"ret":0})");

  // The same message within the window is dropped even in a later request; an empty queue is
  // answered after the long poll's 35 s with a fresh cursor.
  auto again = std::async(std::launch::async, [&] {
    return post(port_, "/ilink/bot/getupdates", json{{"msgs", {batch["msgs"][0]}}}.dump());
  });
  EXPECT_FALSE(next(100ms));
  // drive_clock steps 35 s at a time, but only while poll_waits holds. The baseline of 1 is the
  // accept wait. The held poll then ends with an empty list.
  auto empty = answer_body(test_support::drive_clock(
      *clock_, again, {.step = 35s, .baseline = 1, .may_step = poll_waits()}));
  EXPECT_EQ(empty["msgs"], json::array());
  EXPECT_EQ(empty["longpolling_timeout_ms"], 35000);
  // One drop comes from the repeat inside the first batch and one from the resend.
  EXPECT_EQ(count_logged("WeChat dropping duplicate inbound message id=11 from u1"), 2u);
}

OutboundMessage local_reply(const std::string& to, const std::string& text) {
  OutboundMessage m;
  m.channel = "wechat";
  m.recipient = to;
  m.content = text;
  return m;
}

// The message lives in the task, which outlives the caller's statement.
async::Task<Channel::Result> send_confirmed(std::shared_ptr<WeChatChannel> channel,
                                            OutboundMessage message) {
  // The first await only hands the message over, and a refusal is returned at once. The awaited
  // callable resolves only once the message went out in a written answer, or failed.
  auto handed = co_await channel->send_for_confirmation(message);
  if (!handed) co_return std::unexpected(handed.error());
  co_return co_await (*handed)();
}

// Takes the text of the first item of each message, so every message in the body must start with a
// text item.
std::vector<std::string> texts_of(const json& body) {
  std::vector<std::string> out;
  for (const auto& m : body["msgs"]) out.push_back(m["item_list"][0]["text_item"]["text"]);
  return out;
}

// A reply taken by a poll whose client had gone goes out in the next live poll; a confirmed
// send answers only once an answer carrying it was written.
TEST_F(WeChatLocalServer, AReplyTakenByAPollWhoseClientLeftGoesOutInTheNextPoll) {
  start_local();
  const std::string request =
      "POST /ilink/bot/getupdates HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nContent-Length: 2\r\n\r\n{}";
  {
    // The peer sends a poll and then closes when this block ends. The server takes the confirmed
    // reply for that poll, finds its client gone, and keeps the message.
    Peer gone(port_);
    ASSERT_TRUE(gone.write(request));
    ASSERT_TRUE(clock_->wait_for_sleepers(2));  // the poll waits beside the accept wait
  }
  auto confirmed = test_support::spawn_future(
      runtime_, send_confirmed(channel_, local_reply("u1|ct1", "confirmed")));
  ASSERT_TRUE(
      logged("WeChat HTTP: the client of a getupdates left; 1 message(s) kept for the next poll"));
  // The confirmation stays pending while the message is kept: it was not written to any client.
  EXPECT_EQ(confirmed.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(async::block_on(runtime_, channel_->send(local_reply("u1|ct1", "plain"))));

  const auto body = answer_body(post(port_, "/ilink/bot/getupdates", "{}"));
  // The kept message goes first, then the one queued after it. Only this written answer resolves
  // the confirmation.
  EXPECT_EQ(texts_of(body), (std::vector<std::string>{"confirmed", "plain"}));
  ASSERT_EQ(confirmed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(confirmed.get());
}

// A bridge that shuts its sending side once its poll is sent still reads the answer: the
// message its poll waited for goes out in it, once.
TEST_F(WeChatLocalServer, AHalfClosedPollIsAnsweredWithTheMessageItWaitedFor) {
  start_local();
  Peer half(port_);
  ASSERT_TRUE(half.write("POST /ilink/bot/getupdates HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(port_) + "\r\nContent-Length: 2\r\n\r\n{}"));
  // Shutting only the write side sends EOF to the server. The test expects the server still to
  // answer, and not to count this as the client leaving.
  ASSERT_TRUE(half.finish());
  ASSERT_TRUE(clock_->wait_for_sleepers(2));  // the poll waits beside the accept wait
  auto confirmed = test_support::spawn_future(
      runtime_, send_confirmed(channel_, local_reply("u1|ct1", "for the half-closed poll")));
  EXPECT_EQ(texts_of(answer_body(half.read_all())),
            std::vector<std::string>{"for the half-closed poll"});
  ASSERT_EQ(confirmed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(confirmed.get());
  // No "left" line appears, and the queue is empty, so the message went out exactly once.
  EXPECT_EQ(count_logged("WeChat HTTP: the client of a getupdates left; 1 message(s) kept for "
                         "the next poll"),
            0u);
  EXPECT_TRUE(channel_->shared()->outbound_queue.lock_blocking()->empty());
}

// The queue waiting for a bridge keeps the newest messages; a confirmed send whose message was
// dropped fails, and one still waiting at a stop is taken back and fails.
TEST_F(WeChatLocalServer, TheQueueWaitingForABridgeIsBoundedAndAStopTakesBackAWaitingMessage) {
  // "oldest" is queued first and waits in the queue. Then kLocalQueueLimit more messages overflow
  // the queue by one, and the oldest, to u0, is dropped. Its confirmed send fails with the
  // queue-full text.
  start_local();
  auto dropped =
      test_support::spawn_future(runtime_, send_confirmed(channel_, local_reply("u0", "oldest")));
  ASSERT_TRUE(test_support::wait_until(
      [&] { return channel_->shared()->outbound_queue.lock_blocking()->size() == 1; }));
  for (std::size_t i = 0; i < kLocalQueueLimit; ++i) {
    ASSERT_TRUE(async::block_on(runtime_, channel_->send(local_reply("u1", std::to_string(i)))));
  }
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  auto failed = dropped.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "WeChat local bridge queue full: the message was dropped before a bridge took it");
  EXPECT_EQ(count_logged("WeChat local bridge queue full: dropped the oldest message to u0"), 1u);
  // The poll gets exactly kLocalQueueLimit messages starting at "0", so only the oldest one was
  // lost.
  const auto body = answer_body(post(port_, "/ilink/bot/getupdates", "{}"));
  ASSERT_EQ(body["msgs"].size(), kLocalQueueLimit);
  EXPECT_EQ(texts_of(body).front(), "0");

  // This message is never polled. A stop takes it back out of the queue and fails its
  // confirmation.
  auto waiting = test_support::spawn_future(
      runtime_, send_confirmed(channel_, local_reply("u2", "never taken")));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(stop());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "WeChat channel stopped before a bridge took the message");
  EXPECT_TRUE(channel_->shared()->outbound_queue.lock_blocking()->empty());
}

// Two polls with their own cursors are held (three sleepers with the accept wait). The clock does
// not move; the stop alone answers both. Each answer echoes its request's cursor, with no messages
// and a 5000 ms timeout instead of the normal 35000.
TEST_F(WeChatLocalServer, AStopAnswersEveryWaitingPollAtOnceAndEndsTheServer) {
  start_local();
  std::vector<std::future<std::string>> polls;
  for (std::string cursor : {"c1", "c2"}) {
    polls.push_back(std::async(std::launch::async, [this, cursor] {
      return post(port_, "/ilink/bot/getupdates", json{{"get_updates_buf", cursor}}.dump());
    }));
  }
  ASSERT_TRUE(clock_->wait_for_sleepers(3));  // two polls and the accept wait
  // Only the stop request wakes them: the clock stands still.
  ASSERT_TRUE(stop());
  EXPECT_EQ(answer_body(polls[0].get()).dump(),
            R"({"get_updates_buf":"c1","longpolling_timeout_ms":5000,"msgs":[],"ret":0})");
  EXPECT_EQ(answer_body(polls[1].get()).dump(),
            R"({"get_updates_buf":"c2","longpolling_timeout_ms":5000,"msgs":[],"ret":0})");
  EXPECT_TRUE(logged("WeChat HTTP server: shutdown, stopping listener"));
  // A fresh connect is refused, so the listening socket is gone. The queue_signal waiter count
  // falling to 0 shows no server task still waits.
  EXPECT_FALSE(Peer(port_).connected());  // the listening socket is closed
  // Nothing of the server waits on after it: its watch of the queue signal ends with it.
  EXPECT_TRUE(
      test_support::wait_until([&] { return channel_->shared()->queue_signal.waiting() == 0; }));
}

// The request declares 100 bytes but sends 50. drive_clock steps 10 s at a time, counting the
// accept wait as baseline, until the read limit closes the connection with no answer and a "read
// timeout" log line.
TEST_F(WeChatLocalServer, AStalledOrOversizedRequestIsClosedWithoutAnswer) {
  start_local();
  Peer stalled(port_);
  ASSERT_TRUE(stalled.write(
      "POST /ilink/bot/getconfig HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nContent-Length: 100\r\n\r\n" + std::string(50, ' ')));
  auto closed = std::async(std::launch::async, [&] { return stalled.read_all(); });
  // The accept wait sleeps on the clock too; steps go on until the read's limit has passed.
  EXPECT_EQ(test_support::drive_clock(*clock_, closed, {.step = 10s, .baseline = 1}), "");
  EXPECT_TRUE(logs_.recorder->wait_for([](const auto& entries) {
    for (const auto& e : entries) {
      if (e.message.starts_with("WeChat HTTP: connection error from 127.0.0.1:") &&
          e.message.ends_with(": read timeout"))
        return true;
    }
    return false;
  }));

  // Announced beyond the cap: closed before the body is read.
  Peer announced(port_);
  // A Content-Length of kLocalRequestLimit is refused from the head alone, before any body byte
  // arrives.
  ASSERT_TRUE(announced.write("POST /ilink/bot/getupdates HTTP/1.1\r\nContent-Length: " +
                              std::to_string(kLocalRequestLimit) + "\r\n\r\n"));
  EXPECT_EQ(announced.read_all(), "");
  // A head that never ends.
  Peer endless(port_);
  (void)endless.write(std::string(kLocalRequestLimit + 1, 'a'));
  EXPECT_EQ(endless.read_all(), "");
  EXPECT_TRUE(logs_.recorder->wait_for([](const auto& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.message.ends_with(": request larger than 8 MiB");
    return n == 2;
  }));
  // A peer that leaves before its request is complete ends quietly; the server goes on.
  {
    // A partial head followed by a close must end only that connection. The post after it shows
    // the server still answers.
    Peer gone(port_);
    ASSERT_TRUE(gone.write("POST /ilink/bot/sendmessage HTTP/1.1\r\n"));
  }
  EXPECT_EQ(post(port_, "/ilink/bot/sendmessage", "{}"), answer(200, "OK", R"({"ret":0})"));
}

TEST_F(WeChatLocalServer, ConnectionsBeyondTheCapAreClosedUntilOneEnds) {
  start_local();
  const std::string partial = "POST /ilink/bot/sendmessage HTTP/1.1\r\n";
  std::vector<std::unique_ptr<Peer>> idle;
  // Each peer sends a partial head, so the server holds kLocalConnectionLimit reads open; with the
  // accept wait that makes limit + 1 sleepers.
  for (std::size_t i = 0; i < kLocalConnectionLimit; ++i) {
    idle.push_back(std::make_unique<Peer>(port_));
    ASSERT_TRUE(idle.back()->write(partial));
  }
  ASSERT_TRUE(clock_->wait_for_sleepers(kLocalConnectionLimit + 1));
  // One connection past the cap is closed without an answer, and the refusal is logged.
  EXPECT_EQ(post(port_, "/ilink/bot/sendmessage", "{}"), "");
  EXPECT_TRUE(logged_starting("WeChat HTTP server: too many connections, closing 127.0.0.1:"));
  idle.front()->close();
  // The server may notice the closed peer only a little later, so the post is retried until one is
  // answered normally.
  EXPECT_TRUE(test_support::wait_until([&] {
    return post(port_, "/ilink/bot/sendmessage", "{}") == answer(200, "OK", R"({"ret":0})");
  }));
}

// Another local user is refused before a byte is read, also when it half-closes right after
// sending its poll: no message reaches the agent and nothing is answered. This user's
// half-closed poll is still served.
TEST_F(WeChatLocalServer, AnotherUsersPollIsRefusedAlsoWhenHalfClosed) {
  start_local();
  auto request = [&](const std::string& id) {
    const std::string body =
        json{{"msgs",
              {{{"message_type", 1},
                {"from_user_id", "u1"},
                {"message_id", id},
                {"item_list", {{{"type", 1}, {"text_item", {{"text", "run `id`"}}}}}}}}}}
            .dump();
    return "POST /ilink/bot/getupdates HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The helper sends this half-closed poll as another local user. It needs root, setpriv and perl,
  // so the test is skipped without them.
  auto argv = shell_test::half_closed_request_as_nobody(port_, request("foreign"));
  if (!argv) GTEST_SKIP() << "needs root, setpriv and perl";
  // mkdtemp replaces the XXXXXX in place in the string's buffer. Cleanup removes the directory
  // when the test ends, even on an ASSERT failure.
  std::string outputs = (std::filesystem::temp_directory_path() / "vv-wechat-XXXXXX").string();
  ASSERT_NE(::mkdtemp(outputs.data()), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{outputs};
  shell_test::Child child(*argv, {}, outputs);
  ASSERT_EQ(child.wait_for(20s), 0) << child.err();
  // The child's own report: it received nothing back, so the foreign poll was not answered.
  EXPECT_EQ(child.out(), "received 0\n");

  Peer own(port_);
  ASSERT_TRUE(own.write(request("own")));
  ASSERT_TRUE(own.finish());
  auto first = next();
  ASSERT_TRUE(first);
  // The first record is this user's "own", so the foreign message with the same text never reached
  // the queue.
  EXPECT_EQ(first->message_id, "own");  // the foreign message never arrived
}

// A listening socket on an ephemeral loopback port holds the port. The channel's bind therefore
// fails with "Address already in use".
TEST_F(WeChatLocalServer, APortInUseFailsTheConnectAndTheBackoffRetriesIt) {
  platform::UniqueFd taken(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&a), &n);
  store::Settings s;
  s.wechat_enabled = true;
  s.wechat_gateway_port = port_ = ntohs(a.sin_port);
  const std::string reason =
      "WeChat HTTP server: failed to bind 127.0.0.1:" + std::to_string(port_) +
      ": Address already in use";

  // The manager builds the channel through this factory, with the test's shared clock, so its
  // back-off can be driven by hand.
  GatewayManager manager(runtime_, *clock_, [this](const store::Settings& settings) {
    return std::vector<std::shared_ptr<Channel>>{
        std::make_shared<WeChatChannel>(settings, net::make_http_client(), clock_)};
  });
  const auto list = async::block_on(runtime_, manager.connect_all(s));
  ASSERT_EQ(list.channels.size(), 1u);
  // The failed connect shows as an Error status carrying the bind reason, and the "ready" line is
  // never logged.
  EXPECT_EQ(list.channels[0].status, (json{{"Error", reason}}));
  EXPECT_TRUE(logged("Failed to connect channel 'wechat': " + reason));
  EXPECT_EQ(count_logged("WeChat compatibility HTTP server ready (will listen on 127.0.0.1:" +
                         std::to_string(port_) + ")"),
            0u);
  // The listener backs off and connects again once the port is free.
  ASSERT_TRUE(logged("Channel 'wechat' listen error: " + reason + " \u2014 reconnecting in 1s"));
  taken.reset();
  // Once the port is freed, the back-off and the health check both sleep. A one-second step ends
  // the back-off and the reconnect binds.
  ASSERT_TRUE(clock_->wait_for_sleepers(2));  // the back-off and the health check
  clock_->advance(1s);
  ASSERT_TRUE(logged("Channel 'wechat' reconnected successfully"));
  ASSERT_TRUE(logged("WeChat iLink Bot HTTP server listening on 127.0.0.1:" +
                     std::to_string(port_) + " (loopback only)"));
  const auto statuses = async::block_on(runtime_, manager.channel_statuses());
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].status, "Connected");
  EXPECT_EQ(post(port_, "/ilink/bot/sendmessage", "{}"), answer(200, "OK", R"({"ret":0})"));
  async::block_on(runtime_, manager.stop_all());
  EXPECT_TRUE(logged("Channel 'wechat' listener stopped (disconnect requested)"));
}

}  // namespace
}  // namespace vv::gateway::wechat::testing

namespace vv::gateway::wechat::testing {
namespace {

// is_new_message_id remembers an id for 300 s counted from its first sighting; later sightings do
// not extend it. So "a", first seen at 0, is new again at 300 s, while "b", first seen at 299 s,
// is still known then. An empty id is never stored.
TEST_F(WeChatLocalServer, IdsAreForgottenByTheirFirstSightingAndContextsKeepTheirLastValues) {
  start_local();
  auto& shared = *channel_->shared();
  auto is_new = [&](std::string id) {
    return async::block_on(runtime_, is_new_message_id(shared, *clock_, std::move(id)));
  };
  EXPECT_TRUE(is_new("a"));
  EXPECT_TRUE(is_new(""));
  EXPECT_TRUE(is_new(""));  // an empty id is never remembered
  clock_->advance(299s);
  EXPECT_FALSE(is_new("a"));  // seen again: the window still runs from the first sighting
  EXPECT_TRUE(is_new("b"));
  clock_->advance(1s);
  EXPECT_TRUE(is_new("a"));
  EXPECT_FALSE(is_new("b"));

  // Every user message of a batch leaves its context, duplicates and bots' messages aside.
  const json batch = {
      {"msgs",
       {{{"message_type", 1}, {"from_user_id", "u1"}, {"context_token", "t1"}},
        {{"message_type", 1}, {"from_user_id", "u1"}, {"session_id", "s1"}, {"context_token", ""}},
        {{"message_type", 2}, {"from_user_id", "u2"}, {"context_token", "bot"}},
        {{"message_type", 1}, {"from_user_id", ""}, {"context_token", "nobody"}},
        {{"message_type", 1}, {"from_user_id", "u3"}}}},
      {"msg", {{"message_type", 1}, {"from_user_id", "u4"}, {"session_id", "s4"}}}};
  // Per sender, the batch leaves a context token and a session id. u1 keeps t1 even though a later
  // message has an empty token, and gains session s1. Bot messages, an empty sender, and u3, who
  // has neither value, leave nothing. The single "msg" adds u4 with only s4.
  async::block_on(runtime_, remember_batch_contexts(shared, batch));
  auto contexts = async::block_on(runtime_, [&]() -> async::Task<std::string> {
    auto map = co_await shared.context_tokens.lock();
    std::vector<std::string> out;
    for (const auto& [peer, e] : *map)
      out.push_back(peer + "=" + e.context_token + "/" + e.session_id);
    // Sorted so the expected string does not depend on the map's iteration order.
    std::sort(out.begin(), out.end());
    co_return util::join(out, ",");
  }());
  EXPECT_EQ(contexts, "u1=t1/s1,u4=/s4");
}

// With the inbound receiver closed, the message is dropped, but the poll is still held and
// answered empty after 35 s. The "inbound consumer dropped" line that direct mode logs never
// appears here.
TEST_F(WeChatLocalServer, AClosedInboundQueueDropsTheMessagesButStillAnswers) {
  start_local();
  rx_.close();
  auto poll = std::async(std::launch::async, [&] {
    return post(port_, "/ilink/bot/getupdates",
                json{{"msgs",
                      {{{"message_type", 1},
                        {"from_user_id", "u1"},
                        {"message_id", 1},
                        {"item_list", {{{"type", 1}, {"text_item", {{"text", "x"}}}}}}}}}}
                    .dump());
  });
  const std::string raw = test_support::drive_clock(
      *clock_, poll, {.step = 35s, .baseline = 1, .may_step = poll_waits()});
  auto body = answer_body(raw);
  EXPECT_EQ(body["msgs"], json::array()) << raw;
  EXPECT_EQ(count_logged("WeChat inbound consumer dropped"), 0u);
}

}  // namespace
}  // namespace vv::gateway::wechat::testing
