// The WeCom channel against the fake long-connection service over TLS: the loop (subscribe,
// callbacks, heartbeats, reconnection, stop) and sending (texts, chunked uploads, answers
// that fail or never come). Time moves only on a manual clock.
#include "gateway/wecom/wecom_channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "gateway/wecom/wecom_log_wait.hpp"
#include "platform/clock.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_wecom_server.hpp"
#include "support/spawn_future.hpp"
#include "util/md5.hpp"
#include "util/utf8.hpp"

namespace vv::gateway {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test_support::FakeWeComServer;

// Bot secret handed to every channel the fixture builds; the subscribe frame must carry it
// verbatim, and SubscribeRejectionsEndListen checks that no WeCom log line contains it.
constexpr const char* kSecret = "sec-Zq81-do-not-leak";

// Gives each test a fake WeCom server, a runtime, a manual clock, a channel that dials the fake
// and an inbound queue. Member order matters: the recorder comes first so the channel's
// constructor line is caught, the server comes before the channel that reads its dial options, and
// the queue comes before the two references into it.
class WeComLink : public ::testing::Test {
 protected:
  // The runtime is stopped in the destructor body, before any member is destroyed, so the channel,
  // server and queue still exist while it shuts down; the log sink the recorder installed is then
  // cleared.
  ~WeComLink() override {
    runtime.stop();
    log::set_sink(nullptr);
  }

  // Runs a task to completion from the test thread, for steps that need no clock movement while
  // they run.
  template <class T>
  T block(async::Task<T> task) {
    return async::block_on(runtime, std::move(task));
  }
  // Spawns the task and returns a future, so the test can push frames or advance the clock while
  // the task is still running.
  template <class T>
  std::future<T> start(async::Task<T> task) {
    return test_support::spawn_future(runtime, std::move(task));
  }
  // Connects and listens until the subscribe frame arrived.
  void listen() {
    // connect only checks credentials and dials nothing, as the first test shows, so the dialling
    // happens inside listen. That is why listen runs in the background and the test waits first
    // for the subscribe frame and then for the log line that follows its answer.
    ASSERT_TRUE(block(channel->connect()));
    listening = start(channel->listen(inbound_tx));
    ASSERT_TRUE(server.wait_frames("aibot_subscribe", 1));
    ASSERT_TRUE(wait_logged("WeCom: subscription established"));
  }
  // Each call spawns a fresh recv. The 20 s limit is wall-clock time and is unaffected by the
  // manual clock; nullopt means no record arrived in that time.
  std::optional<InboundMessage> next_inbound() {
    auto got = start(inbound_rx.recv());
    if (got.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return got.get();
  }
  // Only WeCom-target entries at info level or above, in arrival order, so tests can compare exact
  // sequences or count lines.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& e : log_->at_least(log::Level::kInfo)) {
      if (e.target == kWeComTarget) out.push_back(e.message);
    }
    return out;
  }
  ::testing::AssertionResult wait_logged(const std::string& line, std::size_t count = 1) {
    return testing::logged_times(*log_, line, count);
  }
  // One quiet second for the loop, once it waits on the clock.
  void quiet_second(std::size_t sleepers = 1) {
    ASSERT_TRUE(clock.wait_for_sleepers(sleepers));
    clock.advance(1s);
  }
  // A recipient such as "user:x" or "group:x" selects a proactive send; the content is passed
  // through untrimmed so the channel's own trimming can be tested.
  static OutboundMessage text(std::string recipient, std::string content) {
    OutboundMessage m;
    m.channel = "wecom";
    m.recipient = std::move(recipient);
    m.content = std::move(content);
    return m;
  }
  // The recipient stays empty, so an answer must be routed from routing_state alone; reply_to is
  // what makes the channel use that state.
  static OutboundMessage reply(json routing_state, std::string content) {
    OutboundMessage m = text("", std::move(content));
    m.reply_to = "msg-1";
    m.routing_state = std::move(routing_state);
    return m;
  }
  // The second field, which url_only fills with a link, stays empty here and the bytes go inline;
  // the name defaults to "f.bin", and the upload cases expect that name to reach the init frame
  // unchanged.
  static MediaAttachment attachment(std::string mime, std::string data,
                                    std::optional<std::string> name = "f.bin") {
    return MediaAttachment{std::move(mime), std::nullopt, std::move(data), std::move(name)};
  }

  // Installed before the channel is built, so "WeCom channel configured ..." is the first recorded
  // line, as SubscribesFirstWithAPlainHandshake expects.
  std::shared_ptr<store::testing::LogRecorder> log_ = store::testing::LogRecorder::install();
  FakeWeComServer server;
  async::Runtime runtime{{.workers = 2, .blocking_threads = 1}};
  // Starts at a fixed instant. Nothing moves it but advance, so heartbeats, request limits, dial
  // limits and back-offs are stepped exactly.
  platform::ManualClock clock{*parse_rfc3339("2026-12-14T09:00:00Z")};
  // Dials the fake through its TLS dial options under bot id "bot-1".
  std::shared_ptr<WeComChannel> channel = std::make_shared<WeComChannel>(
      "bot-1", kSecret, clock, WeComOptions{.dial = server.dial_options()});
  // Owned by the fixture; inbound_tx and inbound_rx refer into this pair, so assigning a new queue
  // (as the closed-queue test does) changes what they see and must happen before listen.
  std::pair<InboundQueue::Sender, InboundQueue::Receiver> queue = InboundQueue::make();
  InboundQueue::Sender& inbound_tx = queue.first;
  InboundQueue::Receiver& inbound_rx = queue.second;
  // Filled by listen() or directly; the stop tests require it to finish with success.
  std::future<Channel::Result> listening;
};

// Whitespace-only id or secret fails connect with one fixed message and an error status; a valid
// pair gives kConnected. In every case send refuses before listen, and disconnect returns the
// status to its default.
TEST_F(WeComLink, ConnectChecksTheCredentialsAndOpensNothing) {
  struct Case {
    std::string id, secret;
    ChannelStatus status;
  } cases[] = {
      {"bot-1", kSecret, {ChannelStatus::Kind::kConnected, {}}},
      {" \t", kSecret, ChannelStatus::error("missing wecom bot_id / bot_secret")},
      {"bot-1", "  ", ChannelStatus::error("missing wecom bot_id / bot_secret")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.id + "'");
    WeComChannel ch(c.id, c.secret, clock, {.dial = server.dial_options()});
    // The default status, shown at the end to be kDisconnected.
    EXPECT_EQ(ch.status(), ChannelStatus{});
    auto r = block(ch.connect());
    EXPECT_EQ(r.has_value(), c.status.kind == ChannelStatus::Kind::kConnected);
    if (!r) {
      EXPECT_EQ(r.error().text(), "missing wecom bot_id / bot_secret");
    }
    EXPECT_EQ(ch.status(), c.status);
    // Configured is not connected: nothing goes out before listen.
    auto sent = block(ch.send(text("user:zhang", "hi")));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "WeCom long connection is not ready yet");
    ASSERT_TRUE(block(ch.disconnect()));
    EXPECT_EQ(ch.status(), ChannelStatus{});
  }
  // Across all three cases connect and disconnect opened no connection to the fake.
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(ChannelStatus{}.kind, ChannelStatus::Kind::kDisconnected);
}

TEST_F(WeComLink, SubscribesFirstWithAPlainHandshake) {
  listen();
  const auto frames = server.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].cmd(), "aibot_subscribe");
  // A random version-4 UUID: the version nibble is 4 and the variant nibble one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      frames[0].req_id(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << frames[0].req_id();
  // Exactly the two credential fields and nothing else.
  EXPECT_EQ(frames[0].frame["body"], (json{{"bot_id", "bot-1"}, {"secret", kSecret}}));
  // Compact JSON text.
  EXPECT_EQ(frames[0].text.find(' '), std::string::npos);

  const auto hs = server.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/");
  std::map<std::string, std::string> headers;
  // Header names are lower-cased before lookup because HTTP header names are case-insensitive; the
  // upgrade and connection values are compared case-insensitively for the same reason.
  for (auto [name, value] : hs[0].headers) headers[utf8::ascii_lower(name)] = value;
  EXPECT_EQ(headers["host"], FakeWeComServer::kHost);
  EXPECT_TRUE(utf8::ascii_iequals(headers["upgrade"], "websocket"));
  EXPECT_TRUE(utf8::ascii_iequals(headers["connection"], "upgrade"));
  EXPECT_EQ(headers["sec-websocket-version"], "13");
  EXPECT_FALSE(headers["sec-websocket-key"].empty());
  // Host, upgrade, connection, version and key: five in all, so no origin, subprotocol or auth
  // header is sent.
  EXPECT_EQ(headers.size(), 5u) << "no header beyond the standard ones";

  // Exact order of the info lines up to the subscribe answer, starting with the constructor's
  // line.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "WeCom channel configured for smart-robot long connection, bot_id=bot-1",
                          "WeCom: connecting long-connection WebSocket",
                          "WeCom: WebSocket connected", "WeCom: subscription established"}));
}

TEST_F(WeComLink, IncomingFramesAreSortedIntoAnswersAndCallbacks) {
  listen();
  // A WebSocket ping gets a pong with its payload.
  ASSERT_TRUE(server.ping("are-you-there"));
  // The channel answers the ping on its own schedule, so the test polls until the fake has
  // recorded a pong.
  ASSERT_TRUE(server.wait([&] { return !server.pongs().empty(); }));
  EXPECT_EQ(server.pongs(), std::vector<std::string>{"are-you-there"});

  // Frames that make no record, each followed by one that does: the record that arrives is
  // always the marker's.
  const json marker = FakeWeComServer::text_callback("mark", "li", "marker");
  json answered = FakeWeComServer::text_callback("a-1", "li", "looks like a callback");
  // An integer errcode makes even a text callback count as an answer to a request, so it yields no
  // inbound record.
  answered["errcode"] = 0;
  json fraction = FakeWeComServer::text_callback("f-1", "li", "fraction");
  fraction["errcode"] = 1.5;
  // An answer-shaped callback, an enter_chat event, an event with no body, an unknown cmd, an
  // answer with no cmd to an id nobody waits on, and a text callback whose text is blank.
  const std::vector<json> dropped = {
      answered,
      {{"cmd", "aibot_event_callback"},
       {"headers", {{"req_id", "e-1"}}},
       {"body", {{"event", {{"eventtype", "enter_chat"}}}}}},
      {{"cmd", "aibot_event_callback"}, {"headers", {{"req_id", "e-2"}}}},
      {{"cmd", "something_new"}},
      {{"headers", {{"req_id", "late-1"}}}, {"errcode", 0}},
      FakeWeComServer::text_callback("b-1", "li", "   "),
  };
  for (const auto& f : dropped) {
    SCOPED_TRACE(f.dump());
    ASSERT_TRUE(server.push(f));
    ASSERT_TRUE(server.push(marker));
    auto m = next_inbound();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "marker");
  }
  // Bad JSON is logged once with this prefix and skipped; the connection stays up, as the single
  // connection checked at the end shows.
  ASSERT_TRUE(server.push_text("{not json"));
  ASSERT_TRUE(server.push(marker));
  ASSERT_TRUE(next_inbound());
  const auto lines = logged();
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const std::string& l) { return l.starts_with("WeCom: invalid frame JSON: "); }),
      1);
  // An error answer nobody waits on is still logged: the id keeps its spaces (two on each side in
  // the line) and a missing errmsg reads "unknown error".
  ASSERT_TRUE(server.push({{"headers", {{"req_id", " r-9 "}}}, {"errcode", 40001}}));
  ASSERT_TRUE(wait_logged("WeCom request  r-9  failed with 40001: unknown error"));

  // A fractional errcode makes no answer: the command decides.
  ASSERT_TRUE(server.push(fraction));
  auto f = next_inbound();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "fraction");

  // A binary frame is text after repair; bad bytes become U+FFFD.
  json hello = FakeWeComServer::text_callback("bin-1", "li", "PLACEHOLDER");
  // The placeholder, 11 bytes long, is swapped in the serialized text for "ok" plus a 0xFF byte,
  // which is never valid UTF-8.
  std::string bytes = hello.dump();
  bytes.replace(bytes.find("PLACEHOLDER"), 11, "ok\xff");
  ASSERT_TRUE(server.push_binary(bytes));
  auto b = next_inbound();
  ASSERT_TRUE(b);
  // EF BF BD is the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(b->text, "ok\xEF\xBF\xBD");
  // The message id is "msg-" plus the callback's req_id; routing_state keeps req_id, chatid and
  // chat_type 1, which is what answers are later routed from.
  EXPECT_EQ(b->message_id, "msg-bin-1");
  EXPECT_EQ(b->routing_state, (json{{"req_id", "bin-1"}, {"chatid", "li"}, {"chat_type", 1}}));
  EXPECT_TRUE(wait_logged("WeCom inbound from li: ok\xEF\xBF\xBD"));

  // The preview in the log stops after 60 characters, never inside one.
  std::string long_text;
  // 70 three-byte characters, 210 bytes. The expected preview is 60 characters, 180 bytes, so the
  // cut falls on a character boundary; wait_logged matches the whole line, so a longer preview
  // would fail too.
  for (int i = 0; i < 70; ++i) long_text += "字";
  ASSERT_TRUE(server.push(FakeWeComServer::text_callback("long", "li", long_text)));
  ASSERT_TRUE(next_inbound());
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "字";
  EXPECT_TRUE(wait_logged("WeCom inbound from li: " + sixty));
  EXPECT_EQ(server.connections(), 1);
}

// A rejected subscribe ends listen with an error made from the code and errmsg, where a missing
// errmsg reads "unknown error"; each case needs a fresh connect and listen.
TEST_F(WeComLink, SubscribeRejectionsEndListen) {
  struct Case {
    std::int64_t code;
    std::optional<std::string> msg;
    std::string error;
  } cases[] = {
      {93, "invalid secret", "WeCom subscribe error 93: invalid secret"},
      {93, std::nullopt, "WeCom subscribe error 93: unknown error"},
      {-1, "x", "WeCom subscribe error -1: x"},
  };
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server.set_subscribe_answer(c.code, c.msg);
    ASSERT_TRUE(block(channel->connect()));
    auto r = block(channel->listen(inbound_tx));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // Exactly one new connection per case, so listen makes no retry after a rejection.
    EXPECT_EQ(server.connections(), ++connections);
    // The dead connection's sender stays in place until the next connect.
    auto sent = block(channel->send(text("user:li", "hi")));
    ASSERT_FALSE(sent);
    // Because the old sender remains, send reports a closed outbound queue rather than "not ready
    // yet".
    EXPECT_EQ(sent.error().text(), "WeCom outbound queue is closed");
  }
  for (const auto& line : logged()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// Texts with reply_to and a usable req_id go out as aibot_respond_msg answers; others go out as
// proactive aibot_send_msg markdown to the recipient; bad routing state or recipients fail with no
// frame sent.
TEST_F(WeComLink, TextsGoOutAsAnswersOrProactiveMarkdown) {
  listen();
  struct Case {
    const char* name;
    OutboundMessage message;
    // The expected frame's headers are omitted for proactive sends, whose req_id is random and
    // checked separately.
    std::optional<json> frame;  // headers and body of the frame sent; nothing: the error
    std::string error = "";
  } cases[] = {
      {"answer, id trimmed, no recipient needed", reply({{"req_id", " cb-7 "}}, "  **done**  "),
       json{{"cmd", "aibot_respond_msg"},
            {"headers", {{"req_id", "cb-7"}}},
            {"body", {{"msgtype", "markdown"}, {"markdown", {{"content", "**done**"}}}}}}},
      {"group, proactive", text("group: g-1 ", "hi"),
       json{{"cmd", "aibot_send_msg"},
            {"body",
             {{"chatid", "g-1"},
              {"chat_type", 2},
              {"msgtype", "markdown"},
              {"markdown", {{"content", "hi"}}}}}}},
      {"routing state without reply_to",
       [] {
         auto m = reply({{"req_id", "cb-8"}}, "x");
         m.reply_to.reset();
         m.recipient = "zhang";
         return m;
       }(),
       json{{"cmd", "aibot_send_msg"},
            {"body",
             {{"chatid", "zhang"},
              {"chat_type", 1},
              {"msgtype", "markdown"},
              {"markdown", {{"content", "x"}}}}}}},
      {"state not an object", reply(json::array({"cb"}), "x"), std::nullopt,
       "WeCom recipient is empty"},
      {"blank id", reply({{"req_id", "  "}}, "x"), std::nullopt, "WeCom recipient is empty"},
      {"id not a string", reply({{"req_id", 7}}, "x"), std::nullopt, "WeCom recipient is empty"},
      {"user prefix alone", text("user:", "x"), std::nullopt, "WeCom user recipient is empty"},
      {"blank content even with media",
       [] {
         auto m = reply({{"req_id", "cb"}}, " \n ");
         m.media = attachment("image/png", "png");
         return m;
       }(),
       std::nullopt, "WeCom message content is empty"},
  };
  // Tracks the frame count so a failing case that sent something would break the next success
  // case's count of exactly one more.
  std::size_t before = server.frames().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = block(channel->send(c.message));
    if (!c.frame) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // Reported sent once written: the fake has it, or has it on its way.
    ASSERT_TRUE(server.wait([&] { return server.frames().size() == before + 1; }));
    auto got = server.frames().back().frame;
    if (!c.frame->contains("headers")) {
      // A 36-character id is required, then erased so the rest of the frame compares exactly.
      EXPECT_TRUE(std::regex_match(got["headers"]["req_id"].get<std::string>(),
                                   std::regex("[0-9a-f-]{36}")));
      got.erase("headers");
    }
    EXPECT_EQ(got, *c.frame);
    before = server.frames().size();
  }
  EXPECT_EQ(server.frames().size(), before);
  // Nothing is left waiting for an answer after these sends.
  EXPECT_EQ(channel->pending_requests(), 0u);
}

// Each attachment follows the text answer as init, chunks, finish and a proactive media message;
// the kind comes from the MIME type and the file name is trimmed or defaulted.
TEST_F(WeComLink, AttachmentsAreUploadedInChunksAndSentAsMedia) {
  listen();
  struct Case {
    const char* name;
    MediaAttachment media;
    std::string kind;
    std::string file_name;
    std::uint64_t chunks;
  } cases[] = {
      {"one byte past a chunk", attachment("application/pdf", std::string(524289, 'p'), " r.pdf "),
       "file", "r.pdf", 2},
      {"exactly a chunk", attachment("image/png", std::string(524288, 'i'), std::nullopt), "image",
       "attachment.bin", 1},
      {"video", attachment("video/mp4", "mp4 bytes", "  "), "video", "attachment.bin", 1},
      {"voice", attachment("audio/amr", "amr"), "voice", "f.bin", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server.frames().size();
    auto m = reply({{"req_id", "cb-1"}}, "see file");
    m.recipient = "user:zhang";
    m.media = c.media;
    auto r = block(channel->send(m));
    ASSERT_TRUE(r) << r.error().text();
    auto frames = server.frames();
    frames.erase(frames.begin(), frames.begin() + std::ptrdiff_t(before));
    // Text answer, init, one frame per chunk, finish and the media send make 4 plus the chunk
    // count.
    ASSERT_EQ(frames.size(), 4 + c.chunks);
    EXPECT_EQ(frames[0].cmd(), "aibot_respond_msg");
    const auto& data = *c.media.data;
    EXPECT_EQ(frames[1].cmd(), "aibot_upload_media_init");
    EXPECT_EQ(frames[1].frame["body"], (json{{"type", c.kind},
                                             {"filename", c.file_name},
                                             {"total_size", data.size()},
                                             {"total_chunks", c.chunks},
                                             {"md5", md5_hex(data)}}));
    // The fake numbers uploads in order, so the case's index plus one names its upload; this holds
    // only while each case makes exactly one upload.
    const std::string upload_id = "upload-" + std::to_string(&c - cases + 1);
    for (std::uint64_t i = 0; i < c.chunks; ++i) {
      EXPECT_EQ(frames[2 + i].cmd(), "aibot_upload_media_chunk");
      EXPECT_EQ(frames[2 + i].frame["body"]["chunk_index"], i);
      EXPECT_EQ(frames[2 + i].frame["body"]["upload_id"], upload_id);
    }
    // The chunks joined by the fake give back the attachment bytes exactly.
    EXPECT_EQ(server.upload_bytes(upload_id), data);
    EXPECT_EQ(frames[2 + c.chunks].cmd(), "aibot_upload_media_finish");
    const auto& sent = frames[3 + c.chunks];
    EXPECT_EQ(sent.cmd(), "aibot_send_msg");
    // The fake's finish answer names the media after the upload id; a video alone adds a title
    // (the file name) and an empty description.
    json media = {{"media_id", "media-of-" + upload_id}};
    if (c.kind == "video") media.update({{"title", c.file_name}, {"description", ""}});
    // The media goes proactively to the recipient with its "user:" prefix removed, even though the
    // text answered a callback.
    EXPECT_EQ(sent.frame["body"],
              (json{{"chatid", "zhang"}, {"msgtype", c.kind}, {c.kind, media}}));
    // Every request had its own id.
    std::set<std::string> ids;
    for (const auto& f : frames) ids.insert(f.req_id());
    EXPECT_EQ(ids.size(), frames.size());
  }
  // The first case's second chunk holds the one leftover 'p' byte, which base64 encodes as "cA==".
  EXPECT_EQ(server.frames_of("aibot_upload_media_chunk")[1].frame["body"]["base64_data"], "cA==");
  EXPECT_EQ(channel->pending_requests(), 0u);
}

TEST_F(WeComLink, AFailedAttachmentFailsTheSendAfterTheText) {
  listen();
  // Every send answers cb-1 with text before the media step; the helper yields "sent" or the error
  // text.
  auto send = [&](MediaAttachment media, std::string recipient = "user:zhang") {
    auto m = reply({{"req_id", "cb-1"}}, "text first");
    m.recipient = std::move(recipient);
    m.media = std::move(media);
    auto r = block(channel->send(m));
    return r ? std::string("sent") : r.error().text();
  };
  const std::string head = "WeCom text was sent, but the attachment was not: ";
  MediaAttachment url_only{"image/png", "https://x/y.png", std::nullopt, "y.png"};
  // Checks made before any upload: no inline data, empty data, and 20971521 bytes against the
  // 20971520-byte limit. The text still goes out each time.
  EXPECT_EQ(send(url_only), head + "WeCom media attachment data is empty");
  EXPECT_EQ(send(attachment("image/png", "")), head + "WeCom media attachment data is empty");
  EXPECT_EQ(send(attachment("text/plain", std::string(20971521, 'x'))),
            head + "WeCom file is too large: 20971521 bytes > 20971520 bytes");
  // Three answers were written, one per failed attachment above, and no upload was begun.
  ASSERT_TRUE(server.wait_frames("aibot_respond_msg", 3));
  EXPECT_TRUE(server.frames_of("aibot_upload_media_init").empty());

  // Answers that fail, or lack what the next step needs.
  struct Case {
    std::string cmd;
    json answer;
    // An error starting with " failed" is preceded by "WeCom request" and the id of the last frame
    // sent for that command.
    std::string error;  // after the failing request's id where it names one
  } cases[] = {
      {"aibot_upload_media_init",
       {{"errcode", 40058}, {"errmsg", "bad md5"}},
       " failed with 40058: bad md5"},
      {"aibot_upload_media_chunk",
       {{"errcode", 7}, {"errmsg", nullptr}},
       " failed with 7: unknown error"},
      {"aibot_upload_media_init",
       {{"body", {{"upload_id", "  "}}}},
       "WeCom upload init returned no upload_id"},
      {"aibot_upload_media_finish",
       {{"body", {{"media_id", 5}}}},
       "WeCom upload finish returned no media_id"},
      {"aibot_send_msg", {{"errcode", -3}, {"errmsg", "gone"}}, " failed with -3: gone"},
      {"aibot_upload_media_init", {{"errcode", "1"}, {"body", {{"upload_id", "u-str"}}}}, "sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.answer.dump());
    // The canned answer covers one case only and is cleared at once, so the next case sees the
    // fake's usual answers.
    server.set_answer(c.cmd, c.answer);
    const auto result = send(attachment("image/png", "png"));
    server.set_answer(c.cmd, nullptr);
    if (c.error.starts_with(" failed")) {
      const auto id = server.frames_of(c.cmd).back().req_id();
      EXPECT_EQ(result, head + "WeCom request " + id + c.error);
    } else if (c.error == "sent") {
      EXPECT_EQ(result, "sent");
    } else {
      EXPECT_EQ(result, head + c.error);
    }
  }
  // A proactive media message needs a recipient even when the text answered a callback.
  EXPECT_EQ(send(attachment("image/png", "png"), "group:"),
            head + "WeCom group recipient is empty");
  EXPECT_EQ(channel->pending_requests(), 0u);
}

TEST_F(WeComLink, ARequestWithoutAnswerTimesOutAfterNinetySeconds) {
  listen();
  // The fake keeps init frames unanswered, so the upload waits on its time limit.
  server.hold("aibot_upload_media_init");
  auto m = text("user:zhang", "file follows");
  m.media = attachment("image/png", "png");
  auto sending = start(channel->send(m));
  ASSERT_TRUE(server.wait_frames("aibot_upload_media_init", 1));
  const std::string id = server.frames_of("aibot_upload_media_init")[0].req_id();
  EXPECT_EQ(channel->pending_requests(), 1u);
  // The loop's second and the request's limit sleep on the clock.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(89s);
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  auto r = sending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "WeCom text was sent, but the attachment was not: WeCom request " + id + " timed out");
  // A timeout carries kTimeout, and the waiter is removed from the pending table.
  EXPECT_EQ(r.error().code(), GatewayErrorCode::kTimeout);
  EXPECT_EQ(channel->pending_requests(), 0u);

  // The late answer finds no waiter and is dropped without a word.
  const auto lines = logged().size();
  ASSERT_TRUE(server.answer(id, {{"body", {{"upload_id", "late"}}}}));
  ASSERT_TRUE(server.push(FakeWeComServer::text_callback("after", "li", "after")));
  ASSERT_TRUE(wait_logged("WeCom inbound from li: after"));
  ASSERT_TRUE(next_inbound());
  EXPECT_EQ(logged().size(), lines + 1);

  // An answer that comes late but within the limit is taken.
  auto second = start(channel->send(m));
  ASSERT_TRUE(server.wait_frames("aibot_upload_media_init", 2));
  ASSERT_TRUE(server.answer(server.frames_of("aibot_upload_media_init")[1].req_id(),
                            {{"body", {{"upload_id", "upload-x"}}}}));
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(server.frames_of("aibot_upload_media_chunk").back().frame["body"]["upload_id"],
            "upload-x");
}

TEST_F(WeComLink, HeartbeatsAfterThirtyQuietSecondsAndReconnectsWhenUnanswered) {
  listen();
  // After 29 quiet seconds there is no ping yet; the 30th second sends one.
  for (int s = 1; s < 30; ++s) quiet_second();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(server.frames_of("ping").empty());
  clock.advance(1s);
  ASSERT_TRUE(server.wait_frames("ping", 1));
  const auto ping = server.frames_of("ping")[0];
  // Just the cmd and headers, no body.
  EXPECT_EQ(ping.frame.size(), 2u);
  EXPECT_TRUE(std::regex_match(ping.req_id(), std::regex("[0-9a-f-]{36}")));

  // A frame every half second keeps the line busy: no heartbeat.
  for (int i = 0; i < 70; ++i) {
    const std::string id = "n-" + std::to_string(i);
    ASSERT_TRUE(server.push({{"headers", {{"req_id", id}}}, {"errcode", 5}}));
    ASSERT_TRUE(wait_logged("WeCom request " + id + " failed with 5: unknown error"));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(500ms);
  }
  EXPECT_EQ(server.frames_of("ping").size(), 1u);

  // The service stops answering: the next heartbeat goes out, and when it is still unanswered
  // at the one after, the connection is dropped and dialled again.
  server.set_silent(true);
  for (int s = 0; s < 30; ++s) quiet_second();
  ASSERT_TRUE(server.wait_frames("ping", 2));
  for (int s = 0; s < 30; ++s) quiet_second();
  ASSERT_TRUE(wait_logged("WeCom: heartbeat not answered, reconnecting"));
  ASSERT_TRUE(wait_logged("WeCom: reconnecting in 1s"));
  server.set_silent(false);
  quiet_second();
  ASSERT_TRUE(server.wait_connections(2));
  ASSERT_TRUE(wait_logged("WeCom: subscription established", 2));
  EXPECT_EQ(server.frames_of("ping").size(), 2u);
}

TEST_F(WeComLink, ReconnectsWithAGrowingBackoffAndADialLimit) {
  // Handshakes hang, so each dial ends at its 10 s limit measured on the manual clock.
  server.stall_handshakes(true);
  ASSERT_TRUE(block(channel->connect()));
  listening = start(channel->listen(inbound_tx));
  const std::string timed_out = "WeCom: WebSocket connect failed: timed out after 10 s";
  // A dial that hangs ends at 10 s, not before.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(std::ranges::none_of(logged(), [](const std::string& l) {
    return l.starts_with("WeCom: WebSocket connect failed");
  }));
  clock.advance(1s);
  ASSERT_TRUE(wait_logged(timed_out));

  // The back-off doubles from 1 s and stops at 30 s; seen counts each wait's lines, so the second
  // 30 s line is awaited with count 2.
  const int waits[] = {1, 2, 4, 8, 16, 30, 30};
  std::map<int, std::size_t> seen;
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(waits[i]);
    ASSERT_TRUE(
        wait_logged("WeCom: reconnecting in " + std::to_string(waits[i]) + "s", ++seen[waits[i]]));
    // The last dial goes through.
    if (i + 1 == std::size(waits)) server.stall_handshakes(false);
    for (int s = 0; s < waits[i]; ++s) quiet_second();
    if (i + 1 == std::size(waits)) break;
    // Each dial that follows a back-off sleeps its 10 s and fails; counting the first, i plus 2
    // timed-out lines exist by then.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(10s);
    ASSERT_TRUE(wait_logged(timed_out, i + 2));
  }
  ASSERT_TRUE(server.wait_connections(1));
  ASSERT_TRUE(wait_logged("WeCom: subscription established"));

  // One connection that went through starts the series again, however short it lived.
  ASSERT_TRUE(server.drop());
  ASSERT_TRUE(wait_logged("WeCom: reconnecting in 1s", 2));
  quiet_second();
  ASSERT_TRUE(server.wait_frames("aibot_subscribe", 2));
  ASSERT_TRUE(server.push(FakeWeComServer::text_callback("again", "li", "again")));
  auto m = next_inbound();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "again");
  EXPECT_EQ(server.frames_of("aibot_subscribe").size(), 2u);
  EXPECT_NE(server.frames_of("aibot_subscribe")[0].req_id(),
            server.frames_of("aibot_subscribe")[1].req_id());
}

TEST_F(WeComLink, StopsOnRequestWithACloseFrame) {
  listen();
  // The stop is seen at the loop's next one-second slice; listen then returns success and the
  // channel sends a close frame, which the fake records.
  channel->request_stop();
  quiet_second();
  ASSERT_EQ(listening.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(listening.get());
  ASSERT_TRUE(server.wait([&] { return !server.client_closes().empty(); }));
  EXPECT_EQ(server.client_closes(), std::vector<int>{0});
  auto sent = block(channel->send(text("user:li", "hi")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "WeCom long connection is not ready yet");

  // Stopped during a long back-off: returns at the next one-second slice.
  ASSERT_TRUE(block(channel->connect()));
  listening = start(channel->listen(inbound_tx));
  ASSERT_TRUE(server.wait_frames("aibot_subscribe", 2));
  ASSERT_TRUE(wait_logged("WeCom: subscription established", 2));
  ASSERT_TRUE(server.drop());
  ASSERT_TRUE(wait_logged("WeCom: reconnecting in 1s"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  channel->request_stop();
  clock.advance(1s);
  ASSERT_EQ(listening.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(listening.get());
  // No third dial happened after the stop.
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(WeComLink, AClosedInboundQueueEndsListenAndFailsQueuedFrames) {
  // Room for one record: the second callback holds the loop, so a text queued meanwhile is
  // still waiting when the connection ends.
  queue = InboundQueue::make(1);
  listen();
  ASSERT_TRUE(server.push(FakeWeComServer::text_callback("c-1", "li", "one")));
  ASSERT_TRUE(server.push(FakeWeComServer::text_callback("c-2", "li", "two")));
  // "one" fills the queue and the loop is held pushing "two", so the answer queued now is not
  // written, as the 100 ms timeout shows. Closing the receiver ends listen with success and fails
  // that frame as kNotConnected.
  ASSERT_TRUE(wait_logged("WeCom inbound from li: two"));
  const auto answer = reply({{"req_id", "c-1"}}, "answer");
  auto sending = start(channel->send(answer));
  ASSERT_EQ(sending.wait_for(100ms), std::future_status::timeout);
  inbound_rx.close();
  ASSERT_EQ(listening.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(listening.get());
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  auto r = sending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WeCom connection dropped before the frame was sent");
  EXPECT_EQ(r.error().code(), GatewayErrorCode::kNotConnected);
  EXPECT_TRUE(server.frames_of("aibot_respond_msg").empty());
  // Once listen ends, sends report "not ready yet" with kNotConnected.
  auto after = block(channel->send(text("user:li", "hi")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "WeCom long connection is not ready yet");
  EXPECT_EQ(after.error().code(), GatewayErrorCode::kNotConnected);
}

TEST_F(WeComLink, ADisconnectedEventOrAServerCloseReconnects) {
  listen();
  // A disconnected_event callback and a close from the server each lead to a reconnect after a 1 s
  // back-off, and each new connection subscribes again.
  ASSERT_TRUE(server.push({{"cmd", "aibot_event_callback"},
                           {"headers", {{"req_id", "ev"}}},
                           {"body", {{"event", {{"eventtype", "disconnected_event"}}}}}}));
  ASSERT_TRUE(wait_logged("WeCom: received disconnected_event, reconnecting"));
  ASSERT_TRUE(wait_logged("WeCom: reconnecting in 1s"));
  quiet_second();
  ASSERT_TRUE(server.wait_connections(2));
  ASSERT_TRUE(wait_logged("WeCom: subscription established", 2));
  ASSERT_TRUE(server.close());
  ASSERT_TRUE(wait_logged("WeCom: WebSocket closed by server"));
  ASSERT_TRUE(wait_logged("WeCom: reconnecting in 1s", 2));
  quiet_second();
  ASSERT_TRUE(server.wait_connections(3));
  ASSERT_TRUE(wait_logged("WeCom: subscription established", 3));
}

}  // namespace
}  // namespace vv::gateway
