/*
 * Reports the set-up state of the WeCom or WeChat channel as "unconfigured", "repair-required" or
 * "connected", with a next action or a diagnostic. The settings are copied under the lock, which
 * is released before any probe or connection. gateway_connect_all is asked to connect the enabled
 * channels, and the result is checked for the requested one.
 */
#include "tools/primary_channel.hpp"

#include "gateway/gateway_manager.hpp"
#include "host/app_handle.hpp"
#include "state/app_state.hpp"
#include "tools/wecom_cli.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::tools {

// clang-format off
VV_JSON_SCHEMA(PrimaryChannelStatus, "PrimaryChannelStatus",
    json::field("channel", &PrimaryChannelStatus::channel),
    json::field("state", &PrimaryChannelStatus::state),
    json::field("capabilities", &PrimaryChannelStatus::capabilities),
    json::field("nextAction", &PrimaryChannelStatus::nextAction),
    json::field("diagnostic", &PrimaryChannelStatus::diagnostic))
// clang-format on

namespace {

// Whitespace-only counts as missing, so a secret of "  " is blank.
bool blank(const std::string& s) {
  return utf8::trim_white_space(s).empty();
}

}  // namespace

async::Task<std::expected<PrimaryChannelStatus, ToolsError>> initialize_primary_channel(
    std::shared_ptr<state::AppState> state, host::AppHandle& app, std::string channel) {
  // " WeCom " becomes "wecom"; the error text shows the normalised name.
  const std::string name = utf8::ascii_lower(utf8::trim_white_space(channel));
  if (name != "wecom" && name != "wechat") {
    co_return std::unexpected(ToolsError{"Unsupported primary channel: " + name});
  }
  store::Settings settings;
  {
    auto live = co_await state->settings->lock();
    // A copy, so the lock is not held across the awaits below.
    settings = *live;
  }
  PrimaryChannelStatus out;
  out.channel = name;
  if (name == "wecom") {
    // Returns before probing or connecting when the channel is disabled or a credential is blank.
    if (!settings.wecom_enabled || blank(settings.wecom_bot_id) ||
        blank(settings.wecom_bot_secret)) {
      out.state = "unconfigured";
      out.nextAction = "填写 Bot ID 和 Secret 并保存后，Velmora Vido 会自动建立企业微信长连接。";
      co_return out;
    }
    // The CLI probe only shapes capabilities, nextAction and diagnostic; it never decides the
    // state.
    auto probing = probe_wecom_cli(app.runtime(), app.clock());
    const auto probe = co_await std::move(probing);
    const auto lines = wecom_cli_diagnostics(probe);
    const bool available = probe.version.has_value();
    const bool authorised = probe.state == WecomCliAuthState::kAuthorized ||
                            probe.state == WecomCliAuthState::kLegacyCredentials;
    auto connecting = gateway::gateway_connect_all(state);
    const auto channels = co_await std::move(connecting);
    // A failed connection wins over any CLI outcome, and the CLI diagnostic lines are dropped.
    if (!gateway::channel_connected(channels, "wecom")) {
      out.state = "repair-required";
      out.diagnostic = "企业微信长连接未能启动，请检查 Bot ID、Secret 和网络后重试。";
      co_return out;
    }
    out.state = "connected";
    // Capabilities are listed only when the CLI is authorised; otherwise nextAction depends on
    // whether a CLI version was found.
    if (authorised) {
      out.capabilities = {"contact", "doc", "meeting", "msg", "schedule", "todo"};
    } else if (available) {
      out.nextAction =
          "IM 已可收发消息。完成企业微信 CLI 官方授权后，可使用通讯录、文档、日程等企业工具。";
    } else {
      out.nextAction =
          "IM 已可收发消息。安装或修复内置企业微信 CLI 后，可使用通讯录、文档、日程等企业工具。";
    }
    std::string diagnostic;
    // Joins the lines with '\n' and no trailing newline: ["a","b"] gives "a\nb", and no lines give
    // "".
    for (size_t i = 0; i < lines.size(); ++i) diagnostic += (i ? "\n" : "") + lines[i];
    out.diagnostic = diagnostic;
    co_return out;
  }
  // Only "wechat" reaches this point, because of the check at the top.
  if (!settings.wechat_enabled || blank(settings.wechat_bot_token)) {
    out.state = "unconfigured";
    out.nextAction = "点击“绑定微信”并完成扫码授权后，Velmora Vido 会自动启动微信监听。";
    co_return out;
  }
  auto connecting = gateway::gateway_connect_all(state);
  const auto channels = co_await std::move(connecting);
  if (gateway::channel_connected(channels, "wechat")) {
    out.state = "connected";
    out.diagnostic = "微信 iLink 监听已启动。";
  } else {
    out.state = "repair-required";
    out.diagnostic = "微信监听未能启动，请重新绑定微信或检查本机端口配置。";
  }
  co_return out;
}

}  // namespace vv::tools
