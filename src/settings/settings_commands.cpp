#include "settings/settings_commands.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "settings/provider_keys.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_merge.hpp"
#include "settings/vision_probe.hpp"
#include "settings/workspace_shortcut.hpp"
#include "store/settings/defaults.hpp"
#include "store/settings/workspace_folder.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::settings {
namespace {

using store::Settings;

[[nodiscard]] async::Task<Settings> copy_live(state::AppState& state) {
  auto live = co_await state.settings->lock();
  co_return *live;
}

// Probes the candidate's vision model when it is new or changed; the failure text is the
// command's answer.
[[nodiscard]] async::Task<std::optional<std::string>> probe_if_changed(net::HttpClient& http,
                                                                       const Settings& snapshot,
                                                                       const Settings& candidate) {
  const auto now = vision_target(candidate);
  if (!now) co_return std::nullopt;
  if (const auto before = vision_target(snapshot); before && *before == *now)
    co_return std::nullopt;

  if (!candidate.vision_use_main_llm) {
    if (candidate.vision_provider.empty() || candidate.vision_model.empty() ||
        candidate.vision_api_key.empty()) {
      co_return std::nullopt;
    }
    // Arguments as named values: g++ 12 mishandles temporaries inside a co_await expression.
    std::optional<std::string> base;
    if (!candidate.vision_base_url.empty()) base = candidate.vision_base_url;
    auto probe = validate_vision_model(http, candidate.vision_provider, candidate.vision_api_key,
                                       candidate.vision_model, std::move(base));
    auto probed = co_await std::move(probe);
    if (probed) {
      log::info(kSettingsCommandsTarget, "Vision validation: separate model '" +
                                             candidate.vision_model + "' supports vision");
      co_return std::nullopt;
    }
    log::warn(kSettingsCommandsTarget, "Vision validation failed: " + probed.error());
    co_return "独立视觉模型 '" + candidate.vision_model +
        "' "
        "不支持视觉功能，无法保存配置。请检查模型名称是否正确，或更换支持视觉的模型。\nTechnical:"
        " " +
        probed.error();
  }

  const std::string key = provider_api_key(candidate);
  if (key.empty() || candidate.model.empty()) co_return std::nullopt;
  std::optional<std::string> base;
  if (!candidate.custom_base_url.empty()) base = candidate.custom_base_url;
  auto probe =
      validate_vision_model(http, candidate.provider, key, candidate.model, std::move(base));
  auto probed = co_await std::move(probe);
  if (probed) {
    log::info(kSettingsCommandsTarget,
              "Vision validation: main model '" + candidate.model + "' supports vision");
    co_return std::nullopt;
  }
  log::warn(kSettingsCommandsTarget, "Vision validation failed: " + probed.error());
  co_return "主模型 '" + candidate.model +
      "' 不支持视觉功能，无法启用。请配置独立的视觉模型，或更换支持视觉的主模型。\nTechnical: " +
      probed.error();
}

// A workspace folder the user names is created when only its last folder is missing; one
// further from anything that exists is most likely a mistyped path, and a path that is there
// but is no folder cannot be worked in: both are refused instead of built or kept.
std::optional<std::string> unusable_workspace(const nlohmann::json& updates,
                                              const std::string& root) {
  if (!updates.is_object()) return std::nullopt;
  auto given = updates.find("workspace_root");
  if (given == updates.end() || !given->is_string() ||
      utf8::trim_white_space(given->get_ref<const std::string&>()).empty()) {
    return std::nullopt;
  }
  auto refusal = store::missing_workspace_refusal(root);
  if (!refusal) return std::nullopt;
  namespace fs = std::filesystem;
  fs::path path = fs::path(root).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  std::error_code ec;
  const bool absent = !fs::exists(fs::symlink_status(path, ec));
  if (absent && path.is_absolute() && fs::is_directory(path.parent_path(), ec)) {
    return std::nullopt;
  }
  return refusal;
}

}  // namespace

std::optional<VisionTarget> vision_target(const Settings& s) {
  if (!s.vision_enabled) return std::nullopt;
  if (s.vision_use_main_llm) {
    return VisionTarget{s.provider, s.model, provider_api_key(s), s.custom_base_url, true};
  }
  return VisionTarget{s.vision_provider, s.vision_model, s.vision_api_key, s.vision_base_url,
                      false};
}

std::string default_workspace_path() {
  return store::default_workspace_root();
}

async::Task<std::expected<Settings, SettingsError>> get_settings(
    std::shared_ptr<state::AppState> state) {
  co_return co_await copy_live(*state);
}

async::Task<std::expected<Settings, SettingsError>> save_settings(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    host::AppHandle& app, nlohmann::json updates) {
  const Settings snapshot = co_await copy_live(*state);
  // A typo in a key or a value the program cannot use is answered at once, naming the key,
  // instead of a save that quietly leaves it out.
  if (auto checked = check_settings_updates(updates); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  Settings candidate = snapshot;
  apply_settings_updates(candidate, updates);
  canonicalize_settings_service_urls(candidate);
  if (auto usable = check_usable_settings(snapshot, candidate); !usable) {
    co_return std::unexpected(std::move(usable.error()));
  }
  {
    auto unusable = co_await async::run_blocking(
        [&] { return unusable_workspace(updates, candidate.workspace_root); });
    if (unusable) co_return std::unexpected(fail(std::move(*unusable)));
  }

  if (auto refused = co_await probe_if_changed(*http, snapshot, candidate)) {
    co_return std::unexpected(fail(std::move(*refused)));
  }

  {
    auto live = co_await state->settings->lock();
    if (serialize_settings(*live) != serialize_settings(snapshot) ||
        live->settings_path != snapshot.settings_path) {
      co_return std::unexpected(fail("设置在校验期间已变更，请重试保存。"));
    }
    // Sealing and the flushed write take long: the blocking pool does them, the lock held.
    auto saved = co_await async::run_blocking(
        [&] { return save_settings_file(candidate, SaveReason::kUserRequest); });
    if (!saved) co_return std::unexpected(saved.error());
    // The file now holds this record: the program may save it again on its own.
    candidate.loaded_from_fallback = false;
    state::sync_approval_flags(*state->approval_flags, candidate.confirm_shell_commands,
                               candidate.confirm_file_writes);
    *live = candidate;
  }

  auto shortcut = co_await async::run_blocking(
      [&] { return create_workspace_shortcut(candidate.workspace_root); });
  if (shortcut) {
    if (*shortcut == ShortcutOutcome::kWritten) {
      (void)app.events().emit("workspace_shortcut_ready", candidate.workspace_root);
    }
  } else {
    const std::string warning = "设置已保存，但创建工作区桌面快捷方式失败：" + shortcut.error();
    log::warn(kSettingsCommandsTarget, warning);
    (void)app.events().emit("settings_save_warning", warning);
  }
  co_return candidate;
}

async::Task<std::expected<bool, SettingsError>> is_configured(
    std::shared_ptr<state::AppState> state) {
  auto live = co_await state->settings->lock();
  co_return settings_api_key_configured(*live);
}

async::Task<std::expected<std::string, SettingsError>> get_default_workspace() {
  co_return default_workspace_path();
}

}  // namespace vv::settings
