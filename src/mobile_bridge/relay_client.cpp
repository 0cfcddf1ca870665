/*
 * Builds and sends the desktop's requests to the relay. relay_http_request sets the URL, turns off
 * redirects, and adds the user agent, the session cookie and the device identity headers. It also
 * returns that identity so callers can remove its token from error texts with
 * without_device_token. mobile_relay_request adds 30-second timeouts, a size limit on the answer
 * and an optional JSON body. It maps a transport failure to kFailed, a non-2xx status to
 * kRelayStatus with the status attached, and a 2xx answer to parsed JSON. relay_sequence and
 * acknowledged_seq read non-negative sequence numbers from relay answers.
 */
#include "mobile_bridge/relay_client.hpp"

#include <chrono>

#include "account/portal_client.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "util/json/record.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"

namespace vv::mobile_bridge {
namespace {

// Used both as the connect timeout and as the limit on the whole request.
constexpr auto kRelayTimeout = std::chrono::seconds(30);

}  // namespace

// Accepts unsigned numbers and non-negative signed integers: 5 gives 5, while -1 or 2.5 gives
// nothing.
std::optional<std::uint64_t> relay_sequence(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Reads answer.message.seq; a missing level or a non-object value gives nothing.
std::optional<std::uint64_t> acknowledged_seq(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto message = answer.find("message");
  if (message == answer.end() || !message->is_object()) return std::nullopt;
  auto seq = message->find("seq");
  if (seq == message->end()) return std::nullopt;
  return relay_sequence(*seq);
}

std::string without_device_token(std::string text, const std::optional<DeviceIdentity>& identity) {
  // An empty token is skipped, since searching for an empty string would match at every position.
  if (!identity || identity->device_token.empty()) return text;
  const std::string& token = identity->device_token;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "[redacted]");
  }
  return text;
}

async::Task<RelayHttpRequest> relay_http_request(account::AccountState& account, std::string method,
                                                 std::string path) {
  RelayHttpRequest out;
  net::HttpRequest& request = out.request;
  request.method = std::move(method);
  request.url = std::string(kRelayOrigin) + std::string(kRelayBasePath) + path;
  // Redirects are off, so the cookie and device token are sent only to the relay origin.
  request.follow_redirects = false;
  request.headers.emplace_back("User-Agent", std::string(account::kPortalUserAgent));

  // The cookie header is added only when the session has one; otherwise the request goes without
  // it.
  auto snapshot = co_await account.session.ensure();
  if (snapshot.cookie) request.headers.emplace_back("Cookie", *snapshot.cookie);

  // The identity is read once, so the headers and later redaction use the same token even if the
  // identity changes meanwhile.
  out.identity = current_device_identity();
  if (const auto& identity = out.identity) {
    request.headers.emplace_back("X-Velmora-Device-Id", identity->device_id);
    request.headers.emplace_back("X-Velmora-Device-Kind", "desktop");
    request.headers.emplace_back("X-Velmora-Device-Token", identity->device_token);
  }
  co_return out;
}

std::string encode_path_segment(std::string_view text) {
  return percent_encode(text);
}

std::string session_path(std::string_view session_id) {
  return "/sessions/" + encode_path_segment(session_id);
}

async::Task<RelayAnswer> mobile_relay_request(account::AccountState& account, std::string method,
                                              std::string path, std::optional<nlohmann::json> body,
                                              std::uint64_t max_answer_bytes) {
  auto [request, identity] =
      co_await relay_http_request(account, std::move(method), std::move(path));
  request.connect_timeout = kRelayTimeout;
  request.total_timeout = kRelayTimeout;
  // The answer body is capped at the caller's max_answer_bytes.
  request.max_body = max_answer_bytes;
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
  }

  auto response = co_await account.http->send(std::move(request));
  if (!response) {
    co_return std::unexpected(
        MobileBridgeError(without_device_token(response.error().text(), identity)));
  }
  // Invalid UTF-8 in the body is made valid before it is used in an error text or parsed.
  const std::string text = utf8::to_valid(response->body);
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(MobileBridgeError(
        MobileBridgeErrorCode::kRelayStatus,
        without_device_token("Bridge HTTP " + net::status_text(response->status) + ": " + text,
                             identity),
        response->status));
  }
  // A 2xx answer that is not JSON fails with the parser's message as plain kFailed.
  auto value = json::from_text<json::Value>(text);
  if (!value) {
    co_return std::unexpected(MobileBridgeError(value.error().to_string()));
  }
  co_return std::move(*value);
}

}  // namespace vv::mobile_bridge
