// The one routine that talks to the maker's mobile relay.
//
// A relay request goes to the fixed relay origin (https, port 8443) under "/api/mobile", with
// the portal's User-Agent and 30-second limit, the portal session cookie when one is known
// (account/marketing_session.hpp), and this desktop's three device headers while an identity
// is set. It never follows a redirect: the device token travels in headers that a redirect
// would hand to another host. Callers build paths with `encode_path_segment` for every value
// they insert, after checking identifiers with `validate_bridge_identifier`.
//
// Answers: the one JSON value of a 2xx body; a transport failure with the HTTP client's text;
// any other status as "Bridge HTTP <status>: <body>" with code kRelayStatus and the status
// beside it (callers branch on `relay_status_is`, never on the text); a 2xx body that is not
// exactly one JSON value (an empty one included) with the JSON reader's text. No retry. Error
// texts never carry the device token. Callable from any runtime task.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_state.hpp"
#include "async/task.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"
#include "net/http_client.hpp"

namespace vv::mobile_bridge {

inline constexpr std::string_view kRelayHost = "relay.velmora.ai";
inline constexpr std::string_view kRelayOrigin = "https://relay.velmora.ai:8443";
inline constexpr std::string_view kRelayBasePath = "/api/mobile";

using RelayAnswer = std::expected<nlohmann::json, MobileBridgeError>;

// Percent-encoding of one path segment or query value: A-Z, a-z, 0-9, "-", ".", "_" and "~"
// stay, every other byte becomes "%XX" (upper-case hex).
std::string encode_path_segment(std::string_view text);

// The relay path of one shared session: "/sessions/<encoded id>".
std::string session_path(std::string_view session_id);

// A relay sequence number: a JSON integer that is not negative.
std::optional<std::uint64_t> relay_sequence(const nlohmann::json& value);
// "message"."seq" of an acknowledgement (an upload, a turn start), when it is a sequence.
std::optional<std::uint64_t> acknowledged_seq(const nlohmann::json& answer);

// A relay request ready for its body and time-outs: the URL (origin, base path, `path`), no
// redirects, the portal's User-Agent, the portal session cookie when one is known, and the
// three device headers while an identity is set; beside it the identity it carries (copied
// after the cookie is known), to clean error texts with. Requests that do not go through
// `mobile_relay_request` (the streamed attachment upload) start from this.
struct RelayHttpRequest {
  net::HttpRequest request;
  std::optional<DeviceIdentity> identity;
};
[[nodiscard]] async::Task<RelayHttpRequest> relay_http_request(account::AccountState& account,
                                                               std::string method,
                                                               std::string path);

// `text` with every occurrence of the identity's device token replaced: a relay that echoes
// request headers must not put the token into an error text.
std::string without_device_token(std::string text, const std::optional<DeviceIdentity>& identity);

// The most bytes of a relay answer read; the longest page of sessions or messages is far
// smaller.
inline constexpr std::uint64_t kRelayAnswerMaxBytes = 16 * 1024 * 1024;

// One request: method GET, POST or DELETE; `path` below the base path, beginning with "/"
// and already encoded; an optional JSON body. A 2xx answer longer than `max_answer_bytes`
// fails with the HTTP client's text once the limit is passed (nothing more is read); the body
// of another status is cut there.
[[nodiscard]] async::Task<RelayAnswer> mobile_relay_request(
    account::AccountState& account, std::string method, std::string path,
    std::optional<nlohmann::json> body, std::uint64_t max_answer_bytes = kRelayAnswerMaxBytes);

}  // namespace vv::mobile_bridge
