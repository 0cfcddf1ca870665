// Round trips per second through the loopback bridge: a synchronous and an asynchronous
// command, from one socket and from eight at once, beside a bare Beast WebSocket echo server
// measured the same way in the same run. And how long a new connection's first call takes
// while another local user keeps reopening thousands of connections (run as root: the flood
// runs as "nobody").
//
//   ./build/vv_bench --benchmark_filter=Bridge
#include <benchmark/benchmark.h>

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

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "bridge_peer.hpp"
#include "commands/register/registrations.hpp"
#include "shell/shell.hpp"
#include "shell/support/child_process.hpp"
#include "shell/support/other_user.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A program-like bridge: the shell with the command table plus two cheap commands.
class BenchBridge {
 public:
  BenchBridge() {
    commands::register_all_commands(registry_);
    registry_.add(commands::kSync, "bench_sync", commands::Owner::kShell,
                  []() -> std::expected<int, std::string> { return 1; });
    registry_.add(commands::kAsync, "bench_async", commands::Owner::kShell,
                  []() -> async::Task<std::expected<int, std::string>> { co_return 1; });
    shell_ = std::make_unique<shell::Shell>(runtime_, registry_, shell::ShellOptions{});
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

std::string call_frame(const char* cmd) {
  return std::string(R"({"type":"call","id":1,"cmd":")") + cmd + R"(","args":{}})";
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
void BM_BeastEcho(benchmark::State& state) {
  run_round_trips(state, echo_server().port(), "", call_frame("bench_sync"));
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
BENCHMARK(BM_BridgeCallDuringForeignFlood)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vv::bench
