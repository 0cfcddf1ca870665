/*
 * Byte-wise ASCII checks on header text with no allocation.
 */
#include "account/header_values.hpp"

namespace vv::account {

bool visible_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is the only control byte allowed. DEL and all bytes from 0x80 up fail, so UTF-8 values
    // are rejected.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool header_name_is(std::string_view name, std::string_view wanted) {
  if (name.size() != wanted.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char a = name[i], b = wanted[i];
    if (a >= 'A' && a <= 'Z') a = a - 'A' + 'a';
    if (b >= 'A' && b <= 'Z') b = b - 'A' + 'a';
    if (a != b) return false;
  }
  return true;
}

}  // namespace vv::account
