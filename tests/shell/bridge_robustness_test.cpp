// The bridge under hostile and heavy use over real sockets: broken frames after a call, event
// floods with a listener that stops reading, idle sockets that never show a token, and
// listeners and peers of another local user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.hpp"
#include "shell/bridge_client.hpp"
#include "shell/support/child_process.hpp"
#include "shell/support/other_user.hpp"
#include "shell_fixture.hpp"
#include "support/wait.hpp"
#include "util/log.hpp"

namespace vv::shell_test {
namespace {

using namespace std::chrono_literals;
using BridgeRobustnessTest = ShellFixture;
using test_support::wait_until;

// The same bridge with a queue limit that a short flood reaches.
class BridgeFloodTest : public ShellFixture {
 protected:
  void SetUp() override {
    bridge_options_.max_queued_bytes = 2u << 20;
    ShellFixture::SetUp();
  }
};

std::string call_text(int id, const std::string& cmd, const nlohmann::json& args) {
  return nlohmann::json{{"type", "call"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

// A frame header that announces far more than the bridge takes, and a little of the payload.
std::string oversized_frame() {
  std::string out = "\x81\xff";
  const std::uint64_t n = 1ull << 30;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out.append(4, '\0');
  return out + std::string(1024, 'x');
}

TEST_F(BridgeRobustnessTest, ABadFrameAfterACallEndsAtMostItsOwnConnection) {
  struct Shape {
    std::string what;
    std::string bytes;
    bool answered;  // the connection goes on with an error reply
  };
  const std::vector<Shape> shapes{
      {"type of the wrong kind", TestSocket::client_frame(0x81, R"({"type":{},"id":2,"cmd":"x"})"),
       true},
      {"binary garbage", TestSocket::client_frame(0x82, std::string("\x00\x01\x02", 3)), true},
      {"close frame", TestSocket::client_frame(0x88, "\x03\xe8"), false},
      {"unknown opcode", TestSocket::client_frame(0x83, "x"), false},
      {"invalid UTF-8", TestSocket::client_frame(0x81, "\"\xff\xfe\""), false},
      {"unmasked frame", "\x81\x02{}", false},
      {"oversized frame", oversized_frame(), false},
  };
  constexpr int kConnectionsPerShape = 8;
  auto witness = socket();
  for (const char* cmd : {"test_sync_add", "test_add"}) {
    std::vector<std::pair<const Shape*, std::unique_ptr<TestSocket>>> open;
    for (const auto& shape : shapes) {
      for (int i = 0; i < kConnectionsPerShape; ++i) open.emplace_back(&shape, socket());
    }
    // The call and the bad frame arrive together: the reply is still being written when the
    // bad frame is read.
    for (auto& [shape, ws] : open) {
      ws->send_raw(TestSocket::client_frame(0x81, call_text(1, cmd, {{"a", 1}})) + shape->bytes);
    }
    for (auto& [shape, ws] : open) {
      if (shape->answered) {
        auto first = ws->next();
        auto second = ws->next();
        ASSERT_TRUE(first && second) << shape->what;
        // An asynchronous call may answer after the bad frame.
        if ((*first)["id"] != 1) std::swap(first, second);
        EXPECT_EQ((*first)["value"], 1) << shape->what;
        EXPECT_TRUE((*second)["error"].get<std::string>().starts_with("malformed call frame"))
            << shape->what;
        EXPECT_EQ(ws->call("test_add", {{"a", 5}})["value"], 5) << shape->what;
      } else {
        // The connection ends (after the reply, if it got out in time).
        int frames = 0;
        while (ws->next()) ++frames;
        EXPECT_LE(frames, 1) << shape->what;
      }
    }
  }
  EXPECT_EQ(witness->call("test_add", {{"a", 2}})["value"], 2);
  EXPECT_EQ(socket()->call("test_sync_add", {{"a", 3}})["value"], 3);
}

// The emitter and the sequence number of an event frame, read without parsing the padding
// (the payload's keys come sorted: "e", "i", "pad").
std::optional<std::pair<int, int>> event_tag(const std::string& frame) {
  auto number_after = [&](std::string_view key) -> std::optional<int> {
    auto at = frame.find(key);
    if (at == std::string::npos) return std::nullopt;
    int value = 0;
    const char* begin = frame.data() + at + key.size();
    auto [end, ec] = std::from_chars(begin, frame.data() + frame.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
  };
  if (!frame.starts_with(R"({"type":"event","event":"flood","payload":{"e":)")) return std::nullopt;
  auto e = number_after(R"("payload":{"e":)");
  auto i = number_after(R"(,"i":)");
  if (!e || !i) return std::nullopt;
  return std::pair{*e, *i};
}

// Several emitters flood several listeners while one more listener stops reading: every
// reading listener gets every event in order, the stalled one is dropped, the program stays up.
TEST_F(BridgeFloodTest, EventFloodReachesReadingListenersAndDropsTheStalledOne) {
  constexpr int kEmitters = 8;
  constexpr int kListeners = 4;
  constexpr int kEventsPerEmitter = 250;
  // Together more than the kernel's buffers and the lowered queue limit hold.
  const std::string padding(8 * 1024, 'p');

  auto stalled = socket();
  std::vector<std::unique_ptr<TestSocket>> listeners;
  for (int i = 0; i < kListeners; ++i) listeners.push_back(socket());

  // The reading listeners report how far they got; an emitter keeps at most a window of its
  // events ahead of the slowest of them, so that a busy machine that leaves a reader off the
  // CPU for a while cannot push it past the limit. The stalled listener is not waited for.
  constexpr int kWindow = 16;
  std::mutex progress_mutex;
  std::condition_variable progress_changed;
  std::vector<std::vector<int>> progress(kListeners, std::vector<int>(kEmitters, 0));
  bool listener_failed = false;

  std::vector<std::thread> threads;
  std::atomic<int> complete_listeners{0};
  for (int l = 0; l < kListeners; ++l) {
    threads.emplace_back([&, l, ws = listeners[l].get()] {
      std::vector<int> next(kEmitters, 0);
      int seen = 0;
      while (seen < kEmitters * kEventsPerEmitter) {
        auto frame = ws->next_text(20s);
        auto tag = frame ? event_tag(*frame) : std::nullopt;
        if (!tag || tag->second != next[tag->first]) break;  // dropped, lost or out of order
        ++next[tag->first];
        ++seen;
        std::lock_guard lock(progress_mutex);
        progress[l][tag->first] = next[tag->first];
        progress_changed.notify_all();
      }
      if (seen == kEmitters * kEventsPerEmitter) {
        ++complete_listeners;
        return;
      }
      std::lock_guard lock(progress_mutex);
      listener_failed = true;
      progress_changed.notify_all();
    });
  }
  std::atomic<int> answered{0};
  for (int e = 0; e < kEmitters; ++e) {
    threads.emplace_back([&, e] {
      auto ws = socket("/ws?events=0");
      for (int i = 0; i < kEventsPerEmitter; ++i) {
        if (i >= kWindow) {
          std::unique_lock lock(progress_mutex);
          progress_changed.wait_for(lock, 20s, [&] {
            if (listener_failed) return true;
            for (const auto& p : progress) {
              if (p[e] < i - kWindow) return false;
            }
            return true;
          });
        }
        ws->send_call(i, "plugin:event|emit",
                      {{"event", "flood"}, {"payload", {{"e", e}, {"i", i}, {"pad", padding}}}});
      }
      for (int i = 0; i < kEventsPerEmitter; ++i) {
        auto reply = ws->next(20s);
        if (!reply || (*reply)["ok"] != true) return;
        ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kEmitters * kEventsPerEmitter);
  EXPECT_EQ(complete_listeners.load(), kListeners);

  // The stalled listener gets what was already on its way, then the close.
  int stalled_events = 0;
  while (stalled->next(20s)) ++stalled_events;
  EXPECT_LT(stalled_events, kEmitters * kEventsPerEmitter);
  EXPECT_TRUE(stalled->close_code() == 1008 || stalled->close_code() == 0) << stalled->close_code();

  EXPECT_EQ(socket()->call("test_add", {{"a", 4}})["value"], 4);
}

// Counts the bridge's "too slow" drops.
class DropCount : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    if (e.message.starts_with("Bridge client too slow")) ++drops;
  }
  std::atomic<int> drops{0};
};

// A queue limit of a hundred frames, which one burst passes by far.
class BridgeBacklogTest : public ShellFixture {
 protected:
  void SetUp() override {
    bridge_options_.max_queued_frames = 100;
    ShellFixture::SetUp();
    previous_sink_ = log::set_sink(drop_count_);
  }
  void TearDown() override {
    log::set_sink(previous_sink_);
    ShellFixture::TearDown();
  }
  std::shared_ptr<DropCount> drop_count_ = std::make_shared<DropCount>();
  std::shared_ptr<log::Sink> previous_sink_;
};

// Past the limits a listener keeps its connection as long as it takes something; one that
// takes nothing for five seconds on the bridge's clock is dropped.
TEST_F(BridgeBacklogTest, AListenerThatReadsLateKeepsItsConnectionAndAStalledOneIsDropped) {
  constexpr int kEvents = 4000;
  // Together more than the kernel's buffers hold.
  const std::string padding(4 * 1024, 'p');
  auto stalled = socket();
  auto late = socket();
  auto emitter = socket("/ws?events=0");
  for (int i = 0; i < kEvents; ++i) {
    emitter->send_call(i, "plugin:event|emit",
                       {{"event", "flood"}, {"payload", {{"e", 0}, {"i", i}, {"pad", padding}}}});
  }
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(emitter->next(20s)) << i;

  for (int i = 0; i < kEvents; ++i) {
    auto frame = late->next_text(20s);
    ASSERT_TRUE(frame) << "lost after " << i << " events, close code " << late->close_code();
    auto tag = event_tag(*frame);
    ASSERT_TRUE(tag);
    ASSERT_EQ(tag->second, i);
  }
  // Both fell far behind: both are watched.
  ASSERT_TRUE(clock_->wait_for_sleepers(2));
  // A watch starts when the kernel takes no more of a peer's bytes; a kernel that still made
  // room for a while after that (its buffers grow) counts as taking something, and the watch
  // looks again five seconds later.
  for (int round = 0; round < 10 && drop_count_->drops == 0; ++round) {
    clock_->advance(5s);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the watch again, or the drop's grace
  }
  EXPECT_EQ(drop_count_->drops, 1);

  int stalled_events = 0;
  while (stalled->next(20s)) ++stalled_events;
  EXPECT_LT(stalled_events, kEvents);
  EXPECT_EQ(stalled->close_code(), 1008);
  EXPECT_EQ(late->call("test_add", {{"a", 3}})["value"], 3);
}

// Sockets that never show a token cannot crowd out a client that does.
TEST_F(BridgeRobustnessTest, IdleUnadmittedSocketsLeaveRoomForAClient) {
  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 300; ++i) {
    if (auto fd = connect_idle(port())) idle.push_back(std::move(fd));
  }
  EXPECT_EQ(socket()->call("test_add", {{"a", 6}})["value"], 6);
}

TEST(BridgeDeadlineTest, AConnectionWithoutARequestIsClosedAtTheAdmissionDeadline) {
  TempProfile profile;
  auto clock = std::make_shared<platform::ManualClock>(utc_now());
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  commands::CommandRegistry registry;
  shell::ShellOptions options;
  options.clock = clock;
  shell::Shell shell(runtime, registry, options);
  ASSERT_TRUE(shell.start_bridge());

  platform::UniqueFd fd = connect_idle(shell.bridge().port());
  ASSERT_TRUE(fd);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(4s);
  EXPECT_EQ(clock->sleepers(), 1u);  // not yet
  clock->advance(1s);
  EXPECT_TRUE(wait_closed(fd.get()));
  fd.reset();
  shell.stop_bridge();
}

// --- another local user ------------------------------------------------------------------

// A listener of another user on a port that bridge.json names: the client sends it nothing,
// neither the token nor the call's arguments.
TEST(BridgeOtherUserTest, TheClientSendsNothingToAListenerOfAnotherUser) {
  const std::string listener = R"(
    use IO::Socket::INET;
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1,
                                  ReuseAddr => 1) or die "listen: $!";
    $| = 1;
    print "port ", $s->sockport, "\n";
    my $c = $s->accept or die "accept: $!";
    my ($all, $buf) = ("", "");
    while (sysread($c, $buf, 4096)) { $all .= $buf; }
    print "received ", length($all), "\n";
  )";
  auto argv = as_nobody(listener, {});
  if (!argv) GTEST_SKIP() << "needs root, setpriv and perl";
  TempProfile profile;
  ::chmod(profile.root.c_str(), 0755);
  Child child(*argv, {}, profile.root);
  std::uint16_t port = 0;
  ASSERT_TRUE(wait_until([&] {
    auto out = child.out();
    if (auto at = out.find("port "); at != std::string::npos && out.find('\n', at) != out.npos) {
      port = static_cast<std::uint16_t>(std::stoi(out.substr(at + 5)));
      return true;
    }
    return false;
  })) << child.err();

  std::filesystem::create_directories(profile.local_dir());
  {
    std::ofstream file(profile.local_dir() / "bridge.json");
    file << nlohmann::json{{"port", port}, {"token", std::string(64, 'a')}, {"pid", ::getpid()}};
  }
  std::ostringstream out, err;
  EXPECT_EQ(shell::run_call_client("save_settings", R"({"key":"sk-secret"})", "main", out, err), 1);
  EXPECT_NE(err.str().find("does not belong to this user"), std::string::npos) << err.str();
  EXPECT_EQ(child.wait_for(10s), 0) << child.err();
  EXPECT_NE(child.out().find("received 0\n"), std::string::npos) << child.out();
}

// Another user holding many idle sockets is refused at accept; a legitimate call goes through.
TEST_F(BridgeRobustnessTest, IdleSocketsOfAnotherUserDoNotStopACall) {
  const std::string holder = R"(
    use IO::Socket::INET;
    $| = 1;
    my @held;
    for (1..300) {
      my $c = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0]) or last;
      push @held, $c;
    }
    print "holding ", scalar(@held), "\n";
    sleep 60;
  )";
  auto argv = as_nobody(holder, {std::to_string(port())});
  if (!argv) GTEST_SKIP() << "needs root, setpriv and perl";
  ::chmod(profile_.root.c_str(), 0755);
  Child child(*argv, {}, profile_.root);
  ASSERT_TRUE(wait_until([&] { return child.out().find("holding") != std::string::npos; }))
      << child.err();
  EXPECT_EQ(socket()->call("test_add", {{"a", 7}})["value"], 7);
}

// Another user holds thousands of connections and keeps reopening them as fast as the bridge
// refuses them. Refusing one must cost little, or the owner's own connection waits behind all
// of them: the call is answered while the flood goes on.
TEST_F(BridgeRobustnessTest, ACallIsAnsweredWhileAnotherUserReopensThousandsOfConnections) {
  constexpr int kConnections = 3000;
  auto argv = reopening_flood_as_nobody(port(), kConnections, 90);
  if (!argv) GTEST_SKIP() << "needs root, setpriv and perl";
  ::chmod(profile_.root.c_str(), 0755);
  Child flood(*argv, {}, profile_.root);
  ASSERT_TRUE(
      wait_until([&] { return flood.out().find("reopened 1000\n") != std::string::npos; }, 60s))
      << flood.out() << flood.err();
  EXPECT_NE(flood.out().find("holding " + std::to_string(kConnections) + "\n"), std::string::npos)
      << flood.out();

  // Well inside the 30 s a caller waits; how fast it answers is measured by the benchmark.
  constexpr auto kLimit = 20s;
  const auto started = std::chrono::steady_clock::now();
  auto reply = std::async(std::launch::async, [&]() -> std::optional<nlohmann::json> {
    try {
      return socket()->call("test_add", {{"a", 8}}, "main", kLimit);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
  const bool answered_in_time = reply.wait_for(kLimit) == std::future_status::ready;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const bool still_flooding = !flood.wait_for(0ms);
  flood.signal(SIGKILL);  // a call still waiting goes through once the flood is gone
  RecordProperty("call_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(answered_in_time) << "no answer within " << kLimit.count() << " s";
  EXPECT_TRUE(still_flooding) << flood.out() << flood.err();
  auto answer = reply.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["value"], 8);
}

// A file that names a process that is gone is not used.
TEST(BridgeClientTest, ABridgeFileOfAProcessThatIsGoneIsNotUsed) {
  TempProfile profile;
  Child gone({"/bin/true"}, {}, profile.root);
  ASSERT_EQ(gone.wait_for(10s), 0);
  std::filesystem::create_directories(profile.local_dir());
  {
    std::ofstream file(profile.local_dir() / "bridge.json");
    file << nlohmann::json{{"port", 1}, {"token", std::string(64, 'a')}, {"pid", gone.pid()}};
  }
  std::ostringstream out, err;
  EXPECT_EQ(shell::run_call_client("get_settings", std::nullopt, "main", out, err), 1);
  EXPECT_NE(err.str().find("not running"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace vv::shell_test
