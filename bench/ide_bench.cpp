// The IDE pane on a tree of 50,000 files: listing it, searching it through the command (rg,
// then the built-in walker with rg out of PATH), and rg alone on the same tree as the yardstick.
// And the explorer's whole `ide_list_files` call on a tree of 23,600 files beside `find`
// printing the same listing (path, kind, size), both measured in CPU time of all their threads.
//
//   ./build/vv_bench --benchmark_filter='FileTreeCall|FindListing'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "async/task.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "cpu_time.hpp"
#include "explorer_tree.hpp"
#include "ide/file_tree.hpp"
#include "ide/search.hpp"
#include "platform/clock.hpp"
#include "shell/shell.hpp"

extern char** environ;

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

// The command as the bridge runs it: arguments decoded, the walk, the sort and the JSON reply.
void BM_FileTreeCall23k(benchmark::State& state) {
  async::Runtime rt({.workers = 2, .blocking_threads = 2});
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  shell::Shell shell(rt, registry, shell::ShellOptions{});
  commands::Dispatcher dispatcher(registry, rt, shell);
  const std::string dir = bench::explorer_tree().string();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double began = bench::process_cpu_seconds();
    std::promise<commands::CommandResult> reply;
    auto answer = reply.get_future();
    dispatcher.invoke(
        {"ide_list_files", {{"projectDir", dir}}, "main", [&reply](commands::CommandResult r) {
           reply.set_value(std::move(r));
         }});
    auto result = answer.get();
    state.SetIterationTime(bench::process_cpu_seconds() - began);
    if (!result) {
      state.SkipWithError("the call failed");
      break;
    }
    bytes = result->text.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  rt.stop();
}
BENCHMARK(BM_FileTreeCall23k)->UseManualTime()->Unit(benchmark::kMillisecond);

// `find` printing every entry's path, kind and size (what the tree call answers; no time
// formatting, which costs find more than the listing itself), in its CPU time.
void BM_FindListing23k(benchmark::State& state) {
  const std::string dir = bench::explorer_tree().string();
  std::vector<std::string> args{"find", dir, "-printf", "%P %y %s\n"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (rc != 0 || ::wait4(pid, &status, 0, &usage) != pid || status != 0) {
      state.SkipWithError("find failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) *
                               1e-6);
  }
}
BENCHMARK(BM_FindListing23k)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
