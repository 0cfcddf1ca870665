// The explorer benchmarks' tree: 2,360 folders of ten files in three levels
// (pkgN/modN/partN), 23,600 files, made once per run and removed at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vv::bench {

inline const std::filesystem::path& explorer_tree() {
  namespace fs = std::filesystem;
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("vv-ide-tree-" + std::to_string(::getpid()));
    for (int d = 0; d < 2360; ++d) {
      const fs::path folder = r / ("pkg" + std::to_string(d / 400)) /
                              ("mod" + std::to_string(d / 20)) / ("part" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 10; ++f) {
        std::ofstream(folder / ("File" + std::to_string(f) + ".ts")) << "export const v = 1;\n";
      }
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("vv-ide-tree-" + std::to_string(::getpid())), ec);
    });
    return r;
  }();
  return root;
}

}  // namespace vv::bench
