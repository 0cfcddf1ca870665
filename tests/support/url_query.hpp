// Request targets as the fake servers read them: query parameters, percent-decoded as the
// product decodes them (util/percent_encoding.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/percent_encoding.hpp"

namespace vv::test_support {

// The value of one query parameter of a request target, percent-decoded.
inline std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace vv::test_support
