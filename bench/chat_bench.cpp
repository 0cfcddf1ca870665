// The chat turn's two busiest writers: agent events through the loopback bridge to one
// connected page, and the execution rows of one turn in the main database.
//
//   ./build/vv_bench --benchmark_filter=Chat
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent_core/agent_events.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "bench_db.hpp"
#include "bench_page.hpp"
#include "chat/execution_events.hpp"
#include "commands/register/registrations.hpp"
#include "shell/shell.hpp"
#include "store/main_connection.hpp"
#include "util/uuid.hpp"

namespace vv::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace ev = store::agent_event;

// A page connected to the bridge that reads every event frame on its own thread and counts it.
class EventReader {
 public:
  EventReader(std::uint16_t port, const std::string& token) {
    open_page(ws_, port, token, "/ws");
    thread_ = std::thread([this] { read_all(); });
  }
  ~EventReader() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    thread_.join();
  }
  // Waits until `n` frames have arrived in all; false when the connection ended first.
  bool wait_for(uint64_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return seen_ >= n || closed_; });
    return seen_ >= n;
  }

 private:
  void read_all() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) {
      buffer.clear();
      ws_.read(buffer, ec);
      std::lock_guard lock(mutex_);
      if (ec) {
        closed_ = true;
      } else {
        ++seen_;
      }
      cv_.notify_all();
    }
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t seen_ = 0;
  bool closed_ = false;
};

// 100,000 text deltas of one session, emitted in windows that stay below the bridge's limit
// for a peer that falls behind; each window is read by the page before the next starts.
void BM_ChatEmit100kAgentEventsToTheBridge(benchmark::State& state) {
  constexpr uint64_t kEvents = 100'000;
  constexpr uint64_t kWindow = 5'000;
  async::Runtime runtime;
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  shell::Shell shell(runtime, registry, shell::ShellOptions{});
  if (!shell.start_bridge()) std::abort();
  {
    EventReader page(shell.bridge().port(), shell.bridge().token());
    const std::string name = agent_core::agent_event_name(new_uuid_v4());
    const store::AgentEvent delta = ev::TextDelta{"a short piece of the assistant's answer, "};
    uint64_t sent = 0;
    for (auto _ : state) {
      for (uint64_t i = 0; i < kEvents; ++i) {
        if (!agent_core::emit_agent_event(shell.events(), name, delta)) std::abort();
        if (++sent % kWindow == 0 && !page.wait_for(sent)) std::abort();
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
  }
  shell.close_calls();
  runtime.stop();
  shell.stop_bridge();
}
BENCHMARK(BM_ChatEmit100kAgentEventsToTheBridge)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 500 rows a turn may keep, stored one at a time as the turn's pump stores them.
void BM_ChatStore500ExecutionRowsOfOneTurn(benchmark::State& state) {
  BenchDb db("chat-bench");
  db.fill(
      "INSERT INTO sessions (id, title, status, source, created_at, updated_at, message_count) "
      "VALUES ('s', 't', 'idle', 'chat', '2024-01-01T00:00:00+00:00', "
      "'2024-01-01T00:00:00+00:00', 0)");
  auto conn = store::open_main_database(db.folder());
  if (!conn) std::abort();
  store::MainConnection main(std::move(*conn));
  async::Runtime runtime;
  const nlohmann::json payload =
      store::agent_event_to_value(ev::ToolEnd{"item-1", "shell", std::string(2000, 'o'), false});
  for (auto _ : state) {
    async::block_on(runtime, [&]() -> async::Task<void> {
      const std::string turn = new_uuid_v4();
      int64_t sequence = 1;
      for (int i = 0; i < 500; ++i) {
        co_await chat::persist_execution_event(main, "s", turn, "tool_end", payload, sequence);
      }
      if (sequence != 501) std::abort();
    }());
  }
  state.SetItemsProcessed(state.iterations() * 500);
  runtime.stop();
}
BENCHMARK(BM_ChatStore500ExecutionRowsOfOneTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vv::bench
