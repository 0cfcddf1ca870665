// The IDE pane on a tree of 50,000 files: listing it, searching it through the command (rg,
// then the built-in walker with rg out of PATH), and rg alone on the same tree as the yardstick.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "async/task.hpp"
#include "ide/file_tree.hpp"
#include "ide/search.hpp"
#include "platform/clock.hpp"

namespace {

using namespace vv;
namespace fs = std::filesystem;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;

// One tree for the whole run: 500 folders of 100 small files, one match in every tenth file.
const fs::path& bench_tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("vv-ide-bench-" + std::to_string(::getpid()));
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = r / ("pkg" + std::to_string(d / 50)) / ("mod" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::ofstream out(folder / ("file" + std::to_string(f) + ".ts"));
        out << "export const value" << f << " = " << f << ";\n";
        if (f % 10 == 0) out << "// needle " << d << "\n";
      }
    }
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() / ("vv-ide-bench-" + std::to_string(::getpid())));
    });
    return r;
  }();
  return root;
}

void BM_ListTree50k(benchmark::State& state) {
  const std::string dir = bench_tree().string();
  for (auto _ : state) {
    auto nodes = ide::list_files(dir, std::nullopt);
    benchmark::DoNotOptimize(nodes);
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_ListTree50k)->Unit(benchmark::kMillisecond);

void BM_SearchTree50k(benchmark::State& state) {
  async::Runtime rt({.workers = 2, .blocking_threads = 2});
  const std::string dir = bench_tree().string();
  for (auto _ : state) {
    auto r = async::block_on(
        rt, ide::search_files(rt, *platform::system_clock(), {dir, "needle", std::nullopt, false}));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchTree50k)->Unit(benchmark::kMillisecond);

void BM_SearchFallbackTree50k(benchmark::State& state) {
  const std::string dir = bench_tree().string();
  for (auto _ : state) {
    auto& clock = *platform::system_clock();
    auto r = ide::search_fallback({dir, "needle", std::nullopt, false}, clock,
                                  clock.steady_now() + ide::kSearchLimit);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchFallbackTree50k)->Unit(benchmark::kMillisecond);

// rg by itself, with the command's own options, for comparison.
void BM_RipgrepAloneTree50k(benchmark::State& state) {
  const std::string line = "rg --json --max-count 5 --max-filesize 1M -i -- needle '" +
                           bench_tree().string() + "' > /dev/null";
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::system(line.c_str()));
  }
}
BENCHMARK(BM_RipgrepAloneTree50k)->Unit(benchmark::kMillisecond);

}  // namespace
