// Enumerations written as fixed texts, declared once.
//
//   enum class Source { kBuiltin, kUser };
//   VV_JSON_RECORD(Source);                       // beside the enum, in its namespace
//
// and in one .cpp, in that namespace:
//
//   VV_JSON_TEXT_ENUM(Source, "Source", {Source::kBuiltin, "builtin"}, {Source::kUser, "user"});
//
// Texts are matched exactly. A text that names no value fails with
// "unknown variant `x`, expected `builtin` or `user`"; a value of another JSON type
// with "invalid type: ..., expected enum Source". Writing a value that the list
// lacks writes its first text (the list should be complete).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "util/json/record.hpp"

namespace vv::json {

template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

template <class E, size_t N>
struct TextEnumSchema {
  std::array<EnumText<E>, N> entries;
  std::array<std::string_view, N> texts;

  std::string_view text_of(E v) const {
    for (const auto& e : entries) {
      if (e.value == v) return e.text;
    }
    return entries[0].text;
  }
};

template <class E, size_t N>
TypeShape text_enum_shape(const TextEnumSchema<E, N>& s) {
  TypeShape out;
  out.kind = TypeShape::kEnum;
  out.name = type_name<E>();
  for (auto text : s.texts) out.values.emplace_back(text);
  return out;
}

template <class E, size_t N>
constexpr TextEnumSchema<E, N> text_enum_schema(std::array<EnumText<E>, N> entries) {
  TextEnumSchema<E, N> s{entries, {}};
  for (size_t i = 0; i < N; ++i) s.texts[i] = entries[i].text;
  return s;
}

template <class E, size_t N>
[[nodiscard]] Status decode_text_enum(Decoder& d, E& out, const TextEnumSchema<E, N>& s,
                                      std::string_view expecting) {
  auto text = d.read_string(expecting);
  if (!text) return std::unexpected(std::move(text.error()));
  for (const auto& e : s.entries) {
    if (e.text == *text) {
      out = e.value;
      return {};
    }
  }
  return std::unexpected(d.fix(unknown_variant(*text, std::span<const std::string_view>(s.texts))));
}

}  // namespace vv::json

#define VV_JSON_TEXT_ENUM(Type, Name, ...)                                                    \
  static constexpr auto vv_json_enum_##Type =                                                 \
      ::vv::json::text_enum_schema(std::to_array<::vv::json::EnumText<Type>>({__VA_ARGS__})); \
  [[maybe_unused]] static const bool vv_json_shape_##Type = ::vv::json::register_shape(       \
      typeid(Type), [] { return ::vv::json::text_enum_shape(vv_json_enum_##Type); });         \
  [[nodiscard]] ::vv::json::Status json_decode(::vv::json::Decoder& d, Type& out) {           \
    return ::vv::json::decode_text_enum(d, out, vv_json_enum_##Type, "enum " Name);           \
  }                                                                                           \
  void json_encode(::vv::json::Writer& w, const Type& v) {                                    \
    w.string_value(vv_json_enum_##Type.text_of(v));                                           \
  }                                                                                           \
  ::vv::json::Value json_to_value(const Type& v) {                                            \
    return ::vv::json::Value(std::string(vv_json_enum_##Type.text_of(v)));                    \
  }
