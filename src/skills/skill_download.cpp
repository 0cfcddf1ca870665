/*
 * Sends one guarded GET and turns the HTTP client's failures into a DownloadFailure, passing any
 * received response through unchanged whatever its status.
 */
#include "skills/skill_download.hpp"

namespace vv::skills {

async::Task<std::expected<net::HttpResponse, DownloadFailure>> guarded_get(
    net::HttpClient& http, std::string url, std::chrono::seconds limit, uint64_t body_limit) {
  using Failure = DownloadFailure;
  net::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(kSkillUserAgent)}};
  req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  req.max_body = body_limit;
  req.public_only = true;
  auto sending = http.send(std::move(req));
  auto sent = co_await std::move(sending);
  if (!sent) {
    switch (sent.error().kind) {
      case net::HttpError::Kind::kBlocked:
        // Reports the address the client refused, which may be a redirect target rather than the
        // requested URL; the other kinds report the requested URL.
        co_return std::unexpected(Failure{Failure::Kind::kBlocked, sent.error().blocked_url, {}});
      case net::HttpError::Kind::kTooLarge:
        co_return std::unexpected(Failure{Failure::Kind::kTooLarge, url, {}});
      default:
        co_return std::unexpected(Failure{Failure::Kind::kTransport, url, sent.error().text()});
    }
  }
  co_return std::move(*sent);
}

}  // namespace vv::skills
