// MD5 digests as lower-case hexadecimal, for services that name uploads by them (never for
// anything that needs a secure hash). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vv {

// The 32 lower-case hexadecimal digits of the bytes' MD5 digest; empty only where the crypto
// library offers no MD5 at all.
std::string md5_hex(std::string_view bytes);

}  // namespace vv
