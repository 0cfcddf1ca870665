// A recording "xdg-open" first on PATH for one test: every run appends its arguments to a
// file beside the script; `exit_with` makes later runs fail with that code.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::test_support {

class RecordingOpener {
 public:
  // Installs the script under `profile`'s root and puts its folder first on PATH while the
  // profile lives.
  explicit RecordingOpener(TempProfile& profile) : dir_(profile.root / "opener-bin") {
    write_file(dir_ / "xdg-open",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$#\" \"$@\" >> \"$d/calls\"\n"
               "[ -f \"$d/exit\" ] && exit \"$(cat \"$d/exit\")\"\n"
               "exit 0\n");
    ::chmod((dir_ / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    profile.set_env("PATH", dir_.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  void exit_with(int code) { write_file(dir_ / "exit", std::to_string(code)); }

  // The argument lists of the runs so far, oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(dir_ / "calls"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args(std::stoul(line));
      for (auto& arg : args) std::getline(in, arg);
      out.push_back(std::move(args));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace vv::test_support
