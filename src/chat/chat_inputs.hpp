// Argument records of the chat commands that are read on their own: the chat attachment in
// its older form.
//
// Plain values; their JSON forms are declared once in chat_inputs.cpp. Readers return the
// JSON reader's error. Any thread.
#pragma once

#include <optional>
#include <string>

#include "util/json/record_fwd.hpp"

namespace vv::chat {

// A chat attachment in the older argument form (`mediaType`, also read as `media_type`).
struct LegacyChatAttachment {
  std::string media_type;
  std::optional<std::string> path;
  std::optional<std::string> data;
  std::optional<std::string> filename;
};
VV_JSON_RECORD(LegacyChatAttachment);

}  // namespace vv::chat
