/*
 * Runs skill-service GETs through the HTTP client while collecting the body itself. fetch_capped
 * installs head and body callbacks that fill a shared record, then builds the response or a
 * FetchFailure from that record. fetch_with_retries calls fetch_capped again on statuses that are
 * not final, waiting on the clock for the delay that retry_delay derives from the answer and the
 * attempt count.
 */
#include "skills/skill_fetch.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/clock.hpp"

namespace vv::skills {

async::Task<std::expected<net::HttpResponse, FetchFailure>> fetch_capped(net::HttpClient& http,
                                                                         FetchRequest request) {
  // Shared with the client's callbacks, which run on its blocking thread.
  struct Shared {
    std::string body;
    bool got_head = false;
    int status = 0;
    net::Headers headers;
    std::optional<uint64_t> total;
    bool success() const { return status >= 200 && status < 300; }
  };
  // Held by shared pointer so both callbacks and this coroutine reach the same record; the
  // returned response takes its body from here.
  auto shared = std::make_shared<Shared>();
  net::HttpRequest req;
  req.url = request.url;
  req.headers = std::move(request.headers);
  req.total_timeout = request.timeout;
  req.max_body = request.body_cap;
  req.on_head = [shared](int status, const net::Headers& headers) {
    shared->got_head = true;
    shared->status = status;
    shared->headers = headers;
    shared->total = net::announced_length(headers);
  };
  // An error page is no download: only a 2xx body reports progress.
  req.on_body = [shared, progress = std::move(request.on_progress)](std::string_view piece) {
    shared->body.append(piece);
    if (progress && shared->success()) progress(shared->body.size(), shared->total);
    return true;
  };
  auto sending = http.send(std::move(req));
  auto sent = co_await std::move(sending);
  if (!sent) {
    // An overrun of the cap is reported before any of the other cases are considered.
    if (sent.error().kind == net::HttpError::Kind::kTooLarge) {
      co_return std::unexpected(FetchFailure{FetchFailure::Kind::kTooLarge, {}});
    }
    // An error answer whose body cannot be read still reports its status, with no body.
    if (shared->got_head && !shared->success()) {
      net::HttpResponse answer;
      answer.status = shared->status;
      answer.headers = std::move(shared->headers);
      co_return answer;
    }
    // Reaching this with a head means a 2xx answer whose body failed (kBody); with no head, no
    // answer arrived (kConnect).
    const auto kind = shared->got_head ? FetchFailure::Kind::kBody : FetchFailure::Kind::kConnect;
    co_return std::unexpected(FetchFailure{kind, sent.error().text()});
  }
  sent->body = std::move(shared->body);
  co_return std::move(*sent);
}

async::Task<std::expected<net::HttpResponse, FetchFailure>> fetch_with_retries(
    net::HttpClient& http, platform::Clock& clock, FetchRequest request, RetryPolicy policy) {
  for (uint32_t attempt = 0;; ++attempt) {
    // Each attempt gets its own copy because fetch_capped takes the request's headers and progress
    // callback by move.
    FetchRequest copy = request;
    auto sending = fetch_capped(http, std::move(copy));
    auto got = co_await std::move(sending);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (final_status(got->status) || attempt >= policy.max_retries) co_return std::move(*got);
    net::HttpResponse judged;
    // When Retry-After is not honoured, an empty response is passed, so retry_delay finds no
    // header and uses the doubling delay.
    if (policy.honour_retry_after) judged = *got;
    const auto delay = retry_delay(judged, attempt);
    if (policy.on_retry) policy.on_retry(got->status, delay, attempt + 1);
    co_await clock.sleep_for(delay);
  }
}

std::chrono::milliseconds retry_delay(const net::HttpResponse& response, uint32_t attempt) {
  using std::chrono::milliseconds;
  if (auto value = response.header("retry-after")) {
    const bool visible =
        std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
    std::string_view v = *value;
    // A Retry-After of "+5" becomes 5 and waits 5000 ms, "120" is capped at 30000 ms, and "0" or
    // "5s" falls through to the doubling delay.
    if (visible && v.starts_with('+')) v.remove_prefix(1);
    uint64_t seconds = 0;
    const bool digits =
        !v.empty() && std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; });
    if (visible && digits) {
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      // A number too large to parse still counts as a long wait and is capped at 30 s below.
      if (ec == std::errc::result_out_of_range) seconds = UINT64_MAX;
      if (seconds > 0) return milliseconds(std::min<uint64_t>(seconds, 30) * 1000);
    }
  }
  // Doubling from 1 s: attempt 0 waits 1000 ms and attempt 3 waits 8000 ms; from attempt 4 on the
  // shift stays at 4, giving 16000 ms.
  return milliseconds(std::min<uint64_t>(1000ULL << std::min<uint32_t>(attempt, 4), 16'000));
}

}  // namespace vv::skills
