// The event bus: every event the core emits reaches every connected page and every
// in-process listener.
//
// `emit` checks the name, writes the frame text once and calls each listener on the emitting
// thread, in subscription order, without holding the bus lock; a listener must return quickly
// (the bridge only queues the frame). Listeners added or removed during an emit take effect
// from the next one. A listener that throws is skipped. All members are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/event_sink.hpp"

namespace vv::shell {

struct BusEvent {
  std::string name;
  nlohmann::json payload;
  std::string frame;  // {"type":"event","event":name,"payload":payload}, compact
};

class EventBus final : public EventSink {
 public:
  using Listener = std::function<void(const BusEvent&)>;
  using ListenerId = std::uint64_t;

  [[nodiscard]] std::expected<void, std::string> emit(std::string_view name,
                                                      const nlohmann::json& payload) override;
  // Pages get `payload_json` exactly as written; listeners see it parsed.
  [[nodiscard]] std::expected<void, std::string> emit_text(std::string_view name,
                                                           std::string_view payload_json) override;

  ListenerId listen(Listener listener);
  void unlisten(ListenerId id);

 private:
  void deliver(const BusEvent& event);

  struct Slot {
    ListenerId id;
    std::shared_ptr<const Listener> fn;
  };
  std::mutex mutex_;
  ListenerId next_id_ = 1;
  std::vector<Slot> listeners_;
};

// Whether a text is a valid event name: letters and digits of any script, "-", "/", ":" and
// "_", not empty; ill-formed UTF-8 is refused.
bool valid_event_name(std::string_view name);

// The bridge's frame for one event.
std::string event_frame(std::string_view name, const nlohmann::json& payload);

}  // namespace vv::shell
