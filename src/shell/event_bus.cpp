#include "shell/event_bus.hpp"

#include "util/json/writer.hpp"

namespace vv::shell {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string event_frame(std::string_view name, const nlohmann::json& payload) {
  std::string frame = "{\"type\":\"event\",\"event\":";
  json::append_quoted(frame, name);
  frame += ",\"payload\":";
  frame += json::dump(payload);
  frame += "}";
  return frame;
}

std::expected<void, std::string> EventBus::emit(std::string_view name,
                                                const nlohmann::json& payload) {
  if (!valid_event_name(name)) {
    return std::unexpected(
        std::string("only alphanumeric, '-', '/', ':', '_' permitted for event names"));
  }
  BusEvent event{std::string(name), payload, event_frame(name, payload)};
  std::vector<std::shared_ptr<const Listener>> targets;
  {
    std::lock_guard lock(mutex_);
    targets.reserve(listeners_.size());
    for (const auto& slot : listeners_) targets.push_back(slot.fn);
  }
  for (const auto& fn : targets) {
    try {
      (*fn)(event);
    } catch (...) {
      // One broken listener must not keep the event from the others.
    }
  }
  return {};
}

EventBus::ListenerId EventBus::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  listeners_.push_back(Slot{id, std::make_shared<const Listener>(std::move(listener))});
  return id;
}

void EventBus::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Slot& s) { return s.id == id; });
}

}  // namespace vv::shell
