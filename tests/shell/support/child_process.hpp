// Real child processes of the built executable for tests: started with a given environment,
// their output captured in files, and always reaped (killed if still running) on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vv::shell_test {

class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env,
        const std::filesystem::path& output_dir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code once the child has ended within the limit; a signal gives 128 + number.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  void signal(int sig);
  pid_t pid() const { return pid_; }

  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs to the end (killed after the limit, code -1).
RunResult run_to_end(std::vector<std::string> argv, std::vector<std::string> env,
                     const std::filesystem::path& output_dir,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// The built program.
std::string program_path();

}  // namespace vv::shell_test
