// The JSON type of a value, as the command reference names it (a command's arguments and reply,
// a record's fields).
//
// Texts, booleans, integers, numbers, UTC times and any JSON value have fixed names; lists
// are "T[]", maps "map<string, T>", an optional "T or null"; a record or an enumeration is
// its C++ type name without namespaces (the name its header declares). Pure; any thread.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "util/time.hpp"

namespace vv::json {

// The demangled name of `type` with every namespace and class qualifier removed.
std::string unqualified_type_name(const std::type_info& type);

namespace detail {

template <class T>
struct ListOf : std::false_type {};
template <class T>
struct ListOf<std::vector<T>> : std::true_type {
  using element = T;
};

template <class T>
struct TextMapOf : std::false_type {};
template <class T>
struct TextMapOf<std::map<std::string, T>> : std::true_type {
  using element = T;
};
template <class T>
struct TextMapOf<std::unordered_map<std::string, T>> : std::true_type {
  using element = T;
};

template <class T>
struct OptionalOf : std::false_type {};
template <class T>
struct OptionalOf<std::optional<T>> : std::true_type {
  using element = T;
};

// "a or b" reads wrongly before "[]": such an element is put in parentheses.
inline std::string list_of(std::string element) {
  if (element.find(" or ") != std::string::npos) element = "(" + element + ")";
  return element + "[]";
}

}  // namespace detail

template <class T>
std::string type_name() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_void_v<U>) {
    return "null";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<U>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "number";
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    return "any";
  } else if constexpr (std::is_same_v<U, UtcTime>) {
    return "time";
  } else if constexpr (detail::OptionalOf<U>::value) {
    return type_name<typename detail::OptionalOf<U>::element>() + " or null";
  } else if constexpr (detail::ListOf<U>::value) {
    return detail::list_of(type_name<typename detail::ListOf<U>::element>());
  } else if constexpr (detail::TextMapOf<U>::value) {
    return "map<string, " + type_name<typename detail::TextMapOf<U>::element>() + ">";
  } else {
    return unqualified_type_name(typeid(U));
  }
}

}  // namespace vv::json
