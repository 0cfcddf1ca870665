// Reading a command argument and writing a command's result, through the JSON record layer,
// so every command reports the reader's own messages and writes records in declared order.
//
// Header-only templates; callable from any thread.
#pragma once

#include <expected>
#include <string>

#include "util/json/error.hpp"
#include "util/json/record.hpp"

namespace vv::commands::detail {

using vv::json::IsOptional;

template <class T>
[[nodiscard]] std::expected<T, std::string> read_value(const nlohmann::json& v) {
  auto read = vv::json::from_value<T>(v);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

template <class T>
std::string write_text(const T& value) {
  return vv::json::to_text(value);
}

}  // namespace vv::commands::detail
