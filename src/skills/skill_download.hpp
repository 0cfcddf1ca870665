// Fetching a skill from an outside address: one GET that reaches public addresses only
// (net/public_address.hpp: the URL, every redirect target and the address of every connection
// are checked) with a limit on the whole request and a cap on the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "async/task.hpp"
#include "net/http_client.hpp"

namespace vv::skills {

inline constexpr std::string_view kSkillUserAgent = "Velmora-Vido/1.0";
inline constexpr uint64_t kMaxSkillZipBytes = 134'217'728;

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

// GET with the skill User-Agent, at most 10 redirects and `limit` for the whole request,
// redirects included. The final response is answered whatever its status; a 2xx body longer
// than `body_limit` fails with kTooLarge before more is kept (the body of any other status is
// cut there).
[[nodiscard]] async::Task<std::expected<net::HttpResponse, DownloadFailure>> guarded_get(
    net::HttpClient& http, std::string url, std::chrono::seconds limit, uint64_t body_limit);

}  // namespace vv::skills
