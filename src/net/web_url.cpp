/*
 * Parses an absolute http or https address the way a browser's URL parser does and rebuilds it in
 * one normal form. parse_web_url moves one cursor through the cleaned input, taking scheme,
 * userinfo, host, port, path, query and fragment in turn. parse_host sends bracketed hosts to the
 * IPv6 parser. Other hosts are percent-decoded, converted with IDNA ToASCII and, when the last
 * label is numeric, parsed as IPv4. Each part is percent-encoded with its own set, and href is
 * assembled from the parts at the end.
 */
#include "net/web_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/hex.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"

namespace vv::net {
namespace {

bool is_c0_or_space(unsigned char c) {
  return c <= 0x20;
}
bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// The percent-encode sets, each the one before it and some more.
enum class EncodeSet { kFragment, kSpecialQuery, kPath, kUserinfo };

// Bytes below 0x20 and above 0x7e, which include DEL and every UTF-8 byte, are encoded in every
// set. Each set then adds its own ASCII characters.
bool must_encode(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::kFragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::kSpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::kPath) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '|';
}

// Each byte is written as "%" and two upper-case hex digits. For example, a space becomes "%20"
// and "é" (C3 A9) becomes "%C3%A9".
void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (must_encode(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, octal ("0" first) or hexadecimal ("0x" first);
// values past 2^32 are kept at 2^32 + 1, which every check refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (unsigned char c : s) {
    int digit = -1;
    if (radix == 16) digit = hex_digit_value(static_cast<char>(c));
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // With the clamp at 2^32 + 1, value * 16 stays far below 2^64. The size checks in parse_ipv4
    // then refuse the clamped value.
    value = std::min<std::uint64_t>(value * radix + digit, (1ull << 32) + 1);
  }
  return value;
}

// Always returns at least one part. "" gives one empty part, and "a." gives "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing empty label is ignored, but an empty host never counts as numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); })) {
    return true;
  }
  // A hex or octal last label, such as "0x1f", also counts. The whole host must then parse as
  // IPv4, so "foo.0x1f" is rejected outright.
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  // A leading ":" is accepted only as "::". The compression point is then set after the first
  // piece.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++index;
  }
  while (at(p) != -1) {
    // A ninth piece is refused before it is read.
    if (index == 8) return std::nullopt;
    if (at(p) == ':') {
      // Only one "::" is allowed. A second one fails here.
      if (compress) return std::nullopt;
      ++p;
      compress = ++index;
      continue;
    }
    int value = 0, length = 0;
    // At most four hex digits are read. A fifth digit is neither ":" nor the end, so the check
    // below refuses it.
    while (length < 4 && at(p) != -1 && is_hex_digit(static_cast<char>(at(p)))) {
      value = value * 16 + hex_digit_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A dotted tail restarts at the digits just read and parses them as four decimal numbers. It
    // needs two free pieces, so index must be 6 or less.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // Each pair of decimal numbers fills one 16-bit piece, high byte first.
        if (numbers_seen == 2 || numbers_seen == 4) ++index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  // Pieces after "::" are moved to the end. For "1::2", pieces[0] is 1, compress is 2 and
  // pieces[2] is 2, so one swap moves the 2 into slot 7.
  if (compress) {
    int swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The run must be longer than best_len, so a single zero piece is never compressed. A later
    // run of equal length does not replace the first.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A run not at the start gets only one ":" because the piece before it already ended with
      // ":". For example, "1:" becomes "1::2".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    std::uint16_t v = pieces[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xf]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- domains ----

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS 46 ToASCII, non-transitional, with the bidi and joiner checks but without the hyphen,
// STD3 and DNS length rules, as the URL Standard asks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Opened once per process. If opening fails, the pointer stays null and every domain is refused.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? opened : nullptr);
  }();
  if (!idna) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The first guess of four bytes per input byte plus 64 usually fits. On overflow, ICU returns
  // the needed length, and the second attempt uses exactly that length plus one.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // Only the empty-label, length and hyphen errors are tolerated. Disallowed code points, bidi
    // or joiner errors and bad punycode all refuse the host.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> parse_host(std::string_view in) {
  if (in.starts_with('[')) {
    // "[" alone fails here. "[]" reaches parse_ipv6 with no pieces and fails on the count of
    // eight.
    if (!in.ends_with(']') || in.size() < 2) return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  // Decoding comes first, so an encoded forbidden character such as "%2F" is still caught in the
  // loop below.
  const std::string domain = percent_decode(in);
  if (!utf8::is_valid(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (forbidden_in_domain(c)) return std::nullopt;
  }
  // A host whose last label is numeric must be a valid IPv4 address. Otherwise the whole URL is
  // rejected rather than the host being treated as a name.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ----

bool is_single_dot(std::string_view s) {
  return s == "." || utf8::ascii_lower(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
  const std::string lower = utf8::ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

bool is_slash(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

// Returns nothing for any other scheme or any malformed part. The fields hold encoded text, and
// port is set only when it differs from the scheme's default.
std::optional<WebUrl> parse_web_url(std::string_view raw) {
  // Surrounding C0 controls and spaces go, and every tab and line break.
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front())))
    raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back())))
    raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  if (!utf8::is_valid(input)) return std::nullopt;

  // The scheme.
  if (input.empty() || !is_alpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  std::size_t p = 0;
  while (p < input.size() && (std::isalnum(static_cast<unsigned char>(input[p])) ||
                              input[p] == '+' || input[p] == '-' || input[p] == '.')) {
    ++p;
  }
  // The scheme must end in ":". Text without a colon, such as a bare host name, is not accepted.
  if (p == input.size() || input[p] != ':') return std::nullopt;
  WebUrl url;
  url.scheme = utf8::ascii_lower(std::string_view(input).substr(0, p));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  ++p;

  // Any number of slashes, then the authority up to the path, query or fragment.
  while (p < input.size() && is_slash(input[p])) ++p;
  std::size_t end = p;
  while (end < input.size() && !is_slash(input[end]) && input[end] != '?' && input[end] != '#')
    ++end;
  std::string_view authority = std::string_view(input).substr(p, end - p);
  p = end;
  // The last "@" ends the userinfo, so "a@b@host" gives the user "a%40b". The first ":" separates
  // the password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos) {
      append_encoded(url.password, userinfo.substr(colon + 1), EncodeSet::kUserinfo);
    }
    authority.remove_prefix(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // A ":" inside brackets belongs to the IPv6 address and does not start the port.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (unsigned char c : port) {
      if (!is_digit(c)) return std::nullopt;
      // Clamping at 65536 keeps long digit strings from overflowing while still failing the range
      // check.
      value = std::min<std::uint32_t>(value * 10 + (c - '0'), 65536);
    }
    if (value > 65535) return std::nullopt;
    const int default_port = url.scheme == "http" ? 80 : 443;
    // An empty port or the default one, such as "080" on http, leaves port unset.
    if (!port.empty() && static_cast<int>(value) != default_port) url.port = value;
  }

  // The path: segments between "/" or "\", dot segments resolved.
  end = p;
  while (end < input.size() && input[end] != '?' && input[end] != '#') ++end;
  std::string_view rest = std::string_view(input).substr(p, end - p);
  // Only one leading separator is dropped. Each later "/" or "\" starts a segment, so "//" keeps
  // an empty segment.
  if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  std::vector<std::string> segments;
  for (;;) {
    std::size_t cut = 0;
    while (cut < rest.size() && !is_slash(rest[cut])) ++cut;
    const std::string_view segment = rest.substr(0, cut);
    const bool last = cut == rest.size();
    // ".." removes the previous segment but never goes above the root. For "/a/b/../c", the
    // segments are "a" and "c". When it is the last segment, an empty one is added so "/a/.." ends
    // as "/".
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, EncodeSet::kPath);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    rest.remove_prefix(cut + 1);
  }
  for (const auto& segment : segments) url.path += "/" + segment;
  p = end;

  if (p < input.size() && input[p] == '?') {
    end = input.find('#', p);
    if (end == std::string::npos) end = input.size();
    // A bare "?" still yields an empty query, so href keeps the "?".
    url.query.emplace();
    append_encoded(*url.query, std::string_view(input).substr(p + 1, end - p - 1),
                   EncodeSet::kSpecialQuery);
    p = end;
  }
  if (p < input.size() && input[p] == '#') {
    url.fragment.emplace();
    // Everything after the first "#" is fragment. Later "#" characters are not encoded.
    append_encoded(*url.fragment, std::string_view(input).substr(p + 1), EncodeSet::kFragment);
  }

  // href is rebuilt from the encoded parts, so hosts, ports and paths appear in their normal form.
  url.href = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    url.href += url.username;
    if (!url.password.empty()) url.href += ":" + url.password;
    url.href += "@";
  }
  url.href += url.host;
  if (url.port) url.href += ":" + std::to_string(*url.port);
  url.href += url.path;
  if (url.query) url.href += "?" + *url.query;
  if (url.fragment) url.href += "#" + *url.fragment;
  return url;
}

}  // namespace vv::net
