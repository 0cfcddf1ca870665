// JSON-RPC round trips with the scripted fake runtime (one and 64 requests in flight), and the
// cost of redacting one 12,000-byte runtime output.
#include <benchmark/benchmark.h>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "codex_runtime/client.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/redaction.hpp"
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
