// Small checks on response headers shared by the portal and library clients. Pure; any thread.
#pragma once

#include <string_view>

namespace vv::account {

// Every byte is a horizontal tab or visible ASCII (0x20-0x7E).
bool visible_header_value(std::string_view value);
// Header names compared without ASCII case.
bool header_name_is(std::string_view name, std::string_view wanted);

}  // namespace vv::account
