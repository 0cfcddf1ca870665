// The shell's event loop: the main thread runs posted work until an exit or restart is
// requested.
//
// `post`, `exit` and `restart` may be called from any thread; `run` is called once, on the
// main thread. The first exit or restart request wins; later ones are ignored.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace vv::shell {

struct LoopExit {
  int code = 0;
  bool restart = false;
};

class EventLoop {
 public:
  void post(std::function<void()> work);
  void exit(int code);
  void restart();

  // Runs posted work in order until an exit or restart; work posted after that is dropped.
  LoopExit run();

 private:
  void finish(LoopExit how);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::optional<LoopExit> exit_;
};

}  // namespace vv::shell
