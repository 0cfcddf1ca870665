/*
 * Manages user tools on disk and their stored configuration. Each tool folder holds a manifest
 * that is read, UTF-8 checked and parsed. Listing pairs the manifests with the settings'
 * user_tool_configs, reading a configuration masks password fields, and saving seals them with the
 * settings secret key. Uninstalling removes the folder and then the config entry. Folders are
 * found by sanitised name under user_tools_dir, and each settings change happens under the
 * settings lock followed by a write of the settings file.
 */
#include "tools/user_tool.hpp"

#include "async/task.hpp"
#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "settings/secret_seal.hpp"
#include "settings/settings_file.hpp"
#include "skills/skill_rows.hpp"
#include "state/app_state.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::tools {

// clang-format off
VV_JSON_SCHEMA(UserToolManifest, "UserToolManifest",
    json::field("name", &UserToolManifest::name),
    json::field("description", &UserToolManifest::description),
    json::field("version", &UserToolManifest::version, json::kDefault),
    json::field("author", &UserToolManifest::author, json::kDefault),
    json::field("runtime", &UserToolManifest::runtime),
    json::field("entrypoint", &UserToolManifest::entrypoint),
    json::field("input_schema", &UserToolManifest::input_schema),
    json::field("config_schema", &UserToolManifest::config_schema, json::kDefault),
    json::field("readonly", &UserToolManifest::readonly, json::kDefault),
    json::field("timeout_secs", &UserToolManifest::timeout_secs, json::kDefault))
// clang-format on

namespace {

namespace fs = std::filesystem;

// How a sealed password is stored: the settings file's own marker and hex form.
constexpr std::string_view kSealedPrefix = "enc:v1:";

// A key counts as a password only if the schema declares it with type "password"; keys missing
// from the schema never do.
bool is_password(const UserToolManifest& m, const std::string& key) {
  auto it = m.config_schema.find(key);
  return it != m.config_schema.end() && it->second.type == "password";
}

// Whether `inner` lies strictly below `outer`, component by component.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  // `i` advances alongside `o`, comparing component by component. "/a/b" against "/a/b" ends with
  // `i` at the end and yields false, while "/a/b/c" yields true.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

}  // namespace

fs::path user_tools_dir() {
  // The fallback is relative, so it resolves against the current working directory.
  if (auto roaming = platform::roaming_data_dir()) return *roaming / "user-tools";
  return fs::path(".ondrelle") / "user-tools";
}

fs::path user_tool_folder(std::string_view name) {
  // The name is passed through sanitize_folder_name, so the folder name can differ from the
  // manifest name.
  return user_tools_dir() / skills::sanitize_folder_name(name);
}

std::expected<UserToolManifest, std::string> load_user_tool_manifest(const fs::path& folder) {
  auto text = platform::read_file(folder / "manifest.json");
  if (!text) return std::unexpected(text.error().reason);
  // UTF-8 is checked before parsing, so invalid bytes get this fixed message instead of a parser
  // error.
  if (!utf8::is_valid(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto manifest = vv::json::from_text<UserToolManifest>(*text);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  return std::move(*manifest);
}

std::expected<void, std::string> validate_user_tool_name(std::string_view name) {
  // "unnamed" is rejected just like an empty name.
  if (name.empty() || name == "unnamed") {
    return std::unexpected(std::string("manifest.json must declare a non-empty 'name' field"));
  }
  // Any "..", '/' or '\\' is rejected, so "a..b" fails too.
  if (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return std::unexpected("Invalid tool name: '" + std::string(name) + "'");
  }
  return {};
}

UserToolInfo user_tool_info(const UserToolManifest& m, bool has_config) {
  return {m.name,       m.description,  m.version,       m.author,  m.runtime,
          m.entrypoint, m.input_schema, m.config_schema, has_config};
}

async::Task<std::expected<std::vector<UserToolInfo>, ToolsError>> list_user_tools(
    std::shared_ptr<state::AppState> state) {
  std::vector<UserToolManifest> manifests;
  std::error_code ec;
  // If the folder is missing or unreadable, `ec` ends the loop and the result is an empty list,
  // not an error.
  for (fs::directory_iterator it(user_tools_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // An entry whose type cannot be read is treated as not a directory and skipped.
    if (!it->is_directory(kind)) continue;
    auto manifest = load_user_tool_manifest(it->path());
    if (!manifest) {
      log::warn(kUserToolTarget, "invalid user tool manifest",
                {{"path", it->path().string()}, {"error", manifest.error()}});
      continue;
    }
    manifests.push_back(std::move(*manifest));
  }
  std::vector<UserToolInfo> out;
  // The lock is taken only after the disk scan; has_config is keyed by manifest name.
  auto live = co_await state->settings->lock();
  for (const auto& m : manifests) {
    out.push_back(user_tool_info(m, live->user_tool_configs.contains(m.name)));
  }
  co_return out;
}

async::Task<std::expected<nlohmann::json, ToolsError>> get_user_tool_config(
    std::shared_ptr<state::AppState> state, std::string tool_name) {
  auto manifest = load_user_tool_manifest(user_tool_folder(tool_name));
  if (!manifest) {
    co_return std::unexpected(
        ToolsError{"Tool '" + tool_name + "' not found: " + manifest.error()});
  }
  nlohmann::json stored = nlohmann::json::object();
  {
    auto live = co_await state->settings->lock();
    if (auto it = live->user_tool_configs.find(tool_name); it != live->user_tool_configs.end()) {
      stored = it->second;
    }
  }
  nlohmann::json out = nlohmann::json::object();
  if (stored.is_object()) {
    for (const auto& [key, value] : stored.items()) {
      // A non-empty stored string shows the mask; an empty or non-string value shows "".
      if (is_password(*manifest, key)) {
        const bool set = value.is_string() && !value.get_ref<const std::string&>().empty();
        out[key] = set ? std::string(kPasswordMask) : std::string();
      } else {
        out[key] = value;
      }
    }
  }
  // Defaults fill only keys with no stored value; stored keys not in the schema are still
  // returned.
  for (const auto& [key, field] : manifest->config_schema) {
    if (!out.contains(key) && field.default_value) out[key] = *field.default_value;
  }
  co_return out;
}

async::Task<std::expected<void, ToolsError>> save_user_tool_config(
    std::shared_ptr<state::AppState> state, std::string tool_name,
    std::map<std::string, nlohmann::json> config) {
  auto manifest = load_user_tool_manifest(user_tool_folder(tool_name));
  if (!manifest) {
    co_return std::unexpected(
        ToolsError{"Tool '" + tool_name + "' not found: " + manifest.error()});
  }
  auto live = co_await state->settings->lock();
  // Looked up before the entry is replaced, so unchanged secrets can be taken from it.
  const auto previous = live->user_tool_configs.find(tool_name);
  std::optional<settings::SecretKey> key;
  nlohmann::json entry = nlohmann::json::object();
  for (const auto& [name, value] : config) {
    // Values that are not passwords, not strings, or empty are stored as sent, so sending ""
    // clears a password.
    if (!is_password(*manifest, name) || !value.is_string() ||
        value.get_ref<const std::string&>().empty()) {
      entry[name] = value;
      continue;
    }
    std::string secret = value.get<std::string>();
    if (secret == kPasswordMask) {
      // The mask sent back unchanged: the stored secret stays.
      secret.clear();
      if (previous != live->user_tool_configs.end() && previous->second.is_object()) {
        auto kept = previous->second.find(name);
        if (kept != previous->second.end() && kept->is_string()) secret = kept->get<std::string>();
      }
      // An empty or already sealed previous value is kept verbatim; a previous plain-text value
      // falls through and is sealed.
      if (secret.empty() || secret.starts_with(kSealedPrefix)) {
        entry[name] = secret;
        continue;
      }
    }
    // The key is loaded once, and only when some field needs sealing.
    if (!key) {
      auto loaded = settings::settings_secret_key_for(live->settings_path);
      if (!loaded)
        co_return std::unexpected(ToolsError{"Failed to save config: " + loaded.error().text()});
      key = *loaded;
    }
    auto sealed = settings::encrypt_secret_hex(*key, secret);
    if (!sealed)
      co_return std::unexpected(ToolsError{"Failed to save config: " + sealed.error().text()});
    entry[name] = std::string(kSealedPrefix) + *sealed;
  }
  // The whole entry is replaced, so keys left out of `config` are dropped.
  live->user_tool_configs[tool_name] = std::move(entry);
  if (auto saved = settings::save_settings_file(*live); !saved) {
    co_return std::unexpected(ToolsError{"Failed to save config: " + saved.error().text()});
  }
  live->loaded_from_fallback = false;
  log::info(kUserToolCommandsTarget, "Saved config for user tool '" + tool_name + "'");
  co_return std::expected<void, ToolsError>{};
}

async::Task<std::expected<void, ToolsError>> uninstall_user_tool(
    std::shared_ptr<state::AppState> state, std::string tool_name) {
  const fs::path folder = user_tool_folder(tool_name);
  std::error_code ec;
  // symlink_status counts a symlink as present even when its target is missing.
  const auto status = fs::symlink_status(folder, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    co_return std::unexpected(ToolsError{"User tool '" + tool_name + "' not found"});
  }
  // canonical resolves symlinks, so a link that points outside the root fails the check below.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) co_return std::unexpected(ToolsError{ec.message()});
  fs::path root = fs::canonical(user_tools_dir(), ec);
  // If the root cannot be canonicalised, the plain path is compared instead.
  if (ec) root = user_tools_dir();
  if (!strictly_inside(canonical, root)) {
    co_return std::unexpected(ToolsError{"Path traversal attempt blocked"});
  }
  // The removal runs through run_blocking; an empty string means success.
  auto removing = async::run_blocking([canonical]() -> std::string {
    std::error_code err;
    fs::remove_all(canonical, err);
    return err ? err.message() : std::string();
  });
  const auto removed = co_await std::move(removing);
  if (!removed.empty()) co_return std::unexpected(ToolsError{"Failed to remove tool: " + removed});
  {
    // The config entry is erased only after the folder was removed, and the lock is not held
    // during removal.
    auto live = co_await state->settings->lock();
    live->user_tool_configs.erase(tool_name);
    if (auto saved = settings::save_settings_file(*live); !saved) {
      co_return std::unexpected(ToolsError{"Failed to save settings: " + saved.error().text()});
    }
    live->loaded_from_fallback = false;
  }
  log::info(kUserToolCommandsTarget, "Uninstalled user tool '" + tool_name + "'");
  co_return std::expected<void, ToolsError>{};
}

}  // namespace vv::tools
