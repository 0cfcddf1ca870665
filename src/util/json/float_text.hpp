// The shortest decimal digits of a finite double that read back exactly.
#pragma once

#include <string>

namespace vv::json::detail {

struct ShortestDigits {
  std::string digits;  // no leading or trailing zeros (a lone "0" for zero)
  int point;           // |value| = 0.digits * 10^point
};

ShortestDigits shortest_digits(double v);

}  // namespace vv::json::detail
