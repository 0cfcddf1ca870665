// What the settings backup carries before it is sealed: the six sync categories with their
// settings keys, the keys that never leave the device, the payload record, and the summaries
// that describe a payload without showing any value. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_error.hpp"
#include "account/sync_memory.hpp"
#include "store/settings/settings.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::account {

struct SyncCategoryDef {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::span<const std::string_view> settings_keys;
};

inline constexpr std::string_view kMemoryCategory = "memory";

// The six categories in their fixed order.
std::span<const SyncCategoryDef> sync_categories();
// Keys that never leave the device and that a restore never writes.
std::span<const std::string_view> local_only_settings_keys();
// The four texts that name the local-only keys to the user.
std::span<const std::string_view> local_only_items();

// One setting inside a sync category.
struct SyncCategoryField {
  std::string label;
  bool configured = false;
  bool sensitive = false;
};
VV_JSON_RECORD(SyncCategoryField);

// One category of the account-settings sync as shown to the user.
struct SyncCategory {
  std::string id;
  std::string label;
  std::string description;
  std::vector<SyncCategoryField> fields;
  std::vector<std::string> configured_fields;
};
VV_JSON_RECORD(SyncCategory);

struct CloudSettingsPayload {
  uint32_t version = 2;
  std::optional<nlohmann::json> settings;
  std::map<std::string, nlohmann::json> categories;
  std::vector<MemoryCloudChange> memory_changes;
};
VV_JSON_RECORD(CloudSettingsPayload);

[[nodiscard]] const SyncCategoryDef* settings_sync_category_by_key(std::string_view id);
[[nodiscard]] std::expected<std::vector<const SyncCategoryDef*>, AccountError>
resolve_sync_categories(const std::vector<std::string>& ids);
bool selects_memory(const std::vector<std::string>& ids);

nlohmann::json settings_to_cloud_json(const store::Settings& settings);
std::map<std::string, nlohmann::json> group_settings_by_category(const nlohmann::json& value);
// Without categories: every entry of the payload, in ascending id order.
nlohmann::json collect_category_settings(
    const CloudSettingsPayload& payload,
    const std::optional<std::vector<const SyncCategoryDef*>>& categories);
// Replaces the record (keeping its file location) or leaves it unchanged on failure.
[[nodiscard]] std::expected<void, AccountError> apply_cloud_settings(store::Settings& settings,
                                                                     const nlohmann::json& patch);

[[nodiscard]] std::expected<CloudSettingsPayload, AccountError> decode_cloud_payload(
    std::string_view bytes);
[[nodiscard]] std::expected<std::string, AccountError> encode_cloud_payload(
    const CloudSettingsPayload& payload);
[[nodiscard]] std::expected<CloudSettingsPayload, AccountError> migrate_payload_version(
    CloudSettingsPayload payload);
// A payload with six empty categories and no memories.
CloudSettingsPayload fresh_cloud_payload();

std::string settings_key_label(std::string_view key);
bool settings_value_configured(const nlohmann::json& value);
bool settings_key_sensitive(std::string_view key);
std::vector<SyncCategory> build_sync_category_summaries(const CloudSettingsPayload& payload);

}  // namespace vv::account
