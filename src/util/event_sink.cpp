/*
 * Gives every event sink a text-payload path that checks the JSON and forwards it as a value to
 * the sink's own `emit`.
 */
#include "util/event_sink.hpp"

#include <nlohmann/json.hpp>

namespace vv {

std::expected<void, std::string> EventSink::emit_text(std::string_view name,
                                                      std::string_view payload_json) {
  // The parse does not throw: invalid text yields a discarded value, which is refused before
  // anything is emitted.
  auto value = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("event payload is not JSON"));
  return emit(name, value);
}

}  // namespace vv
