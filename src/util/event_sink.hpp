// Where the core's front-end events go.
//
// The shell's event bus implements it (every connected page and every in-process
// listener receives the event); tests record. Emitting never waits on a lock of the
// store: callers release the database lock first. Callable from any thread.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vv {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event to every window and native listener. Fails with the shell's text.
  [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view name,
                                                              const nlohmann::json& payload) = 0;
  // The same with a payload already written as compact JSON text, for payloads whose member
  // order matters (a value would sort it). Pages receive the text as it stands; in-process
  // listeners see it parsed. Text that is not JSON fails without emitting.
  [[nodiscard]] virtual std::expected<void, std::string> emit_text(std::string_view name,
                                                                   std::string_view payload_json);
};

}  // namespace vv
