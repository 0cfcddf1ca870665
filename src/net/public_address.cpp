/*
 * Decides whether a connection address or the host of an http(s) URL lies outside the refused
 * ranges. A socket address is copied out of its sockaddr and matched against fixed net/mask pairs;
 * a URL is parsed with Boost.URL, and literal IPv4 and IPv6 hosts go through the same tables. A
 * host that Boost.URL reads as a name is first re-read with the lenient inet_aton number rules, so
 * a numeric spelling of a refused address is caught before any lookup. Only the localhost names
 * and non-DNS characters stop the names that remain.
 */
#include "net/public_address.hpp"

#include <netinet/in.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "util/utf8.hpp"

namespace vv::net {
namespace {

// One part of an inet_aton-style address: decimal, octal (leading 0) or hex (0x).
std::optional<uint64_t> number_part(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  // "0x" with no digits after it counts as zero. A lone "0" stays decimal because both prefix
  // tests need a second character.
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    if (s.empty()) return uint64_t{0};
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Rejects a digit too big for the base. For example, "09" is read as octal and its "9" is
    // refused.
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // The check runs after every digit, so v never exceeds 0xFFFFFFFF times 16 and cannot wrap.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// A host in any IPv4 notation the resolvers accept (1 to 4 parts, the last filling the rest).
std::optional<uint32_t> ipv4_of(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::array<uint64_t, 4> parts{};
  size_t n = 0;
  while (true) {
    const size_t dot = host.find('.');
    // Checked before the next part is parsed, so a fifth part is refused.
    if (n == 4) return std::nullopt;
    auto p = number_part(host.substr(0, dot));
    if (!p) return std::nullopt;
    parts[n++] = *p;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  uint64_t v = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255) return std::nullopt;
    v |= parts[i] << (8 * (3 - i));
  }
  // The last part fills the bytes the earlier parts left. For "127.1", n is 2, last_max is
  // 0xFFFFFF, v is 127 << 24, and the result is 0x7F000001, which is loopback.
  const uint64_t last_max = n == 1 ? 0xFFFFFFFFull : (1ull << (8 * (5 - n))) - 1;
  if (parts[n - 1] > last_max) return std::nullopt;
  return static_cast<uint32_t>(v | parts[n - 1]);
}

bool ipv4_blocked(uint32_t a) {
  struct Range {
    uint32_t net, mask;
  };
  static constexpr Range kBlocked[] = {
      {0x00000000, 0xFF000000},  // 0.0.0.0/8 "this network"
      {0x0A000000, 0xFF000000},  // 10/8
      {0x64400000, 0xFFC00000},  // 100.64/10 shared
      {0x7F000000, 0xFF000000},  // 127/8 loopback
      {0xA9FE0000, 0xFFFF0000},  // 169.254/16 link-local
      {0xAC100000, 0xFFF00000},  // 172.16/12
      {0xC0A80000, 0xFFFF0000},  // 192.168/16
      {0xE0000000, 0xE0000000},  // multicast, reserved, broadcast
  };
  for (const auto& r : kBlocked) {
    // Each entry keeps the top bits selected by its mask. The last entry matches any address whose
    // top three bits are all set.
    if ((a & r.mask) == r.net) return true;
  }
  return false;
}

uint32_t ipv4_from_bytes(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool ipv6_blocked(const unsigned char* b) {
  static constexpr unsigned char kZero[10] = {};
  const bool first80_zero = std::memcmp(b, kZero, 10) == 0;
  const uint32_t tail = ipv4_from_bytes(b + 12);
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, :: and ::1 included)
  if (first80_zero && b[10] == 0xFF && b[11] == 0xFF) return ipv4_blocked(tail);
  // The compatible form has bytes 10 and 11 zero. A tail of 0 or 1 is "::" or "::1", which are
  // refused outright.
  if (first80_zero && b[10] == 0 && b[11] == 0) return tail <= 1 || ipv4_blocked(tail);
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // fec0::/10 site-local
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7 unique local
  if (b[0] == 0xFF) return true;                           // multicast
  return false;
}

}  // namespace

bool is_public_address(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    // memcpy copies to an aligned local rather than casting. The caller's buffer must hold a whole
    // sockaddr_in, or a whole sockaddr_in6 below, for its family.
    std::memcpy(&v4, address, sizeof v4);
    unsigned char b[4];
    std::memcpy(b, &v4.sin_addr, 4);
    return !ipv4_blocked(ipv4_from_bytes(b));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    return !ipv6_blocked(v6.sin6_addr.s6_addr);
  }
  return false;  // no other family reaches a web server
}

bool is_public_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto scheme = utf8::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      // Boost.URL gives the four bytes in network order, so this yields the same value as the
      // sockaddr path.
      return !ipv4_blocked(ipv4_from_bytes(parsed->host_ipv4_address().to_bytes().data()));
    case boost::urls::host_type::ipv6:
      return !ipv6_blocked(parsed->host_ipv6_address().to_bytes().data());
    case boost::urls::host_type::name: {
      std::string host = utf8::ascii_lower(parsed->host());  // percent-decoded
      if (host.empty()) return false;
      if (host.ends_with('.')) host.pop_back();
      if (host == "localhost" || host.ends_with(".localhost")) return false;
      // Boost.URL leaves forms such as "2130706433", "0x7f.1" or "127.1" as names. They are caught
      // here as the resolver would read them.
      if (auto v4 = ipv4_of(host)) return !ipv4_blocked(*v4);
      // Anything that is no DNS name (spaces, brackets, "%" left after decoding) is refused.
      for (unsigned char c : host) {
        // Bytes of 0x80 and above pass, so non-ASCII names are left to resolution and to
        // is_public_address.
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c >= 0x80)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vv::net
