// The app-server process, its JSON-RPC client and the safety stop, against the scripted fake
// runtime (exact wire transcripts, errors, crashes, hangs, malformed lines).
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "async/runtime.hpp"
#include "codex_runtime/client.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_codex.hpp"
#include "support/process_probe.hpp"
#include "support/spawn_future.hpp"
#include "support/temp_profile.hpp"

namespace vv::codex_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeCodex;

// Fixture shared by every test: a temporary profile, the scripted fake, a manual clock and a
// runtime with two workers. Members are built in declaration order, so `runtime` is built last,
// from `rt`, `clock` and the profile root that already exist.
struct AppServerTest : ::testing::Test {
  // Its root holds the codex-home directory that `make_runtime` and `config_text` use.
  test_support::TempProfile profile;
  // Scripts the fake's answers and records what it read. `transcript`, `pids` and `version` are
  // read or set through it.
  FakeCodex fake;
  // Before the runtime: its threads may still read the clock until they are joined.
  platform::ManualClock clock{utc_now()};
  async::Runtime rt{{.workers = 2, .blocking_threads = 1}};
  // Built by a default member initializer, so each test starts with a runtime aimed at the fake.
  CodexRuntime runtime = make_runtime();

  // `create` settles `codex_path` from its own lookup. The override afterwards makes every start
  // in these tests run the fake, whatever that lookup found.
  CodexRuntime make_runtime() {
    auto r = CodexRuntime::create(rt, clock, profile.root / "codex-home");
    r.codex_path = FakeCodex::executable();
    return r;
  }

  // Blocks the test thread until the task finishes on `rt`, and returns its value.
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt, std::move(task));
  }

  // Starts a task and hands back its future, for tests that move the clock meanwhile.
  template <class T>
  std::future<T> start(async::Task<T> task) {
    return test_support::spawn_future(rt, std::move(task));
  }

  // The runtime's standard-error lines as logged, in order.
  static std::vector<std::string> runtime_lines(
      const std::vector<store::testing::LogRecorder::Entry>& entries) {
    // Filters on the target only, so every level is kept. Tests count these lines to know that the
    // asynchronous standard-error reader has caught up.
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.target == "ondrelle_tormalind_lib::codex_runtime::app_server") {
        out.push_back(e.message);
      }
    }
    return out;
  }

  // Same target filter as `runtime_lines`, but only warning-level entries. Lines the runtime logs
  // at another level drop out here.
  static std::vector<std::string> runtime_warnings(
      const std::vector<store::testing::LogRecorder::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.level == log::Level::kWarn &&
          e.target == "ondrelle_tormalind_lib::codex_runtime::app_server") {
        out.push_back(e.message);
      }
    }
    return out;
  }

  // Throws instead of asserting, so it can be used inside expressions and helpers. Gtest reports
  // the uncaught exception, with the start error's text, as a failure.
  std::shared_ptr<AppServerClient> launch() {
    auto client = run(launch_app_server(runtime, {}));
    if (!client) throw std::runtime_error(client.error().text());
    return *client;
  }

  // The default empty object is what shows as `"params":{}` in the exact transcripts.
  ClientOutcome request(const std::shared_ptr<AppServerClient>& c, std::string method,
                        json params = json::object()) {
    return run(app_server_request(c->transport, std::move(method), std::move(params)));
  }

  // Reads up to `count` inbound messages and stops early once the channel reports it is closed.
  // The returned size tells how many arrived before the close.
  std::vector<InboundMessage> drain_inbound(const std::shared_ptr<AppServerClient>& c,
                                            std::size_t count) {
    return run([](std::shared_ptr<AppServerClient> c,
                  std::size_t n) -> async::Task<std::vector<InboundMessage>> {
      std::vector<InboundMessage> out;
      // The lock is held for the whole loop, so no other reader can take messages between these
      // receives.
      auto rx = co_await c->inbound.lock();
      while (out.size() < n) {
        auto m = co_await rx->recv();
        // An empty receive means the sending side is gone. For example, asking for 3 after the
        // invalid-UTF-8 reply yields 2.
        if (!m) break;
        out.push_back(std::move(*m));
      }
      co_return out;
    }(c, count));
  }

  // Registers an active turn and a session turn on the generation; returns its events.
  async::Receiver<AgentEvent> register_turn(std::uint64_t generation, const std::string& thread,
                                            std::shared_ptr<TurnState> state) {
    // The sender goes into the ActiveTurn and the receiver back to the test, so the test sees
    // exactly the events the runtime sends to this turn.
    auto [tx, rx] = async::make_channel<AgentEvent>();
    run([](CodexRuntime r, std::uint64_t g, std::string thread, std::shared_ptr<TurnState> s,
           async::Sender<AgentEvent> tx) -> async::Task<void> {
      {
        // The inner scope releases the active-turn lock before the session lock is taken, so this
        // helper never holds both.
        auto turns = co_await r.active_turns->lock();
        (*turns)[thread] = ActiveTurn{{}, std::nullopt, s, g, tx};
      }
      // The session turn carries the same generation and thread, and turn id "turn-1", which
      // matches the `turnId` the interrupt test sends.
      auto sessions = co_await r.session_turns->lock();
      (*sessions)["session-" + thread] = SessionTurn{g, thread, "turn-1", {}, nullptr, s};
    }(runtime, generation, thread, state, tx));
    return std::move(rx);
  }
};

// Fake runtimes that are children of this test process (other tests may run beside it).
int fake_children() {
  // Linux only: walks /proc and counts processes whose executable is the fake and whose parent is
  // this process. Grandchildren and other tests' children are not counted.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    // The error-code overload keeps processes that exit mid-scan, or that cannot be read, from
    // throwing. They are skipped.
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != FakeCodex::executable()) continue;
    std::ifstream in(entry.path() / "status");
    for (std::string line; std::getline(in, line);) {
      // The status file writes the parent as "PPid:" then a tab then the number, so an exact line
      // match is enough.
      if (line == "PPid:\t" + std::to_string(::getpid())) ++count;
    }
  }
  return count;
}

// Returns a placeholder for any other variant. It never equals an expected reason, so a wrong
// event type fails the comparison visibly.
std::string error_message(const AgentEvent& e) {
  auto* error = std::get_if<store::agent_event::Error>(&e);
  return error ? error->message : "<not an error event>";
}

// The handshake is `initialize` with id 1, then the `initialized` notification with no id. The
// ping that follows takes id 2, so ids count up from 1 across both.
TEST_F(AppServerTest, InitializeTranscriptIsExactWithDecimalIdsAndNoJsonrpcMember) {
  auto client = run(start_app_server(runtime));
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->initialize_result, json({{"userAgent", "fake_codex/0.156.1"}}));
  // Generations start at 1, so 0 never names a started child.
  EXPECT_GE((*client)->generation, 1u);
  EXPECT_EQ((*client)->executable, FakeCodex::executable());
  // Its answer shows that the fake has read every earlier line.
  ASSERT_TRUE(request(*client, "ping"));
  // The lines must match byte for byte: member order, integer ids, and no jsonrpc member.
  EXPECT_EQ(
      fake.transcript(),
      (std::vector<std::string>{
          R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"velmora-work","title":"Velmora Vido","version":"1.1.4"}}})",
          R"({"method":"initialized","params":{}})",
          R"({"id":2,"method":"ping","params":{}})",
      }));
}

// Setting the variable only around `create` shows that the path is taken from it at creation.
// Unsetting it at once keeps it away from later starts and other tests.
TEST_F(AppServerTest, VersionCheckAndLocationThroughTheOverrideVariable) {
  ::setenv("ONDRELLE_CODEX_PATH", FakeCodex::executable().c_str(), 1);
  runtime = CodexRuntime::create(rt, clock, profile.root / "codex-home");
  ::unsetenv("ONDRELLE_CODEX_PATH");
  ASSERT_EQ(runtime.codex_path, FakeCodex::executable());
  struct Case {
    std::string out, err;
    int code;
    std::optional<std::string> error;
  };
  // Each case gives stdout, stderr, exit code and expected error. The found version comes from
  // stdout, then from trimmed stderr ("  boom \n" gives "boom"), otherwise "unknown". A non-zero
  // exit fails even when the printed version is the right one.
  const Case cases[] = {
      {"codex-cli 0.156.1", "", 0, std::nullopt},
      {"codex-cli 0.157.0", "", 0, "Codex version mismatch: expected 0.156.1, found 0.157.0"},
      {"", "", 0, "Codex version mismatch: expected 0.156.1, found unknown"},
      {"no version here", "  boom \n", 0, "Codex version mismatch: expected 0.156.1, found boom"},
      {"codex-cli 0.156.1", "", 1, "Codex version mismatch: expected 0.156.1, found 0.156.1"},
  };
  for (const auto& c : cases) {
    // Changes only what the fake prints for the version query. The check runs against it directly,
    // without starting the app-server.
    fake.version(c.out, c.err, c.code);
    auto checked = run(check_codex_version(runtime, FakeCodex::executable()));
    if (c.error) {
      ASSERT_FALSE(checked) << c.out;
      EXPECT_EQ(CodexServiceError::process(checked.error()).text(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().text();
    }
  }
  fake.version("codex-cli 9.9.9");
  // `start_app_server` runs the same check first, so a wrong version stops the start with the same
  // message.
  auto mismatch = run(start_app_server(runtime));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "Codex version mismatch: expected 0.156.1, found 9.9.9");

  // A path that does not exist gives a distinct error that names the override variable, not a
  // version mismatch.
  runtime.codex_path = profile.root / "missing" / "codex";
  auto missing = run(start_app_server(runtime));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Codex executable was not found; set ONDRELLE_CODEX_PATH to its path");
}

// Each scripted reply echoes the request's id through $ID. The quoted form sends it back as a
// string and still matches, so matching is by the id's text rather than its JSON type.
TEST_F(AppServerTest, AnswersAreMatchedByKey) {
  fake.script({{"on",
                {{"string-id", {{{"write", R"({"id":"$ID","result":"by text"})"}}}},
                 {"null", {{{"write", R"({"id":$ID,"result":null})"}}}},
                 {"error", {{{"error", {{"code", -1}}}}}},
                 {"both", {{{"write", R"({"id":$ID,"result":1,"error":2})"}}}},
                 {"float-id", {{{"write", R"({"id":$ID.0,"result":1})"}}}}}}});
  auto client = launch();
  EXPECT_EQ(request(client, "string-id"), ClientOutcome(json("by text")));
  // A null result is still a success; only an error member makes the call fail.
  EXPECT_EQ(request(client, "null"), ClientOutcome(json(nullptr)));
  auto error = request(client, "error");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(), "app-server RPC error: {\"code\":-1}");
  // When a reply has both result and error, the error wins and is reported with its raw value.
  auto both = request(client, "both");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), AppServerClientError::rpc(2));

  // 5.0 matches nothing: the call runs out of time, and the connection keeps working.
  auto late = start(app_server_call(client->transport, "float-id", json::object()));
  // Advancing before the call's timer sleeps on the manual clock would be lost, and the call would
  // never time out.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Thirty seconds passes the call's own limit. The unmatched reply has already been read and
  // dropped.
  clock.advance(30s);
  auto timed_out = late.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "app-server RPC timed out");
  EXPECT_TRUE(request(client, "ping"));
  // The timed-out call must have removed its entry from the pending map, or every lost answer
  // would leave one behind.
  std::lock_guard lock(client->transport->pending_mutex);
  EXPECT_TRUE(client->transport->pending.empty());
}

TEST_F(AppServerTest, ConcurrentRequestsWriteWholeLinesWithDistinctIds) {
  auto client = launch();
  std::vector<std::future<ClientOutcome>> answers;
  // Sixty-four concurrent calls with 5000-byte padding make the lines long enough that interleaved
  // writes would corrupt them.
  for (int i = 0; i < 64; ++i) {
    answers.push_back(start(app_server_request(client->transport, "echo",
                                               json{{"n", i}, {"pad", std::string(5000, 'x')}})));
  }
  for (auto& a : answers) EXPECT_TRUE(a.get());
  std::set<std::int64_t> ids;
  for (const auto& line : fake.transcript()) {
    auto v = json::parse(line);  // throws on a mixed line
    if (v.contains("id")) ids.insert(v["id"].get<std::int64_t>());
  }
  // 65 ids, lowest 1 and highest 65, means initialize plus 64 echoes took consecutive ids with
  // none repeated. The `initialized` notification has no id and is skipped.
  EXPECT_EQ(ids.size(), 65u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 65);
}

TEST_F(AppServerTest, InboundMessagesAreSortedByShape) {
  // Shapes scripted, in order: a notification without params; a numeric method; a bare id;
  // non-JSON text; a server request with id and method; an id with both method and result.
  fake.script(
      {{"start",
        {{{"write", R"({"method":"turn/started"})"}},
         {{"write", R"({"method":5})"}},
         {{"write", R"({"id":1})"}},
         {{"write", "not json"}},
         {{"write", R"({"id":9,"method":"item/commandExecution/requestApproval","params":{}})"}},
         {{"write", R"({"id":"a","method":"x","result":1})"}}}}});
  auto client = launch();
  auto got = drain_inbound(client, 6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].kind, InboundMessage::Kind::kNotification);
  EXPECT_EQ(got[0].method, "turn/started");
  // A notification without params carries null, not an empty object.
  EXPECT_EQ(got[0].params, json(nullptr));
  EXPECT_EQ(got[1].text, "invalid app-server message shape");
  // A lone id with neither result nor error does not count as an answer.
  EXPECT_EQ(got[2].text, "invalid app-server message shape");
  EXPECT_EQ(got[3].kind, InboundMessage::Kind::kMalformed);
  EXPECT_TRUE(got[3].text.starts_with("invalid app-server JSON: ")) << got[3].text;
  // Id plus method is a request from the server; its id and params are kept for the reply.
  EXPECT_EQ(got[4].kind, InboundMessage::Kind::kServerRequest);
  EXPECT_EQ(got[4].id, json(9));
  EXPECT_EQ(got[4].params, json::object());
  // Method and result together fit no shape, so the line is rejected whole.
  EXPECT_EQ(got[5].text, "invalid app-server message shape");
}

TEST_F(AppServerTest, InvalidUtf8EndsTheReaderAndFailsWaitingRequests) {
  // The fake answers `boom` with bytes that are not valid UTF-8.
  fake.script({{"on", {{"boom", {{{"write_hex", "ff0a"}}}}}}});
  auto client = launch();
  auto outcome = request(client, "boom");
  ASSERT_FALSE(outcome);
  // The reader stops, and every waiting request fails as transport-closed instead of waiting for
  // its timeout.
  EXPECT_EQ(outcome.error(), AppServerClientError::transport_closed());
  auto got = drain_inbound(client, 3);
  // Asking for 3 gives 2: the read failure, then the close notice. After that the channel itself
  // is closed.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, InboundMessage::Kind::kReadFailure);
  EXPECT_EQ(got[1].kind, InboundMessage::Kind::kConnectionClosed);
}

TEST_F(AppServerTest, StandardErrorReachesTheLogAsWarningsWithoutTheChildsCredentials) {
  constexpr const char* kKey = "k-abc-1234567890";
  // The second line holds the key passed to the child, and the third an Authorization header.
  // There is also a whitespace-only line and one wrapped in terminal color codes.
  const std::vector<std::string> written = {
      "sandbox: bwrap: No permissions to create a new namespace",
      std::string("provider refused key ") + kKey + " (401)",
      "POST /v1/responses Authorization: Bearer whatever",
      "   ",
      "\x1b[31mERROR\x1b[0m embedding model embed-1 is unknown",
  };
  json start = json::array();
  for (const auto& line : written) start.push_back({{"stderr", line}});
  fake.script({{"start", start}});
  store::testing::LogScope logs;
  auto client = run(launch_app_server(
      runtime, {{"OPENAI_API_KEY", kKey}, {"TORMALIND_MEMORY_EMBEDDING_MODEL", "embed-1"}}));
  ASSERT_TRUE(client) << client.error().text();

  const std::vector<std::string> expected = {
      "Codex app-server: sandbox: bwrap: No permissions to create a new namespace",
      "Codex app-server: provider refused key [REDACTED] (401)",
      "Codex app-server: POST /v1/responses Authorization:[REDACTED]",
  };
  EXPECT_TRUE(logs.recorder->wait_for(
      [&](const auto& entries) { return runtime_lines(entries).size() >= expected.size() + 1; }));
  // The key and the header value are masked, and the color codes are stripped. The whitespace-only
  // line and the error-level line are not among the warnings.
  EXPECT_EQ(runtime_warnings(logs.recorder->at_least(log::Level::kTrace)), expected);
  // A line that names its level is logged at that level.
  EXPECT_EQ(runtime_lines(logs.recorder->with_level(log::Level::kError)),
            std::vector<std::string>{"Codex app-server: ERROR embedding model embed-1 is unknown"});
  // The tail keeps the lines as the child wrote them.
  auto tail = run((*client)->stderr_tail->lock());
  // The tail keeps the raw lines, key included, so masking happens only on the way into the log.
  EXPECT_EQ(std::vector<std::string>(tail->begin(), tail->end()), written);
}

// The runtime reads the same filter variable as the program: a detailed level set for the
// program does not reach it (it gets its own quiet one), and each line it writes is logged at
// the level the line carries.
TEST_F(AppServerTest, TheRuntimeKeepsItsOwnQuietLevelAndItsLinesKeepTheirs) {
  // The environment is process-wide, so the old value is saved and put back as soon as the child
  // has been launched.
  const char* before = std::getenv("RUST_LOG");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("RUST_LOG", "debug", 1);
  fake.script(
      {{"start",
        {{{"stderr", "2026-12-16T06:19:50.411Z  INFO codex_login::auth::manager: Reloading auth"}},
         {{"stderr", "2026-12-16T06:19:50.412Z DEBUG codex_core::exec_policy: loaded"}},
         {{"stderr", "2026-12-16T06:19:50.563Z  WARN codex_core::responses_retry: waiting"}},
         {{"stderr", "TRACE alone"}},
         {{"stderr", "2026 ERRORS are no level word"}}}},
       {"on", {{"probe/env", {{{"result_env", {"RUST_LOG"}}}}}}}});
  store::testing::LogScope logs;
  auto client = run(launch_app_server(runtime, {}));
  // Restoring right after the launch is enough, because the child's environment was fixed when it
  // was spawned.
  if (saved) {
    ::setenv("RUST_LOG", saved->c_str(), 1);
  } else {
    ::unsetenv("RUST_LOG");
  }
  ASSERT_TRUE(client) << client.error().text();
  auto seen = request(*client, "probe/env");
  ASSERT_TRUE(seen);
  // The parent had "debug", yet the child saw "warn".
  EXPECT_EQ((*seen)["env"], json({{"RUST_LOG", "warn"}}));

  EXPECT_TRUE(logs.recorder->wait_for(
      [&](const auto& entries) { return runtime_lines(entries).size() >= 5; }));
  std::vector<std::pair<log::Level, std::string>> got;
  for (const auto& e : logs.recorder->at_least(log::Level::kTrace)) {
    if (e.target == "ondrelle_tormalind_lib::codex_runtime::app_server") {
      // Drops the logged prefix up to ": " and keeps 24 characters, enough to tell the lines
      // apart. substr clamps the shorter "TRACE alone".
      got.emplace_back(e.level, e.message.substr(e.message.find(": ") + 2, 24));
    }
  }
  // A level word after a timestamp, or at the line start, picks the level. "ERRORS" is not a level
  // word, so that line falls back to warning.
  EXPECT_EQ(got, (std::vector<std::pair<log::Level, std::string>>{
                     {log::Level::kInfo, "2026-12-16T06:19:50.411Z"},
                     {log::Level::kDebug, "2026-12-16T06:19:50.412Z"},
                     {log::Level::kWarn, "2026-12-16T06:19:50.563Z"},
                     {log::Level::kTrace, "TRACE alone"},
                     {log::Level::kWarn, "2026 ERRORS are no level"},
                 }));
}

// A line that is not UTF-8 (a tool's raw output, a locale's bytes) does not end the drain:
// the lines after it are still read, logged and kept.
TEST_F(AppServerTest, StandardErrorIsStillReadAfterALineThatIsNotUtf8) {
  // The hex entry writes a line with bytes that are not UTF-8, between readable lines.
  fake.script({{"start",
                {{{"stderr", "before"}},
                 {{"stderr_hex", "6261642066ff6c65fe0a"}},
                 {{"stderr", "after"}},
                 {{"stderr", "last"}}}}});
  store::testing::LogScope logs;
  auto client = run(launch_app_server(runtime, {}));
  ASSERT_TRUE(client) << client.error().text();

  // The expected text has the replacement character wherever the line held bytes that are not
  // UTF-8. The log and the tail both keep that form.
  const std::string bad = "bad f\xEF\xBF\xBDle\xEF\xBF\xBD";
  EXPECT_TRUE(logs.recorder->wait_for(
      [&](const auto& entries) { return runtime_warnings(entries).size() >= 4; }));
  EXPECT_EQ(runtime_warnings(logs.recorder->at_least(log::Level::kTrace)),
            (std::vector<std::string>{"Codex app-server: before", "Codex app-server: " + bad,
                                      "Codex app-server: after", "Codex app-server: last"}));
  auto tail = run((*client)->stderr_tail->lock());
  EXPECT_EQ(std::vector<std::string>(tail->begin(), tail->end()),
            (std::vector<std::string>{"before", bad, "after", "last"}));
}

TEST_F(AppServerTest, ConcurrentStartsShareOneChildAndAnExitedChildIsReplaced) {
  // Both starts run at once and must settle on one child.
  auto a = start(start_app_server(runtime));
  auto b = start(start_app_server(runtime));
  auto first = a.get(), second = b.get();
  ASSERT_TRUE(first && second);
  // Pointer equality: both callers got the same client object.
  EXPECT_EQ(first->get(), second->get());
  {
    auto process = run((*first)->process.lock());
    // Killing and reaping under the process lock means the child has surely exited before the next
    // start looks at the slot.
    process->child.kill();
    ASSERT_TRUE(run(process->child.wait()));
  }
  auto third = run(start_app_server(runtime));
  ASSERT_TRUE(third);
  // The exited child is noticed and a new client is made, with a higher generation so turns of the
  // old one can be told apart.
  EXPECT_NE(third->get(), first->get());
  EXPECT_GE((*third)->generation, (*first)->generation + 1);
}

TEST_F(AppServerTest, AStartAbandonedByItsCallerEndsItsChildAndLeavesTheSlotEmpty) {
  // The fake never answers `initialize`, so only a time limit can end the start.
  fake.script({{"on", {{"initialize", {{{"hang", true}}}}}}});
  // The caller gives up a second before the request's own limit, so only its limit fires.
  const auto caller_limit = runtime.request_timeout - 1s;
  // A second below the request's limit, the caller's limit fires first.
  auto outcome = start(platform::with_time_limit(clock, caller_limit, start_app_server(runtime)));
  // The caller's limit and the request's own limit both sleep on the clock.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(caller_limit);
  EXPECT_FALSE(outcome.get().has_value());
  // Dropping the abandoned start killed and reaped its child: no fake runs under this process.
  EXPECT_EQ(fake_children(), 0);
  auto slot = run(runtime.app_server->lock());
  // Nothing is left in the slot, so the next start launches a fresh child.
  EXPECT_EQ(*slot, nullptr);
}

TEST_F(AppServerTest, WithoutACallerLimitANeverAnsweredInitializeIsAnInitializeTimeout) {
  fake.script({{"on", {{"initialize", {{{"hang", true}}}}}}});
  auto outcome = start(start_app_server(runtime));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // With no caller limit, only the request's own timer sleeps, and 30 seconds passes it.
  clock.advance(30s);
  auto result = outcome.get();
  // The RPC timeout comes back wrapped as an initialization failure.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Codex app-server initialization failed: app-server RPC timed out");
}

TEST_F(AppServerTest, ARuntimeThatHangsOnAnInterruptIsStoppedWithItsWholeTree) {
  // The fake reports its pid and starts a grandchild, which also reports one. Interrupts hang.
  fake.script({{"start", {{{"pid", true}}, {{"grandchild", true}}}},
               {"on", {{"turn/interrupt", {{{"hang", true}}}}}}});
  auto client = run(start_app_server(runtime));
  ASSERT_TRUE(client);
  auto state = std::make_shared<TurnState>();
  // The turn is registered on the client's generation, so the stop treats it as running on this
  // child.
  auto events = register_turn((*client)->generation, "thread-1", state);

  auto interrupt = start(platform::with_time_limit(
      clock, runtime.request_timeout,
      app_server_request((*client)->transport, "turn/interrupt",
                         json{{"threadId", "thread-1"}, {"turnId", "turn-1"}})));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Advancing exactly the request limit fires the caller's limit on the hung interrupt.
  clock.advance(runtime.request_timeout);
  EXPECT_FALSE(interrupt.get().has_value());

  // The stop runs within the request limit: the clock does not move while it works.
  auto stopped = run(stop_runtime_for_safety(runtime, *client, kReasonInterruptUnsettled));
  EXPECT_TRUE(stopped) << stopped.error().text();
  const auto pids = fake.pids();
  // Both the root and the grandchild are gone, so the whole tree was stopped, not only the direct
  // child.
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(test_support::process_gone(pid)) << pid;

  // The running turn is told why, and its state is cancelled. The slot and the active-turn table
  // are cleared.
  auto event = run(events.recv());
  ASSERT_TRUE(event);
  EXPECT_EQ(error_message(*event), kReasonInterruptUnsettled);
  EXPECT_TRUE(state->cancelled.load());
  EXPECT_EQ(*run(runtime.app_server->lock()), nullptr);
  EXPECT_TRUE(run(runtime.active_turns->lock())->empty());

  // A second stop of the stopped client succeeds at once.
  EXPECT_TRUE(run(stop_runtime_for_safety(runtime, *client, kReasonRuntimeShutDown)));
}

TEST_F(AppServerTest, AChildThatDiedOnItsOwnCannotBeConfirmedAndIsReplacedLater) {
  auto client = launch();
  auto state = std::make_shared<TurnState>();
  auto events = register_turn(client->generation, "thread-1", state);
  // The session turn of a turn that never reached the runtime is left alone.
  auto unstarted = std::make_shared<TurnState>();
  run([](CodexRuntime r, std::shared_ptr<TurnState> s) -> async::Task<void> {
    auto sessions = co_await r.session_turns->lock();
    (*sessions)["fresh"] = SessionTurn{std::nullopt, {}, {}, {}, nullptr, s};
  }(runtime, unstarted));
  {
    auto process = run(client->process.lock());
    // Killed from outside, so the stop finds the root already exited.
    process->child.kill();
    ASSERT_TRUE(run(process->child.wait()));
  }
  auto stopped = run(stop_runtime_for_safety(runtime, client, kReasonConnectionClosed));
  // With the root gone its descendants cannot be confirmed dead, so the stop fails.
  ASSERT_FALSE(stopped);
  const std::string expected =
      "Codex runtime interruption failed; writer termination is unconfirmed: failed to stop "
      "Codex app-server: cannot confirm orphaned Codex writers after the root process exited";
  auto event = run(events.recv());
  ASSERT_TRUE(event);
  // The turn still gets the failure as its reason, built from the stop's error chain, and is
  // cancelled. The unstarted turn is not.
  EXPECT_EQ(error_message(*event), expected);
  EXPECT_TRUE(state->cancelled.load());
  EXPECT_FALSE(unstarted->cancelled.load());
}

TEST_F(AppServerTest, StoppingAnOldClientLeavesTheNewerOneInTheSlot) {
  // This client comes from `launch_app_server`; `current` comes from `start_app_server` and sits
  // in the slot.
  auto old_client = launch();
  auto current = run(start_app_server(runtime));
  ASSERT_TRUE(current);
  auto state = std::make_shared<TurnState>();
  auto events = register_turn((*current)->generation, "thread-new", state);
  // Stopping the other client succeeds without touching the slot or the turn on `current`'s
  // generation.
  EXPECT_TRUE(run(stop_runtime_for_safety(runtime, old_client, kReasonConfigChanged)));
  EXPECT_EQ(run(runtime.app_server->lock())->get(), current->get());
  EXPECT_EQ(run(runtime.active_turns->lock())->size(), 1u);
  EXPECT_FALSE(state->cancelled.load());
}

std::string config_text(const CodexRuntime& runtime) {
  // Binary mode keeps the bytes as written, so byte-for-byte comparisons hold.
  std::ifstream in(runtime.codex_home / "config.toml", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The custom endpoint with its key, and the named provider "abc" with its own.
store::Settings custom_and_named_settings() {
  store::Settings settings;
  settings.custom_base_url = "https://llm.test/v1";
  settings.openai_api_key = "sk-open";
  store::LlmProviderConfig abc;
  // `named_provider_id` turns this id into the provider id the tests pass to
  // `ensure_codex_provider_config`.
  abc.id = "abc";
  abc.provider = "openai";
  abc.model = "gpt-5.5";
  abc.api_key = "k-abc";
  settings.llm_providers = {abc};
  return settings;
}

TEST_F(AppServerTest, ProviderChangesRewriteTheTablesAndStopTheRunningRuntime) {
  const std::string named_key = "TORMALIND_NAMED_616263_API_KEY";
  // The fake answers `probe/env` with the values it sees for the named provider's variable and the
  // standard key.
  fake.script({{"on", {{"probe/env", {{{"result_env", {named_key, "OPENAI_API_KEY"}}}}}}}});
  store::Settings settings = custom_and_named_settings();

  // Turns on the custom and on the named provider hand the runtime their keys.
  auto ensured = run(ensure_codex_provider_config(runtime, settings, "custom"));
  ASSERT_TRUE(ensured) << ensured.error().text();
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings, named_provider_id("abc"))));
  auto doc = toml::parse(config_text(runtime));
  // The table name is derived from the provider id and matches the env variable name checked
  // below.
  auto named = doc["model_providers"]["tormalind_named_616263"];
  EXPECT_EQ(named["env_key"].value<std::string>(), named_key);
  EXPECT_EQ(named["name"].value<std::string>(), "tormalind_named_616263");
  EXPECT_EQ(named["base_url"].value<std::string>(), "https://api.openai.com/v1");
  EXPECT_EQ(named["wire_api"].value<std::string>(), "responses");
  EXPECT_EQ(named["supports_websockets"].value<bool>(), false);
  // A provider that cannot be reached fails the turn after a few tries.
  EXPECT_EQ(named["request_max_retries"].value<int64_t>(), 3);
  EXPECT_EQ(named["stream_max_retries"].value<int64_t>(), 3);
  // An answer whose stream falls silent is given up after two minutes, not the runtime's five.
  EXPECT_EQ(named["stream_idle_timeout_ms"].value<int64_t>(), 120000);
  // The file-wide switch for endless retries is written off as well.
  EXPECT_EQ(doc["features"]["unbounded_connection_retries"].value<bool>(), false);
  EXPECT_EQ(doc["model_providers"]["custom"]["base_url"].value<std::string>(),
            "https://llm.test/v1");
  // The program's table replaces the gateway table of the default file.
  EXPECT_EQ(doc["model_providers"]["velmora"]["name"].value<std::string>(), "velmora");

  // The runtime started afterwards sees the named provider's key.
  auto client = run(start_app_server(runtime));
  ASSERT_TRUE(client) << client.error().text();
  auto seen = request(*client, "probe/env");
  ASSERT_TRUE(seen) << seen.error().text();
  // The key reaches the child only through its environment, under the variable named in `env_key`.
  EXPECT_EQ((*seen)["env"][named_key], "k-abc");
  EXPECT_EQ((*seen)["env"]["OPENAI_API_KEY"], "sk-open");

  // Nothing changed: nothing is written and nothing is stopped.
  auto state = std::make_shared<TurnState>();
  auto events = register_turn((*client)->generation, "thread-1", state);
  const std::string before = config_text(runtime);
  // No provider id and unchanged settings: same bytes on disk, same client in the slot, and no
  // event for the turn.
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings)));
  EXPECT_EQ(config_text(runtime), before);
  EXPECT_EQ(run(runtime.app_server->lock())->get(), client->get());
  EXPECT_FALSE(events.try_recv());

  // The named provider goes: its table and its variable go, and the running turn is told why.
  settings.llm_providers.clear();
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings)));
  // No table with the named prefix remains.
  EXPECT_EQ(config_text(runtime).find("tormalind_named_"), std::string::npos);
  // The named provider's variable is gone from the map the next child will get.
  EXPECT_FALSE(run(runtime.provider_env->lock())->contains(named_key));
  auto event = run(events.recv());
  ASSERT_TRUE(event);
  EXPECT_EQ(error_message(*event), kReasonConfigChanged);
  EXPECT_TRUE(state->cancelled.load());
  // The running child is stopped, so no child keeps a key whose provider is gone.
  EXPECT_EQ(*run(runtime.app_server->lock()), nullptr);

  // Only a key changes: the file stays as it is, the map changes and the runtime is stopped.
  auto second = run(start_app_server(runtime));
  ASSERT_TRUE(second);
  const std::string unchanged = config_text(runtime);
  settings.openai_api_key = "sk-rotated";
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings)));
  // Keys live in the environment, not in the file, so the file stays the same.
  EXPECT_EQ(config_text(runtime), unchanged);
  EXPECT_EQ(run(runtime.provider_env->lock())->at("OPENAI_API_KEY"), "sk-rotated");
  // The rotated key reaches the map, and the child that still held the old one is stopped.
  EXPECT_EQ(*run(runtime.app_server->lock()), nullptr);
}

TEST_F(AppServerTest, TheRuntimeHoldsTheKeysOfTheProvidersItsTurnsUseAlone) {
  const std::string named_key = "TORMALIND_NAMED_616263_API_KEY";
  const std::vector<std::string> variables = {"OPENAI_API_KEY", "DEEPSEEK_API_KEY",
                                              "VELMORA_API_KEY", named_key,
                                              "TORMALIND_MEMORY_EMBEDDING_MODEL"};
  fake.script({{"on", {{"probe/env", {{{"result_env", variables}}}}}}});
  store::Settings settings = custom_and_named_settings();
  settings.deepseek_api_key = "sk-deep";
  settings.velmora_api_key = "sk-velmora";
  settings.memory_embedding_model = "bge-m3";
  // Starts a child (or reuses the running one) and returns the variables it reports.
  auto seen_env = [&] {
    auto client = run(start_app_server(runtime));
    if (!client) throw std::runtime_error(client.error().text());
    auto seen = request(*client, "probe/env");
    if (!seen) throw std::runtime_error(seen.error().text());
    return (*seen)["env"];
  };

  // Before any turn: no key at all.
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings)));
  // With no turn yet, only the embedding model setting is passed on; no key is.
  EXPECT_EQ(*run(runtime.provider_env->lock()),
            (std::map<std::string, std::string>{{"TORMALIND_MEMORY_EMBEDDING_MODEL", "bge-m3"}}));

  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings, "custom")));
  // After one turn on the custom provider, only its key is present; the other keys are null, that
  // is, absent.
  EXPECT_EQ(seen_env(), json({{"OPENAI_API_KEY", "sk-open"},
                              {"DEEPSEEK_API_KEY", nullptr},
                              {"VELMORA_API_KEY", nullptr},
                              {named_key, nullptr},
                              {"TORMALIND_MEMORY_EMBEDDING_MODEL", "bge-m3"}}));
  auto first = *run(runtime.app_server->lock());

  // More turns on the same provider, and runs that name none, keep the runtime.
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings, "custom")));
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings)));
  // Same pointer: neither call restarted the child.
  EXPECT_EQ(run(runtime.app_server->lock())->get(), first.get());

  // The first turn on another provider restarts it once, with both keys.
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings, named_provider_id("abc"))));
  // The first turn on another provider stops the child, so the next one starts with both keys.
  EXPECT_EQ(*run(runtime.app_server->lock()), nullptr);
  EXPECT_EQ(seen_env(), json({{"OPENAI_API_KEY", "sk-open"},
                              {"DEEPSEEK_API_KEY", nullptr},
                              {"VELMORA_API_KEY", nullptr},
                              {named_key, "k-abc"},
                              {"TORMALIND_MEMORY_EMBEDDING_MODEL", "bge-m3"}}));
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings, "custom")));
  // Going back to the custom provider keeps the child, since its key is already held.
  EXPECT_NE(*run(runtime.app_server->lock()), nullptr);
}

TEST_F(AppServerTest, ProviderTablesOfAFileThatDoesNotFit) {
  store::Settings settings;
  // Writes a valid file first, so each case below overwrites an existing one.
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings)));
  const auto path = runtime.codex_home / "config.toml";
  const std::pair<std::string, std::string> cases[] = {
      {"model_providers = 5\n",
       "failed to prepare Codex provider config: model_providers must be a table"},
      {"a = = 1\n", "failed to prepare Codex provider config: "},
  };
  // A table key with a non-table value is named in the error. A parse error is checked only by
  // prefix, since the parser's own text follows.
  for (const auto& [text, message] : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto failed = run(ensure_codex_provider_config(runtime, settings));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with(message)) << failed.error().text();
    // A failed preparation leaves the file exactly as it was.
    EXPECT_EQ(config_text(runtime), text);
  }
  // A user's own gateway table, and an inline provider table, give way to the program's.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "# mine\n[model_providers.velmora]\nname = \"Mine\"\nbase_url = \"https://x.test\"\n";
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings)));
  // The user's comment stays. The gateway table is rewritten from the program's values, and a
  // features table is appended.
  EXPECT_EQ(config_text(runtime),
            "# mine\n" +
                provider_table_text(
                    {"velmora", "velmora", "https://api.velmora.ai/v1", "VELMORA_API_KEY"}) +
                "\n[features]\nunbounded_connection_retries = false\n");
  // The runtime's endless retrying of a provider it cannot reach is switched off, also where
  // the user switched it on; the user's other features stay.
  const std::pair<std::string, std::string> features[] = {
      {"[features]\nunbounded_connection_retries = true\nshell = true\n",
       "[features]\nunbounded_connection_retries = false\nshell = true\n"},
      {"[features]\nshell = true\n", "[features]\nshell = true\n"},
  };
  // The first case has the user's switch turned on, and it is set back to off while `shell` stays.
  for (const auto& [before, after] : features) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
    ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings)));
    const std::string text = config_text(runtime);
    EXPECT_NE(text.find(after), std::string::npos) << text;
  }
  // An inline `model_providers` table works too: the gateway entry is replaced and any other entry
  // is kept.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "model_providers = { velmora = { name = \"x\" }, other = { name = \"o\" } }\n";
  ASSERT_TRUE(run(ensure_codex_provider_config(runtime, settings)));
  auto doc = toml::parse(config_text(runtime));
  EXPECT_EQ(doc["model_providers"]["velmora"]["name"].value<std::string>(), "velmora");
  EXPECT_EQ(doc["model_providers"]["other"]["name"].value<std::string>(), "o");
}

}  // namespace
}  // namespace vv::codex_runtime
