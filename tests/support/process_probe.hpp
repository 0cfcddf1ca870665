// Whether a process is gone: no such process, or a zombie (it can run nothing any more);
// which zombies a process has not reaped; and which live processes run a given command, named
// by an argument only one test uses.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vv::test_support {

inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// Calls `visit(pid, folder)` for each process folder of /proc.
template <class Visit>
void for_each_process(Visit visit) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err == std::errc{} && end == name.data() + name.size()) visit(pid, entry.path());
  }
}

// The zombies whose parent is `parent`, by /proc.
inline std::set<pid_t> zombie_children(pid_t parent) {
  std::set<pid_t> out;
  for_each_process([&](pid_t pid, const std::filesystem::path& folder) {
    std::ifstream in(folder / "stat");
    std::string text;
    if (!std::getline(in, text)) return;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (state == "Z" && ppid == parent) out.insert(pid);
  });
  return out;
}

// Live processes (zombies aside) whose command line holds `word` as one of its arguments.
inline std::vector<pid_t> processes_with_argument(const std::string& word) {
  std::vector<pid_t> found;
  for_each_process([&](pid_t pid, const std::filesystem::path& folder) {
    std::ifstream in(folder / "cmdline", std::ios::binary);
    for (std::string arg; std::getline(in, arg, '\0');) {
      if (arg == word && !process_gone(pid)) {
        found.push_back(pid);
        break;
      }
    }
  });
  return found;
}

// A number (a sleep's length, say) that names one test's command among the processes: the test
// process's id, as copies of a test may run side by side, and the case's own `n` (0 to 99).
inline std::string process_mark(int n) {
  char mark[16];
  std::snprintf(mark, sizeof mark, "6%07d%02d", static_cast<int>(::getpid()), n);
  return mark;
}

}  // namespace vv::test_support
