// Compact JSON text that never throws, for frames the shell sends.
//
// Interim stand-in for the record layer's dump until it is merged: invalid UTF-8 in strings
// is replaced rather than failing the whole frame.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vv::shell {

inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vv::shell
