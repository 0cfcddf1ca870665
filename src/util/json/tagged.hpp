// Tagged unions with a JSON form, declared once.
//
// A tagged union is a std::variant of plain structs. Its JSON form is an object whose
// member under the tag key names the alternative and whose other members are that
// alternative's fields:
//
//   namespace ev {
//   struct Delta { std::string delta; };
//   struct Cancelled {};
//   }
//   using Event = std::variant<ev::Delta, ev::Cancelled>;
//   namespace ev { VV_JSON_RECORD(Event); }   // in the alternatives' namespace (found by ADL)
//
// and in one .cpp, in that namespace, the alternatives in variant order with their fields:
//
//   VV_JSON_TAGGED(Event, "Event", "type",
//                  json::alternative<Delta>("delta", json::field("delta", &Delta::delta)),
//                  json::alternative<Cancelled>("cancelled"));
//
// The writer puts the tag first and then the fields in declared order; the value form keeps
// all members sorted by key. The reader takes an object only (the tag may stand anywhere in
// it; no field may be named like the tag key), reads the whole value first and so reports
// errors of the fields at the end of the object. A missing tag fails with
// "missing field `type`", an unknown one with "unknown variant `x`, expected one of ...".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/json/record.hpp"

namespace vv::json {

template <class A, class S>
struct Alternative {
  using Type = A;
  std::string_view tag;
  S schema;
};

// One alternative: its tag text and its fields (the same field declarations as a record).
template <class A, class... Fs>
constexpr Alternative<A, Schema<A, Fs...>> alternative(std::string_view tag, Fs... fs) {
  return {tag, Schema<A, Fs...>{tag, std::tuple<Fs...>(fs...), 0}};
}

template <class V, class... As>
struct TaggedSchema {
  static_assert(std::is_same_v<V, std::variant<typename As::Type...>>,
                "alternatives must list the variant's types in order");
  std::string_view name;
  std::string_view tag_key;
  std::tuple<As...> alternatives;
};

template <class V, class... As>
constexpr TaggedSchema<V, As...> tagged_schema(std::string_view name, std::string_view tag_key,
                                               As... as) {
  return {name, tag_key, std::tuple<As...>(as...)};
}

namespace detail {

template <class V, class TS>
TypeShape tagged_shape(const TS& s) {
  TypeShape out;
  out.kind = TypeShape::kTagged;
  out.name = type_name<V>();
  out.tag_key = std::string(s.tag_key);
  std::apply(
      [&](const auto&... alt) {
        (out.alternatives.push_back({std::string(alt.tag), field_shapes(alt.schema, out.reaches)}),
         ...);
      },
      s.alternatives);
  return out;
}

template <class S>
struct AltTableOf;
template <class A, class S>
struct AltTableOf<Alternative<A, S>> {
  using type = SchemaTable<S>;
};

// Per-union tables built once: the tags, each alternative's field table, the expectation.
template <class T>
struct TaggedTable;
template <class V, class... As>
struct TaggedTable<TaggedSchema<V, As...>> {
  static constexpr size_t N = sizeof...(As);
  std::array<std::string_view, N> tags{};
  std::tuple<typename AltTableOf<As>::type...> fields;
  std::string expecting;

  explicit TaggedTable(const TaggedSchema<V, As...>& s)
      : fields(std::apply(
            [](const auto&... a) {
              return std::tuple<typename AltTableOf<As>::type...>(
                  typename AltTableOf<As>::type(a.schema)...);
            },
            s.alternatives)),
        expecting("struct " + std::string(s.name)) {
    std::apply([&](const auto&... a) { tags = {a.tag...}; }, s.alternatives);
  }
};

template <class S>
void encode_members(Writer& w, const typename S::Record& v, const S& s) {
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (omitted(f, v)) return;
           w.key(f.key);
           Codec<typename std::remove_cvref_t<decltype(f)>::Member>::encode(w, v.*(f.member));
         }()),
         ...);
      },
      s.fields);
}

// Reads the tag text of an object value; `found` is false when the key is missing.
[[nodiscard]] Status read_tag(const Value& object, std::string_view tag_key, std::string& tag,
                              bool& found);
// The invalid-type error for a value that is not an object.
[[nodiscard]] Error not_an_object(const Value& v, std::string_view expected);

}  // namespace detail

template <class V, class... As>
void encode_tagged(Writer& w, const V& v, const TaggedSchema<V, As...>& s) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (v.index() != I) return;
       const auto& alt = std::get<I>(s.alternatives);
       w.begin_object();
       w.key(s.tag_key);
       w.string_value(alt.tag);
       detail::encode_members(w, std::get<I>(v), alt.schema);
       w.end_object();
     }()),
     ...);
  }
  (std::index_sequence_for<As...>{});
}

template <class V, class... As>
Value tagged_to_value(const V& v, const TaggedSchema<V, As...>& s) {
  Value out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (v.index() != I) return;
       const auto& alt = std::get<I>(s.alternatives);
       out = record_to_value(std::get<I>(v), alt.schema);
       out[std::string(s.tag_key)] = std::string(alt.tag);
     }()),
     ...);
  }
  (std::index_sequence_for<As...>{});
  return out;
}

template <class V, class... As>
[[nodiscard]] Status decode_tagged(Decoder& d, V& out, const TaggedSchema<V, As...>& s,
                                   const detail::TaggedTable<TaggedSchema<V, As...>>& table) {
  auto whole = d.read_any();
  if (!whole) return std::unexpected(std::move(whole.error()));
  const Value& v = *whole;
  if (!v.is_object()) return std::unexpected(d.fix(detail::not_an_object(v, table.expecting)));
  std::string tag;
  bool found = false;
  if (auto st = detail::read_tag(v, s.tag_key, tag, found); !st) {
    return std::unexpected(d.fix(std::move(st.error())));
  }
  if (!found) return std::unexpected(d.fix(missing_field(s.tag_key)));
  Status result =
      std::unexpected(unknown_variant(tag, std::span<const std::string_view>(table.tags)));
  [&]<size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (table.tags[I] != tag) return;
       const auto& alt = std::get<I>(s.alternatives);
       auto& item = out.template emplace<I>();
       result = decode_value(v, [&](Decoder& inner) {
         return decode_record(inner, item, alt.schema, std::get<I>(table.fields));
       });
     }()),
     ...);
  }
  (std::index_sequence_for<As...>{});
  if (!result) return std::unexpected(d.fix(std::move(result.error())));
  return {};
}

}  // namespace vv::json

// Defines the reader and writers of a tagged union declared with VV_JSON_RECORD.
#define VV_JSON_TAGGED(Type, Name, TagKey, ...)                                                    \
  static constexpr auto vv_json_tagged_##Type =                                                    \
      ::vv::json::tagged_schema<Type>(Name, TagKey, __VA_ARGS__);                                  \
  [[maybe_unused]] static const bool vv_json_shape_##Type = ::vv::json::register_shape(            \
      typeid(Type), [] { return ::vv::json::detail::tagged_shape<Type>(vv_json_tagged_##Type); }); \
  [[nodiscard]] ::vv::json::Status json_decode(::vv::json::Decoder& d, Type& out) {                \
    static const ::vv::json::detail::TaggedTable<                                                  \
        std::remove_cvref_t<decltype(vv_json_tagged_##Type)>>                                      \
        table(vv_json_tagged_##Type);                                                              \
    return ::vv::json::decode_tagged(d, out, vv_json_tagged_##Type, table);                        \
  }                                                                                                \
  void json_encode(::vv::json::Writer& w, const Type& v) {                                         \
    ::vv::json::encode_tagged(w, v, vv_json_tagged_##Type);                                        \
  }                                                                                                \
  ::vv::json::Value json_to_value(const Type& v) {                                                 \
    return ::vv::json::tagged_to_value(v, vv_json_tagged_##Type);                                  \
  }
