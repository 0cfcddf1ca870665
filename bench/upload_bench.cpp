// Resumable upload throughput: a 50 MiB file sent to the fake asset library over loopback TLS
// by the upload job (hash, 8 MiB chunks each with its SHA-256, progress saved after each), and
// the same file sent to the same fake by `curl` in one request, as the yardstick of what the
// transport alone costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "account/account_commands.hpp"
#include "account/account_state.hpp"
#include "account/library_client.hpp"
#include "account/upload_commands.hpp"
#include "async/runtime.hpp"
#include "support/fake_asset_library.hpp"
#include "support/fake_portal.hpp"
#include "support/temp_profile.hpp"

namespace vv::account {
namespace {

constexpr uint64_t kFileBytes = 50ULL * 1024 * 1024;

// A signed-in program, both fakes, and the file to send.
struct UploadBench {
  test_support::TempProfile profile;
  test_support::FakePortal portal;
  test_support::FakeAssetLibrary library;
  async::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
  net::HttpClientOptions options;
  std::shared_ptr<AccountState> account;
  std::filesystem::path file = profile.root / "bench.mp4";
  std::string file_sha256;

  UploadBench() {
    options = portal.client_options();
    library.add_to(options);
    account = std::make_shared<AccountState>(net::make_http_client(options), nullptr);
    portal.add_user("ana@example.com", "pw", "u-1");
    library.set_username("ana@example.com");
    MarketingLoginRequest login{"ana@example.com", "pw"};
    if (!async::block_on(runtime, marketing_login(account, login))) {
      throw std::runtime_error("login failed");
    }
    auto cookie = async::block_on(runtime, account->session.ensure()).cookie.value_or("");
    library.allow_token(cookie.substr(13, cookie.find(';') - 13));
    std::string bytes(kFileBytes, '\0');
    std::mt19937_64 gen(9);
    for (auto& c : bytes) c = char(gen());
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    file_sha256 = test_support::sha256_hex_of(bytes);
  }

  // Frees what the fakes keep of earlier rounds.
  void forget() {
    library.uploads().forget();
    library.server().drop_request_bodies();
  }
};

void BM_ResumableUploadToLibrary(benchmark::State& state) {
  UploadBench bench;
  uint64_t jobs = 0;
  for (auto _ : state) {
    std::vector<std::string> files{bench.file.string()};
    std::string folder = "inbox";
    auto started =
        async::block_on(bench.runtime, watch_library_upload_start(bench.account, files, folder));
    if (!started) {
      state.SkipWithError(started.error().text().c_str());
      break;
    }
    if (!bench.account->upload_jobs.wait_for_ended(++jobs, std::chrono::minutes(5))) {
      state.SkipWithError("the upload did not end");
      break;
    }
    state.PauseTiming();
    bench.forget();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ResumableUploadToLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlUploadToLibrary(benchmark::State& state) {
  UploadBench bench;
  // curl carries the library session cookie the program obtained.
  auto login = async::block_on(bench.runtime, library_login(*bench.account));
  if (!login) {
    state.SkipWithError(login.error().text().c_str());
    return;
  }
  const std::string session = login->cookie;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto upload = bench.library.uploads().create("curl-" + std::to_string(round++), "bench.mp4",
                                                 "inbox", kFileBytes, bench.file_sha256);
    const std::string command =
        "curl -sS -o /dev/null -f -X PATCH --connect-to library.velmora.ai:8443:127.0.0.1:" +
        std::to_string(bench.library.server().port()) + " --cacert '" +
        bench.options.ca_file->string() + "' -H 'Cookie: " + session +
        "' -H 'Upload-Offset: 0' -H 'X-Chunk-SHA256: " + bench.file_sha256 +
        "' -H 'Expect:' --data-binary @'" + bench.file.string() +
        "' https://library.velmora.ai:8443/api/uploads/" + upload.id;
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.PauseTiming();
    bench.forget();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CurlUploadToLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vv::account
