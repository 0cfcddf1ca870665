#include "skills/skill_fetch.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/clock.hpp"
#include "util/utf8.hpp"

namespace vv::skills {

async::Task<std::expected<net::HttpResponse, FetchFailure>> fetch_capped(net::HttpClient& http,
                                                                         FetchRequest request) {
  struct Shared {
    std::string body;
    bool too_large = false;
    bool got_head = false;
    std::optional<uint64_t> total;
  };
  auto shared = std::make_shared<Shared>();
  const uint64_t cap = request.body_cap;
  net::HttpRequest req;
  req.url = request.url;
  req.headers = std::move(request.headers);
  req.total_timeout = request.timeout;
  req.on_head = [shared, cap](int, const net::Headers& headers) {
    shared->got_head = true;
    for (const auto& [k, v] : headers) {
      if (utf8::ascii_lower(k) != "content-length") continue;
      const std::string_view text = utf8::trim_white_space(v);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > cap)) {
        shared->too_large = true;
      } else if (ec == std::errc() && end == text.data() + text.size()) {
        shared->total = n;
      }
    }
  };
  req.on_body = [shared, cap, progress = std::move(request.on_progress)](std::string_view piece) {
    if (shared->too_large || shared->body.size() + piece.size() > cap) {
      shared->too_large = true;
      return false;
    }
    shared->body.append(piece);
    if (progress) progress(shared->body.size(), shared->total);
    return true;
  };
  auto sending = http.send(std::move(req));
  auto sent = co_await std::move(sending);
  if (shared->too_large) co_return std::unexpected(FetchFailure{FetchFailure::Kind::kTooLarge, {}});
  if (!sent) {
    const auto kind = shared->got_head ? FetchFailure::Kind::kBody : FetchFailure::Kind::kConnect;
    co_return std::unexpected(FetchFailure{kind, sent.error().text()});
  }
  sent->body = std::move(shared->body);
  co_return std::move(*sent);
}

async::Task<std::expected<net::HttpResponse, FetchFailure>> fetch_with_retries(
    net::HttpClient& http, platform::Clock& clock, FetchRequest request, RetryPolicy policy) {
  for (uint32_t attempt = 0;; ++attempt) {
    FetchRequest copy = request;
    auto sending = fetch_capped(http, std::move(copy));
    auto got = co_await std::move(sending);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (final_status(got->status) || attempt >= policy.max_retries) co_return std::move(*got);
    net::HttpResponse judged;
    if (policy.honour_retry_after) judged = *got;
    const auto delay = retry_delay(judged, attempt);
    if (policy.on_retry) policy.on_retry(got->status, delay, attempt + 1);
    co_await clock.sleep_for(delay);
  }
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::chrono::milliseconds retry_delay(const net::HttpResponse& response, uint32_t attempt) {
  using std::chrono::milliseconds;
  if (auto value = response.header("retry-after")) {
    const bool visible =
        std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
    std::string_view v = *value;
    if (visible && v.starts_with('+')) v.remove_prefix(1);
    uint64_t seconds = 0;
    const bool digits =
        !v.empty() && std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; });
    if (visible && digits) {
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (ec == std::errc::result_out_of_range) seconds = UINT64_MAX;
      if (seconds > 0) return milliseconds(std::min<uint64_t>(seconds, 30) * 1000);
    }
  }
  return milliseconds(std::min<uint64_t>(1000ULL << std::min<uint32_t>(attempt, 4), 16'000));
}

}  // namespace vv::skills
