// User tools: folders below the user-tools folder, each with a "manifest.json" at its top,
// and the configuration the user fills in for each (the settings' `user_tool_configs`).
//
// The program stores and shows user tools; it never runs them. Password fields of a tool's
// configuration are kept sealed with the settings file's secret key ("enc:v1:" + hex): the
// list and get commands never show them, and a save that sends the mask back keeps the
// stored secret.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "tools/tool_records.hpp"
#include "tools/tools_error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::net {
class HttpClient;
}
namespace vv::state {
struct AppState;
}

namespace vv::tools {

inline constexpr std::string_view kUserToolTarget = "ondrelle_tormalind_lib::tools::user_tool";
inline constexpr std::string_view kUserToolCommandsTarget =
    "ondrelle_tormalind_lib::commands::config::user_tools";
// What a password field shows in place of its value.
inline constexpr std::string_view kPasswordMask =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

struct UserToolManifest {
  std::string name;
  std::string description;
  std::string version = "1.0";
  std::string author;
  std::string runtime;
  std::string entrypoint;
  nlohmann::json input_schema;
  std::map<std::string, ConfigFieldSchema> config_schema;
  bool readonly = false;
  uint64_t timeout_secs = 60;
};
VV_JSON_RECORD(UserToolManifest);

// <roaming data folder>/user-tools, else ".ondrelle/user-tools".
std::filesystem::path user_tools_dir();
// The folder of a tool addressed by its manifest name.
std::filesystem::path user_tool_folder(std::string_view name);

[[nodiscard]] std::expected<UserToolManifest, std::string> load_user_tool_manifest(
    const std::filesystem::path& folder);
[[nodiscard]] std::expected<void, std::string> validate_user_tool_name(std::string_view name);
UserToolInfo user_tool_info(const UserToolManifest& manifest, bool has_config);

[[nodiscard]] async::Task<std::expected<std::vector<UserToolInfo>, ToolsError>> list_user_tools(
    std::shared_ptr<state::AppState> state);
[[nodiscard]] async::Task<std::expected<nlohmann::json, ToolsError>> get_user_tool_config(
    std::shared_ptr<state::AppState> state, std::string tool_name);
[[nodiscard]] async::Task<std::expected<void, ToolsError>> save_user_tool_config(
    std::shared_ptr<state::AppState> state, std::string tool_name,
    std::map<std::string, nlohmann::json> config);
[[nodiscard]] async::Task<std::expected<void, ToolsError>> uninstall_user_tool(
    std::shared_ptr<state::AppState> state, std::string tool_name);
[[nodiscard]] async::Task<std::expected<UserToolInfo, ToolsError>> install_user_tool(
    std::shared_ptr<net::HttpClient> http, std::string source);

}  // namespace vv::tools
