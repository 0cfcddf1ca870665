#include "skills/skill_download.hpp"

#include <arpa/inet.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstring>

#include "util/utf8.hpp"

namespace vv::skills {
namespace {

// One part of an inet_aton-style address: decimal, octal (leading 0) or hex (0x).
std::optional<uint64_t> number_part(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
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
    if (d >= base) return std::nullopt;
    v = v * base + d;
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
    if ((a & r.mask) == r.net) return true;
  }
  return false;
}

bool ipv6_blocked(const std::array<unsigned char, 16>& b) {
  static constexpr unsigned char kZero[10] = {};
  const bool first80_zero = std::memcmp(b.data(), kZero, 10) == 0;
  const uint32_t tail =
      (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, :: and ::1 included)
  if (first80_zero && b[10] == 0xFF && b[11] == 0xFF) return ipv4_blocked(tail);
  if (first80_zero && b[10] == 0 && b[11] == 0) return tail <= 1 || ipv4_blocked(tail);
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // fec0::/10 site-local
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7 unique local
  if (b[0] == 0xFF) return true;                           // multicast
  return false;
}

}  // namespace

bool is_public_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto scheme = utf8::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto bytes = parsed->host_ipv4_address().to_bytes();
      const uint32_t a = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                         (uint32_t{bytes[2]} << 8) | bytes[3];
      return !ipv4_blocked(a);
    }
    case boost::urls::host_type::ipv6: {
      const auto bytes = parsed->host_ipv6_address().to_bytes();
      std::array<unsigned char, 16> b{};
      std::memcpy(b.data(), bytes.data(), 16);
      return !ipv6_blocked(b);
    }
    case boost::urls::host_type::name: {
      std::string host = utf8::ascii_lower(parsed->host());  // percent-decoded
      if (host.empty()) return false;
      if (host.ends_with('.')) host.pop_back();
      if (host == "localhost" || host.ends_with(".localhost")) return false;
      if (auto v4 = ipv4_of(host)) return !ipv4_blocked(*v4);
      // Anything that is no DNS name (spaces, brackets, "%" left after decoding) is refused.
      for (unsigned char c : host) {
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c >= 0x80)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

async::Task<std::expected<net::HttpResponse, DownloadFailure>> guarded_get(
    net::HttpClient& http, std::string url, std::chrono::seconds limit,
    std::optional<uint64_t> body_limit) {
  using Failure = DownloadFailure;
  for (int hop = 0; hop <= 10; ++hop) {
    if (!is_public_url(url)) co_return std::unexpected(Failure{Failure::Kind::kBlocked, url, {}});
    net::HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", std::string(kSkillUserAgent)}};
    req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    req.follow_redirects = false;
    auto too_large = std::make_shared<bool>(false);
    std::shared_ptr<std::string> body;
    if (body_limit) {
      body = std::make_shared<std::string>();
      const uint64_t cap = *body_limit;
      req.on_head = [too_large, cap](int, const net::Headers& headers) {
        for (const auto& [k, v] : headers) {
          if (utf8::ascii_lower(k) != "content-length") continue;
          const std::string_view text = utf8::trim_white_space(v);
          uint64_t n = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
          if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > cap)) {
            *too_large = true;
          }
        }
      };
      req.on_body = [too_large, body, cap](std::string_view chunk) {
        if (*too_large || body->size() + chunk.size() > cap) {
          *too_large = true;
          return false;
        }
        body->append(chunk);
        return true;
      };
    }
    auto sending = http.send(std::move(req));
    auto sent = co_await std::move(sending);
    if (*too_large) co_return std::unexpected(Failure{Failure::Kind::kTooLarge, url, {}});
    if (!sent) {
      co_return std::unexpected(Failure{Failure::Kind::kTransport, url, sent.error().text()});
    }
    const int status = sent->status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = sent->header("Location");
    if (!redirect || !location) {
      if (body) sent->body = std::move(*body);
      co_return std::move(*sent);
    }
    auto base = boost::urls::parse_uri(url);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base || !ref) {
      co_return std::unexpected(Failure{Failure::Kind::kBlocked, *location, {}});
    }
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r) {
      co_return std::unexpected(Failure{Failure::Kind::kBlocked, *location, {}});
    }
    url = std::string(next.buffer());
  }
  co_return std::unexpected(
      DownloadFailure{DownloadFailure::Kind::kTransport, url, "too many redirects"});
}

}  // namespace vv::skills
