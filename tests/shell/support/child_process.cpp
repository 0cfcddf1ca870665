/*
 * Starts the built program as a child with posix_spawn, its stdin from /dev/null and its stdout
 * and stderr in files of its own, then polls for its end without blocking. The destructor kills
 * and reaps any child whose end was never seen, and run_to_end ties start, wait and output reading
 * together.
 */
#include "shell/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vv::shell_test {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pointers point into the strings of v, so v must outlive the result; the trailing null ends
// the array as posix_spawn expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string program_path() {
  return vv::test_support::binary_dir() + "/velmora-work";
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env,
             const std::filesystem::path& output_dir) {
  // Static and atomic so that children started from any thread get distinct file names, e.g. the
  // third child writes child-2.out and child-2.err.
  static std::atomic<int> counter{0};
  const int n = counter++;
  out_ = output_dir / ("child-" + std::to_string(n) + ".out");
  err_ = output_dir / ("child-" + std::to_string(n) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  // posix_spawn, unlike posix_spawnp, searches no PATH, so argv[0] must be a path to the
  // executable.
  int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
}

Child::~Child() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  (void)test_support::wait_until(
      [this] {
        if (status_) return true;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs, so the wait keeps polling until
        // the limit.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // A child ended by SIGKILL (9) thus reports 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return status_;
}

void Child::signal(int sig) {
  // Once reaped, the pid may belong to another process, so no signal goes out after status_ is
  // set.
  if (!status_) ::kill(pid_, sig);
}

std::string Child::out() const {
  return slurp(out_);
}
std::string Child::err() const {
  return slurp(err_);
}

RunResult run_to_end(std::vector<std::string> argv, std::vector<std::string> env,
                     const std::filesystem::path& output_dir, std::chrono::milliseconds limit) {
  Child child(std::move(argv), std::move(env), output_dir);
  RunResult result;
  // A child still running at the limit gives -1 here and is then killed and reaped by the
  // destructor on return.
  result.code = child.wait_for(limit).value_or(-1);
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace vv::shell_test
