// The loopback bridge over real sockets: admission, calls, replies and events.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/crash_report.hpp"
#include "shell_fixture.hpp"
#include "util/panic.hpp"

namespace vv::shell_test {
namespace {

// Builds the shape of a successful reply once outcome() has stripped "type" and "id", so a case
// compares a whole reply with one EXPECT_EQ.
nlohmann::json ok(const nlohmann::json& value) {
  return {{"ok", true}, {"value", value}};
}
// The failing counterpart of ok(): the bridge reports a refusal as "ok": false with the error
// text, not as a missing value.
nlohmann::json err(const std::string& text) {
  return {{"ok", false}, {"error", text}};
}

// The reply without its envelope, for comparisons.
nlohmann::json outcome(nlohmann::json reply) {
  // The reply is taken by value, so the caller's copy keeps its envelope; erasing a key that is
  // absent leaves the object as it was.
  reply.erase("type");
  reply.erase("id");
  return reply;
}

// A WebSocket opened by hand on a plain descriptor, so that the frames of an answer are seen
// exactly as they arrive.
class RawSocket {
 public:
  // Speaks the upgrade by hand rather than through TestSocket, so the test sees the server's bytes
  // and frame headers untouched; if the connect fails, fd_ stays empty and open() reports false.
  RawSocket(std::uint16_t port, const std::string& token, const std::string& path = "/ws")
      : fd_(connect_idle(port)) {
    // A failed connect leaves open_ false; every test checks open() before sending anything.
    if (!fd_) return;
    send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "X-Velmora-Token: " +
         token + "\r\n\r\n");
    // The response head is read one byte at a time so that nothing after the blank line is taken
    // in; a larger read could swallow the start of the first frame, which next_frame() would then
    // miss.
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      auto c = read_exactly(1);
      if (!c) return;
      head += *c;
    }
    // Only a 101 status line counts as an upgrade; a 401 or 403 refusal leaves the socket closed
    // for the test's purposes.
    open_ = head.starts_with("HTTP/1.1 101");
  }
  bool open() const { return open_; }
  int fd() const { return fd_.get(); }
  // ASSERT_EQ inside a void helper only returns from send(); the calling test goes on, so a short
  // write shows up as a failure here followed by a read that times out.
  void send(const std::string& bytes) const {
    ASSERT_EQ(::write(fd_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // first_byte is kept whole so a test can check FIN together with the opcode, e.g. 0x81 for a
  // final text frame and 0x89 for a ping.
  struct Frame {
    unsigned char first_byte = 0;  // FIN, reserved bits and opcode
    std::string payload;
  };
  // The next frame as it came; empty on time-out or close.
  std::optional<Frame> next_frame() {
    // Frames from the server carry no mask, so only the length forms are handled: seven bits, then
    // 126 for a two-byte length or 127 for an eight-byte one.
    auto head = read_exactly(2);
    if (!head) return std::nullopt;
    std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (length >= 126) {
      auto extended = read_exactly(length == 126 ? 2 : 8);
      if (!extended) return std::nullopt;
      length = 0;
      // The extended length is big-endian: the two bytes 0x13 0x88 give 19 * 256 + 136 = 5000.
      for (char c : *extended) length = (length << 8) | static_cast<unsigned char>(c);
    }
    // A zero length yields an empty payload at once, since read_exactly(0) never polls; empty
    // pings and pongs rely on this.
    auto payload = read_exactly(length);
    if (!payload) return std::nullopt;
    return Frame{static_cast<unsigned char>((*head)[0]), std::move(*payload)};
  }

 private:
  // Returns nullopt on a time-out, a read error or end of stream, and discards whatever part of
  // the n bytes had already come.
  std::optional<std::string> read_exactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t used = 0;
    while (used < n) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The ten-second limit applies to each wait, not to the whole read, so a peer that trickles
      // bytes can stretch one call well past ten seconds.
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      const auto got = ::read(fd_.get(), out.data() + used, n - used);
      // A read of zero means the peer closed; it is treated like a time-out so callers see one
      // "nothing more" case.
      if (got <= 0) return std::nullopt;
      used += static_cast<std::size_t>(got);
    }
    return out;
  }

  // Owned descriptor; it closes when the RawSocket goes out of scope, which ends the connection at
  // the bridge too.
  platform::UniqueFd fd_;
  bool open_ = false;
};

// Whether every connection this process accepted on `port` has Nagle's algorithm off; false
// when there is none.
bool connections_of_port_have_no_delay(std::uint16_t port) {
  // Walks /proc/self/fd, so it sees this process's own sockets on both sides; a client socket has
  // an ephemeral local port and is skipped, leaving the bridge's accepted connections.
  int seen = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool all = true;
  while (dirent* e = ::readdir(fds)) {
    // atoi gives 0 for "." and "..", which the check below skips along with the standard streams.
    const int fd = std::atoi(e->d_name);
    // The descriptor opendir holds for the listing is itself in the listing and is skipped.
    if (fd <= 2 || fd == ::dirfd(fds)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    // getsockopt fails on anything that is not a socket, so files and pipes drop out here;
    // listening sockets are skipped because only accepted connections matter.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    // Only IPv4 sockets whose local port equals the bridge's count; the bridge listens on
    // 127.0.0.1.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    int no_delay = 0;
    len = sizeof no_delay;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &len);
    ++seen;
    all = all && no_delay != 0;
  }
  ::closedir(fds);
  // seen > 0 keeps the answer false when no connection was found, instead of true by default.
  return seen > 0 && all;
}

using BridgeTest = ShellFixture;

TEST_F(BridgeTest, AnswersPendingUnknownAndBadArgumentCalls) {
  auto ws = socket();
  struct Case {
    std::string cmd;
    nlohmann::json args;
    nlohmann::json expected;
  };
  // Command names match exactly, so changed case or a space on either side is "not found"; a null
  // for an optional argument counts as absent, and a value of the wrong type names the argument it
  // came in.
  const std::vector<Case> cases{
      {"test_pending", nlohmann::json::object(), err("NOT_IMPLEMENTED: test_pending")},
      {"mobile_attachment_cancel", nlohmann::json::object(),
       err("invalid args `attachmentId` for command `mobile_attachment_cancel`: command "
           "mobile_attachment_cancel missing required key attachmentId")},
      {"open_path", nlohmann::json::object(),
       err("invalid args `path` for command `open_path`: command open_path missing required key "
           "path")},
      {"Get_settings", nlohmann::json::object(), err("Command Get_settings not found")},
      {" get_settings", nlohmann::json::object(), err("Command  get_settings not found")},
      {"get_settings ", nlohmann::json::object(), err("Command get_settings  not found")},
      {"close", nlohmann::json::object(), err("Command close not found")},
      {"test_add", nlohmann::json::object(),
       err("invalid args `a` for command `test_add`: command test_add missing required key a")},
      {"test_sync_add", nlohmann::json::object(),
       err("invalid args `a` for command `test_sync_add`: command test_sync_add missing "
           "required key a")},
      {"test_add",
       {{"a", "x"}},
       err("invalid args `a` for command `test_add`: invalid type: string \"x\", expected u32")},
      {"test_add",
       {{"a", -1}},
       err("invalid args `a` for command `test_add`: invalid value: integer `-1`, expected u32")},
      {"test_add",
       {{"a", 1.5}},
       err("invalid args `a` for command `test_add`: invalid type: floating point `1.5`, "
           "expected u32")},
      {"test_add",
       {{"a", 2}, {"b", "y"}},
       err("invalid args `b` for command `test_add`: invalid type: string \"y\", expected u32")},
      {"test_add", {{"a", 2}}, ok(2)},
      {"test_add", {{"a", 2}, {"b", nullptr}}, ok(2)},
      {"test_add", {{"a", 2}, {"b", 3}}, ok(5)},
      {"test_sync_add", {{"a", 4}, {"b", 1}}, ok(5)},
      {"show_macos_update", nlohmann::json::object(),
       err("invalid args `snapshot` for command `show_macos_update`: command show_macos_update "
           "missing required key snapshot")},
      {"show_macos_update", {{"snapshot", {1, 2}}}, err("原生更新窗口仅支持 macOS")},
      {"update_set_channel", {{"channel", "beta"}}, err("未知更新频道")},
      {"test_store_error", nlohmann::json::object(), err("会话不存在")},
      {"test_state", nlohmann::json::object(),
       err("state not managed for field `counter` on command `test_state`")},
  };
  // Each call waits for its own reply before the next is sent, so body_runs_ counts exactly the
  // cases that reached a body by the time the loop ends.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(ws->call(c.cmd, c.args)), c.expected) << c.cmd << " " << c.args.dump();
  }
  // Only the four well-formed add calls reached a body.
  EXPECT_EQ(body_runs_.load(), 4);
}

// test_window answers with the label of the window the call came from; labels the shell does not
// know are refused before any body runs.
TEST_F(BridgeTest, PassesTheCallingWindowAndManagedState) {
  auto ws = socket();
  EXPECT_EQ(outcome(ws->call("test_window", {}, "overlay")), ok("overlay"));
  EXPECT_EQ(outcome(ws->call("show_macos_update", {{"snapshot", nullptr}}, "overlay")),
            err("更新操作仅限主窗口"));
  EXPECT_EQ(outcome(ws->call("update_cancel", {}, "overlay")), err("更新操作仅限主窗口"));
  EXPECT_EQ(outcome(ws->call("test_window", {}, "settings")), err("unknown window: settings"));

  // manage() keeps the first value for a type and returns false for a second, so test_state sees
  // 41 and answers 42.
  shell_->states().manage(std::make_shared<Counter>(Counter{41}));
  EXPECT_FALSE(shell_->states().manage(std::make_shared<Counter>(Counter{0})));  // first stays
  EXPECT_EQ(outcome(ws->call("test_state", {})), ok(42));
}

// Both calls go out before any reply is read; the fast one has to be answered first because the
// slow one cannot wake until the clock moves.
TEST_F(BridgeTest, AsynchronousRepliesFollowCompletionNotCallOrder) {
  auto ws = socket();
  ws->send_call("slow", "test_sleep", {{"ms", 300}});
  ws->send_call("fast", "test_sleep", {{"ms", 0}});
  auto first = ws->next();
  // The slow call sleeps on the shell's manual clock until the test moves it.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(std::chrono::milliseconds(300));
  auto second = ws->next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], "fast");
  EXPECT_EQ((*second)["id"], "slow");
  EXPECT_EQ((*second)["value"], 300);
}

// With a six-second limit the first ping comes at three seconds and a silent peer is cut off after
// six.
class BridgeIdleTest : public ShellFixture {
 protected:
  // Long enough that a loaded machine answers a ping well within half of it.
  BridgeIdleTest() { bridge_options_.idle_limit = std::chrono::seconds(6); }
};

// A socket from which nothing comes is pinged at half the idle limit; a pong counts as activity
// and keeps it, and a peer silent after the ping is cut off.
TEST_F(BridgeIdleTest, ASilentSocketIsPingedAndCutOffWhenItDoesNotAnswer) {
  // Without events, nothing but the bridge's pings comes to it.
  RawSocket raw(port(), token(), "/ws?events=0");
  ASSERT_TRUE(raw.open());
  // 0x89 is FIN with the ping opcode.
  constexpr unsigned char kPing = 0x89;
  auto ping = raw.next_frame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->first_byte, kPing);
  // An empty masked pong.
  raw.send(std::string("\x8a\x80\x01\x02\x03\x04", 6));
  // A second ping instead of a close shows that the pong was counted as activity.
  auto again = raw.next_frame();
  ASSERT_TRUE(again) << "answered with a pong, the socket must stay";
  EXPECT_EQ(again->first_byte, kPing);
  // No pong is sent this time, so the bridge must close the socket; twenty seconds of real time
  // leave room well past the six-second limit.
  EXPECT_TRUE(wait_closed(raw.fd(), std::chrono::seconds(20)));
}

class BridgeLanesTest : public ShellFixture {
 protected:
  // Two lanes let sockets be served by separate threads, so one blocked body does not stall the
  // whole bridge.
  BridgeLanesTest() { bridge_options_.lanes = 2; }
};

// Sockets are served by more than one thread: a synchronous body that holds its thread keeps
// only its own socket waiting.
TEST_F(BridgeLanesTest, ASynchronousBodyHoldsUpOnlyItsOwnSocket) {
  auto held = socket();
  auto other = socket();
  held->send_call("held", "test_sync_hold", {});
  // Both the synchronous and the asynchronous command are answered on the other socket while
  // test_sync_hold still blocks on hold_.
  EXPECT_EQ(outcome(other->call("test_sync_add", {{"a", 2}})), ok(2));
  EXPECT_EQ(outcome(other->call("test_add", {{"a", 3}})), ok(3));
  // Released only after the other socket's calls were answered; releasing earlier would let the
  // test pass with a single lane too.
  hold_.release();
  auto answer = held->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], "held");
  EXPECT_EQ(outcome(*answer), ok(true));
  // Events reach the sockets of every lane.
  EXPECT_EQ(outcome(held->call("test_emit", {{"name", "agent_broadcast"}})), ok(nullptr));
  for (auto* ws : {held.get(), other.get()}) {
    auto event = ws->next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["event"], "agent_broadcast");
  }
}

TEST_F(BridgeTest, ThrowingBodyAnswersAnErrorAndLeavesACrashReport) {
  const auto logs = profile_.root / "logs";
  std::filesystem::create_directories(logs);
  // The hook writes a crash report into the profile's logs directory whenever a body throws; the
  // previous hook is restored below.
  auto previous = set_panic_hook([logs](const PanicInfo& info) {
    app::write_crash_report(logs, info.location, info.message);
  });
  auto ws = socket();
  // Both an asynchronous and a synchronous body that throw turn into an error reply carrying the
  // exception's text.
  EXPECT_EQ(outcome(ws->call("test_throw", {})), err("Command test_throw failed: boom"));
  EXPECT_EQ(outcome(ws->call("test_sync_throw", {})), err("Command test_sync_throw failed: bang"));
  // The program is still answering.
  EXPECT_EQ(outcome(ws->call("test_add", {{"a", 1}})), ok(1));
  // The checks above are EXPECTs, which do not return early, so the old hook is always put back
  // before the test ends.
  set_panic_hook(previous);

  int reports = 0;
  // Only files named "crash-" count; at least one must be there after the two throws.
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (entry.path().filename().string().starts_with("crash-")) ++reports;
  }
  EXPECT_GE(reports, 1);
}

TEST_F(BridgeTest, CallCutOffByShutdownStillGetsAnAnswer) {
  auto ws = socket();
  // An hour on the manual clock, which is never advanced, so the call can only end through
  // shutdown.
  ws->send_call(7, "test_sleep", {{"ms", 3'600'000}});
  // Make sure the task is running before the runtime goes away.
  EXPECT_EQ(outcome(ws->call("test_add", {{"a", 1}})), ok(1));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // Calls are closed before the runtime stops, so the parked call is answered with a cut-off error
  // and later calls are refused with the shutdown error.
  shell_->close_calls();
  runtime_->stop();
  auto reply = ws->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 7);
  EXPECT_EQ(outcome(*reply), err("Command test_sleep was cut off before it answered"));
  EXPECT_EQ(outcome(ws->call("test_add", {{"a", 1}})), err("Velmora Vido is shutting down"));
}

TEST_F(BridgeTest, MalformedFramesAreAnsweredNotFatal) {
  auto ws = socket();
  // A frame that is not JSON is answered with an error rather than closing the connection; its id
  // is null because none could be read.
  ws->send_text("not json");
  auto reply = ws->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(outcome(*reply), err("malformed call frame: its id cannot be read"));
  // A call with an id but no command is still answered under id 5.
  ws->send_text(R"({"type":"call","id":5})");
  reply = ws->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 5);
  // Arguments nested beyond the reader's limit are refused, not walked.
  ws->send_text(R"({"type":"call","id":6,"cmd":"test_add","args":{"a":)" +
                std::string(100000, '[') + std::string(100000, ']') + "}}");
  reply = ws->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 6);
  EXPECT_EQ(outcome(*reply), err("malformed call frame"));
  EXPECT_EQ(outcome(ws->call("test_add", {{"a", 3}})), ok(3));
}

// What a page's JSON.stringify writes is read: half of a surrogate pair becomes U+FFFD. The
// reply carries the id exactly as it was written, whatever the reader would make of it; a frame
// that still cannot be read is answered with that id whenever it can be found, so the caller
// learns which call failed, and otherwise with a null id and an error that says so.
TEST_F(BridgeTest, FramesFromAPageAreReadOrAnsweredWithTheirId) {
  // fffd is the UTF-8 form of U+FFFD, which stands in for a lone surrogate half.
  const std::string fffd = "\xEF\xBF\xBD";
  // Two hundred levels of nesting, which the reader refuses, as the cases for ids 24 and "late"
  // show.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const auto unreadable = err("malformed call frame: its id cannot be read");
  auto echo = [](int id, const std::string& alpha) {
    return R"({"type":"call","id":)" + std::to_string(id) +
           R"(,"cmd":"test_record","args":{"input":{"zeta":1,"alpha":")" + alpha + R"("}}})";
  };
  auto add = [](const std::string& id) {
    return R"({"type":"call","id":)" + id + R"(,"cmd":"test_add","args":{"a":2}})";
  };
  auto echoed = [](const std::string& alpha) { return ok({{"zeta", 1}, {"alpha", alpha}}); };
  struct Case {
    std::string what;
    std::string frame;
    std::string id;  // its JSON text in the reply
    nlohmann::json outcome;
  };
  // An id that can be read is echoed as written: a number past 64 bits or past a double, escapes
  // and a lone surrogate half stay exactly as sent, and an id found after deep arguments is still
  // echoed.
  const std::vector<Case> cases{
      {"lone high half", echo(21, R"(a\ud83d)"), "21", echoed("a" + fffd)},
      {"lone low half", echo(22, R"(\udcffb)"), "22", echoed(fffd + "b")},
      {"whole pair", echo(23, R"(\ud83d\ude00)"), "23", echoed("\xF0\x9F\x98\x80")},
      {"lone half in the id", add(R"("x\udcff")"), R"("x\udcff")", ok(2)},
      {"escapes in the id", add(R"("a\/\u0062")"), R"("a\/\u0062")", ok(2)},
      {"integer beyond 64 bits", add("123456789012345678901234567890"),
       "123456789012345678901234567890", ok(2)},
      {"negative beyond 64 bits", add("-99999999999999999999"), "-99999999999999999999", ok(2)},
      {"number beyond a double", add("1e400"), "1e400", ok(2)},
      {"digits beyond a double", add("0.10000000000000000000001"), "0.10000000000000000000001",
       ok(2)},
      {"object id", add(R"({"n": [1, "\ud800"]})"), R"({"n": [1, "\ud800"]})", ok(2)},
      {"null id", add("null"), "null", ok(2)},
      {"byte-order mark", "\xEF\xBB\xBF" + add("31"), "31", ok(2)},
      {"spaces around the id", R"({"type":"call","id" :  32 ,"cmd":"test_add","args":{"a":2}})",
       "32", ok(2)},
      {"arguments 200 deep",
       R"({"type":"call","id":24,"cmd":"test_add","args":{"a":)" + deep + "}}", "24",
       err("malformed call frame")},
      {"id after arguments 200 deep",
       R"({"type":"call","cmd":"test_add","args":{"a":)" + deep + R"(},"id":"late"})", R"("late")",
       err("malformed call frame")},
      {"broken after the id", R"({"type":"call","id":25,"cmd":"test_add","args":{"a":1},})", "25",
       err("malformed call frame")},
      {"garbage", "not json", "null", unreadable},
      {"garbage before an id", R"(x{"id":26})", "null", unreadable},
      {"unreadable id", R"({"id":26x,"type":"call"})", "null", unreadable},
      {"unreadable object id", add("{]"), "null", unreadable},
      {"no id", R"({"type":"call","cmd":"test_add","args":{"a":2}})", "null", unreadable},
  };
  auto ws = socket();
  for (const auto& c : cases) {
    ws->send_text(c.frame);
    auto reply = ws->next_text();
    ASSERT_TRUE(reply) << c.what;
    // The reply's text is compared with its head, so the id's JSON is checked byte for byte;
    // parsing it would turn 1e400 or the long fractions into other numbers. For case 21 the head
    // is {"type":"reply","id":21, and the rest, with "{" put back in front, is parsed as the
    // outcome.
    const std::string head = R"({"type":"reply","id":)" + c.id + ",";
    ASSERT_TRUE(reply->starts_with(head)) << c.what << ": " << *reply;
    EXPECT_EQ(nlohmann::json::parse("{" + reply->substr(head.size())), c.outcome) << c.what;
  }
}

TEST_F(BridgeTest, EveryConnectedPageAndListenerReceivesEvents) {
  auto a = socket();
  auto b = socket();
  // events=0 keeps this socket out of every broadcast.
  auto quiet = socket("/ws?events=0");
  std::vector<std::string> heard;
  std::mutex heard_mutex;
  // The in-process bus hears the same events as the sockets, so each name is recorded for the
  // check at the end.
  auto id = shell_->bus().listen([&](const shell::BusEvent& e) {
    std::lock_guard lock(heard_mutex);
    heard.push_back(e.name);
  });

  EXPECT_EQ(outcome(a->call("test_emit", {{"name", "agent_broadcast"}})), ok(nullptr));
  ASSERT_TRUE(shell_->events().emit("host://pool_event", {{"kind", "x"}}));
  // An event name with a space and "!" is refused with false and reaches no one, so heard ends
  // with only two names.
  EXPECT_FALSE(shell_->events().emit("bad name!", nullptr));

  // Both event sockets get both events in the order they were emitted.
  for (auto* ws : {a.get(), b.get()}) {
    auto e1 = ws->next_event();
    auto e2 = ws->next_event();
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ((*e1)["event"], "agent_broadcast");
    EXPECT_EQ((*e1)["payload"], nlohmann::json({{"from", "core"}}));
    EXPECT_EQ((*e2)["event"], "host://pool_event");
  }
  // The quiet socket's first frame is the reply to its own call, not an event.
  quiet->send_call("q", "test_add", {{"a", 1}});
  // Had the quiet socket been sent an event, it would have come before this reply.
  auto first = quiet->next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "reply");

  // The listener is removed before heard is read; the lock keeps the read from overlapping a late
  // callback.
  shell_->bus().unlisten(id);
  std::lock_guard lock(heard_mutex);
  EXPECT_EQ(heard, (std::vector<std::string>{"agent_broadcast", "host://pool_event"}));
}

// A long answer written as several frames in several writes waits for the peer's delayed
// acknowledgement between them.
TEST_F(BridgeTest, AnswersAndEventsOfAnyLengthLeaveAsOneFrame) {
  RawSocket raw(port(), token());
  ASSERT_TRUE(raw.open());
  auto emitter = socket("/ws?events=0");
  // The lengths cover every length form: 100 fits in seven bits, 4096 and 5000 take the two-byte
  // form, and 70000 takes the eight-byte form.
  for (std::size_t length : {100u, 4096u, 5000u, 70000u}) {
    const std::string text(length, 'a');
    raw.send(TestSocket::client_frame(
        0x81, nlohmann::json{{"type", "call"},
                             {"id", length},
                             {"cmd", "test_record"},
                             {"args", {{"input", {{"zeta", 1}, {"alpha", text}}}}}}
                  .dump()));
    auto reply = raw.next_frame();
    ASSERT_TRUE(reply) << length;
    // FIN with the text opcode on the first frame means the whole reply came as one frame, not as
    // fragments.
    EXPECT_EQ(reply->first_byte, 0x81) << length;  // final text frame
    auto value = nlohmann::json::parse(reply->payload);
    EXPECT_EQ(value["id"], length);
    EXPECT_EQ(value["value"]["alpha"], text);

    EXPECT_EQ(outcome(emitter->call("plugin:event|emit",
                                    {{"event", "long"}, {"payload", {{"text", text}}}})),
              ok(nullptr));
    std::optional<RawSocket::Frame> event;
    // Frames that are not the long event are passed over; if the event never comes, next_frame
    // times out and the assert below fails.
    while ((event = raw.next_frame())) {
      if (event->payload.find(R"("event":"long")") != std::string::npos) break;
    }
    ASSERT_TRUE(event) << length;
    EXPECT_EQ(event->first_byte, 0x81) << length;
    EXPECT_EQ(nlohmann::json::parse(event->payload)["payload"]["text"], text);
  }
}

TEST_F(BridgeTest, ConnectionsTurnOffNaglesAlgorithm) {
  auto ws = socket();
  EXPECT_EQ(outcome(ws->call("test_add", {{"a", 1}})), ok(1));
  // The call before this makes sure the accepted connection exists and has been served when the
  // options are read.
  EXPECT_TRUE(connections_of_port_have_no_delay(port()));
}

TEST_F(BridgeTest, PluginCommandsPassThePerWindowPermissionCheck) {
  auto ws = socket();
  // Permissions are checked per window: the main window may not show itself or check for updates,
  // while minimize and the version call are allowed.
  EXPECT_EQ(outcome(ws->call("plugin:window|show", {})),
            err("plugin:window|show not allowed on window main"));
  EXPECT_EQ(outcome(ws->call("plugin:process|restart", {}, "overlay")),
            err("plugin:process|restart not allowed on window overlay"));
  EXPECT_EQ(outcome(ws->call("plugin:updater|check", {})),
            err("plugin:updater|check not allowed on window main"));
  EXPECT_EQ(outcome(ws->call("plugin:app|version", {})), ok("1.1.4"));
  EXPECT_EQ(outcome(ws->call("plugin:window|minimize", {})), ok(nullptr));
  EXPECT_TRUE(shell_->windows().get("main")->minimized);
  EXPECT_EQ(outcome(ws->call("plugin:window|is_minimized", {})), ok(true));
  // Opening a file URL is refused, whatever the window's permissions.
  EXPECT_EQ(outcome(ws->call("plugin:shell|open", {{"path", "file:///etc/passwd"}})),
            err("open target not allowed: file:///etc/passwd"));
  // A tray call from the overlay window changes the tray entry named "main".
  EXPECT_EQ(outcome(ws->call("plugin:tray|set_tooltip", {{"tooltip", "Velmora Vido"}}, "overlay")),
            ok(nullptr));
  EXPECT_EQ(shell_->tray().get("main")->tooltip, "Velmora Vido");
  EXPECT_EQ(outcome(ws->call("plugin:event|emit", {{"event", "from_page"}, {"payload", 1}})),
            ok(nullptr));
  // An event emitted from the page comes back to the socket that sent it.
  auto event = ws->next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event"], "from_page");
}

// Every refused request is answered with a refusal and runs nothing.
TEST_F(BridgeTest, RefusesRequestsWithoutTokenWithWrongHostOrForeignOrigin) {
  const std::string bridge_host = "127.0.0.1:" + std::to_string(port());
  const Header good_token{"X-Velmora-Token", token()};
  struct Case {
    std::string what;
    std::vector<Header> headers;
    std::optional<std::string> host;
    int status;
  };
  // Token problems are answered with 401; with a good token, a wrong Host or Origin gets 403.
  const std::vector<Case> cases{
      {"no token", {}, std::nullopt, 401},
      {"wrong token", {{"X-Velmora-Token", std::string(token().size(), 'a')}}, std::nullopt, 401},
      {"short token", {{"X-Velmora-Token", token().substr(1)}}, std::nullopt, 401},
      {"token in a foreign cookie", {{"Cookie", "other=" + token()}}, std::nullopt, 401},
      {"wrong host", {good_token}, "evil.example:" + std::to_string(port()), 403},
      {"wrong port in host", {good_token}, "127.0.0.1:1", 403},
      {"foreign origin", {good_token, {"Origin", "http://evil.example"}}, std::nullopt, 403},
      {"origin on another port", {good_token, {"Origin", "http://127.0.0.1:1"}}, std::nullopt, 403},
      {"null origin", {good_token, {"Origin", "null"}}, std::nullopt, 403},
      {"https origin", {good_token, {"Origin", "https://" + bridge_host}}, std::nullopt, 403},
  };
  // Each case is tried twice, as a WebSocket upgrade and as a plain GET of the page, and both must
  // be refused with the same status and without the page's content.
  for (const auto& c : cases) {
    auto opened = TestSocket::open(port(), "/ws", c.headers, c.host);
    EXPECT_EQ(opened.socket, nullptr) << c.what;
    EXPECT_EQ(opened.status, c.status) << c.what;

    auto headers = c.headers;
    // A plain GET carries no Host of its own, so one is added: the case's Host, or the bridge's
    // when the case sets none.
    headers.push_back({"Host", c.host.value_or(bridge_host)});
    auto page = http_get(port(), "/", headers);
    EXPECT_EQ(page.status, c.status) << c.what;
    EXPECT_EQ(page.body.find("<title>"), std::string::npos) << c.what;
  }
  // Without any Host, and with two, nothing is served either.
  EXPECT_EQ(http_get(port(), "/", {good_token}).status, 403);
  EXPECT_EQ(
      http_get(port(), "/", {good_token, {"Host", bridge_host}, {"Host", bridge_host}}).status,
      403);
  // A token in the query names nothing else: a call cannot sneak through a refused upgrade.
  EXPECT_EQ(TestSocket::open(port(), "/ws?token=nope", {}).status, 401);
  // None of the refused requests above ran a command body.
  EXPECT_EQ(body_runs_.load(), 0);

  // The same requests with everything right are admitted.
  for (const auto& origin :
       {"http://" + bridge_host, "http://localhost:" + std::to_string(port())}) {
    auto opened = TestSocket::open(port(), "/ws", {good_token, {"Origin", origin}});
    ASSERT_NE(opened.socket, nullptr) << origin;
    EXPECT_EQ(outcome(opened.socket->call("test_add", {{"a", 1}})), ok(1));
  }
  EXPECT_NE(
      TestSocket::open(port(), "/ws", {good_token}, "localhost:" + std::to_string(port())).socket,
      nullptr);
}

// The token stays with the page's own requests: a cookie would also reach every other server
// on 127.0.0.1, whatever its port or owner.
TEST_F(BridgeTest, PageLoadedWithTheTokenKeepsItInItsOwnRequests) {
  // The page is loaded with the token in its query; it must set no cookie.
  const std::string host = "127.0.0.1:" + std::to_string(port());
  auto page = http_get(port(), "/?token=" + token() + "&overlay=1", {{"Host", host}});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Velmora Vido</title>"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"root\""), std::string::npos);
  EXPECT_EQ(page.headers["content-type"], "text/html");
  EXPECT_FALSE(page.headers.contains("content-security-policy"));
  EXPECT_FALSE(page.headers.contains("set-cookie"));
  // With no-referrer, a browser sends no Referer header, so the token in the page's address does
  // not go to other servers that way.
  EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");

  const std::string with_token = "?token=" + token();
  // Each asset request carries the token in its own query, since no cookie is set.
  auto script = http_get(port(), "/assets/app.js" + with_token, {{"Host", host}});
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers["content-type"], "text/javascript");
  EXPECT_NE(script.body.find("WebSocket"), std::string::npos);
  EXPECT_FALSE(script.headers.contains("set-cookie"));

  // Routes of the front end load the entry page.
  auto route = http_get(port(), "/sessions/42" + with_token, {{"Host", host}});
  EXPECT_EQ(route.status, 200);
  EXPECT_NE(route.body.find("<title>Velmora Vido</title>"), std::string::npos);

  // A cookie with the token opens nothing.
  const Header with_cookie{"Cookie", "theme=dark; vv_token=" + token()};
  // A cookie carrying the token opens neither an asset nor a socket.
  EXPECT_EQ(http_get(port(), "/assets/app.js", {{"Host", host}, with_cookie}).status, 401);
  EXPECT_EQ(TestSocket::open(port(), "/ws", {with_cookie, {"Origin", "http://" + host}}).status,
            401);

  // The page's own way in: the token in the socket address and the page's origin in the Origin
  // header.
  auto ws = TestSocket::open(port(), "/ws" + with_token, {{"Origin", "http://" + host}});
  ASSERT_NE(ws.socket, nullptr);
  EXPECT_EQ(outcome(ws.socket->call("test_add", {{"a", 9}}, "overlay")), ok(9));
}

TEST_F(BridgeTest, PublishesPortAndTokenInAPrivateFile) {
  const auto file = profile_.local_dir() / "bridge.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file that holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  auto published = nlohmann::json::parse(in);
  EXPECT_EQ(published["port"], port());
  EXPECT_EQ(published["token"], token());
  // The token is 64 characters, the same length the client tests write into bridge.json.
  EXPECT_EQ(token().size(), 64u);

  // Stopping the bridge removes the file, so it no longer names a port that nothing serves.
  shell_->stop_bridge();
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vv::shell_test
