/*
 * Checks event names, builds the bridge frame text, and passes each event to every listener
 * registered at that moment. emit and emit_text both refuse a bad name first, then hand deliver a
 * BusEvent holding the name, the parsed payload and the frame. deliver copies the listener
 * pointers under mutex_ and calls them after releasing it, so a listener may call listen or
 * unlisten without deadlocking. Listener ids come from next_id_, guarded by the same mutex.
 */
#include "shell/event_bus.hpp"

#include "util/json/writer.hpp"
#include "util/utf8.hpp"

namespace vv::shell {

namespace {

// The payload text is spliced in unchanged and only the name goes through json::append_quoted;
// name "a:b" with payload {"x":1} gives {"type":"event","event":"a:b","payload":{"x":1}}.
std::string frame_of_text(std::string_view name, std::string_view payload_json) {
  std::string frame = "{\"type\":\"event\",\"event\":";
  json::append_quoted(frame, name);
  frame += ",\"payload\":";
  frame += payload_json;
  frame += "}";
  return frame;
}

std::unexpected<std::string> bad_name() {
  return std::unexpected(
      std::string("only alphanumeric, '-', '/', ':', '_' permitted for event names"));
}

}  // namespace

bool valid_event_name(std::string_view name) {
  // A failed decode or an empty name is refused; "app/ready" passes, while "a b" fails at the
  // space.
  auto scalars = utf8::scalars_of(name);
  if (!scalars || scalars->empty()) return false;
  for (char32_t c : *scalars) {
    bool ok = c == '-' || c == '/' || c == ':' || c == '_' || utf8::is_alphanumeric(c);
    if (!ok) return false;
  }
  return true;
}

std::string event_frame(std::string_view name, const nlohmann::json& payload) {
  return frame_of_text(name, json::dump(payload));
}

std::expected<void, std::string> EventBus::emit(std::string_view name,
                                                const nlohmann::json& payload) {
  if (!valid_event_name(name)) return bad_name();
  deliver(BusEvent{std::string(name), payload, event_frame(name, payload)});
  return {};
}

std::expected<void, std::string> EventBus::emit_text(std::string_view name,
                                                     std::string_view payload_json) {
  if (!valid_event_name(name)) return bad_name();
  // Parsing with exceptions off turns malformed text into a discarded value instead of a throw.
  auto payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return std::unexpected(std::string("event payload is not JSON"));
  // Braced initialisation runs left to right, so payload is moved first, but the frame is built
  // from payload_json and never reads it.
  deliver(BusEvent{std::string(name), std::move(payload), frame_of_text(name, payload_json)});
  return {};
}

void EventBus::deliver(const BusEvent& event) {
  // Holding shared_ptr copies keeps each listener alive even if unlisten erases its slot during
  // this delivery.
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
}

EventBus::ListenerId EventBus::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are never reused.
  auto id = next_id_++;
  listeners_.push_back(Slot{id, std::make_shared<const Listener>(std::move(listener))});
  return id;
}

void EventBus::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  // An unknown or already removed id changes nothing.
  std::erase_if(listeners_, [id](const Slot& s) { return s.id == id; });
}

}  // namespace vv::shell
