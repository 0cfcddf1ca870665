// An event sink that keeps every event and lets a test wait for one that matches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/event_sink.hpp"

namespace vv::ide::testing {

class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  std::expected<void, std::string> emit(std::string_view name,
                                        const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    }
    changed_.notify_all();
    return {};
  }

  // Waits until `match` holds for the events so far (true), or the limit passes (false).
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& match,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return match(events_); });
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace vv::ide::testing
