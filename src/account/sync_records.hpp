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
#include "async/mutex.hpp"
#include "store/records/account_records.hpp"
#include "store/records/memory_sync_records.hpp"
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

// The command arguments are the store's records of the same name.
using store::AccountSettingsSyncUserRequest;
using store::PrepareAccountSettingsSyncRequest;

struct PrepareAccountSettingsSyncResult {
  bool snapshot_exists = false;
  std::optional<uint64_t> revision;
  std::string suggested_action;
};
VV_JSON_RECORD(PrepareAccountSettingsSyncResult);

// What a cloud snapshot holds, per category, without any value.
struct SettingsSyncPreview {
  SettingsMetadata snapshot;
  std::vector<store::SyncCategory> categories;
};
VV_JSON_RECORD(SettingsSyncPreview);

// What a backup of this computer would carry, what never leaves it, and the cloud's metadata.
struct SettingsSyncCatalog {
  std::vector<store::SyncCategory> categories;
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
