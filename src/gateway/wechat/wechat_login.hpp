// WeChat QR login: the two commands that obtain the bot credentials by a scanned QR code.
//
// `start_wechat_login` asks the iLink API (always the default base, never the configured one)
// for a login code and answers it as an SVG data URL with the code's token; the front end then
// calls `poll_wechat_login` with the token until it answers "connected" or "expired". A
// confirmed poll that carries a bot token stores the token, bot id and base URL, switches
// WeChat on and saves the settings; the core keeps no login session. Neither command connects
// the channel. Each call is its own task; the settings lock is held only for the update and
// the save, never across a request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "gateway/gateway_error.hpp"
#include "net/http_client.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::gateway::wechat {

struct WeChatLoginReply {
  std::optional<std::string> qr_data_url;
  std::optional<std::string> qrcode_token;
  std::string message;  // "scan_qr", "wait", "scaned", "expired" or "connected"
  bool connected = false;
  std::optional<std::string> bot_id;
};
VV_JSON_RECORD(WeChatLoginReply);

// The time limit of a QR code request and of a status poll.
inline constexpr std::chrono::seconds kQrCodeRequestTimeout{38};
inline constexpr std::chrono::seconds kQrStatusRequestTimeout{38};

// The answer of a confirmed poll without a bot token: nothing is stored.
inline constexpr std::string_view kLoginWithoutBotToken =
    "WeChat login was confirmed without a bot token; please scan the QR code again";

[[nodiscard]] async::Task<std::expected<WeChatLoginReply, GatewayError>> start_wechat_login(
    std::shared_ptr<net::HttpClient> http);

[[nodiscard]] async::Task<std::expected<WeChatLoginReply, GatewayError>> poll_wechat_login(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string qrcode_token);

// The QR code of `content` (level M, smallest version) as an SVG document: 4 modules of quiet
// zone, ceil(200 / (modules + 8)) pixels per module, "#fff" background, "#000" modules.
[[nodiscard]] std::expected<std::string, GatewayError> wechat_qr_svg(std::string_view content);

}  // namespace vv::gateway::wechat
