// One GET of a skill service (the maker's market, ClawHub, the public catalogues) with a cap on
// the body, progress as the body arrives, and retries of overloaded answers on the application
// clock.
//
// The body is collected here, never more than the cap (the HTTP client's `max_body`): a 2xx
// answer past it fails with kTooLarge, an announced length above it before anything is read;
// the body of any other answer is cut at the cap and the answer returned for its status (with
// no body when reading it fails).
// Awaited inside a runtime task; `on_progress` runs on the HTTP client's blocking thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "net/http_client.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::skills {

struct FetchRequest {
  std::string url;
  net::Headers headers;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  uint64_t body_cap = 0;
  // After each appended piece of a 2xx answer: bytes so far, the announced length when known.
  std::function<void(uint64_t received, std::optional<uint64_t> total)> on_progress;
};

struct FetchFailure {
  enum class Kind {
    kConnect,   // no answer arrived: `text` is the client's error
    kBody,      // a 2xx head arrived, its body failed: `text` is the client's error
    kTooLarge,  // the announced or received body passed the cap
  };
  Kind kind;
  std::string text;
};

[[nodiscard]] async::Task<std::expected<net::HttpResponse, FetchFailure>> fetch_capped(
    net::HttpClient& http, FetchRequest request);

// The delay before the next attempt at a 429 or 5xx answer: a Retry-After of whole seconds
// (optional "+", digits, visible ASCII and tabs only) capped at 30 s, else (absent, unusable or
// 0) 1 s doubling per attempt, at most 16 s.
std::chrono::milliseconds retry_delay(const net::HttpResponse& response, uint32_t attempt);

// Whether a status is final for the retrying callers: 2xx, or 4xx other than 429.
inline bool final_status(int status) {
  return (status >= 200 && status < 300) || (status >= 400 && status < 500 && status != 429);
}

struct RetryPolicy {
  uint32_t max_retries = 3;
  // ClawHub honours Retry-After; the public catalogues wait 1, 2, 4 s whatever the answer says.
  bool honour_retry_after = true;
  // Told of each retry before its wait (status, delay, attempt number from 1).
  std::function<void(int status, std::chrono::milliseconds delay, uint32_t attempt)> on_retry;
};

// `fetch_capped` repeated while the status is not final and retries are left, sleeping on
// `clock` between attempts. The last answer whatever its status, or the failure of the attempt
// that got no answer or whose body failed (never retried).
[[nodiscard]] async::Task<std::expected<net::HttpResponse, FetchFailure>> fetch_with_retries(
    net::HttpClient& http, platform::Clock& clock, FetchRequest request, RetryPolicy policy);

}  // namespace vv::skills
