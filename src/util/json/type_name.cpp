#include "util/json/type_name.hpp"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace vv::json {

std::string unqualified_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && demangled ? demangled.get() : type.name();
  for (std::string_view anonymous = "(anonymous namespace)::";;) {
    auto at = full.find(anonymous);
    if (at == std::string::npos) break;
    full.erase(at, anonymous.size());
  }
  // Drops every "name::" in front of a name, also inside template arguments.
  std::string out;
  std::size_t word = 0;  // where the current identifier starts in `out`
  for (std::size_t i = 0; i < full.size(); ++i) {
    const char c = full[i];
    if (c == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      out.resize(word);
      ++i;
      continue;
    }
    const bool ident = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    if (!ident) word = out.size() + 1;
    out += c;
  }
  return out;
}

}  // namespace vv::json
