// The core's own time for one chat message: `codex_chat_send` through the command dispatcher
// until its answer, which comes once the runtime has read the "turn/start" line and answered it
// (the scripted fake answers at once, so the time is the core's work plus two pipe hops). The
// app-server is already running and the thread already bound, as for every message after a
// session's first. The argument is the number of files in the workspace, which the file
// journal snapshots before the turn starts: 0 leaves the capture out, 1000 takes it in.
//
// Every send commits to the main database and the journal; on a disk, their syncs dominate.
// The core's own time shows with the profile on a memory file system:
//
//   TMPDIR=/dev/shm ./build/vv_bench --benchmark_filter=ChatSend
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/init_app_state.hpp"
#include "async/runtime.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "commands/registry.hpp"
#include "program.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "store/session_store.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_profile.hpp"

namespace vv::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The started application with the chat commands, the scripted fake as its runtime, one
// session bound to a workspace of `files` files, and a count of finished turns.
class ChatSendBed {
 public:
  explicit ChatSendBed(int files) {
    auto json_line = [](const std::string& method, json params) {
      return json{{"notify", {{"method", method}, {"params", std::move(params)}}}};
    };
    json on;
    on["thread/start"] = json::array({{{"result", {{"thread", {{"id", "th-1"}}}}}}});
    on["turn/start"] = json::array(
        {{{"result", {{"turn", {{"id", "tu-1"}}}}}},
         json_line("turn/completed",
                   {{"threadId", "th-1"}, {"turn", {{"id", "tu-1"}, {"status", "completed"}}}})});
    fake_.script({{"on", on}});

    auto state = app::init_app_state(*shell_);
    if (!state) vv::bench::setup_failed("chat send bench", state.error());
    state_ = *state;
    commands::register_chat_commands(registry_);
    shell_->states().manage(state_);
    auto written = codex_runtime::write_codex_config(profile_.roaming_dir());
    if (!written) vv::bench::setup_failed("chat send bench", written.error().text());
    runtime_ = std::make_shared<codex_runtime::CodexRuntime>(codex_runtime::CodexRuntime::create(
        rt_, *platform::system_clock(), profile_.roaming_dir() / "codex-home"));
    codex_runtime::install_config_home(*runtime_, written);
    runtime_->codex_path = test_support::FakeCodex::executable();
    shell_->states().manage(runtime_);
    {
      auto settings = state_->settings->lock_blocking();
      settings->provider = "velmora";
      settings->confirm_shell_commands = false;
      settings->confirm_file_writes = false;
    }
    {
      auto conn = state_->db->lock_blocking();
      if (!store::db_ensure_session(*conn, "S", "bench", "chat"))
        vv::bench::setup_failed("chat send bench", "session row");
    }
    fs::create_directories(workspace_);
    for (int i = 0; i < files; ++i) {
      const auto dir = workspace_ / ("d" + std::to_string(i % 20));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << std::string(512, 'x') << i;
    }
    workspace_ = fs::canonical(workspace_);
    shell_->bus().listen([this](const shell::BusEvent& e) {
      if (e.name != "agent_broadcast" || e.frame.find("\"done\"") == std::string::npos) return;
      std::lock_guard lock(mutex_);
      ++done_;
      changed_.notify_all();
    });
  }
  ~ChatSendBed() { rt_.stop(); }

  // One send; true when it was answered with the turn's ids.
  bool send() {
    std::promise<commands::CommandResult> reply;
    auto answer = reply.get_future();
    json args = {{"sessionId", "S"}, {"content", "hello"}, {"workspaceRoot", workspace_}};
    if (!dispatcher_.invoke(
            {"codex_chat_send", std::move(args), "main",
             [&reply](commands::CommandResult r) { reply.set_value(std::move(r)); }})) {
      return false;
    }
    auto r = answer.get();
    return r && r->text.find("tu-1") != std::string::npos;
  }

  // Waits until `n` turns have finished and the session's turn records are released.
  bool settle(std::uint64_t n) {
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, 20s, [&] { return done_ >= n; })) return false;
    }
    for (int i = 0; i < 20'000; ++i) {
      auto keys = async::block_on(rt_, codex_runtime::registry_keys(*runtime_));
      const bool free = !keys.sessions.contains("S");
      if (free) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  test_support::TempProfile profile_;
  test_support::FakeCodex fake_;
  async::Runtime rt_{{.workers = 2, .blocking_threads = 2}};
  commands::CommandRegistry registry_;
  std::unique_ptr<shell::Shell> shell_ =
      std::make_unique<shell::Shell>(rt_, registry_, shell::ShellOptions{});
  commands::Dispatcher dispatcher_{registry_, rt_, *shell_};
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<codex_runtime::CodexRuntime> runtime_;
  fs::path workspace_ = profile_.root / "ws";
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t done_ = 0;
};

void BM_ChatSendToTurnStart(benchmark::State& state) {
  ChatSendBed bed(static_cast<int>(state.range(0)));
  // The first message starts the app-server and the thread: not measured.
  if (!bed.send() || !bed.settle(1)) vv::bench::setup_failed("chat send bench", "first turn");
  std::uint64_t turns = 1;
  for (auto _ : state) {
    if (!bed.send()) {
      state.SkipWithError("a send failed");
      break;
    }
    state.PauseTiming();
    if (!bed.settle(++turns)) {
      state.SkipWithError("a turn did not finish");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChatSendToTurnStart)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vv::bench
