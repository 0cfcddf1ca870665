// The settings commands: read, save (merge, vision probe, conflict check, file, approval
// switches, desktop shortcut), the configured-provider query and the default workspace.
//
// Bodies run as tasks on the runtime. The settings lock of `AppState` is held only to copy
// the live record and, in a save, from the conflict check to the replacement of the live
// record (the file is written under it); the probe and the shortcut run without it. Replies
// carry credentials in plain text: the bridge's token and origin checks keep them from other
// pages and processes. Log lines and error texts here never contain a credential.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "net/http_client.hpp"
#include "settings/settings_error.hpp"
#include "state/app_state.hpp"
#include "store/settings/settings.hpp"

namespace vv::settings {

inline constexpr std::string_view kSettingsCommandsTarget =
    "ondrelle_tormalind_lib::commands::config::settings";

// The vision model a record would use, compared field by field between two records.
struct VisionTarget {
  std::string provider;
  std::string model;
  std::string api_key;
  std::string base_url;
  bool uses_main_llm = false;
  bool operator==(const VisionTarget&) const = default;
};
std::optional<VisionTarget> vision_target(const store::Settings& settings);

// The user's home folder (else ".") joined with "velmora".
std::string default_workspace_path();

[[nodiscard]] async::Task<std::expected<store::Settings, SettingsError>> get_settings(
    std::shared_ptr<state::AppState> state);

[[nodiscard]] async::Task<std::expected<store::Settings, SettingsError>> save_settings(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    host::AppHandle& app, nlohmann::json updates);

[[nodiscard]] async::Task<std::expected<bool, SettingsError>> is_configured(
    std::shared_ptr<state::AppState> state);

[[nodiscard]] async::Task<std::expected<std::string, SettingsError>> get_default_workspace();

}  // namespace vv::settings
