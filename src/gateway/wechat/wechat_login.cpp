/*
 * Runs the two-step QR login against the iLink API and draws QR symbols as SVG. start_wechat_login
 * fetches a code token and the content to encode, renders that content through the dynamically
 * loaded qrencode functions, and returns a base64 data URL together with the token.
 * poll_wechat_login sends the token to the status endpoint and maps the reported status to a reply
 * message. Only a confirmed status that carries a bot token touches shared state: the credentials
 * are written into the settings under their lock and saved. Both requests share login_request and
 * parse_body, so they differ only in path, query and time limit.
 */
#include "gateway/wechat/wechat_login.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include "gateway/wechat/ilink_client.hpp"
#include "platform/qrencode_api.hpp"
#include "settings/settings_file.hpp"
#include "state/app_state.hpp"
#include "util/base64.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"

namespace vv::gateway::wechat {

// clang-format off
VV_JSON_SCHEMA(WeChatLoginReply, "WeChatLoginReply",
               json::field("qr_data_url", &WeChatLoginReply::qr_data_url),
               json::field("qrcode_token", &WeChatLoginReply::qrcode_token),
               json::field("message", &WeChatLoginReply::message),
               json::field("connected", &WeChatLoginReply::connected),
               json::field("bot_id", &WeChatLoginReply::bot_id))
// clang-format on

namespace {

// Blank modules on each side of the symbol; every module is offset by this amount, so the picture
// side is modules + 2 * kQuietZone modules.
constexpr int kQuietZone = 4;
// Lower bound on the picture side in pixels; the per-module pixel count is rounded up, so the
// picture is never smaller than this.
constexpr int kMinPicture = 200;

// A login request: GET on the default base with only the client-version header.
net::HttpRequest login_request(std::string path_and_query, std::chrono::seconds limit) {
  // The base is always kDefaultIlinkBaseUrl, so a configured base has no effect on login; the path
  // is appended as given, so callers include its leading slash.
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::string(kDefaultIlinkBaseUrl) + std::move(path_and_query);
  request.headers = {{"iLink-App-ClientVersion", "1"}};
  request.total_timeout = limit;
  return request;
}

// Turns the parser's exception into an error string, so both coroutines report bad JSON as a
// kBadAnswer error instead of letting the exception escape.
std::expected<nlohmann::json, std::string> parse_body(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A not-yet-connected poll answer: only message is set, connected is false, and no QR data, token
// or bot id is sent.
WeChatLoginReply poll_reply(std::string message) {
  return {std::nullopt, std::nullopt, std::move(message), false, std::nullopt};
}

// The symbol of `text`; an empty text is a symbol without data segments, which the
// library's string entry points refuse.
QRcode* encode_qr(const platform::QrencodeApi& qr, const std::string& text) {
  // An empty text is encoded from a fresh input at version 0 and level M. The unique_ptr frees
  // that input whether or not encoding succeeds, and the returned symbol belongs to the caller.
  if (text.empty()) {
    std::unique_ptr<QRinput, decltype(qr.QRinput_free)> input(qr.QRinput_new2(0, QR_ECLEVEL_M),
                                                              qr.QRinput_free);
    return input ? qr.QRcode_encodeInput(input.get()) : nullptr;
  }
  // A text with an embedded NUL would be cut short by c_str(), so the full byte length goes to the
  // data entry point instead.
  if (text.find('\0') != std::string::npos) {
    return qr.QRcode_encodeData(static_cast<int>(text.size()),
                                reinterpret_cast<const unsigned char*>(text.data()), 0,
                                QR_ECLEVEL_M);
  }
  // Ordinary text uses 8-bit mode and is case-sensitive; version 0 lets the library pick the
  // smallest version that fits.
  return qr.QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
}

}  // namespace

std::expected<std::string, GatewayError> wechat_qr_svg(std::string_view content) {
  // A failed library load is returned as this function's error, so no symbol is attempted.
  const auto& loaded = platform::load_libqrencode();
  if (!loaded) return fail(loaded.error());
  const platform::QrencodeApi& qr = **loaded;
  // errno is cleared first because the library reports its failure cause there; a stale value
  // would otherwise be misreported.
  errno = 0;
  std::unique_ptr<QRcode, decltype(qr.QRcode_free)> code(encode_qr(qr, std::string(content)),
                                                         qr.QRcode_free);
  if (!code) {
    // ERANGE means the text fits no version and becomes "data too long"; any other cause is
    // reported through strerror.
    const int cause = errno;
    return fail(cause == ERANGE ? std::string("data too long") : std::string(std::strerror(cause)));
  }
  const int modules = code->width;
  const int side = modules + 2 * kQuietZone;
  // Worked numbers: a 25-module symbol gives side 33, n = ceil(200/33) = 7 and a 231-pixel
  // picture; a 177-module symbol gives side 185, n = 2 and 370 pixels.
  const int n = (kMinPicture + side - 1) / side;
  const int pixels = side * n;
  const std::string size = std::to_string(pixels);
  // A white rect covers the whole picture, quiet zone included, and all dark modules go into one
  // path; crispEdges keeps the squares from blurring into each other.
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + size + R"(" height=")" +
                    size + R"(" viewBox="0 0 )" + size + " " + size +
                    R"(" shape-rendering="crispEdges"><rect width=")" + size + R"(" height=")" +
                    size + R"(" fill="#fff"/><path fill="#000" d=")";
  const std::string step = std::to_string(n);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Bit 0 of each libqrencode data byte marks a dark module; the other bits are ignored here.
      if ((code->data[y * modules + x] & 1) == 0) continue;
      // Each dark module becomes a closed n-by-n square shifted by the quiet zone; for example,
      // module (0,0) with n = 7 starts at M28 28.
      svg += "M" + std::to_string((x + kQuietZone) * n) + " " +
             std::to_string((y + kQuietZone) * n) + "h" + step + "v" + step + "h-" + step + "z";
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

// The task ends with a typed error on a transport failure, a non-2xx status, an unparsable body or
// a missing "qrcode" string. Otherwise the reply carries the SVG data URL and the token the poll
// needs.
async::Task<std::expected<WeChatLoginReply, GatewayError>> start_wechat_login(
    std::shared_ptr<net::HttpClient> http) {
  log::info(kWechatTarget, "Fetching WeChat QR code from iLink API");
  auto outcome = co_await http->send(
      login_request("/ilink/bot/get_bot_qrcode?bot_type=3", kQrCodeRequestTimeout));
  if (!outcome) {
    co_return fail(GatewayErrorCode::kNetwork,
                   "Network error fetching QR code: " + outcome.error().text());
  }
  // The error body is passed through utf8::to_valid, so arbitrary server bytes can go into the
  // message text.
  if (outcome->status < 200 || outcome->status > 299) {
    co_return fail(GatewayErrorCode::kRejected, "iLink API returned HTTP " +
                                                    net::status_text(outcome->status) + ": " +
                                                    utf8::to_valid(outcome->body));
  }
  auto answer = parse_body(outcome->body);
  if (!answer) {
    co_return fail(GatewayErrorCode::kBadAnswer,
                   "Failed to parse QR code response: " + answer.error());
  }
  const auto token = json_string_member(*answer, "qrcode");
  if (!token)
    co_return fail(GatewayErrorCode::kBadAnswer, "iLink API response missing 'qrcode' field");
  // The symbol encodes "qrcode_img_content" when that member is a string, and the token itself
  // otherwise.
  const std::string content = json_string_member(*answer, "qrcode_img_content").value_or(*token);
  log::info(kWechatTarget,
            "WeChat QR code obtained, token length=" + std::to_string(token->size()));
  auto svg = wechat_qr_svg(content);
  if (!svg) co_return fail(svg.error().code(), "Failed to generate QR code: " + svg.error().text());
  // No marker goes into the settings: the token travels through the front end only, so a
  // later save cannot write it and a connect cannot take it for a bot token.
  co_return WeChatLoginReply{"data:image/svg+xml;base64," + base64::encode_standard(*svg), *token,
                             "scan_qr", false, std::nullopt};
}

// Polls once and leaves repetition to the caller. The token is percent-encoded so that any
// characters it holds survive in the query.
async::Task<std::expected<WeChatLoginReply, GatewayError>> poll_wechat_login(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string qrcode_token) {
  auto outcome = co_await http->send(
      login_request("/ilink/bot/get_qrcode_status?qrcode=" + percent_encode(qrcode_token),
                    kQrStatusRequestTimeout));
  if (!outcome) {
    co_return fail(GatewayErrorCode::kNetwork,
                   "Network error polling QR status: " + outcome.error().text());
  }
  if (outcome->status < 200 || outcome->status > 299) {
    co_return fail(GatewayErrorCode::kRejected,
                   "iLink status API returned HTTP " + net::status_text(outcome->status));
  }
  auto answer = parse_body(outcome->body);
  if (!answer) {
    co_return fail(GatewayErrorCode::kBadAnswer,
                   "Failed to parse status response: " + answer.error());
  }
  // A missing status counts as "wait". "scaned" and "expired" pass through as given, and any
  // status other than "confirmed" is reduced to "wait".
  const std::string status = json_string_member(*answer, "status").value_or("wait");
  if (status == "scaned" || status == "expired") co_return poll_reply(status);
  if (status != "confirmed") co_return poll_reply("wait");

  // A missing id falls back to empty and a missing base to the default base. Only an empty token
  // aborts, which logs the id and stores nothing.
  const std::string bot_token = json_string_member(*answer, "bot_token").value_or("");
  const std::string bot_id = json_string_member(*answer, "ilink_bot_id").value_or("");
  const std::string base_url =
      json_string_member(*answer, "baseurl").value_or(std::string(kDefaultIlinkBaseUrl));
  if (bot_token.empty()) {
    log::warn(kWechatTarget, "WeChat QR login confirmed without a bot token, bot_id=" + bot_id);
    co_return fail(GatewayErrorCode::kBadAnswer, std::string(kLoginWithoutBotToken));
  }
  log::info(kWechatTarget, "WeChat QR login confirmed, bot_id=" + bot_id);
  {
    // The lock is taken only after all network work and covers the field updates and the file
    // save. A failed save is logged, yet the reply still reports connected with the values kept in
    // the live settings.
    auto live = co_await state->settings->lock();
    live->wechat_bot_token = bot_token;
    live->wechat_base_url = base_url;
    live->wechat_bot_id = bot_id;
    live->wechat_enabled = true;
    if (auto saved = settings::save_settings_file(*live, settings::SaveReason::kUserRequest)) {
      // Cleared only when the save succeeds; after a failure the flag keeps its previous value.
      live->loaded_from_fallback = false;
    } else {
      log::warn(kWechatTarget, "Failed to save WeChat credentials: " + saved.error().text());
    }
  }
  co_return WeChatLoginReply{std::nullopt, std::nullopt, "connected", true, bot_id};
}

}  // namespace vv::gateway::wechat
