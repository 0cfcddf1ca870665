// Web addresses (http and https) read by the URL Standard's rules, as a browser reads them:
// surrounding spaces dropped, tabs and line breaks removed, any run of "/" or "\" after the
// scheme, IDNA (UTS 46, through ICU) and IPv4/IPv6 hosts, default ports dropped, "." and ".."
// segments resolved and the characters each part may not hold percent-encoded. Pure; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vv::net {

struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string username, password;
  std::string host;         // a domain in ASCII, a dotted IPv4 address or "[" IPv6 "]"
  std::optional<int> port;  // absent for the scheme's default
  std::string path;         // begins with "/"
  std::optional<std::string> query, fragment;
  std::string href;  // the whole address in its serialised form
};

// The absolute http or https address `input` names; nothing when it is another scheme or no
// valid address.
[[nodiscard]] std::optional<WebUrl> parse_web_url(std::string_view input);

}  // namespace vv::net
