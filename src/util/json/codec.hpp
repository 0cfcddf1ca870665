// How each C++ type is read and written as JSON.
//
// `Codec<T>` has decode (from a Decoder), encode (to the compact text Writer) and
// to_value (to the in-memory value). Texts, booleans, integers of every width, floats,
// optionals, lists, maps keyed by text, whole JSON values, UTC times and every declared
// record have one. Messages name the expected type as the front end knows them:
// "a string", "a boolean", "u8" .. "u64", "i8" .. "i64", "f64", "a sequence", "a map".
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/json/decoder.hpp"
#include "util/json/writer.hpp"
#include "util/time.hpp"

namespace vv::json {

// Declared only: a type with no specialisation below has no codec, and using it fails to compile.
template <class T, class Enable = void>
struct Codec;

// True for any type whose codec has a usable `decode`.
template <class T>
concept Codable = requires(Decoder& d, T& t) {
  Codec<T>::decode(d, t);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

namespace detail {

template <class T>
constexpr std::string_view integer_name() {
  // The name depends on signedness and byte size alone, so any eight-byte integer is "i64" or
  // "u64".
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "i8";
      case 2:
        return "i16";
      case 4:
        return "i32";
      default:
        return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "u8";
      case 2:
        return "u16";
      case 4:
        return "u32";
      default:
        return "u64";
    }
  }
}

std::string to_valid_text(const std::string& s);
[[nodiscard]] Status decode_time(Decoder& d, UtcTime& out);

// Moves the value into `out` only on success; on failure `out` keeps whatever it held.
template <class T>
[[nodiscard]] Status assign(Result<T>&& r, T& out) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

}  // namespace detail

template <>
struct Codec<std::string> {
  [[nodiscard]] static Status decode(Decoder& d, std::string& out) {
    return detail::assign(d.read_string("a string"), out);
  }
  static void encode(Writer& w, const std::string& v) { w.string_value(v); }
  // Encoding writes the string through the Writer, while the in-memory value gets text made valid
  // UTF-8 first.
  static Value to_value(const std::string& v) { return Value(detail::to_valid_text(v)); }
};

template <>
struct Codec<bool> {
  [[nodiscard]] static Status decode(Decoder& d, bool& out) {
    return detail::assign(d.read_bool("a boolean"), out);
  }
  static void encode(Writer& w, bool v) { w.bool_value(v); }
  static Value to_value(bool v) { return Value(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kName = detail::integer_name<T>();

  [[nodiscard]] static Status decode(Decoder& d, T& out) {
    auto n = d.read_number(kName);
    if (!n) return std::unexpected(std::move(n.error()));
    using L = std::numeric_limits<T>;
    switch (n->tag) {
      case Number::Tag::kUnsigned:
        // A number above the type's maximum is refused: 300 into a u8 gives an invalid-value error
        // naming "u8".
        if (n->u <= static_cast<uint64_t>(L::max())) {
          out = static_cast<T>(n->u);
          return {};
        }
        break;
      case Number::Tag::kSigned:
        // For an unsigned target this branch is compiled out, so a number tagged signed always
        // falls through to the invalid-value error.
        if constexpr (std::is_signed_v<T>) {
          if (n->i >= static_cast<int64_t>(L::min()) && n->i <= static_cast<int64_t>(L::max())) {
            out = static_cast<T>(n->i);
            return {};
          }
        }
        break;
      case Number::Tag::kFloat:
        // A fractional number is the wrong type rather than an out-of-range value, so it gets
        // `invalid_type`.
        return std::unexpected(d.fix(invalid_type(describe_number(*n), kName)));
    }
    return std::unexpected(d.fix(invalid_value(describe_number(*n), kName)));
  }
  static void encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_value(v);
    } else {
      w.unsigned_value(v);
    }
  }
  static Value to_value(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Value(static_cast<int64_t>(v));
    } else {
      return Value(static_cast<uint64_t>(v));
    }
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  [[nodiscard]] static Status decode(Decoder& d, T& out) {
    auto n = d.read_number(sizeof(T) == 4 ? "f32" : "f64");
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->tag) {
      // Integers are accepted and converted, so 3 decodes as 3.0.
      case Number::Tag::kUnsigned:
        out = static_cast<T>(n->u);
        break;
      case Number::Tag::kSigned:
        out = static_cast<T>(n->i);
        break;
      case Number::Tag::kFloat:
        out = static_cast<T>(n->f);
        break;
    }
    return {};
  }
  static void encode(Writer& w, T v) { w.float_value(v); }
  static Value to_value(T v) { return Value(static_cast<double>(v)); }
};

template <>
struct Codec<Value> {
  [[nodiscard]] static Status decode(Decoder& d, Value& out) {
    return detail::assign(d.read_any(), out);
  }
  static void encode(Writer& w, const Value& v) { w.value(v); }
  // The in-memory value is sanitised rather than returned as it stands.
  static Value to_value(const Value& v) { return sanitized(v); }
};

// Date-times: RFC 3339 text, written in UTC with the letter Z.
template <>
struct Codec<UtcTime> {
  [[nodiscard]] static Status decode(Decoder& d, UtcTime& out) {
    return detail::decode_time(d, out);
  }
  static void encode(Writer& w, const UtcTime& v) { w.string_value(json_time_text(v)); }
  static Value to_value(const UtcTime& v) { return Value(json_time_text(v)); }
};

template <class T>
struct Codec<std::optional<T>> {
  [[nodiscard]] static Status decode(Decoder& d, std::optional<T>& out) {
    auto null = d.read_null();
    if (!null) return std::unexpected(std::move(null.error()));
    // A JSON null resets the optional; anything else is decoded into a freshly emplaced value.
    if (*null) {
      out.reset();
      return {};
    }
    return Codec<T>::decode(d, out.emplace());
  }
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::encode(w, *v);
    } else {
      w.null_value();
    }
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  [[nodiscard]] static Status decode(Decoder& d, std::vector<T>& out) {
    // The vector is emptied first, so decoding replaces the contents instead of appending.
    out.clear();
    auto visit_fn = [&](SeqAccess& seq) -> Status {
      for (;;) {
        auto more = seq.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        T item{};
        // The first element that fails stops the sequence and returns its error, with the elements
        // read so far left in `out`.
        if (auto st = Codec<T>::decode(d, item); !st) return st;
        out.push_back(std::move(item));
      }
    };
    SeqVisitor visit(visit_fn);
    return d.read_container("a sequence", nullptr, &visit);
  }
  static void encode(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::encode(w, e);
    w.end_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(Codec<T>::to_value(e));
    return out;
  }
};

namespace detail {

// Maps keyed by text; a key repeated in text keeps its last value.
template <class M>
struct MapCodec {
  using T = typename M::mapped_type;
  [[nodiscard]] static Status decode(Decoder& d, M& out) {
    out.clear();
    auto visit_fn = [&](MapAccess& map) -> Status {
      for (;;) {
        auto key = map.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        T item{};
        if (auto st = Codec<T>::decode(d, item); !st) return st;
        // A repeated key overwrites the earlier value, so {"a":1,"a":2} decodes as a=2.
        out.insert_or_assign(std::move(**key), std::move(item));
      }
    };
    MapVisitor visit(visit_fn);
    return d.read_container("a map", &visit, nullptr);
  }
  static void encode(Writer& w, const M& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::encode(w, e);
    }
    w.end_object();
  }
  static Value to_value(const M& v) {
    Value out = Value::object();
    // Keys are made valid UTF-8, so two keys that become the same text leave only the one written
    // last.
    for (const auto& [k, e] : v) out[to_valid_text(k)] = Codec<T>::to_value(e);
    return out;
  }
};

}  // namespace detail

template <class T>
struct Codec<std::map<std::string, T>> : detail::MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>>
    : detail::MapCodec<std::unordered_map<std::string, T>> {};

// Declared records (VV_JSON_RECORD / VV_JSON_SCHEMA), found by argument-dependent lookup.
template <class T>
    struct Codec < T,
    std::enable_if_t < requires(Decoder& d, T& t, Writer& w) {
  // A record qualifies only when both `json_decode` and `json_encode` are found for it.
  json_decode(d, t);
  json_encode(w, t);
} >> {static Status decode(Decoder & d, T& out){return json_decode(d, out);
}  // namespace vv::json
static void encode(Writer& w, const T& v) {
  json_encode(w, v);
}
static Value to_value(const T& v) {
  // The in-memory value comes from the record's own `json_to_value`.
  return json_to_value(v);
}
}
;

}  // namespace vv::json
