// The pinned agent runtime itself (installed by scripts/install-deps.sh from the npm
// registry), pointed through its configuration home at a fake model provider on 127.0.0.1.
// Nothing here reaches the network or needs a login. The last test runs a whole approved turn
// that writes a file, through dispatch, approvals, completion and the file capture.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "async/runtime.hpp"
#include "codex_runtime/approvals.hpp"
#include "codex_runtime/background_run.hpp"
#include "codex_runtime/client.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/run_fixture.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/thread_params.hpp"
#include "codex_runtime/turn_cancel.hpp"
#include "codex_runtime/turn_completion.hpp"
#include "file_journal/review.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/session_store.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_model_provider.hpp"
#include "support/pinned_codex.hpp"
#include "support/temp_profile.hpp"

namespace vv::codex_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeModelProvider;
using test_support::ModelAnswer;
namespace ev = store::agent_event;

// A bound on every wait for the runtime: a hang fails the test instead of blocking it.
constexpr auto kWaitLimit = 90s;

// Fixture shared by the interactive tests: each test gets a temporary profile, a fake provider and
// a launched app server, which TearDown stops. Members initialize in declaration order. `runtime`
// is declared after `profile`, `rt` and `clock` because its initializer reads all three.
struct RealRuntimeTest : ::testing::Test {
  test_support::TempProfile profile;
  FakeModelProvider provider;
  async::Runtime rt{{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<platform::Clock> clock = platform::system_clock();
  CodexRuntime runtime = CodexRuntime::create(rt, *clock, profile.root / "codex-home");
  std::filesystem::path workspace = profile.root / "workspace";
  // Stays null until launch() succeeds. TearDown and call() depend on it, and subclasses that skip
  // launch() leave it null, so TearDown then stops nothing.
  std::shared_ptr<AppServerClient> client;
  // Grows with every inbound message wait_for reads, matching or not, across all waits in one
  // test. deltas() is computed from it, so text is only counted once a wait has read past it.
  std::vector<InboundMessage> seen;

  // A fatal assertion here ends SetUp, and gtest then skips the test body, so a missing executable
  // fails every test instead of launching nothing.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(test_support::pinned_codex_executable()))
        << "the pinned runtime is missing: run scripts/install-deps.sh";
    // Must be set before launch(), which hands this runtime to launch_app_server.
    runtime.codex_path = test_support::pinned_codex_executable();
    std::filesystem::create_directories(workspace);
    // The provider's key reaches the child through the provider environment.
    launch(prepare_home());
  }

  // Writes the configuration home; returns the provider environment for the child.
  virtual std::map<std::string, std::string> prepare_home() {
    // Subclasses override prepare_home to write a different home; whatever map it returns becomes
    // the child's environment.
    provider.write_codex_config(runtime.codex_home);
    return {{FakeModelProvider::kKeyVariable, "test-key"}};
  }

  // ASSERT_TRUE inside this void helper returns only from launch(), leaving `client` null; nothing
  // in SetUp runs after it, so the test stops on the recorded failure.
  void launch(std::map<std::string, std::string> env) {
    auto launched = async::block_on(rt, launch_app_server(runtime, std::move(env)));
    ASSERT_TRUE(launched) << launched.error().text();
    client = *launched;
  }

  // EXPECT rather than ASSERT, so a stop that fails is reported without aborting the rest of the
  // teardown.
  void TearDown() override {
    if (client) {
      auto stopped =
          async::block_on(rt, stop_runtime_for_safety(runtime, client, kReasonRuntimeShutDown));
      EXPECT_TRUE(stopped) << stopped.error().text();
    }
  }

  // Sends one request on the client's transport and blocks until its answer. It needs `client`
  // set, so it is usable only after launch() succeeded.
  ClientOutcome call(std::string method, json params) {
    return async::block_on(
        rt, app_server_call(client->transport, std::move(method), std::move(params)));
  }

  // Reads inbound messages (kept in `seen`) until one satisfies `match`.
  InboundMessage wait_for(std::function<bool(const InboundMessage&)> match) {
    // The coroutine gets the client, `seen` and `match` as parameters, so its frame holds its own
    // shared_ptr to the client while it runs. The whole wait is bounded by kWaitLimit.
    auto got = async::block_on(
        rt, platform::with_time_limit(
                *clock, kWaitLimit,
                [](std::shared_ptr<AppServerClient> c, std::vector<InboundMessage>& seen,
                   std::function<bool(const InboundMessage&)> match)
                    -> async::Task<std::optional<InboundMessage>> {
                  // The inbound receiver stays locked for the whole wait and is released when the
                  // coroutine returns, so no other reader takes messages meanwhile.
                  auto rx = co_await c->inbound.lock();
                  for (;;) {
                    auto m = co_await rx->recv();
                    // An empty receive means the inbound channel closed; the wait ends without a
                    // match.
                    if (!m) co_return std::nullopt;
                    seen.push_back(*m);
                    if (match(*m)) co_return *m;
                  }
                }(client, seen, std::move(match))));
    // `got` is empty when the time limit gave no result; `*got` is empty when the channel closed.
    // Either case throws, which gtest reports as a failure of the test.
    if (!got || !*got) throw std::runtime_error("the runtime did not send the awaited message");
    return **got;
  }

  // The method name is copied into the closure, so the predicate outlives the argument.
  static std::function<bool(const InboundMessage&)> method_is(std::string method) {
    return [method](const InboundMessage& m) { return m.method == method; };
  }

  // Starts a thread rooted at the workspace and returns the id at result.thread.id.
  std::string start_thread() {
    auto started = call("thread/start", {{"cwd", workspace.string()}});
    EXPECT_TRUE(started) << started.error().text();
    return (*started)["thread"]["id"].get<std::string>();
  }

  // The input is an array of one text item, e.g. [{"type":"text","text":"Say hello"}]. Returns
  // result.turn.id.
  std::string start_turn(const std::string& thread, const std::string& text) {
    auto started =
        call("turn/start",
             {{"threadId", thread}, {"input", json::array({{{"type", "text"}, {"text", text}}})}});
    EXPECT_TRUE(started) << started.error().text();
    return (*started)["turn"]["id"].get<std::string>();
  }

  // Joins the "delta" field of every item/agentMessage/delta message in arrival order; a message
  // without the field adds "". Call it after waiting for turn/completed, or later deltas are
  // missing.
  std::string deltas() const {
    std::string text;
    for (const auto& m : seen) {
      if (m.method == "item/agentMessage/delta") text += m.params.value("delta", "");
    }
    return text;
  }
};

// With no scripted answers the provider's default reply streams as "Hello world", which the test
// expects back from deltas().
TEST_F(RealRuntimeTest, InitializeAnswersWithAUserAgentAndATurnStreamsToItsEnd) {
  EXPECT_TRUE(client->initialize_result.value("userAgent", "").starts_with("velmora-work/0.156.1"))
      << client->initialize_result.dump();
  const std::string thread = start_thread();
  EXPECT_FALSE(thread.empty());
  const std::string turn = start_turn(thread, "Say hello");
  auto completed = wait_for(method_is("turn/completed"));
  EXPECT_EQ(completed.params["turn"]["id"], turn);
  EXPECT_EQ(completed.params["turn"]["status"], "completed");
  EXPECT_EQ(deltas(), "Hello world");
  ASSERT_FALSE(provider.requests().empty());
  EXPECT_EQ(provider.requests()[0]["model"], "fake-model");
  // The runtime reached for no plugin catalogue on outside hosts (on this machine without a
  // network such a try leaves its warning on standard error within the first second).
  const auto tail = async::block_on(
      rt, [](std::shared_ptr<StderrTail> t) -> async::Task<std::deque<std::string>> {
        auto lines = co_await t->lock();
        co_return *lines;
      }(client->stderr_tail));
  // Each tail line is checked on its own; any line containing "plugin" fails the test.
  for (const auto& line : tail) EXPECT_EQ(line.find("plugin"), std::string::npos) << line;
}

// Two scripted answers in order: first a tool call asking for escalated sandbox permissions, which
// brings a server request, then the final message once the command's output is sent back.
TEST_F(RealRuntimeTest, AnApprovalRequestArrivesAndItsAnswerIsAccepted) {
  provider.answer_with({ModelAnswer::tool_call("exec_command",
                                               {{"cmd", "echo approved-run"},
                                                {"sandbox_permissions", "require_escalated"},
                                                {"justification", "a test asks to run echo"}},
                                               "call_1"),
                        ModelAnswer::message("Done")});
  const std::string thread = start_thread();
  start_turn(thread, "Run echo");
  // Matches any server request, not just approvals, so the method check below also proves which
  // request came first.
  auto approval = wait_for(
      [](const InboundMessage& m) { return m.kind == InboundMessage::Kind::kServerRequest; });
  EXPECT_EQ(approval.method, "item/commandExecution/requestApproval");
  EXPECT_EQ(approval.params["threadId"], thread);
  // The runtime numbers its own requests from 0; the id goes back exactly as it came.
  auto answered = async::block_on(
      rt, respond_to_server_request(client->transport, approval.id, {{"decision", "accept"}}));
  ASSERT_TRUE(answered);
  // The resolution must carry the same id as the request it answers.
  auto resolved = wait_for(method_is("serverRequest/resolved"));
  EXPECT_EQ(resolved.params["requestId"], approval.id);
  auto completed = wait_for(method_is("turn/completed"));
  EXPECT_EQ(completed.params["turn"]["status"], "completed");
  // The command ran: its output went back to the model with the second request.
  auto requests = provider.requests();
  ASSERT_GE(requests.size(), 2u);
  // requests[1] is the model call made after the command ran; the echo output "approved-run" must
  // appear in it.
  EXPECT_NE(requests[1].dump().find("approved-run"), std::string::npos);
}

// A hanging answer keeps the turn open until interrupted. Waiting for turn/started first makes
// sure the turn is running before turn/interrupt names it.
TEST_F(RealRuntimeTest, AnInterruptSettlesTheTurn) {
  provider.answer_with({ModelAnswer::hang()});
  const std::string thread = start_thread();
  const std::string turn = start_turn(thread, "Think forever");
  wait_for(method_is("turn/started"));
  auto interrupted = call("turn/interrupt", {{"threadId", thread}, {"turnId", turn}});
  ASSERT_TRUE(interrupted) << interrupted.error().text();
  auto completed = wait_for(method_is("turn/completed"));
  EXPECT_EQ(completed.params["turn"]["id"], turn);
  EXPECT_EQ(completed.params["turn"]["status"], "interrupted");
}

// The configuration home as the program writes it: the catalogue, the provider tables and the
// MCP section, with the provider reached as the custom endpoint.
struct WrittenHomeTest : RealRuntimeTest {
  // Writes the home through the program's own writers instead of the provider's helper. The
  // provider settings for "custom" are then ensured with the fake provider's URL and key. The
  // environment returned is whatever the runtime stored in provider_env, so the key reaches the
  // child as it would in the program.
  std::map<std::string, std::string> prepare_home() override {
    install_config_home(runtime, write_codex_config(runtime.codex_home.parent_path()));
    store::Settings settings;
    settings.custom_base_url = provider.base_url();
    settings.openai_api_key = "test-key";
    // As a turn on the custom provider asks for it.
    auto ensured = async::block_on(rt, ensure_codex_provider_config(runtime, settings, "custom"));
    EXPECT_TRUE(ensured) << ensured.error().text();
    return *async::block_on(rt, runtime.provider_env->lock());
  }
};

// The thread is started with the parameters the program builds for a custom-provider thread at the
// default permission level. The test checks that the catalogue model name and its written
// instructions reach the provider.
TEST_F(WrittenHomeTest, ACatalogueModelRunsATurnThroughTheCustomProvider) {
  const ThreadSettings settings{
      .workspace = workspace.string(),
      .provider_id = "custom",
      .model_id = "deepseek-v4-flash",
      .developer_instructions = base_developer_instructions("custom", "deepseek-v4-flash"),
      .indices = thread_indices(PermissionLevel::kDefault, false)};
  auto started = call("thread/start", build_thread_params(settings));
  ASSERT_TRUE(started) << started.error().text();
  const std::string thread = (*started)["thread"]["id"].get<std::string>();
  const std::string turn = start_turn(thread, "Say hello");
  auto completed = wait_for(method_is("turn/completed"));
  EXPECT_EQ(completed.params["turn"]["id"], turn);
  EXPECT_EQ(completed.params["turn"]["status"], "completed");
  EXPECT_EQ(deltas(), "Hello world");
  auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["model"], "deepseek-v4-flash");
  // The instructions came from the written catalogue, with the product's identity.
  const std::string sent = requests[0].dump();
  EXPECT_NE(sent.find("You are Ondrelle, the desktop AI work partner in Velmora Vido."),
            std::string::npos);
  EXPECT_NE(sent.find("As Ondrelle,"), std::string::npos);
}

// One whole interactive turn as the chat send path runs it: the test registers the turn as
// that path does and reads the turn's events as its pump would, answering the approval through
// `respond_permission`.
struct RealTurnTest : RealRuntimeTest {
  std::shared_ptr<store::MainConnection> db;

  // Replaces the base SetUp entirely: no launch() here, so `client` stays null and the base
  // TearDown stops nothing. The test body starts and stops its own app server. The canonical
  // workspace path is the single value later handed to thread/start, the capture and the review.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(test_support::pinned_codex_executable()))
        << "the pinned runtime is missing: run scripts/install-deps.sh";
    runtime.codex_path = test_support::pinned_codex_executable();
    std::filesystem::create_directories(workspace);
    workspace = std::filesystem::canonical(workspace);
    provider.write_codex_config(runtime.codex_home);
    db = std::make_shared<store::MainConnection>(*store::open_main_database(profile.root));
    auto conn = db->lock_blocking();
    // The schema must exist before session "S" is ensured. The capture, the approvals and the
    // token totals all refer to that session.
    ASSERT_TRUE(store::db_migrate_schema(*conn));
    ASSERT_TRUE(store::db_ensure_session(*conn, "S", "title", "desktop"));
  }

  // Blocks on one coroutine; it is used for the whole turn and for the final lock on
  // turn_captures.
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt, std::move(task));
  }
};

// The command writes into the workspace only after approval. The later checks follow that one file
// through the capture, the journal review and the session's token totals.
TEST_F(RealTurnTest, AnApprovedShellCommandWritesAFileThatTheCaptureRecords) {
  provider.answer_with({ModelAnswer::tool_call("exec_command",
                                               {{"cmd", "printf made-by-the-agent > made.txt"},
                                                {"sandbox_permissions", "require_escalated"},
                                                {"justification", "the test asks for a file"}},
                                               "call_1"),
                        ModelAnswer::message("Done")});
  auto events = run([](CodexRuntime runtime, std::shared_ptr<store::MainConnection> db,
                       std::string ws) -> async::Task<std::vector<AgentEvent>> {
    // The provider key and the usage database are put in place before the app server starts.
    std::map<std::string, std::string> env;
    env[FakeModelProvider::kKeyVariable] = "test-key";
    {
      auto slot = co_await runtime.provider_env->lock();
      *slot = std::move(env);
    }
    {
      auto slot = co_await runtime.usage_db->lock();
      *slot = db;
    }
    // The capture begins before the app server and the turn start. Its record is stored under the
    // capture's turn key, and the other fields are filled in as they become known.
    auto capture = co_await file_journal::begin_turn_capture(ws, "S", *runtime.clock);
    const std::string key = capture.turn_key;
    {
      SessionCapture record;
      record.capture = capture;
      auto records = co_await runtime.turn_captures->lock();
      (*records)[key] = std::move(record);
    }

    // `generation` identifies this app server instance; the capture record, the approval policy,
    // the active turn and the session map all store it.
    auto client = co_await start_app_server(runtime);
    if (!client) throw std::runtime_error(client.error().text());
    const std::uint64_t generation = (*client)->generation;
    json thread_params = json::object();
    thread_params["cwd"] = ws;
    auto thread = co_await app_server_call((*client)->transport, "thread/start", thread_params);
    if (!thread || !json_thread_id(*thread)) throw std::runtime_error("thread/start failed");
    const std::string thread_id = *json_thread_id(*thread);
    {
      auto records = co_await runtime.turn_captures->lock();
      auto& record = records->at(key);
      record.generation = generation;
      record.thread_id = thread_id;
      record.running = true;
    }

    // Registered as the send path does, in this order.
    auto state = std::make_shared<TurnState>();
    auto channel = async::make_channel<AgentEvent>();
    auto rx = std::move(channel.second);
    {
      // With every confirmation on, the escalated shell command reaches the pump as a
      // PermissionRequest instead of running unasked.
      ApprovalPolicy policy;
      policy.turn_state = state;
      policy.generation = generation;
      policy.confirm_shell_commands = policy.confirm_file_writes = policy.confirm_mcp_tool_calls =
          true;
      auto policies = co_await runtime.approval_policies->lock();
      (*policies)[thread_id] = policy;
    }
    {
      // The active turn owns the sending end; `rx` stays here as the pump's receiving end.
      ActiveTurn active;
      active.turn_state = state;
      active.generation = generation;
      active.events_tx = std::move(channel.first);
      auto turns = co_await runtime.active_turns->lock();
      (*turns)[thread_id] = std::move(active);
    }
    {
      // Maps (generation, thread id) to session "S", so events of this thread are tied to the
      // session.
      auto sessions = co_await runtime.thread_sessions->lock();
      (*sessions)[std::make_pair(generation, thread_id)] = "S";
    }

    json turn_params = json::object();
    turn_params["threadId"] = thread_id;
    json input = json::object();
    input["type"] = "text";
    input["text"] = "Write the file";
    turn_params["input"] = json::array();
    turn_params["input"].push_back(std::move(input));
    auto turn = co_await app_server_call((*client)->transport, "turn/start", turn_params);
    if (!turn || !json_turn_id(*turn)) throw std::runtime_error("turn/start failed");
    const std::string turn_id = *json_turn_id(*turn);
    // Events that arrived before the turn id was known wait in pending_events. They are swapped
    // out under the lock, and each batch whose id is absent or equal to this turn's id is released
    // to the turn.
    std::vector<std::pair<std::optional<std::string>, std::vector<AgentEvent>>> buffered;
    {
      auto turns = co_await runtime.active_turns->lock();
      auto& active = turns->at(thread_id);
      active.turn_id = turn_id;
      buffered.swap(active.pending_events);
    }
    for (auto& [id, batch] : buffered) {
      if (!id || *id == turn_id) {
        // Named first: g++ 12 may destroy a temporary built inside a co_await twice.
        const TurnIdentity identity{state, generation};
        co_await release_active_turn(runtime, thread_id, std::move(batch), identity);
      }
    }
    // If the capture record already lists this turn as completed when its turn id is stored, the
    // capture is finalized here.
    bool completed_first = false;
    {
      auto records = co_await runtime.turn_captures->lock();
      auto& record = records->at(key);
      record.turn_id = turn_id;
      completed_first = record.completed_turns.contains(turn_id);
    }
    if (completed_first) (void)co_await finalize_turn_file_capture(runtime, key);

    // The pump: answer the approval as the user would, stop at the end of the turn.
    std::vector<AgentEvent> seen;
    // Ends on a closed channel or on the first terminal event. Every PermissionRequest is answered
    // with approval at once, as a user clicking allow.
    for (;;) {
      auto event = co_await rx.recv();
      if (!event) break;
      seen.push_back(*event);
      if (auto* ask = std::get_if<ev::PermissionRequest>(&*event)) {
        auto answered = co_await respond_permission(runtime, ask->request_id, true, false);
        if (!answered) throw std::runtime_error(answered.error().text());
      }
      if (is_terminal_event(*event)) break;
    }
    (void)co_await stop_runtime_for_safety(runtime, *client, kReasonRuntimeShutDown);
    co_return seen;
  }(runtime, db, workspace.string()));

  // position() yields types.size() for a type that never arrived, so each EXPECT_LT also fails
  // when either event is missing.
  std::vector<std::string> types;
  for (const auto& e : events) types.emplace_back(store::agent_event_type(e));
  auto position = [&](std::string_view type) {
    return std::find(types.begin(), types.end(), type) - types.begin();
  };
  // Space-joined event types, printed with each failed check to show the whole sequence.
  const std::string all = [&] {
    std::string s;
    for (const auto& t : types) s += t + " ";
    return s;
  }();
  // The expected shape: run_status "thinking", a text segment start, then the approval request
  // before its resolution. The tool end comes after that and before the text delta, and run_status
  // "closing" is second to last, with done last.
  ASSERT_GE(types.size(), 6u) << all;
  EXPECT_EQ(types[0], "run_status") << all;
  EXPECT_EQ(types[1], "text_segment_start") << all;
  EXPECT_EQ(std::get<ev::RunStatus>(events[0]).phase, "thinking");
  EXPECT_LT(position("permission_request"), position("permission_resolved")) << all;
  EXPECT_LT(position("permission_resolved"), position("tool_end")) << all;
  EXPECT_LT(position("tool_end"), position("text_delta")) << all;
  // Only checks that a context_usage event arrived somewhere.
  EXPECT_LT(position("context_usage"), static_cast<long>(types.size())) << all;
  EXPECT_EQ(types[types.size() - 2], "run_status") << all;
  EXPECT_EQ(std::get<ev::RunStatus>(events[types.size() - 2]).phase, "closing");
  EXPECT_EQ(types.back(), "done") << all;
  const auto& ask = std::get<ev::PermissionRequest>(events[position("permission_request")]);
  EXPECT_EQ(ask.tool_name, "shell");
  const auto& end = std::get<ev::ToolEnd>(events[position("tool_end")]);
  EXPECT_EQ(end.name, "shell");
  EXPECT_FALSE(end.is_error) << end.result;
  const auto& done = std::get<ev::Done>(events.back());
  // A positive input token count shows the provider's usage reached the done event.
  EXPECT_GT(done.total_input_tokens, 0u);

  std::ifstream made(workspace / "made.txt");
  std::string text((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "made-by-the-agent");

  // The capture record for this turn has been removed by the end of the turn.
  EXPECT_TRUE(run(runtime.turn_captures->lock())->empty());
  // The review of session "S" must show a finished capture with one change, made.txt, as added.
  auto review = file_journal::build_journal_review(workspace.string(), "S", std::nullopt, *clock);
  ASSERT_TRUE(review) << review.error().text();
  EXPECT_EQ(review->status, "complete");
  EXPECT_FALSE(review->capture_active);
  ASSERT_EQ(review->changes.size(), 1u);
  EXPECT_EQ(review->changes[0].path, "made.txt");
  EXPECT_EQ(review->changes[0].kind, "added");

  // The session row's totals must equal the done event's, written as "input|output".
  auto conn = db->lock_blocking();
  EXPECT_EQ(store::testing::rows_of(
                *conn, "SELECT total_input_tokens, total_output_tokens FROM sessions WHERE id='S'"),
            std::vector<std::string>{std::to_string(done.total_input_tokens) + "|" +
                                     std::to_string(done.total_output_tokens)});
}

// A background run through the pinned runtime's "exec" mode, with the program's own
// configuration home and the fake provider as the custom endpoint: the model asks for a shell
// command that writes a file, the run ends, and the turn's journal holds the file.
class RealBackgroundRunTest : public testing::RunFixture {
 protected:
  // The fake provider the background-run tests point the custom endpoint at.
  FakeModelProvider provider;
};

TEST_F(RealBackgroundRunTest, ABackgroundRunWritesAFileAndTheTurnIsJournalled) {
  ASSERT_TRUE(std::filesystem::exists(test_support::pinned_codex_executable()))
      << "the pinned runtime is missing: run scripts/install-deps.sh";
  runtime->codex_path = test_support::pinned_codex_executable();
  {
    // Settings are changed under their lock before the run reads them.
    auto settings = state_->settings->lock_blocking();
    settings->provider = "custom";
    settings->custom_base_url = provider.base_url();
    settings->openai_api_key = "test-key";
  }
  // No escalation is asked for here; the run's full-access level lets the command run without
  // approval.
  provider.answer_with(
      {ModelAnswer::tool_call("exec_command", {{"cmd", "printf made > made.txt"}}, "call_1"),
       ModelAnswer::message("Wrote it")});
  BackgroundRunOptions options;
  options.allow_outside_workspace = true;
  options.permission_level = PermissionLevel::kFullAccess;
  // Two layers: `out` is empty when kWaitLimit passed, and `*out` holds the run's own result or
  // error.
  auto out = async::block_on(
      runtime_, platform::with_time_limit(
                    *platform::system_clock(), kWaitLimit,
                    run_background_agent(state_, "real-1", "Make a file", "debug", options)));
  ASSERT_TRUE(out) << "the run did not end in time";
  ASSERT_TRUE(*out) << out->error().text();
  EXPECT_EQ((*out)->text, "Wrote it");
  EXPECT_TRUE((*out)->thread_id.has_value());
  std::ifstream made(default_ws_ / "made.txt");
  std::string content((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "made");
  // One journalled turn, keyed by the run's session id, with status complete.
  EXPECT_EQ(journal_turns(default_ws_), std::vector<std::string>{"real-1|complete"});
  auto conn = store::testing::open_shared(std::filesystem::canonical(default_ws_) / ".ondrelle" /
                                          "journal.db");
  ASSERT_TRUE(conn);
  // Only an "after" phase row is recorded for made.txt, no "before" row.
  EXPECT_EQ(store::testing::rows_of(*conn,
                                    "SELECT phase || ':' || path FROM journal_v2_files "
                                    "WHERE path LIKE '%made.txt' ORDER BY phase"),
            std::vector<std::string>{"after:made.txt"});
  EXPECT_EQ(rows("SELECT role FROM messages WHERE session_id = 'real-1' ORDER BY rowid"),
            (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(rows("SELECT status FROM sessions WHERE id = 'real-1'"),
            std::vector<std::string>{"idle"});
  // The runtime makes its installation id readable to others at each start; the run narrows it.
  ASSERT_TRUE(std::filesystem::exists(runtime->codex_home / "installation_id"));
  // Owner read and write only, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(runtime->codex_home / "installation_id").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A provider that accepts the connection and never answers: the runtime waits for its answer
// without end, so the run's own watch ends it with an error that says so (here after a short
// limit, on the real clock), and the session's next run, on a provider that answers, is
// answered.
TEST_F(RealBackgroundRunTest, ARunWhoseProviderNeverAnswersEndsWithThatErrorAndTheNextIsAnswered) {
  ASSERT_TRUE(std::filesystem::exists(test_support::pinned_codex_executable()))
      << "the pinned runtime is missing: run scripts/install-deps.sh";
  runtime->codex_path = test_support::pinned_codex_executable();
  // Real clock and a 5-second silence limit, so the silent provider's run ends in about five
  // seconds of real time. The expected error text names those 5 seconds.
  runtime->clock = platform::system_clock().get();
  runtime->exec_limits.silence_limit = 5s;
  test_support::SilentModelProvider silent;
  // Replaces only the provider fields of the settings, so both runs share every other setting.
  auto use_provider = [&](const std::string& base_url) {
    auto settings = state_->settings->lock_blocking();
    settings->provider = "custom";
    settings->custom_base_url = base_url;
    settings->openai_api_key = "test-key";
  };
  // Both runs use session "silent-1", so the second shows the same session recovers after the
  // failed run. A timeout throws, and the run's result is returned either way.
  auto run_once = [&] {
    auto out = async::block_on(
        runtime_, platform::with_time_limit(*platform::system_clock(), kWaitLimit,
                                            run_background_agent(state_, "silent-1", "Say hello",
                                                                 "debug", BackgroundRunOptions{})));
    if (!out) throw std::runtime_error("the run did not end in time");
    return std::move(*out);
  };

  use_provider(silent.base_url());
  auto failed = run_once();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the model provider did not answer within 5 seconds");
  // At least one accepted connection shows the runtime did reach the silent provider before giving
  // up.
  EXPECT_GE(silent.accepted(), 1u);

  use_provider(provider.base_url());
  auto answered = run_once();
  ASSERT_TRUE(answered) << answered.error().text();
  // The working provider's default reply arrives whole.
  EXPECT_EQ(answered->text, "Hello world");
}

}  // namespace
}  // namespace vv::codex_runtime
