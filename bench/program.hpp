// The built program run over a throw-away profile, for benchmarks that measure it from outside.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_paths.hpp"

extern char** environ;

namespace vv::bench {

inline const std::string kProgram = vv::test_support::binary_dir() + "/velmora-work";

// A throw-away HOME and XDG folders for one run of the program, in `parent` (the temporary
// folder by default).
struct Profile {
  std::filesystem::path root;
  explicit Profile(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string tmpl = (parent / "vv-program-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
  }
  ~Profile() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  std::filesystem::path roaming() const { return root / "data" / "com.velmora.ondrelle-tormalind"; }
  std::filesystem::path bridge_file() const {
    return root / "state" / "com.velmora.ondrelle-tormalind" / "bridge.json";
  }
  std::vector<std::string> env() const {
    return {"HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_STATE_HOME=" + (root / "state").string(), "PATH=/usr/bin:/bin", "RUST_LOG=info"};
  }
};

// Starts a child; its standard output goes to `out_fd` (or /dev/null when quiet), its standard
// error to /dev/null when quiet. Returns -1 when it cannot start.
inline pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, bool quiet,
                   int out_fd = -1) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The child's exit code, or -1 when it did not exit normally.
inline int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A benchmark whose set-up failed: says why on standard error and stops the run.
[[noreturn]] inline void setup_failed(const char* bench, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", bench, what.c_str());
  std::abort();
}

}  // namespace vv::bench
