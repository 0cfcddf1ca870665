// What a record, tagged union or text enumeration looks like in JSON, read from the same
// declaration its reader uses, for the command reference: a record's fields (key, JSON type,
// whether it may be left out), a tagged union's tag key and alternatives, an enumeration's
// texts.
//
// The declaring macros (VV_JSON_SCHEMA, VV_JSON_DEFINE, VV_JSON_TAGGED, VV_JSON_TEXT_ENUM)
// register each type's shape while the program starts; `find_shape` answers it by type.
// Registration happens before main; lookups are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "util/json/type_name.hpp"

namespace vv::json {

struct FieldShape {
  std::string key;
  std::string type;   // of the value inside an optional
  bool optional;      // may be left out (or, for an optional, be null)
  std::string alias;  // a second key read as this field; empty when none
};

struct TypeShape {
  enum Kind { kRecord, kTagged, kEnum };
  struct Alternative {
    std::string tag;
    std::vector<FieldShape> fields;
  };
  Kind kind = kRecord;
  std::string name;                       // as type_name names it
  std::vector<FieldShape> fields;         // a record's, in declared order
  std::string tag_key;                    // a tagged union's
  std::vector<Alternative> alternatives;  // a tagged union's, in declared order
  std::vector<std::string> values;        // an enumeration's texts
  std::vector<std::type_index> reaches;   // the types its fields name, lists and maps unwrapped
};

using ShapeFn = TypeShape (*)();

// Keeps the shape of `type`; true, so that a namespace-scope constant can call it.
bool register_shape(const std::type_info& type, ShapeFn describe);

// The registered shape of `type`; none for a type without a declaration.
std::optional<TypeShape> find_shape(std::type_index type);

// Adds the record or enumeration types a value of type T names: T itself, or the element of
// an optional, list or map, and nothing for texts, numbers, booleans, times and any value.
template <class T>
void reached_types(std::vector<std::type_index>& out) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::OptionalOf<U>::value) {
    reached_types<typename detail::OptionalOf<U>::element>(out);
  } else if constexpr (detail::ListOf<U>::value) {
    reached_types<typename detail::ListOf<U>::element>(out);
  } else if constexpr (detail::TextMapOf<U>::value) {
    reached_types<typename detail::TextMapOf<U>::element>(out);
  } else if constexpr ((std::is_class_v<U> || std::is_enum_v<U>)&&!std::is_same_v<U, std::string> &&
                       !std::is_same_v<U, nlohmann::json> && !std::is_same_v<U, UtcTime>) {
    out.emplace_back(typeid(U));
  }
}

// One field of a record declaration (see record.hpp): `required` as the reader decides it.
template <class F>
FieldShape field_shape(const F& f, bool required, std::vector<std::type_index>& reaches) {
  using M = typename F::Member;
  FieldShape out{std::string(f.key), {}, !required, std::string(f.alias)};
  if constexpr (detail::OptionalOf<M>::value) {
    out.type = type_name<typename detail::OptionalOf<M>::element>();
  } else {
    out.type = type_name<M>();
  }
  reached_types<M>(reaches);
  return out;
}

}  // namespace vv::json
