// Reading a command argument from JSON and writing a result back, through the JSON record
// layer, so that every command reports the same reader messages.
//
// Header-only templates; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace vv::commands::detail {

// Interim reader for the plain types until the record layer is merged; keeps its messages.
inline std::string unexpected_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& v) {
  auto type_error = [&](const char* expected) {
    return std::unexpected("invalid type: " + unexpected_text(v) + ", expected " + expected);
  };
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = read_value<typename T::value_type>(v);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return type_error("a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return type_error("a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return type_error(int_name<T>());
    auto out_of_range =
        std::unexpected("invalid value: " + unexpected_text(v) + ", expected " + int_name<T>());
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range;
      return static_cast<T>(u);
    }
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return out_of_range;
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return out_of_range;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return out_of_range;
      }
    }
    return static_cast<T>(i);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return type_error("f64");
    return v.get<T>();
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return type_error("a sequence");
    T out;
    for (const auto& item : v) {
      auto one = read_value<typename T::value_type>(item);
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "argument type not readable yet");
  }
}

template <class T>
nlohmann::json write_value(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else {
    return nlohmann::json(value);
  }
}

}  // namespace vv::commands::detail
