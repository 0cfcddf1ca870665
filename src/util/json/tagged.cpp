/*
 * Reads a tagged union's tag member and builds the error for a value that is not an object, both
 * by running a nested Decoder over an already-parsed Value through decode_value.
 */
#include "util/json/tagged.hpp"

namespace vv::json::detail {

Status read_tag(const Value& object, std::string_view tag_key, std::string& tag, bool& found) {
  auto it = object.find(std::string(tag_key));
  found = it != object.end();
  if (!found) return {};
  // A tag that is present but not a string fails here with an invalid-type error naming "variant
  // identifier".
  return decode_value(*it, [&](Decoder& d) -> Status {
    auto text = d.read_string("variant identifier");
    if (!text) return std::unexpected(std::move(text.error()));
    tag = std::move(*text);
    return {};
  });
}

Error not_an_object(const Value& v, std::string_view expected) {
  auto st = decode_value(v, [&](Decoder& d) -> Status {
    auto ignore = [](MapAccess&) -> Status { return {}; };
    MapVisitor on_map(ignore);
    return d.read_container(expected, &on_map, nullptr);
  });
  // Callers pass only non-objects, so the read_container above fails with the invalid-type error;
  // the custom message is used only if it succeeds.
  return st ? custom_error(std::string("expected ") + std::string(expected)) : st.error();
}

}  // namespace vv::json::detail
