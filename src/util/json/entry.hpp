// Helpers for code that writes or dispatches on a record's members one by one.
//
// write_entry appends `"key":value` to an object being written (a reply that holds a
// record list beside other members). field_index tells which field of a schema a key
// names, in declared position, aliases included; it is used in the .cpp that holds the
// schema:  json::field_index(VV_JSON_SCHEMA_OF(Settings), key).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

#include "util/json/record.hpp"

// The schema constant that VV_JSON_SCHEMA / VV_JSON_DEFINE made for a record.
#define VV_JSON_SCHEMA_OF(Type) vv_json_schema_##Type

namespace vv::json {

template <Codable T>
void write_entry(Writer& w, std::string_view key, const T& v) {
  w.key(key);
  Codec<T>::encode(w, v);
}

template <class S>
constexpr std::optional<size_t> field_index(const S& schema, std::string_view key) {
  std::optional<size_t> found;
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((!found && (f.key == key || (!f.alias.empty() && f.alias == key)) ? void(found = i)
                                                                           : void(),
          ++i),
         ...);
      },
      schema.fields);
  return found;
}

}  // namespace vv::json
