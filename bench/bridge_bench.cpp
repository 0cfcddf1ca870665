// Round trips per second through the loopback bridge, from one socket and from eight at once,
// beside a bare Beast WebSocket echo server on one thread, measured the same way in the same run
// (the bridge serves sockets from up to four threads): a synchronous command, an asynchronous
// one that never leaves its socket's bridge thread, one that takes
// the settings lock (`is_configured`) and one that reads the database (`get_messages`: a session
// and its newest message; `list_sessions`: the first session of the list). A
// 100-byte and a 5 KB answer from one socket, which must cost about the same. And how long a
// new connection's first call takes while another local user keeps reopening thousands of
// connections (run as root: the flood runs as "nobody"). And a small call's median while
// another socket lists a tree of 23,600 files.
//
//   ./build/vv_bench --benchmark_filter='Bridge|BeastEcho'
//
// The machine is shared: compare ratios of rows from the same run, for instance with
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true (medians).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "bench_db.hpp"
#include "bridge_peer.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "explorer_tree.hpp"
#include "shell/shell.hpp"
#include "shell/support/child_process.hpp"
#include "shell/support/other_user.hpp"
#include "state/app_state.hpp"
#include "store/main_connection.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The program's state for the calls: the settings and a database of 100 sessions of 10
// messages, or of `sessions` sessions without messages.
void manage_program_state(shell::Shell& shell, BenchDb& db, int sessions = 0) {
  if (sessions > 0) {
    fill_sessions(db, sessions);
  } else {
    fill_messages(db, 1000);
  }
  db.close();
  auto conn = store::open_main_database(db.folder());
  if (!conn) std::abort();
  auto state = std::make_shared<state::AppState>();
  state->db = std::make_shared<store::MainConnection>(std::move(*conn));
  state->settings = std::make_shared<state::SettingsState>();
  if (!shell.states().manage(state)) std::abort();
}

// A program-like bridge: the shell with the command table plus two cheap commands.
class BenchBridge {
 public:
  BenchBridge() {
    commands::register_all_commands(registry_);
    registry_.add(commands::kSync, "bench_sync", commands::Owner::kShell,
                  []() -> std::expected<int, std::string> { return 1; });
    registry_.add(commands::kAsync, "bench_async", commands::Owner::kShell,
                  []() -> async::Task<std::expected<int, std::string>> { co_return 1; });
    registry_.add(
        commands::kSync, "bench_text", commands::Owner::kShell,
        [](std::size_t bytes) -> std::expected<std::string, std::string> {
          return std::string(bytes, 'x');
        },
        commands::arg<std::size_t>("bytes"));
    shell_ = std::make_unique<shell::Shell>(runtime_, registry_, shell::ShellOptions{});
    manage_program_state(*shell_, db_);
    if (!shell_->start_bridge()) std::abort();
  }
  ~BenchBridge() {
    shell_->close_calls();
    runtime_.stop();
    shell_->stop_bridge();
  }
  std::uint16_t port() const { return shell_->bridge().port(); }
  const std::string& token() const { return shell_->bridge().token(); }

 private:
  BenchDb db_{"bridge-bench"};
  async::Runtime runtime_;
  commands::CommandRegistry registry_;
  std::unique_ptr<shell::Shell> shell_;
};

// A bare Beast WebSocket echo server on its own thread: the floor any bridge call stands on.
class EchoServer {
 public:
  EchoServer() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(ioc_, echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    try {
      co_await ws.async_accept(asio::use_awaitable);
      beast::flat_buffer buffer;
      while (true) {
        buffer.clear();
        co_await ws.async_read(buffer, asio::use_awaitable);
        ws.text(true);
        co_await ws.async_write(buffer.data(), asio::use_awaitable);
      }
    } catch (...) {
    }
  }

  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

BenchBridge& bridge() {
  static BenchBridge b;
  return b;
}
EchoServer& echo_server() {
  static EchoServer e;
  return e;
}

std::string call_frame(const char* cmd, const char* args = "{}") {
  return std::string(R"({"type":"call","id":1,"cmd":")") + cmd + R"(","args":)" + args + "}";
}

void run_round_trips(benchmark::State& state, std::uint16_t port, const std::string& token,
                     const std::string& frame) {
  BridgePeer client(port, token);
  for (auto _ : state) client.round_trip(frame);
  state.SetItemsProcessed(state.iterations());
}

void BM_BridgeSyncCall(benchmark::State& state) {
  run_round_trips(state, bridge().port(), bridge().token(), call_frame("bench_sync"));
}
void BM_BridgeAsyncCall(benchmark::State& state) {
  run_round_trips(state, bridge().port(), bridge().token(), call_frame("bench_async"));
}
void BM_BridgeSettingsLockCall(benchmark::State& state) {
  run_round_trips(state, bridge().port(), bridge().token(), call_frame("is_configured"));
}
void BM_BridgeDatabaseCall(benchmark::State& state) {
  run_round_trips(state, bridge().port(), bridge().token(),
                  call_frame("get_messages", R"({"sessionId":"s007","limit":1})"));
}
void BM_BridgeListSessionsCall(benchmark::State& state) {
  run_round_trips(state, bridge().port(), bridge().token(),
                  call_frame("list_sessions", R"({"limit":1})"));
}
// The same call with an answer of about 100 bytes and of about 5 KB.
void BM_BridgeReplyBytes(benchmark::State& state) {
  const auto args = R"({"bytes":)" + std::to_string(state.range(0)) + "}";
  run_round_trips(state, bridge().port(), bridge().token(), call_frame("bench_text", args.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_BeastEcho(benchmark::State& state) {
  run_round_trips(state, echo_server().port(), "", call_frame("bench_sync"));
}

// The same asynchronous calls without sockets, on the thread that takes them: the dispatcher
// starts the body there, as on the bridge thread, and with the database lock free the body, its
// reply and the encoding all run there (the other threads stay idle, so CPU time is this one's).
class DispatchBed {
 public:
  explicit DispatchBed(int sessions = 0) {
    commands::register_all_commands(registry_);
    registry_.add(commands::kAsync, "bench_async", commands::Owner::kShell,
                  []() -> async::Task<std::expected<int, std::string>> { co_return 1; });
    manage_program_state(*shell_, db_, sessions);
  }
  ~DispatchBed() { runtime_.stop(); }

  // False when the call answered with an error or not before `invoke` returned.
  bool call(const char* name, const nlohmann::json& args) {
    bool ok = false;
    dispatcher_.invoke(
        {name, args, "main", [&ok](commands::CommandResult r) { ok = r.has_value(); }});
    return ok;
  }

 private:
  BenchDb db_{"dispatch-bench"};
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  commands::CommandRegistry registry_;
  std::unique_ptr<shell::Shell> shell_ =
      std::make_unique<shell::Shell>(runtime_, registry_, shell::ShellOptions{});
  commands::Dispatcher dispatcher_{registry_, runtime_, *shell_};
};

void run_dispatched(benchmark::State& state, const char* name, const nlohmann::json& args,
                    int sessions = 0) {
  DispatchBed bed(sessions);
  for (auto _ : state) {
    if (!bed.call(name, args)) {
      state.SkipWithError("the call failed or did not answer on the calling thread");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DispatchAsyncCall(benchmark::State& state) {
  run_dispatched(state, "bench_async", nlohmann::json::object());
}
void BM_DispatchDatabaseCall(benchmark::State& state) {
  run_dispatched(state, "get_messages", {{"sessionId", "s007"}, {"limit", 1}});
}
// A page of ten sessions out of 10 and out of 10,000: it must cost the same.
void BM_DispatchListSessions(benchmark::State& state) {
  run_dispatched(state, "list_sessions", {{"limit", 10}}, static_cast<int>(state.range(0)));
}

// `is_configured` from one socket, one call at a time, while another socket keeps listing a
// tree of 23,600 files (`ide_list_files`): the listing runs on the blocking pool, so the small
// call's median (p50_us) stays that of BM_BridgeSettingsLockCall.
void BM_BridgeSmallCallDuringTreeListing(benchmark::State& state) {
  const std::string tree = explorer_tree().string();
  std::atomic<bool> stop{false};
  std::atomic<int> listings{0};
  std::thread lister([&] {
    BridgePeer peer(bridge().port(), bridge().token());
    const std::string frame =
        R"({"type":"call","id":2,"cmd":"ide_list_files","args":{"projectDir":")" + tree + R"("}})";
    while (!stop) {
      peer.round_trip(frame);
      ++listings;
    }
  });
  while (listings == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  BridgePeer client(bridge().port(), bridge().token());
  const auto frame = call_frame("is_configured");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    client.round_trip(frame);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
            .count());
  }
  stop = true;
  lister.join();
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["listings"] = listings.load();
  state.SetItemsProcessed(state.iterations());
}

// Connect, admission and one call, while another user holds 3,000 connections to the bridge
// and keeps closing and reopening them.
void BM_BridgeCallDuringForeignFlood(benchmark::State& state) {
  auto argv = shell_test::reopening_flood_as_nobody(bridge().port(), 3000, 600);
  if (!argv) {
    state.SkipWithError("needs root, setpriv and perl");
    return;
  }
  test_support::TempProfile profile;
  shell_test::Child flood(*argv, {}, profile.root);
  if (!test_support::wait_until(
          [&] { return flood.out().find("reopened 1000\n") != std::string::npos; },
          std::chrono::seconds(60))) {
    state.SkipWithError("the flood did not start");
    return;
  }
  const auto frame = call_frame("bench_sync");
  for (auto _ : state) {
    BridgePeer client(bridge().port(), bridge().token());
    client.round_trip(frame);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BeastEcho)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BridgeSyncCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BridgeAsyncCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BridgeSettingsLockCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BridgeDatabaseCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BridgeListSessionsCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DispatchAsyncCall);
BENCHMARK(BM_DispatchDatabaseCall);
BENCHMARK(BM_DispatchListSessions)->Arg(10)->Arg(10000);
BENCHMARK(BM_BridgeReplyBytes)->Arg(100)->Arg(5000)->UseRealTime();
BENCHMARK(BM_BridgeSmallCallDuringTreeListing)->UseRealTime();
BENCHMARK(BM_BridgeCallDuringForeignFlood)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vv::bench
