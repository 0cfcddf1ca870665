// Records with a JSON form, declared once.
//
// A schema lists a record's fields in declared order: the JSON key, the member, and
// flags. That one list drives
//   - reading (from a parsed value or from text): an object by key (unknown keys skipped
//     unless the record denies them, "duplicate field `k`", then the first missing
//     required field in declared order: "missing field `k`"), or an array of the values
//     in declared order ("invalid length 2, expected struct X with 7 elements");
//   - writing compact text with the keys in declared order;
//   - the value form, whose members are kept sorted by key.
// A field is required unless its member is std::optional (missing or null: absent) or it
// has kDefault (missing: the member keeps the value the record was constructed with).
#pragma once

#include <array>
#include <bitset>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "util/json/codec.hpp"
#include "util/json/record_fwd.hpp"
#include "util/json/shape.hpp"

namespace vv::json {

enum FieldFlag : unsigned {
  kDefault = 1u << 0,     // a missing key keeps the member's initial value
  kOmitAbsent = 1u << 1,  // an absent optional is left out when writing (else null)
};

enum RecordFlag : unsigned {
  kDenyUnknown = 1u << 0,  // a key that names no field fails with "unknown field"
};

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  unsigned flags = 0;
  std::string_view alias = {};  // a second key read as this field

  constexpr Field also_read_as(std::string_view other) const {
    Field f = *this;
    f.alias = other;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, unsigned flags = 0) {
  return {key, member, flags, {}};
}

template <class R, class... Fs>
struct Schema {
  using Record = R;
  static constexpr size_t kSize = sizeof...(Fs);
  std::string_view name;
  std::tuple<Fs...> fields;
  unsigned flags = 0;

  constexpr Schema deny_unknown() const {
    Schema s = *this;
    s.flags |= kDenyUnknown;
    return s;
  }
};

template <class R, class... Fs>
constexpr Schema<R, Fs...> record_schema(std::string_view name, Fs... fs) {
  return {name, std::tuple<Fs...>(fs...), 0};
}

// The schema of a record derived from the record of `base`: the base's fields first, in their
// order, then `more`. The base's fields stay declared once.
template <class R, class Base, class... Fs>
constexpr auto extend_schema(std::string_view name, const Base& base, Fs... more) {
  static_assert(std::is_base_of_v<typename Base::Record, R>,
                "the record must derive from the base schema's record");
  return std::apply(
      [&](const auto&... inherited) { return record_schema<R>(name, inherited..., more...); },
      base.fields);
}

namespace detail {

template <class F>
constexpr bool required(const F& f) {
  return !IsOptional<typename F::Member>::value && (f.flags & kDefault) == 0;
}

// The fields of a schema as the command reference shows them.
template <class S>
std::vector<FieldShape> field_shapes(const S& s, std::vector<std::type_index>& reaches) {
  std::vector<FieldShape> out;
  std::apply([&](const auto&... f) { (out.push_back(field_shape(f, required(f), reaches)), ...); },
             s.fields);
  return out;
}

template <class S>
TypeShape record_shape(const S& s) {
  TypeShape out;
  out.kind = TypeShape::kRecord;
  out.name = type_name<typename S::Record>();
  out.fields = field_shapes(s, out.reaches);
  return out;
}

// Per-schema tables built once: keys, and the reader of each field by index.
template <class S>
struct SchemaTable {
  using R = typename S::Record;
  static constexpr size_t N = S::kSize;
  std::array<std::string_view, N> keys{};
  std::array<std::string_view, N> aliases{};
  std::array<bool, N> is_required{};
  std::array<bool, N> has_default{};
  std::array<Status (*)(Decoder&, R&, const S&), N> read{};
  std::string expecting;      // "struct X"
  std::string expecting_len;  // "struct X with N elements"

  explicit SchemaTable(const S& s) {
    fill(s, std::make_index_sequence<N>{});
    expecting = "struct " + std::string(s.name);
    expecting_len = expecting + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
  }

  template <size_t I>
  [[nodiscard]] static Status read_field(Decoder& d, R& out, const S& s) {
    const auto& f = std::get<I>(s.fields);
    return Codec<typename std::tuple_element_t<I, decltype(s.fields)>::Member>::decode(
        d, out.*(f.member));
  }

  template <size_t... I>
  void fill(const S& s, std::index_sequence<I...>) {
    ((keys[I] = std::get<I>(s.fields).key, aliases[I] = std::get<I>(s.fields).alias,
      is_required[I] = required(std::get<I>(s.fields)),
      has_default[I] = (std::get<I>(s.fields).flags & kDefault) != 0, read[I] = &read_field<I>),
     ...);
  }

  int find(std::string_view key) const {
    for (size_t i = 0; i < N; ++i) {
      if (keys[i] == key || (!aliases[i].empty() && aliases[i] == key)) return static_cast<int>(i);
    }
    return -1;
  }
};

}  // namespace detail

template <class S>
[[nodiscard]] Status decode_record(Decoder& d, typename S::Record& out, const S& s,
                                   const detail::SchemaTable<S>& table) {
  constexpr size_t N = S::kSize;
  // A nested record starts from its own defaults, not from what its parent held.
  out = typename S::Record{};

  auto on_map_fn = [&](MapAccess& map) -> Status {
    std::bitset<N == 0 ? 1 : N> seen;
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      int i = table.find(**key);
      if (i < 0) {
        if (s.flags & kDenyUnknown) {
          return std::unexpected(
              unknown_field(**key, std::span<const std::string_view>(table.keys)));
        }
        if (auto st = d.skip(); !st) return st;
        continue;
      }
      if (seen[i]) return std::unexpected(duplicate_field(table.keys[i]));
      seen[i] = true;
      if (auto st = table.read[i](d, out, s); !st) return st;
    }
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i] && table.is_required[i]) return std::unexpected(missing_field(table.keys[i]));
    }
    return {};
  };
  MapVisitor on_map(on_map_fn);
  auto on_seq_fn = [&](SeqAccess& seq) -> Status {
    for (size_t i = 0; i < N; ++i) {
      auto more = seq.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (table.has_default[i]) continue;
        return std::unexpected(invalid_length(i, table.expecting_len));
      }
      if (auto st = table.read[i](d, out, s); !st) return st;
    }
    return {};
  };
  SeqVisitor on_seq(on_seq_fn);
  return d.read_container(table.expecting, &on_map, &on_seq);
}

namespace detail {

template <class F, class R>
bool omitted(const F& f, const R& v) {
  if constexpr (IsOptional<typename F::Member>::value) {
    return (f.flags & kOmitAbsent) != 0 && !(v.*(f.member)).has_value();
  } else {
    return false;
  }
}

}  // namespace detail

template <class S>
void encode_record(Writer& w, const typename S::Record& v, const S& s) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (detail::omitted(f, v)) return;
           w.key(f.key);
           Codec<typename std::remove_cvref_t<decltype(f)>::Member>::encode(w, v.*(f.member));
         }()),
         ...);
      },
      s.fields);
  w.end_object();
}

template <class S>
Value record_to_value(const typename S::Record& v, const S& s) {
  Value out = Value::object();
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (detail::omitted(f, v)) return;
           out[std::string(f.key)] =
               Codec<typename std::remove_cvref_t<decltype(f)>::Member>::to_value(v.*(f.member));
         }()),
         ...);
      },
      s.fields);
  return out;
}

// --- the entry points -------------------------------------------------------------

template <Codable T>
[[nodiscard]] Result<T> from_value(const Value& v) {
  T out{};
  auto st = decode_value(v, [&](Decoder& d) { return Codec<T>::decode(d, out); });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

template <Codable T>
[[nodiscard]] Result<T> from_text(std::string_view text) {
  T out{};
  auto st = decode_text(text, [&](Decoder& d) { return Codec<T>::decode(d, out); });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// Appends v's JSON form to a writer in progress.
template <Codable T>
void write(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}

template <Codable T>
std::string to_text(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::encode(w, v);
  return out;
}

template <Codable T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace vv::json

// Defines the reader and writers of a record declared with VV_JSON_RECORD from its schema.
// Use in the record's namespace, in one .cpp.
#define VV_JSON_DEFINE(Type, ...)                                                            \
  static constexpr auto vv_json_schema_##Type = __VA_ARGS__;                                 \
  [[maybe_unused]] static const bool vv_json_shape_##Type = ::vv::json::register_shape(      \
      typeid(Type), [] { return ::vv::json::detail::record_shape(vv_json_schema_##Type); }); \
  [[nodiscard]] ::vv::json::Status json_decode(::vv::json::Decoder& d, Type& out) {          \
    static const ::vv::json::detail::SchemaTable table(vv_json_schema_##Type);               \
    return ::vv::json::decode_record(d, out, vv_json_schema_##Type, table);                  \
  }                                                                                          \
  void json_encode(::vv::json::Writer& w, const Type& v) {                                   \
    ::vv::json::encode_record(w, v, vv_json_schema_##Type);                                  \
  }                                                                                          \
  ::vv::json::Value json_to_value(const Type& v) {                                           \
    return ::vv::json::record_to_value(v, vv_json_schema_##Type);                            \
  }

// The common case: a schema of fields under a record name.
#define VV_JSON_SCHEMA(Type, Name, ...) \
  VV_JSON_DEFINE(Type, ::vv::json::record_schema<Type>(Name, __VA_ARGS__))
