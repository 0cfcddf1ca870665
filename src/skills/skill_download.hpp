// Fetching a skill from an outside address: the private-address guard and a GET that follows
// redirects itself, so that every hop is checked before it is asked for.
//
// The guard parses the URL and judges its host: IPv4 in any notation (dotted, a single
// number, octal, hex, short forms), IPv6 (mapped and compatible forms judged by their IPv4
// part), "localhost" and "*.localhost", loopback, unspecified, private, shared and link-local
// ranges. A DNS name passes: what it resolves to is the resolver's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "net/http_client.hpp"

namespace vv::skills {

inline constexpr std::string_view kSkillUserAgent = "Velmora-Vido/1.0";
inline constexpr uint64_t kMaxSkillZipBytes = 134'217'728;

// Whether the URL may be fetched: http(s), parseable, and its host not local or private.
bool is_public_url(std::string_view url);

struct DownloadFailure {
  enum class Kind {
    kBlocked,    // `url` (the address or a redirect target) is local or private
    kTransport,  // `text` is the client's error
    kTooLarge,   // the body passed the limit
  };
  Kind kind;
  std::string url;
  std::string text;
};

// GET with the skill User-Agent and a whole-request limit; redirects (at most 10) are
// followed here, each target checked by `is_public_url` first. The final response is answered
// whatever its status. With `body_limit`, an announced or received body longer than it fails
// with kTooLarge before more is kept.
[[nodiscard]] async::Task<std::expected<net::HttpResponse, DownloadFailure>> guarded_get(
    net::HttpClient& http, std::string url, std::chrono::seconds limit,
    std::optional<uint64_t> body_limit);

}  // namespace vv::skills
