#include "app/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <span>
#include <utility>

#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"

namespace vv::app {
namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void install(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> callback) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  // The handler must never block: a burst of exits that fills the pipe drops bytes, and the
  // watcher reaps every waiting orphan on the bytes it does get.
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  install(on_signal);
  thread_ = std::thread([callback = std::move(callback)] {
    pthread_setname_np(pthread_self(), "vv-signals");
    while (true) {
      char byte = 0;
      auto n = platform::read_fd(g_pipe[0], std::span(&byte, 1));
      if (!n || *n == 0 || byte == 0) return;  // 0: the watcher is going away
      callback(static_cast<unsigned char>(byte));
    }
  });
}

SignalWatcher::~SignalWatcher() {
  if (!thread_.joinable()) return;
  install(SIG_DFL);
  const unsigned char stop = 0;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &stop, 1);
  thread_.join();
  const platform::UniqueFd read_end(std::exchange(g_pipe[0], -1));
  const platform::UniqueFd write_end(std::exchange(g_pipe[1], -1));
}

}  // namespace vv::app
