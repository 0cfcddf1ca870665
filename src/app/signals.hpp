// SIGTERM and SIGINT as requests of the program, not sudden deaths; SIGCHLD as the moment to
// reap the orphans the program adopts as subreaper.
//
// While a `SignalWatcher` lives, each of these signals calls its callback on the watcher's own
// thread (never inside the signal handler). No signal mask is changed, so child processes inherit
// nothing unusual. One watcher at a time; created and destroyed on the main thread.
#pragma once

#include <functional>
#include <thread>

namespace vv::app {

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int signal)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::thread thread_;
};

}  // namespace vv::app
