// The file journal's hot paths: one snapshot of 10,000 small files beside `sha256sum` over the
// same files in the same run, a whole capture (before and after) of a 2,000-file workspace, and
// the review of a turn that changed 1,000 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpu_time.hpp"
#include "file_journal/review.hpp"
#include "file_journal/snapshot.hpp"
#include "file_journal/turn_capture.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"

extern char** environ;

namespace vv::bench {
namespace {

namespace fs = std::filesystem;
namespace fj = file_journal;

// A temporary workspace of `count` files of 1 KiB spread over folders of 100; removed at exit.
class BenchWorkspace {
 public:
  BenchWorkspace(const char* name, int count) {
    std::string tmpl = (platform::temp_dir() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = fs::canonical(tmpl);
    std::string body(1024, 'x');
    for (int i = 0; i < count; ++i) {
      std::string rel = std::string("d").append(std::to_string(i / 100)).append("/f");
      rel.append(std::to_string(i)).append(".txt");
      fs::create_directories((root_ / rel).parent_path());
      std::ofstream(root_ / rel, std::ios::binary) << body << i;
      files_.push_back(rel);
    }
  }
  ~BenchWorkspace() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  fs::path root_;
  std::vector<std::string> files_;
};

BenchWorkspace& ten_thousand() {
  static BenchWorkspace ws("vv-journal-10k", 10000);
  return ws;
}

void BM_JournalSnapshot10kFiles(benchmark::State& state) {
  auto& ws = ten_thousand();
  fj::SnapshotLimits limits;
  limits.max_files = 10000;
  limits.max_entries = 20000;
  double cpu = 0;
  for (auto _ : state) {
    const double began = bench::process_cpu_seconds();
    auto snap = fj::snapshot_workspace(ws.root(), limits);
    cpu += bench::process_cpu_seconds() - began;
    if (!snap || snap->size() != 10000) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(snap);
  }
  // The snapshot hashes on helper threads: their CPU time counts beside sha256sum's one thread.
  state.counters["cpu_ms_all_threads"] =
      benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_JournalSnapshot10kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: one `sha256sum` process over the same 10,000 files.
void BM_Sha256sum10kFiles(benchmark::State& state) {
  auto& ws = ten_thousand();
  std::vector<char*> argv{const_cast<char*>("sha256sum")};
  for (const auto& f : ws.files()) argv.push_back(const_cast<char*>(f.c_str()));
  argv.push_back(nullptr);
  double cpu = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, ws.root().c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (rc != 0 || ::wait4(pid, &status, 0, &usage) != pid || status != 0) {
      state.SkipWithError("sha256sum failed");
    }
    cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  }
  state.counters["cpu_ms_all_threads"] =
      benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Sha256sum10kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// Begin and finish of one turn in a 2,000-file workspace: two snapshots and their rows.
void BM_JournalWholeCapture2kFiles(benchmark::State& state) {
  static BenchWorkspace ws("vv-journal-2k", 2000);
  auto clock = platform::system_clock();
  static int n = 0;  // fresh keys across repetitions
  for (auto _ : state) {
    std::string key = std::string("bench_").append(std::to_string(++n));
    auto begun = fj::open_turn_baseline(ws.root().string(), "s", key, *clock);
    auto finished = fj::store_after_snapshot(ws.root().string(), "s", key, *clock);
    if (begun.error || finished) state.SkipWithError("capture failed");
  }
}
BENCHMARK(BM_JournalWholeCapture2kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The review of one turn that modified 1,000 files.
void BM_JournalReview1000Changes(benchmark::State& state) {
  static BenchWorkspace ws("vv-journal-review", 1000);
  static bool ready = [] {
    auto clock = platform::system_clock();
    if (fj::open_turn_baseline(ws.root().string(), "s", "k", *clock).error) return false;
    for (const auto& f : ws.files()) std::ofstream(ws.root() / f, std::ios::app) << "changed";
    return !fj::store_after_snapshot(ws.root().string(), "s", "k", *clock);
  }();
  auto clock = platform::system_clock();
  for (auto _ : state) {
    auto review = fj::build_journal_review(ws.root().string(), "s", std::string("k"), *clock);
    if (!ready || !review || review->changes.size() != 1000) state.SkipWithError("review failed");
    benchmark::DoNotOptimize(review);
  }
}
BENCHMARK(BM_JournalReview1000Changes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vv::bench
