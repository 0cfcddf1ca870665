// JSON-RPC round trips with the scripted fake runtime (one and 64 requests in flight), a turn
// streaming 100,000 text deltas through the dispatch task to the turn's channel, and the cost
// of redacting one 12,000-byte runtime output.
#include <benchmark/benchmark.h>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "codex_runtime/client.hpp"
#include "codex_runtime/dispatch.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/redaction.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "support/fake_codex.hpp"

namespace vv::codex_runtime {
namespace {

using nlohmann::json;

struct FakeConnection {
  test_support::FakeCodex fake;
  async::Runtime rt{{.workers = 2, .blocking_threads = 1}};
  CodexRuntime runtime = CodexRuntime::create(rt, *platform::system_clock(), fake.dir / "home");
  std::shared_ptr<AppServerClient> client;

  FakeConnection() {
    runtime.codex_path = test_support::FakeCodex::executable();
    auto launched = async::block_on(rt, launch_app_server(runtime, {}));
    if (!launched) throw std::runtime_error(launched.error().text());
    client = *launched;
  }
};

async::Task<std::size_t> round_trips(std::shared_ptr<AppServerTransport> transport,
                                     std::size_t in_flight) {
  auto [tx, rx] = async::make_channel<bool>();
  for (std::size_t i = 0; i < in_flight; ++i) {
    async::spawn_detached(
        transport->runtime(),
        [](std::shared_ptr<AppServerTransport> t, async::Sender<bool> done) -> async::Task<void> {
          auto answer = co_await app_server_request(t, "ping", json::object());
          done.send(answer.has_value());
        }(transport, tx));
  }
  tx.reset();
  std::size_t ok = 0;
  while (auto answered = co_await rx.recv()) ok += *answered ? 1 : 0;
  co_return ok;
}

void BM_JsonRpcRoundTrips(benchmark::State& state) {
  FakeConnection connection;
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto ok = async::block_on(connection.rt, round_trips(connection.client->transport, in_flight));
    if (ok != in_flight) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_JsonRpcRoundTrips)->Arg(1)->Arg(64)->UseRealTime();

// The whole path of a notification: the fake writes the line, the reader sorts it, the
// dispatch task builds its batch, routes it and sends it on the turn's channel.
constexpr int kDeltas = 100'000;

void BM_DispatchDeltas(benchmark::State& state) {
  test_support::FakeCodex fake;
  // json::array: a lone braced object would be taken as the rule itself, not a list of one.
  fake.script({{"on", {{"say", json::array({{{"lines_from_params", true}}})}}}});
  async::Runtime rt{{.workers = 2, .blocking_threads = 1}};
  CodexRuntime runtime = CodexRuntime::create(rt, *platform::system_clock(), fake.dir / "home");
  runtime.codex_path = test_support::FakeCodex::executable();
  auto started = async::block_on(rt, start_app_server(runtime));
  if (!started) throw std::runtime_error(started.error().text());
  auto client = *started;
  auto [tx, rx] = async::make_channel<AgentEvent>();
  ApprovalPolicy policy;
  policy.turn_state = std::make_shared<TurnState>();
  policy.generation = client->generation;
  const TurnIdentity identity{policy.turn_state, policy.generation};
  async::block_on(rt, install_route(runtime, "S", "t", std::move(policy), tx));
  (void)async::block_on(rt, record_turn_id(runtime, "", "t", identity, "u"));
  tx.reset();
  const std::string line =
      json{{"method", "item/agentMessage/delta"},
           {"params", {{"threadId", "t"}, {"turnId", "u"}, {"delta", "a few words "}}}}
          .dump();
  for (auto _ : state) {
    auto received = async::block_on(
        rt,
        [](std::shared_ptr<AppServerTransport> t, async::Receiver<AgentEvent>& events,
           std::string line) -> async::Task<int> {
          json params = {{"lines", json::array({line})}, {"times", kDeltas}};
          auto said = co_await app_server_request(t, "say", std::move(params));
          if (!said) co_return 0;
          // No co_await in a short-circuit loop condition: g++ 12 evaluates it regardless.
          int n = 0;
          while (n < kDeltas) {
            auto event = co_await events.recv();
            if (!event) break;
            ++n;
          }
          co_return n;
        }(client->transport, rx, line));
    if (received != kDeltas) state.SkipWithError("deltas went missing");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDeltas);
}
BENCHMARK(BM_DispatchDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RedactRuntimeOutput(benchmark::State& state) {
  std::string text;
  while (text.size() < 12000) {
    text += "\x1b[32mok\x1b[0m line of command output with a path /usr/lib/x86_64-linux-gnu\r\n";
    text += "export OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwxyz0123 # set for the run\n";
  }
  text.resize(12000);
  for (auto _ : state) benchmark::DoNotOptimize(redact_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 12000);
}
BENCHMARK(BM_RedactRuntimeOutput);

}  // namespace
}  // namespace vv::codex_runtime
