/*
 * Resolves "${settings:<key>}" placeholders in MCP server configurations and implements the list,
 * save and test commands over the settings' MCP server list. Expansion builds a map of ten
 * whitelisted settings values and rewrites each configurable string field of a config copy, marker
 * by marker. Saving checks every server's transport under the settings lock before replacing the
 * list and writing the settings file. Testing resolves placeholders on a copy while holding the
 * lock, then releases it before the probe runs.
 */
#include "tools/mcp_settings.hpp"

#include <algorithm>

#include "host/app_handle.hpp"
#include "net/http_client.hpp"
#include "settings/settings_file.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::tools {
namespace {

// Opens a placeholder; the key runs to the first '}' after it, so "${settings:feishu_domain}"
// names feishu_domain.
constexpr std::string_view kMarker = "${settings:";

}  // namespace

// Values are copied into the map, so it stays usable after the settings lock is released; only
// keys listed here can be reached by a placeholder.
PlaceholderMap settings_placeholder_map(const store::Settings& s) {
  return {{"wecom_bot_id", s.wecom_bot_id},
          {"wecom_bot_secret", s.wecom_bot_secret},
          {"feishu_app_id", s.feishu_app_id},
          {"feishu_app_secret", s.feishu_app_secret},
          {"feishu_domain", s.feishu_domain},
          {"dingtalk_app_key", s.dingtalk_app_key},
          {"dingtalk_app_secret", s.dingtalk_app_secret},
          {"dingtalk_corp_id", s.dingtalk_corp_id},
          {"dingtalk_agent_id", s.dingtalk_agent_id},
          {"dingtalk_mcp_url", s.dingtalk_mcp_url}};
}

std::string expand_settings_placeholders(const PlaceholderMap& map, std::string_view value,
                                         std::string_view server, std::string_view field) {
  // With no marker anywhere, the value is returned as is and nothing is logged.
  if (value.find(kMarker) == std::string_view::npos) return std::string(value);
  std::string out;
  std::string_view rest = value;
  for (;;) {
    const auto start = rest.find(kMarker);
    if (start == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, start));
    // The search for '}' starts after the marker, so an unclosed "${settings:a" is copied through
    // verbatim below and scanning stops.
    const auto close = rest.find('}', start + kMarker.size());
    if (close == std::string_view::npos) {
      out.append(rest.substr(start));
      break;
    }
    // The key is trimmed, so "${settings: wecom_bot_id }" resolves like
    // "${settings:wecom_bot_id}".
    const std::string key(utf8::trim_white_space(
        rest.substr(start + kMarker.size(), close - start - kMarker.size())));
    const auto it = map.find(key);
    if (it == map.end()) {
      log::warn(kMcpCommandsTarget,
                "MCP server '" + std::string(server) + "' field '" + std::string(field) +
                    "' references unknown / non-whitelisted settings field '" + key + "'");
      // The whole placeholder, braces included, is kept, so "x${settings:foo}y" stays unchanged.
      out.append(rest.substr(start, close + 1 - start));
    } else if (it->second.empty()) {
      log::warn(kMcpCommandsTarget, "MCP server '" + std::string(server) + "' field '" +
                                        std::string(field) + "' references settings field '" + key +
                                        "' but it is empty");
    } else {
      out.append(it->second);
    }
    // Scanning resumes after the '}', and replacement text is never rescanned. Example:
    // "id=${settings:wecom_bot_id}&s=1" with bot id "B7" gives "id=", then "B7", then a final pass
    // with no marker appends "&s=1", giving "id=B7&s=1".
    rest.remove_prefix(close + 1);
  }
  return out;
}

// The config is taken by value and returned, so the caller's stored list is never changed; `name`
// itself is not expanded and is used only in warnings.
store::McpServerConfig resolve_mcp_server_placeholders(store::McpServerConfig config,
                                                       const store::Settings& settings) {
  const auto map = settings_placeholder_map(settings);
  const std::string& name = config.name;
  config.command = expand_settings_placeholders(map, config.command, name, "command");
  config.url = expand_settings_placeholders(map, config.url, name, "url");
  for (auto& arg : config.args) arg = expand_settings_placeholders(map, arg, name, "args");
  // Env warnings name the field "env.<variable>", for example "env.TOKEN".
  for (auto& [variable, value] : config.env) {
    value = expand_settings_placeholders(map, value, name, "env." + variable);
  }
  return config;
}

McpContext mcp_context(host::AppHandle& app, std::shared_ptr<net::HttpClient> http) {
  return McpContext{&app.runtime(), &app.clock(), std::move(http)};
}

async::Task<std::expected<std::vector<store::McpServerConfig>, ToolsError>> list_mcp_servers(
    std::shared_ptr<state::AppState> state) {
  // Returns a copy of the list taken while the lock is held.
  auto live = co_await state->settings->lock();
  co_return live->mcp_servers;
}

async::Task<std::expected<void, ToolsError>> save_mcp_servers(
    std::shared_ptr<state::AppState> state, std::vector<store::McpServerConfig> servers) {
  log::info(kMcpCommandsTarget, "Saving " + std::to_string(servers.size()) + " MCP server(s)");
  auto live = co_await state->settings->lock();
  // A transport no client speaks would be kept and fail at every use: refused at once, unless
  // the server was stored with it already (what the settings file holds stays loadable).
  for (const auto& server : servers) {
    // A server passes if its transport is in kMcpTransports, or if a stored server has the same
    // name and the same transport.
    if (std::ranges::find(kMcpTransports, server.transport) != std::end(kMcpTransports)) continue;
    const bool stored = std::ranges::any_of(live->mcp_servers, [&](const auto& old) {
      return old.name == server.name && old.transport == server.transport;
    });
    // One failing server ends the save before the list is touched, so nothing is written.
    if (stored) continue;
    std::string known;
    // Joins the known transports as "a, b, c" for the error text.
    for (auto t : kMcpTransports) known += (known.empty() ? "" : ", ") + std::string(t);
    co_return std::unexpected(ToolsError{"MCP server '" + server.name + "': unknown transport '" +
                                         server.transport + "' (one of " + known +
                                         "); nothing was saved"});
  }
  // The whole list is replaced only after every server passed the checks above.
  live->mcp_servers = std::move(servers);
  if (auto saved = settings::save_settings_file(*live); !saved) {
    co_return std::unexpected(ToolsError{saved.error().text()});
  }
  // Cleared only after the settings file write succeeded.
  live->loaded_from_fallback = false;
  co_return std::expected<void, ToolsError>{};
}

async::Task<std::expected<McpServerTestResult, ToolsError>> test_mcp_server(
    std::shared_ptr<state::AppState> state, host::AppHandle& app,
    std::shared_ptr<net::HttpClient> http, store::McpServerConfig config) {
  log::info(kMcpCommandsTarget,
            "Testing MCP server '" + config.name + "' (transport=" + config.transport + ")");
  store::McpServerConfig resolved;
  {
    // The lock lives in this block only, so it is released before the probe awaits.
    auto live = co_await state->settings->lock();
    resolved = resolve_mcp_server_placeholders(std::move(config), *live);
  }
  auto probing = probe_mcp_server(mcp_context(app, std::move(http)), std::move(resolved));
  auto result = co_await std::move(probing);
  co_return result;
}

}  // namespace vv::tools
