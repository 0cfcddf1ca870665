// Percent-encoding of one URL component, and its lenient decoding. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vv {

// Every byte but the unreserved ASCII letters, digits, "-", ".", "_" and "~" as "%" and two
// upper-case hexadecimal digits, so the text is safe as one path segment or query value
// whatever it holds (UTF-8 is encoded byte by byte).
std::string percent_encode(std::string_view text);

// "%" and two hexadecimal digits (either case) become that byte; every other byte, a "%" not
// followed by two digits included, is kept as it is. The result may be any bytes: callers
// that need text check it is UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace vv
