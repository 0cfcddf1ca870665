// Enumerations whose JSON form is one text out of a fixed list.
//
//   enum class Theme { kViolet, kGold };
//   VV_JSON_RECORD(Theme);                                // in the enum's header
//   VV_JSON_ENUM(Theme, "Theme", "violet", "gold");       // in one .cpp, in enumerator order
//
// Reading takes a JSON string; a text outside the list fails with "unknown variant `x`,
// expected `violet` or `gold`", any other kind of value with "invalid type: ..., expected
// enum Theme". Writing gives the enumerator's text; writing cannot fail.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/json/codec.hpp"

namespace vv::json {

template <class E>
Status decode_enum(Decoder& d, E& out, std::string_view expecting,
                   std::span<const std::string_view> names) {
  auto text = d.read_string(expecting);
  if (!text) return std::unexpected(std::move(text.error()));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return std::unexpected(d.fix(unknown_variant(*text, names)));
}

// The text of an enumerator; a value outside the declared list writes as the empty text.
template <class E>
std::string_view enum_text(E v, std::span<const std::string_view> names) {
  auto i = static_cast<size_t>(v);
  return i < names.size() ? names[i] : std::string_view();
}

}  // namespace vv::json

#define VV_JSON_ENUM(Type, Name, ...)                                                           \
  static constexpr std::string_view vv_json_enum_names_##Type[] = {__VA_ARGS__};                \
  ::vv::json::Status json_decode(::vv::json::Decoder& d, Type& out) {                           \
    return ::vv::json::decode_enum(d, out, "enum " Name, vv_json_enum_names_##Type);            \
  }                                                                                             \
  void json_encode(::vv::json::Writer& w, const Type& v) {                                      \
    w.string_value(::vv::json::enum_text(v, vv_json_enum_names_##Type));                        \
  }                                                                                             \
  ::vv::json::Value json_to_value(const Type& v) {                                              \
    return ::vv::json::Value(std::string(::vv::json::enum_text(v, vv_json_enum_names_##Type))); \
  }
