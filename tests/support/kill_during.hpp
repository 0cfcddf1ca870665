// Kill tests: a forked child repeats some work until it is killed with SIGKILL in the middle.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/unique_fd.hpp"

namespace vv::test_support {

// Forks a child that runs `work(step_fd)`; the work writes one byte to step_fd after each
// completed step and never returns. Once `steps` steps are done the child is killed with
// SIGKILL, so it dies somewhere inside the next step, and reaped. Fails when the child ended
// before that or died otherwise.
inline ::testing::AssertionResult kill_during_step(const std::function<void(int step_fd)>& work,
                                                   int steps) {
  int fds[2];
  if (::pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe failed";
  platform::UniqueFd steps_read(fds[0]);
  platform::UniqueFd steps_write(fds[1]);
  pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    steps_read.reset();
    work(steps_write.get());
    ::_exit(5);
  }
  steps_write.reset();
  bool ended_early = false;
  for (int got = 0; got < steps;) {
    char buffer[64];
    ssize_t n = ::read(steps_read.get(), buffer, sizeof buffer);
    if (n <= 0) {
      ended_early = true;
      break;
    }
    got += int(n);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  steps_read.reset();
  if (ended_early) return ::testing::AssertionFailure() << "the child ended early";
  if (!WIFSIGNALED(status)) return ::testing::AssertionFailure() << "the child was not killed";
  return ::testing::AssertionSuccess();
}

}  // namespace vv::test_support
