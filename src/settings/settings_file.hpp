// The settings file "config.json": load and save of the whole `Settings` record.
//
// On disk every credential (the 20 fixed keys, each SSH server's password and private key,
// each LLM provider's api_key) is sealed under the folder's ".secret_key" (secret_seal.hpp)
// and written as lowercase hex; `_secret_storage` lists the JSON pointers of the sealed
// members. In memory the record holds plain text. The file is pretty JSON (two-space indent,
// keys in byte order, no final line break), mode 0600 in a 0700 folder, and every save
// replaces it atomically (temporary sibling, fsync, rename, fsync of the folder), so a crash
// leaves the old or the new file, never a mixture.
//
// A file that is not JSON or does not fit the record never stops the program: the load logs
// one error line (without any value from the file), keeps a byte copy of the file beside it
// ("config.json.bak"; when that holds a different older file, a second copy named after the
// new bytes' digest) and returns the defaults marked `loaded_from_fallback`. Such a file is
// replaced only by a save the user asks for (`SaveReason::kUserRequest`); the program's own
// saves (start-up seeds, clean-ups) leave it alone.
//
// All operations block on file I/O and may be called from any thread; callers on the runtime
// hand them to its blocking pool or accept the short block. Nothing here locks.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/secret_seal.hpp"
#include "settings/settings_error.hpp"
#include "store/settings/settings.hpp"

namespace vv::settings {

inline constexpr std::string_view kSettingsFileName = "config.json";
inline constexpr std::string_view kSettingsLogTarget = "ondrelle_tormalind_lib::store::settings";

enum class SaveReason {
  kUserRequest,  // a command the user started
  kAutomatic,    // the program's own change (start-up seeds and clean-ups)
};

// The defaults, as a record that was never loaded.
store::Settings default_settings();

[[nodiscard]] std::expected<store::Settings, SettingsError> load_settings_file(
    const std::filesystem::path& path);

// The start-up load: where `load_settings_file` fails (the file or its key cannot be read,
// invalid text, sealing metadata or a sealed value that does not open) it logs the error,
// keeps a byte copy of a readable file as a failed parse does and returns the defaults marked
// `loaded_from_fallback`, so that only the user's own save replaces the file.
store::Settings load_settings_or_defaults(const std::filesystem::path& path);

// Writes `settings` to its `settings_path`. An automatic save over a file that fell back to
// defaults writes nothing and succeeds.
[[nodiscard]] std::expected<void, SettingsError> save_settings_file(
    const store::Settings& settings, SaveReason reason = SaveReason::kUserRequest);

// Rewrites the maker's service addresses (custom and vision base URLs, each provider's
// base_url, each MCP server's url) to their canonical form.
void canonicalize_settings_service_urls(store::Settings& settings);

// The key of the settings file's folder; "Missing settings directory" without a folder.
[[nodiscard]] std::expected<SecretKey, SettingsError> settings_secret_key_for(
    const std::filesystem::path& settings_path);

// The JSON pointers that may hold sealed text in this document, in their fixed order.
std::vector<std::string> settings_secret_pointers(const nlohmann::json& document);

// The first save over a file from before sealing keeps a sealed copy of it (only when the
// record's vision_api_key is set).
[[nodiscard]] std::expected<void, SettingsError> write_legacy_settings_snapshot(
    const store::Settings& settings);

// The record's JSON value form (keys sorted by byte), as the file and the conflict check
// compare it.
nlohmann::json serialize_settings(const store::Settings& settings);

}  // namespace vv::settings
