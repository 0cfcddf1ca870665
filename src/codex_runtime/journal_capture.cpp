/*
 * Wraps a file-journal turn capture behind `TurnCaptureHandle` so that callers can ask for marking
 * or abandonment without awaiting. Each request becomes a step queued under the mutex. At most one
 * detached `drain` task runs the steps, in the order they were asked for. `drain` holds a shared
 * pointer to the handle, so the capture outlives every queued step.
 */
#include "codex_runtime/journal_capture.hpp"

#include <deque>
#include <functional>
#include <mutex>

#include "platform/clock.hpp"

namespace vv::codex_runtime {

namespace {

class JournalCapture final : public TurnCaptureHandle,
                             public std::enable_shared_from_this<JournalCapture> {
 public:
  JournalCapture(file_journal::TurnCapture capture, async::Runtime& runtime, platform::Clock& clock)
      : capture_(std::move(capture)), runtime_(runtime), clock_(clock) {}

  void mark_unavailable(const std::string& reason) override {
    enqueue([reason](JournalCapture& self) {
      return file_journal::mark_turn_capture_unavailable(self.capture_, reason, self.clock_);
    });
  }
  void abandon() override {
    enqueue([](JournalCapture& self) {
      return file_journal::abandon_turn_capture(self.capture_, self.clock_);
    });
  }

 private:
  using Step = std::function<async::Task<void>(JournalCapture&)>;

  // One runner at a time drains the steps in order.
  void enqueue(Step step) {
    {
      // If a runner is active, it will reach this step. Otherwise this call becomes the one that
      // starts the runner.
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
      if (running_) return;
      running_ = true;
    }
    // `shared_from_this` needs shared ownership, which `journal_capture_handle`'s `make_shared`
    // provides.
    async::spawn_detached(runtime_, drain(shared_from_this()));
  }

  static async::Task<void> drain(std::shared_ptr<JournalCapture> self) {
    for (;;) {
      Step step;
      {
        std::lock_guard lock(self->mutex_);
        // Clearing `running_` under the same lock as the empty check means a step pushed right
        // after will start a new runner instead of being left in the queue.
        if (self->steps_.empty()) {
          self->running_ = false;
          co_return;
        }
        step = std::move(self->steps_.front());
        self->steps_.pop_front();
      }
      // The step is awaited outside the lock, so `enqueue` never blocks on journal work.
      co_await step(*self);
    }
  }

  file_journal::TurnCapture capture_;
  async::Runtime& runtime_;
  platform::Clock& clock_;
  std::mutex mutex_;
  std::deque<Step> steps_;
  bool running_ = false;
};

}  // namespace

std::shared_ptr<TurnCaptureHandle> journal_capture_handle(file_journal::TurnCapture capture,
                                                          async::Runtime& runtime,
                                                          platform::Clock& clock) {
  return std::make_shared<JournalCapture>(std::move(capture), runtime, clock);
}

}  // namespace vv::codex_runtime
