// Records of the account features: what is known of the cloud settings snapshot, the
// resumable upload task and the entries of the upload index file "watch-uploads.json",
// and the arguments of the account-settings sync commands.
//
// Plain values; their JSON forms are declared once in account_records.cpp. Writers append
// compact text in declared order and cannot fail; readers return the reader's error
// (positioned when read from text). The sync arguments carry the account password as
// typed: nothing here logs a record. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::store {

// What is known of the cloud settings snapshot without opening it.
struct SettingsMetadata {
  uint64_t revision = 0;
  uint32_t schema_version = 0;
  std::string updated_at;
  std::string updated_device_name;

  bool operator==(const SettingsMetadata&) const = default;
};
VV_JSON_RECORD(SettingsMetadata);

// One resumable upload as the front end sees it.
struct UploadTask {
  std::string id;
  std::string file_name;
  std::string source;  // "watch" (asset library server) or "marketing" (marketing asset store)
  std::string folder;
  uint64_t size = 0;
  uint64_t uploaded = 0;
  std::string status;
  std::optional<std::string> error;
  std::optional<uint64_t> bytes_per_second;

  bool operator==(const UploadTask&) const = default;
};
VV_JSON_RECORD(UploadTask);

namespace watch_upload {

// One entry of the upload index file.
struct Entry {
  UploadTask task;
  std::string owner;
  std::optional<std::string> portal_owner;
  std::string path;
  uint64_t modified = 0;
  std::optional<std::string> fingerprint;
  std::optional<std::string> remote;
  bool idempotent_create = false;
  uint64_t revision = 0;

  bool operator==(const Entry&) const = default;
};
VV_JSON_RECORD(Entry);

}  // namespace watch_upload

// Arguments of the account-settings sync commands.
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

}  // namespace vv::store
