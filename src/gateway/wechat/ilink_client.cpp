/*
 * Implements the helpers of iLink calls: building the base and endpoint URL, the random UIN
 * header, the common POST, and the checks that turn an HTTP outcome into parsed JSON or a
 * GatewayError. A caller sends with ilink_post and passes the outcome to check_ilink_answer. The
 * member readers let answers with missing or wrongly typed fields fall back to empty or 0 instead
 * of throwing.
 */
#include "gateway/wechat/ilink_client.hpp"

#include <sodium.h>

#include <chrono>
#include <limits>

#include "util/base64.hpp"
#include "util/sodium_init.hpp"
#include "util/utf8.hpp"

namespace vv::gateway::wechat {

std::string resolve_ilink_base(std::string_view base_url) {
  // Only an empty base falls back to the default; a base made only of "/" trims down to an empty
  // string.
  if (base_url.empty()) return std::string(kDefaultIlinkBaseUrl);
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string ilink_endpoint_url(std::string_view base_url, std::string_view endpoint) {
  return resolve_ilink_base(base_url) + "/ilink/bot/" + std::string(endpoint);
}

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Clamps a system clock set before the epoch to 0, so the unsigned cast cannot wrap.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string wechat_uin_for(std::uint64_t value) {
  // The decimal text is encoded, not the number's bytes: 12 becomes Base64 of the two characters
  // "12".
  return base64::encode_standard(std::to_string(value));
}

std::string new_wechat_uin() {
  // If the random source cannot start, the millisecond time is used, so the header is still
  // present.
  if (!init_sodium()) return wechat_uin_for(now_millis());
  unsigned char bytes[4];
  randombytes_buf(bytes, sizeof bytes);
  // Bytes 0, 0, 1, 2 give 258.
  const std::uint32_t n = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                          (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  return wechat_uin_for(n);
}

nlohmann::json ilink_base_info() {
  return {{"channel_version", std::string(kIlinkChannelVersion)}};
}

async::Task<net::HttpResult> ilink_post(net::HttpClient& http, std::string bot_token,
                                        std::string base_url, std::string endpoint,
                                        nlohmann::json body, std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = ilink_endpoint_url(base_url, endpoint);
  // A new UIN is drawn for every request, including retries of the same body.
  request.headers = {
      {"Authorization", "Bearer " + bot_token}, {"AuthorizationType", "ilink_bot_token"},
      {"Content-Type", "application/json"},     {"X-WECHAT-UIN", new_wechat_uin()},
      {"iLink-App-ClientVersion", "1"},
  };
  // Texts from chats may carry broken UTF-8; they travel with U+FFFD rather than failing.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The timeout limits the whole exchange, not a single phase of it.
  request.total_timeout = timeout;
  co_return co_await http.send(std::move(request));
}

std::optional<std::string> json_string_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t ilink_int_member(const nlohmann::json& answer, std::string_view name) {
  if (!answer.is_object()) return 0;
  const auto it = answer.find(name);
  if (it == answer.end()) return 0;
  // Unsigned first: the JSON library counts unsigned numbers as integers too.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // An unsigned value above the int64 maximum reads as 0, the same as a missing member.
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : 0;
  }
  // Floats, strings and other types read as 0.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::expected<nlohmann::json, GatewayError> check_ilink_answer(std::string_view context,
                                                               const net::HttpResult& outcome) {
  const std::string prefix = "WeChat " + std::string(context);
  // A transport failure is checked first, because then there is no response to inspect.
  if (!outcome)
    return fail(GatewayErrorCode::kNetwork, prefix + " error: " + outcome.error().text());
  const net::HttpResponse& response = *outcome;
  if (response.status < 200 || response.status > 299) {
    // The body is made valid UTF-8 before it goes into the error text.
    return fail(GatewayErrorCode::kRejected, prefix + " HTTP " + net::status_text(response.status) +
                                                 ": " + utf8::to_valid(response.body));
  }
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return fail(GatewayErrorCode::kBadAnswer, prefix + " parse error: " + e.what());
  }
  const std::int64_t ret = ilink_int_member(answer, "ret");
  const std::int64_t errcode = ilink_int_member(answer, "errcode");
  // Missing "ret" and "errcode" both read as 0, so an answer without them passes. A missing
  // "errmsg" is reported as "unknown error".
  if (ret != 0 || errcode != 0) {
    const std::string errmsg = json_string_member(answer, "errmsg").value_or("unknown error");
    return fail(GatewayErrorCode::kRejected, prefix + " rejected: ret=" + std::to_string(ret) +
                                                 ", errcode=" + std::to_string(errcode) +
                                                 ", errmsg=" + errmsg);
  }
  return answer;
}

}  // namespace vv::gateway::wechat
