// The guarded opener: hands an http(s) URL or an existing local file or folder to the
// desktop's default handler ("xdg-open" with the target as its one argument, never a shell).
//
// URLs are read by the URL Standard's rules (web_url.hpp). Refused: an empty target or one with
// a control character, any other URL scheme, an http(s) URL with credentials, a text with
// "://" that is no URL, "//" network paths and device files, a path that is not valid UTF-8
// once canonical. Blocking (file checks, then the
// opener's run, waited for up to a few seconds); any thread.
#pragma once

#include <expected>
#include <string>

namespace vv::net {

// What is handed to the opener when `target` may be opened (a normalised URL or a canonical
// path), else the refusal text.
[[nodiscard]] std::expected<std::string, std::string> checked_open_target(
    const std::string& target);

// Checks `target`, then runs the opener on it; the refusal or the opener's failure text.
[[nodiscard]] std::expected<void, std::string> open_local_target(const std::string& target);

}  // namespace vv::net
