// The request form every call to the WeChat iLink bot API shares.
//
// An iLink call is a POST of a JSON object to <base>/ilink/bot/<endpoint> carrying the bot
// token as a bearer token, the fixed "AuthorizationType" and "iLink-App-ClientVersion" headers
// and a fresh "X-WECHAT-UIN" (Base64 of a random decimal number) on every request; the body
// always holds "base_info" {"channel_version": "2.0.0"}. `check_ilink_answer` turns a
// response into the parsed JSON answer or the error text of its context ("sendmessage",
// "getuploadurl"). The QR login speaks to the same default base with only the client-version
// header.
//
// The default origins below are ours to set; tests reach fakes under these names through the
// HTTP client's `connect_to` map and a test CA, never through a setting.
//
// Pure helpers and one asynchronous request; any thread (requests inside a runtime task).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "gateway/gateway_error.hpp"
#include "net/http_client.hpp"

namespace vv::gateway::wechat {

inline constexpr std::string_view kWechatTarget = "ondrelle_tormalind_lib::gateway::wechat";

// The iLink bot API's origin (https, no path, no trailing "/").
inline constexpr std::string_view kDefaultIlinkBaseUrl = "https://ilink.weixin.qq.com";
// The media CDN's base (its origin and the path "/c2c"); uploads and downloads hang below it.
inline constexpr std::string_view kWechatCdnBaseUrl = "https://ilink-cdn.weixin.qq.com/c2c";

inline constexpr std::string_view kIlinkChannelVersion = "2.0.0";
// The time limit of sendmessage and getuploadurl.
inline constexpr std::chrono::seconds kIlinkRequestTimeout{15};

// `base_url` without its trailing "/" characters, or the default base when it is empty.
std::string resolve_ilink_base(std::string_view base_url);

// The URL of an endpoint: base + "/ilink/bot/" + endpoint.
std::string ilink_endpoint_url(std::string_view base_url, std::string_view endpoint);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_millis();

// A fresh X-WECHAT-UIN: Base64 of the decimal text of 4 random bytes read big-endian (of the
// millisecond time when the random source fails).
std::string new_wechat_uin();

// Base64 of the decimal text of `value` (the UIN form), for tests of the header value.
std::string wechat_uin_for(std::uint64_t value);

// {"channel_version": "2.0.0"}.
nlohmann::json ilink_base_info();

// The common POST: headers Authorization "Bearer <bot_token>", AuthorizationType
// "ilink_bot_token", Content-Type "application/json", X-WECHAT-UIN, iLink-App-ClientVersion
// "1", in this order; the body serialised with members sorted by key. Arguments are taken by
// value, so the task may be started apart from the expression that made them.
[[nodiscard]] async::Task<net::HttpResult> ilink_post(net::HttpClient& http, std::string bot_token,
                                                      std::string base_url, std::string endpoint,
                                                      nlohmann::json body,
                                                      std::chrono::milliseconds timeout);

// The answer checks of `context`: transport error "WeChat <context> error: <e>", status
// outside 2xx "WeChat <context> HTTP <status>: <body>", unparsable body "WeChat <context>
// parse error: <e>", a non-zero "ret" or "errcode" "WeChat <context> rejected: ret=..,
// errcode=.., errmsg=..". Otherwise the parsed answer.
[[nodiscard]] std::expected<nlohmann::json, GatewayError> check_ilink_answer(
    std::string_view context, const net::HttpResult& outcome);

// A string member of an object; nothing when it is missing, not a string or `value` is not an
// object.
std::optional<std::string> json_string_member(const nlohmann::json& value, std::string_view name);

// A member read as a signed 64-bit integer, 0 when it is missing, not an integer, out of range
// or the answer is not an object.
std::int64_t ilink_int_member(const nlohmann::json& answer, std::string_view name);

}  // namespace vv::gateway::wechat
