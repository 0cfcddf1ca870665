/*
 * Rewrites the legacy spellings of the service addresses to https on their current host, and
 * builds the portal base address from the environment. The URL is parsed with Boost.URL after C0
 * trimming. target_host picks the new host from the lower-cased host and any non-default port. Any
 * text that fails a check is returned exactly as passed in, untrimmed.
 */
#include "net/service_urls.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <optional>

#include "util/utf8.hpp"

namespace vv::net {
namespace {

// Leading and trailing spaces and C0 controls go, as a URL parser drops them.
std::string_view trim_c0(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// The port is empty when absent or equal to the scheme's default. For example, the web host with
// 8090 maps to kPortalHost, while the web host with no port maps to nothing and stays unchanged.
std::optional<std::string_view> target_host(std::string_view host, std::optional<int> port) {
  const bool legacy_or_web = host == kLegacyNumericHost || host == kWebHost;
  if (host == kApiHost && (!port || *port == 13001)) return kApiHost;
  if (host == kPortalHost && !port) return kPortalHost;
  if (host == kMarketHost && !port) return kMarketHost;
  if ((legacy_or_web || host == kPortalHost) && port == 8090) return kPortalHost;
  if ((legacy_or_web || host == kMarketHost) && port == 8787) return kMarketHost;
  return std::nullopt;
}

}  // namespace

std::string canonicalize_service_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(trim_c0(url));
  if (!parsed) return std::string(url);
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = utf8::ascii_lower(u.scheme());
  if (scheme != "http" && scheme != "https") return std::string(url);
  if (!u.has_authority()) return std::string(url);
  if (!u.encoded_user().empty() || u.has_password()) return std::string(url);
  if (u.host_type() == boost::urls::host_type::ipv6 ||
      u.host_type() == boost::urls::host_type::ipvfuture) {
    return std::string(url);
  }
  const std::string host = utf8::ascii_lower(u.encoded_host());
  std::optional<int> port;
  if (u.has_port() && !u.port().empty()) {
    int p = int(u.port_number());
    const int default_port = scheme == "https" ? 443 : 80;
    if (p != default_port) port = p;
  }
  auto target = target_host(host, port);
  if (!target) return std::string(url);
  // Already canonical apart from letter case, so the original text is kept byte for byte rather
  // than rebuilt.
  if (scheme == "https" && host == *target && !port) return std::string(url);

  const std::string path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  std::string out = "https://" + std::string(*target) + path;
  if (u.has_query()) {
    out += '?';
    out += std::string_view(u.encoded_query());
  }
  if (u.has_fragment()) {
    out += '#';
    out += std::string_view(u.encoded_fragment());
  }
  if (path == "/" && !url.ends_with("/") && !u.has_query() && !u.has_fragment()) {
    while (out.ends_with("/")) out.pop_back();
  }
  return out;
}

std::string marketing_base_url() {
  const char* raw = std::getenv("TORMALIND_MARKETING_URL");
  // Unset or non-UTF-8 input falls back to the default. Text that is not a known service address
  // passes through trimmed but otherwise as given.
  if (raw == nullptr || !utf8::is_valid(raw)) return std::string(kDefaultPortalBaseUrl);
  std::string out = canonicalize_service_url(utf8::trim_white_space(raw));
  while (out.ends_with('/')) out.pop_back();
  if (out.empty()) return std::string(kDefaultPortalBaseUrl);
  return out;
}

}  // namespace vv::net
