// What a header needs to declare that a type has a JSON form, without the JSON library.
//
//   struct Memory { ... };
//   VV_JSON_RECORD(Memory);          // in the record's namespace, in its header
//
// and in exactly one .cpp, in the same namespace, the one declaration of its fields:
//
//   VV_JSON_SCHEMA(Memory, "Memory",
//                  json::field("id", &Memory::id),
//                  json::field("scope", &Memory::scope, json::kOmitAbsent));
//
// The declaration drives the reader (object and array forms, exact messages), the
// direct writer (declared key order) and the value form (keys sorted by byte).
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>

namespace vv::json {

struct Error;
class Decoder;
class Writer;
using Value = nlohmann::json;
using Status = std::expected<void, Error>;

}  // namespace vv::json

#define VV_JSON_RECORD(Type)                                                 \
  [[nodiscard]] ::vv::json::Status json_decode(::vv::json::Decoder&, Type&); \
  void json_encode(::vv::json::Writer&, const Type&);                        \
  ::vv::json::Value json_to_value(const Type&)
