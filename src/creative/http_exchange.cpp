/*
 * Runs one request and collects status, headers and body from the streaming callbacks into a
 * shared Exchange. Whether the head was seen decides how a transport error is reported.
 */
#include "creative/http_exchange.hpp"

#include <memory>

#include "util/utf8.hpp"

namespace vv::creative {

std::optional<std::string> Exchange::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (utf8::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

async::Task<std::expected<Exchange, net::HttpError>> exchange(net::HttpClient& client,
                                                              net::HttpRequest request) {
  // The callbacks run on a blocking-pool thread while this task waits; they share this record.
  auto out = std::make_shared<Exchange>();
  auto head_seen = std::make_shared<bool>(false);
  request.on_head = [out, head_seen](int status, const net::Headers& headers) {
    *head_seen = true;
    out->status = status;
    out->headers = headers;
  };
  request.on_body = [out](std::string_view chunk) {
    out->body.append(chunk);
    return true;
  };
  auto sending = client.send(std::move(request));
  auto result = co_await std::move(sending);
  if (!result) {
    // Without a head there is no status to report, so the error is returned as is. After the head,
    // the partial body is discarded and the error is kept in body_error.
    if (!*head_seen) co_return std::unexpected(std::move(result.error()));
    out->body.clear();
    out->body_error = std::move(result.error());
    co_return std::move(*out);
  }
  out->status = result->status;
  if (out->headers.empty()) out->headers = result->headers;
  co_return std::move(*out);
}

}  // namespace vv::creative
