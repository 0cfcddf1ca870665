// Records of the settings backup: what the account settings store keeps and answers, the
// requests and replies of the sync commands, and the vault a fresh prepare leaves in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "account/sync_crypto.hpp"
#include "account/sync_payload.hpp"
#include "async/mutex.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::account {

struct SettingsMetadata {
  uint64_t revision = 0;
  uint32_t schema_version = 0;
  std::string updated_at;
  std::string updated_device_name;
};
VV_JSON_RECORD(SettingsMetadata);

struct SettingsSnapshot {
  uint64_t revision = 0;
  uint32_t schema_version = 0;
  std::string updated_at;
  std::string updated_device_name;
  SettingsEnvelope envelope;

  SettingsMetadata metadata() const {
    return {revision, schema_version, updated_at, updated_device_name};
  }
};
VV_JSON_RECORD(SettingsSnapshot);

// The body of a snapshot put; the store refuses it with 409 when `baseRevision` is stale.
struct SnapshotPutBody {
  uint64_t base_revision = 0;
  uint32_t schema_version = 2;
  std::string device_name;
  SettingsEnvelope envelope;
};
VV_JSON_RECORD(SnapshotPutBody);

struct AccountSettingsSyncStatus {
  std::optional<SettingsMetadata> snapshot;
  bool locally_configured = false;
};
VV_JSON_RECORD(AccountSettingsSyncStatus);

// Arguments of the account-settings sync commands (schemas in sync_records.cpp). The prepare
// request carries the account password as typed: nothing here logs a record.
struct PrepareAccountSettingsSyncRequest {
  std::string user_id;
  std::string password;  // the account password as typed; opens or creates the vault
  std::string device_name;
};
VV_JSON_RECORD(PrepareAccountSettingsSyncRequest);

struct AccountSettingsSyncUserRequest {
  std::string user_id;
};
VV_JSON_RECORD(AccountSettingsSyncUserRequest);

struct AccountSettingsSyncSelectedRequest {
  std::string user_id;
  std::vector<std::string> category_ids;
};
VV_JSON_RECORD(AccountSettingsSyncSelectedRequest);

struct PrepareAccountSettingsSyncResult {
  bool snapshot_exists = false;
  std::optional<uint64_t> revision;
  std::string suggested_action;
};
VV_JSON_RECORD(PrepareAccountSettingsSyncResult);

// What a cloud snapshot holds, per category, without any value.
struct SettingsSyncPreview {
  SettingsMetadata snapshot;
  std::vector<SyncCategory> categories;
};
VV_JSON_RECORD(SettingsSyncPreview);

// What a backup of this computer would carry, what never leaves it, and the cloud's metadata.
struct SettingsSyncCatalog {
  std::vector<SyncCategory> categories;
  std::vector<std::string> local_only_items;
  std::optional<SettingsMetadata> snapshot;
};
VV_JSON_RECORD(SettingsSyncCatalog);

// An unlocked vault waiting for its first backup, restore or preview.
struct PendingVault {
  KdfParams kdf;
  CipherBlob wrapped_data_key;
  std::string device_name;
  std::chrono::steady_clock::time_point expires_at;
  SyncKey data_key;
};

// User id (exact) -> its pending vault; one entry per id.
using PendingVaults = async::AsyncMutex<std::map<std::string, PendingVault>>;

}  // namespace vv::account
