// One whole interactive turn on the pinned agent runtime against the fake model provider: the
// model asks to run a shell command that writes a file, the approval goes to the user and is
// answered through `respond_permission`, and the turn ends with its events in order, its file
// capture complete and its usage recorded. The test stands in for the chat send path: it
// registers the turn as that path does and reads the turn's events as its pump would.
#include <gtest/gtest.h>

#include <fstream>

#include "async/runtime.hpp"
#include "codex_runtime/approvals.hpp"
#include "codex_runtime/client.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/turn_cancel.hpp"
#include "codex_runtime/turn_completion.hpp"
#include "file_journal/review.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/session_store.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_model_provider.hpp"
#include "support/temp_profile.hpp"

namespace vv::codex_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeModelProvider;
using test_support::ModelAnswer;
namespace ev = store::agent_event;

constexpr auto kWaitLimit = 90s;

std::filesystem::path pinned_codex() {
  return std::filesystem::path(VV_TEST_DATA_DIR) / ".." / ".." / "node_modules" / "@openai" /
         "codex-linux-x64" / "vendor" / "x86_64-unknown-linux-musl" / "bin" / "codex";
}

struct RealTurnTest : ::testing::Test {
  test_support::TempProfile profile;
  FakeModelProvider provider;
  async::Runtime rt{{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<platform::Clock> clock = platform::system_clock();
  CodexRuntime runtime = CodexRuntime::create(rt, *clock, profile.root / "codex-home");
  std::filesystem::path workspace;
  std::shared_ptr<store::MainConnection> db;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(pinned_codex()))
        << "the pinned runtime is missing: run scripts/install-deps.sh";
    runtime.codex_path = pinned_codex();
    std::filesystem::create_directories(profile.root / "workspace");
    workspace = std::filesystem::canonical(profile.root / "workspace");
    provider.write_codex_config(runtime.codex_home);
    db = std::make_shared<store::MainConnection>(*store::open_main_database(profile.root));
    auto conn = db->lock_blocking();
    ASSERT_TRUE(store::db_migrate_schema(*conn));
    ASSERT_TRUE(store::db_ensure_session(*conn, "S", "title", "desktop"));
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt, std::move(task));
  }
};

TEST_F(RealTurnTest, AnApprovedShellCommandWritesAFileThatTheCaptureRecords) {
  provider.answer_with({ModelAnswer::tool_call("exec_command",
                                               {{"cmd", "printf made-by-the-agent > made.txt"},
                                                {"sandbox_permissions", "require_escalated"},
                                                {"justification", "the test asks for a file"}},
                                               "call_1"),
                        ModelAnswer::message("Done")});
  auto events = run([](CodexRuntime runtime, std::shared_ptr<store::MainConnection> db,
                       std::string ws) -> async::Task<std::vector<AgentEvent>> {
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
    auto capture = co_await file_journal::begin_turn_capture(ws, "S", *runtime.clock);
    const std::string key = capture.turn_key;
    {
      SessionCapture record;
      record.capture = capture;
      auto records = co_await runtime.turn_captures->lock();
      (*records)[key] = std::move(record);
    }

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
      ApprovalPolicy policy;
      policy.turn_state = state;
      policy.generation = generation;
      policy.confirm_shell_commands = policy.confirm_file_writes = policy.confirm_mcp_tool_calls =
          true;
      auto policies = co_await runtime.approval_policies->lock();
      (*policies)[thread_id] = policy;
    }
    {
      ActiveTurn active;
      active.turn_state = state;
      active.generation = generation;
      active.events_tx = std::move(channel.first);
      auto turns = co_await runtime.active_turns->lock();
      (*turns)[thread_id] = std::move(active);
    }
    {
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
    std::vector<std::pair<std::optional<std::string>, std::vector<AgentEvent>>> buffered;
    {
      auto turns = co_await runtime.active_turns->lock();
      auto& active = turns->at(thread_id);
      active.turn_id = turn_id;
      buffered.swap(active.pending_events);
    }
    for (auto& [id, batch] : buffered) {
      if (!id || *id == turn_id) {
        co_await release_active_turn(runtime, thread_id, std::move(batch),
                                     TurnIdentity{state, generation});
      }
    }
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

  std::vector<std::string> types;
  for (const auto& e : events) types.emplace_back(store::agent_event_type(e));
  auto position = [&](std::string_view type) {
    return std::find(types.begin(), types.end(), type) - types.begin();
  };
  const std::string all = [&] {
    std::string s;
    for (const auto& t : types) s += t + " ";
    return s;
  }();
  ASSERT_GE(types.size(), 6u) << all;
  EXPECT_EQ(types[0], "run_status") << all;
  EXPECT_EQ(types[1], "text_segment_start") << all;
  EXPECT_EQ(std::get<ev::RunStatus>(events[0]).phase, "thinking");
  EXPECT_LT(position("permission_request"), position("permission_resolved")) << all;
  EXPECT_LT(position("permission_resolved"), position("tool_end")) << all;
  EXPECT_LT(position("tool_end"), position("text_delta")) << all;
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
  EXPECT_GT(done.total_input_tokens, 0u);

  std::ifstream made(workspace / "made.txt");
  std::string text((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "made-by-the-agent");

  EXPECT_TRUE(run(runtime.turn_captures->lock())->empty());
  auto review = file_journal::build_journal_review(workspace.string(), "S", std::nullopt, *clock);
  ASSERT_TRUE(review) << review.error().text();
  EXPECT_EQ(review->status, "complete");
  EXPECT_FALSE(review->capture_active);
  ASSERT_EQ(review->changes.size(), 1u);
  EXPECT_EQ(review->changes[0].path, "made.txt");
  EXPECT_EQ(review->changes[0].kind, "added");

  auto conn = db->lock_blocking();
  EXPECT_EQ(store::testing::rows_of(
                *conn, "SELECT total_input_tokens, total_output_tokens FROM sessions WHERE id='S'"),
            std::vector<std::string>{std::to_string(done.total_input_tokens) + "|" +
                                     std::to_string(done.total_output_tokens)});
}

}  // namespace
}  // namespace vv::codex_runtime
