/*
 * Computes, enables and tests the enterprise capability of three chat platforms from the live
 * settings. The caller's text is parsed to an EnterprisePlatform, and status_of derives the status
 * from the platform's credential fields. Except for kWecom, it also uses the MCP server entry
 * named by the platform's template. Enabling writes or replaces that entry and saves the settings
 * file while holding the settings lock; kWecom only reports its status. Testing reuses or builds
 * the entry and resolves its placeholders under the lock, then probes the server or the CLI
 * without the lock and re-reads the status.
 */
#include "tools/enterprise.hpp"

#include "host/app_handle.hpp"
#include "net/http_client.hpp"
#include "settings/settings_file.hpp"
#include "state/app_state.hpp"
#include "tools/mcp_settings.hpp"
#include "tools/wecom_cli.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::tools {

// clang-format off
VV_JSON_SCHEMA(EnterpriseCapabilityTemplate, "EnterpriseCapabilityTemplate",
    json::field("platform", &EnterpriseCapabilityTemplate::platform),
    json::field("title", &EnterpriseCapabilityTemplate::title),
    json::field("description", &EnterpriseCapabilityTemplate::description),
    json::field("supported", &EnterpriseCapabilityTemplate::supported),
    json::field("mcp_server_name", &EnterpriseCapabilityTemplate::mcp_server_name))

VV_JSON_SCHEMA(EnterpriseCapabilityTestResult, "EnterpriseCapabilityTestResult",
    json::field("status", &EnterpriseCapabilityTestResult::status),
    json::field("success", &EnterpriseCapabilityTestResult::success),
    json::field("tools", &EnterpriseCapabilityTestResult::tools),
    json::field("error", &EnterpriseCapabilityTestResult::error),
    json::field("diagnostics", &EnterpriseCapabilityTestResult::diagnostics))
// clang-format on

namespace {

// Maps each enumerator to its lower-case key. kDingtalk breaks out of the switch, so it and any
// value outside the three cases yield "dingtalk".
const char* platform_name(EnterprisePlatform p) {
  switch (p) {
    case EnterprisePlatform::kFeishu:
      return "feishu";
    case EnterprisePlatform::kWecom:
      return "wecom";
    case EnterprisePlatform::kDingtalk:
      break;
  }
  return "dingtalk";
}

// Builds the template list once, on first use, and indexes it by the enum's underlying value. That
// value must match the list order feishu, wecom, dingtalk in enterprise_capability_templates.
const EnterpriseCapabilityTemplate& template_of(EnterprisePlatform p) {
  static const auto templates = enterprise_capability_templates();
  return templates[static_cast<size_t>(p)];
}

// Pairs each required settings key with a pointer into `s`, so the pointers are valid only while
// `s` lives unchanged. kFeishu and kWecom need two fields, and DingTalk needs only its URL.
std::vector<std::pair<std::string, const std::string*>> credentials(const store::Settings& s,
                                                                    EnterprisePlatform p) {
  switch (p) {
    case EnterprisePlatform::kFeishu:
      return {{"feishu_app_id", &s.feishu_app_id}, {"feishu_app_secret", &s.feishu_app_secret}};
    case EnterprisePlatform::kWecom:
      return {{"wecom_bot_id", &s.wecom_bot_id}, {"wecom_bot_secret", &s.wecom_bot_secret}};
    case EnterprisePlatform::kDingtalk:
      break;
  }
  return {{"dingtalk_mcp_url", &s.dingtalk_mcp_url}};
}

// Linear search by exact name. Returns the first match or null, and the pointer points into
// s.mcp_servers.
const store::McpServerConfig* entry_of(const store::Settings& s, std::string_view name) {
  for (const auto& server : s.mcp_servers) {
    if (server.name == name) return &server;
  }
  return nullptr;
}

EnterpriseCapabilityStatus status_of(const store::Settings& s, EnterprisePlatform p) {
  EnterpriseCapabilityStatus status;
  status.platform = platform_name(p);
  status.supported = true;
  status.mcp_server_name = template_of(p).mcp_server_name;
  for (const auto& [key, value] : credentials(s, p)) {
    // A credential counts as missing when it is empty after trimming white space, so a value of
    // spaces only is missing.
    if (utf8::trim_white_space(*value).empty()) status.missing_credentials.push_back(key);
  }
  status.configured = status.missing_credentials.empty();
  // Built even when nothing is missing. For example, both Feishu fields blank gives "Missing
  // credentials: feishu_app_id, feishu_app_secret".
  std::string missing = "Missing credentials: ";
  for (size_t i = 0; i < status.missing_credentials.size(); ++i) {
    missing += (i ? ", " : "") + status.missing_credentials[i];
  }
  // kWecom returns here, so its mcp_configured, mcp_enabled and enabled fields keep whatever the
  // default-constructed status holds.
  if (p == EnterprisePlatform::kWecom) {
    status.message = status.configured
                         ? "WeCom IM credentials are configured. Click Test to verify both "
                           "@wecom/cli availability and its independent local authorization state."
                         : missing;
    return status;
  }
  const auto* entry = entry_of(s, status.mcp_server_name);
  status.mcp_configured = entry != nullptr;
  status.mcp_enabled = entry && entry->enabled;
  // Enabled needs both complete credentials and an MCP entry with the template's server name whose
  // enabled flag is set.
  status.enabled = status.configured && status.mcp_enabled;
  const bool feishu = p == EnterprisePlatform::kFeishu;
  // DingTalk replaces the missing-credentials text with a hint, since its only credential is the
  // URL.
  if (!status.configured) {
    status.message = feishu ? missing
                            : "Paste the official DingTalk MCP Marketplace / AIHub URL before "
                              "enabling enterprise capability.";
  } else if (entry && entry->enabled) {
    status.message = feishu ? "Feishu enterprise MCP is configured and enabled."
                            : "DingTalk enterprise MCP is configured and enabled.";
  } else if (entry) {
    status.message = feishu ? "Feishu enterprise MCP is configured but disabled."
                            : "DingTalk enterprise MCP is configured but disabled.";
  } else {
    status.message =
        feishu ? "Feishu credentials are configured. Enterprise capability MCP is not enabled yet."
               : "DingTalk MCP URL is configured. Enterprise capability MCP is not enabled yet.";
  }
  return status;
}

// Plain case-sensitive substring test. The caller lower-cases the text first and passes lower-case
// words.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// template_of indexes this vector by the enum value, so the order matters. The last field is the
// MCP server name that status_of and the test look up.
std::vector<EnterpriseCapabilityTemplate> enterprise_capability_templates() {
  return {
      {"feishu", "Feishu / Lark Enterprise Capability",
       "Official @larksuiteoapi/lark-mcp stdio server using the Feishu credentials already "
       "configured for the IM channel.",
       true, "feishu-enterprise"},
      {"wecom", "WeCom Enterprise Capability",
       "Official @wecom/cli integration. IM channel credentials and the CLI's local "
       "authorization are checked separately.",
       true, "wecom-cli"},
      {"dingtalk", "DingTalk Enterprise Capability",
       "Official DingTalk MCP Marketplace / AIHub remote MCP URL, registered as a Nerivo MCP "
       "server.",
       true, "dingtalk-enterprise"},
  };
}

// Trims and ASCII-lowercases before comparing, so " FeiShu " gives kFeishu. The error quotes the
// trimmed text in its original case.
std::expected<EnterprisePlatform, ToolsError> parse_enterprise_platform(std::string_view text) {
  const std::string trimmed(utf8::trim_white_space(text));
  const std::string lower = utf8::ascii_lower(trimmed);
  if (lower == "feishu") return EnterprisePlatform::kFeishu;
  if (lower == "wecom") return EnterprisePlatform::kWecom;
  if (lower == "dingtalk") return EnterprisePlatform::kDingtalk;
  return std::unexpected(
      ToolsError{"Enterprise capability template for '" + trimmed + "' is not available yet"});
}

std::expected<EnterpriseCapabilityStatus, ToolsError> compute_enterprise_capability_status(
    const store::Settings& settings, std::string_view platform) {
  auto p = parse_enterprise_platform(platform);
  if (!p) return std::unexpected(p.error());
  return status_of(settings, *p);
}

// The arguments carry ${settings:...} placeholders rather than the credential values;
// resolve_mcp_server_placeholders substitutes them when the entry is tested.
store::McpServerConfig feishu_enterprise_server_entry(std::string_view feishu_domain) {
  store::McpServerConfig c;
  c.name = "feishu-enterprise";
  c.transport = "stdio";
  c.command = "npx";
  c.args = {"-y", "@larksuiteoapi/lark-mcp",      "mcp", "-a", "${settings:feishu_app_id}",
            "-s", "${settings:feishu_app_secret}"};
  // Only a domain equal to "lark" after trimming, in any ASCII case, adds the --domain flag. Any
  // other value leaves the default arguments.
  if (utf8::ascii_iequals(utf8::trim_white_space(feishu_domain), "lark")) {
    c.args.push_back("--domain");
    c.args.emplace_back(kLarkOpenPlatform);
  }
  return c;
}

store::McpServerConfig dingtalk_enterprise_server_entry() {
  store::McpServerConfig c;
  c.name = "dingtalk-enterprise";
  c.transport = "sse";
  c.url = "${settings:dingtalk_mcp_url}";
  return c;
}

// Replaces the first entry with the same name in place, keeping its position but overwriting all
// its fields, including enabled. When nothing matches, the entry is appended.
void upsert_mcp_server_entry(std::vector<store::McpServerConfig>& list,
                             store::McpServerConfig entry) {
  for (auto& server : list) {
    if (server.name == entry.name) {
      server = std::move(entry);
      return;
    }
  }
  list.push_back(std::move(entry));
}

std::vector<std::string> enterprise_failure_diagnostics(EnterprisePlatform platform,
                                                        std::string_view error) {
  // The checks run in order on the lower-cased error, and the first match wins. An error
  // mentioning both a timeout and a permission gets only the timeout advice.
  const std::string lower = utf8::ascii_lower(error);
  const bool feishu = platform == EnterprisePlatform::kFeishu;
  // A spawn failure gets the same npx advice for every platform.
  if (contains_any(lower, {"failed to spawn", "program not found"})) {
    return {"无法启动 npx。请确认本机已安装 Node.js，并且 npm/npx 在 PATH 中。",
            "安装 Node.js 后重新点击“测试连接”。"};
  }
  if (contains_any(lower, {"timed out", "timeout"})) {
    return {feishu ? "启动或连接飞书 MCP 超时。首次运行 npx 需要下载 "
                     "@larksuiteoapi/lark-mcp，可能受网络或 npm 源影响。"
                   : "连接钉钉远程 MCP 超时。请确认 MCP URL 可访问，且浏览器侧授权流程已经完成。"};
  }
  if (contains_any(lower, {"permission", "scope", "unauthorized"})) {
    return {
        feishu
            ? "飞书开放平台权限或授权不足。请确认应用已开通需要的机器人、IM、群聊、日历等权限，并已"
              "发布。"
            : "钉钉 MCP 授权不足。请从钉钉 MCP 广场 / AIHub 重新复制 URL，或完成页面 OAuth 授权。"};
  }
  // An empty or unmatched error falls through to the platform's general advice.
  return {feishu ? std::string("请检查飞书 App ID / App Secret、网络以及 npm registry 访问。")
                 : "请检查钉钉 MCP URL 是否完整、是否过期，以及网络是否能访问 " +
                       std::string(kDingtalkMcpGatewayHost) + "。"};
}

async::Task<std::expected<std::vector<EnterpriseCapabilityTemplate>, ToolsError>>
list_enterprise_capability_templates(std::shared_ptr<state::AppState>) {
  // Ignores the state, since the templates are fixed.
  co_return enterprise_capability_templates();
}

async::Task<std::expected<EnterpriseCapabilityStatus, ToolsError>> get_enterprise_capability_status(
    std::shared_ptr<state::AppState> state, std::string platform) {
  // Holds the settings lock while the status is computed, so it reads one consistent view of the
  // settings.
  auto live = co_await state->settings->lock();
  co_return compute_enterprise_capability_status(*live, platform);
}

async::Task<std::expected<EnterpriseCapabilityStatus, ToolsError>> enable_enterprise_capability(
    std::shared_ptr<state::AppState> state, std::string platform) {
  // The lock is held through the status check, the upsert and the save, so no other settings
  // change can interleave with the write.
  auto live = co_await state->settings->lock();
  auto p = parse_enterprise_platform(platform);
  if (!p) co_return std::unexpected(p.error());
  const auto status = status_of(*live, *p);
  // An unconfigured platform is an error here, whereas test_enterprise_capability reports the same
  // case inside a result.
  if (!status.configured) {
    co_return std::unexpected(
        ToolsError{"Cannot enable " + platform + " enterprise capability: " + status.message});
  }
  // kWecom has no MCP entry to write, so its status is returned without touching settings.
  if (*p == EnterprisePlatform::kWecom) co_return status_of(*live, *p);
  auto entry = *p == EnterprisePlatform::kFeishu
                   ? feishu_enterprise_server_entry(live->feishu_domain)
                   : dingtalk_enterprise_server_entry();
  upsert_mcp_server_entry(live->mcp_servers, std::move(entry));
  // Saves the whole settings object, including the upserted entry, to the settings file.
  if (auto saved = settings::save_settings_file(*live); !saved) {
    co_return std::unexpected(ToolsError{saved.error().text()});
  }
  // Cleared only after a successful save, because the settings now match a file written from them.
  live->loaded_from_fallback = false;
  // Recomputed after the upsert, so mcp_configured and mcp_enabled reflect the entry just written.
  co_return status_of(*live, *p);
}

async::Task<std::expected<EnterpriseCapabilityTestResult, ToolsError>> test_enterprise_capability(
    std::shared_ptr<state::AppState> state, host::AppHandle& app,
    std::shared_ptr<net::HttpClient> http, std::string platform) {
  EnterpriseCapabilityTestResult result;
  EnterprisePlatform p{};
  store::McpServerConfig resolved;
  {
    // The lock is held only inside this block and is released before any probe. A slow process
    // start or network call therefore does not hold up settings access.
    auto live = co_await state->settings->lock();
    auto parsed = parse_enterprise_platform(platform);
    if (!parsed) co_return std::unexpected(parsed.error());
    p = *parsed;
    result.status = status_of(*live, p);
    // Missing credentials produce a result with a platform-specific error and hint and no success
    // flag set, not a ToolsError.
    if (!result.status.configured) {
      switch (p) {
        case EnterprisePlatform::kFeishu:
          result.error = "Feishu App ID / App Secret are required before testing.";
          result.diagnostics = {"请先在飞书卡片中填写 App ID 和 App Secret，并保存设置。"};
          break;
        case EnterprisePlatform::kWecom:
          result.error = "WeCom Bot ID / Secret are required before testing.";
          result.diagnostics = {"请先在企业微信卡片中填写 Bot ID 和 Secret，并保存设置。"};
          break;
        case EnterprisePlatform::kDingtalk:
          result.error = "DingTalk MCP URL is required before testing.";
          result.diagnostics = {
              "请先从钉钉 MCP 广场 / AIHub 复制官方 MCP URL，填入钉钉卡片并保存。"};
          break;
      }
      co_return result;
    }
    if (p != EnterprisePlatform::kWecom) {
      const auto* stored = entry_of(*live, result.status.mcp_server_name);
      // A stored entry is tested as the user has it. Without one, the default entry is built, so
      // the test works before enabling.
      store::McpServerConfig entry = stored ? *stored
                                     : p == EnterprisePlatform::kFeishu
                                         ? feishu_enterprise_server_entry(live->feishu_domain)
                                         : dingtalk_enterprise_server_entry();
      // Placeholders are resolved against the locked settings, so the probe uses the credentials
      // as they are at this moment.
      resolved = resolve_mcp_server_placeholders(std::move(entry), *live);
    }
  }

  if (p == EnterprisePlatform::kWecom) {
    auto probing = probe_wecom_cli(app.runtime(), app.clock());
    const auto probe = co_await std::move(probing);
    // Both an authorized CLI and one with legacy credentials count as success.
    result.success = probe.state == WecomCliAuthState::kAuthorized ||
                     probe.state == WecomCliAuthState::kLegacyCredentials;
    if (!result.success) {
      result.error = probe.detail ? *probe.detail
                                  : "WeCom CLI is installed but has not completed authorization.";
    }
    result.diagnostics = wecom_cli_diagnostics(probe);
    // The lock is taken again after the probe, because settings may have changed while it ran, and
    // the status is rebuilt from them.
    auto live = co_await state->settings->lock();
    result.status = status_of(*live, p);
    result.status.message =
        result.success ? "WeCom CLI is available and its local authorization is initialized."
                       : "WeCom IM credentials are configured, but the CLI availability or local "
                         "authorization check did not pass.";
    co_return result;
  }

  // resolved is filled only in the non-kWecom branch above, and that branch is the only path that
  // reaches here.
  auto probing = probe_mcp_server(mcp_context(app, std::move(http)), std::move(resolved));
  auto probe = co_await std::move(probing);
  result.success = probe.success;
  result.tools = std::move(probe.tools);
  result.error = std::move(probe.error);
  if (result.success) {
    result.diagnostics = {p == EnterprisePlatform::kFeishu
                              ? "飞书企业能力 MCP 已可用，Agent 可以加载并调用其暴露的工具。"
                              : "钉钉企业能力 MCP 已可用，Agent 可以加载并调用其暴露的工具。"};
  } else {
    // An absent error is matched as empty text, so it gets the general advice.
    result.diagnostics = enterprise_failure_diagnostics(p, result.error.value_or(""));
  }
  // The status is refreshed after the probe for the same reason as in the kWecom branch.
  auto live = co_await state->settings->lock();
  result.status = status_of(*live, p);
  co_return result;
}

}  // namespace vv::tools
