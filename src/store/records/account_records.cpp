#include "store/records/account_records.hpp"

#include "util/json/record.hpp"

namespace vv::store {

// clang-format off
VV_JSON_SCHEMA(SettingsMetadata, "SettingsMetadata",
    json::field("revision", &SettingsMetadata::revision),
    json::field("schemaVersion", &SettingsMetadata::schema_version),
    json::field("updatedAt", &SettingsMetadata::updated_at),
    json::field("updatedDeviceName", &SettingsMetadata::updated_device_name))

VV_JSON_SCHEMA(UploadTask, "UploadTask",
    json::field("id", &UploadTask::id),
    json::field("fileName", &UploadTask::file_name),
    json::field("source", &UploadTask::source),
    json::field("folder", &UploadTask::folder),
    json::field("size", &UploadTask::size),
    json::field("uploaded", &UploadTask::uploaded),
    json::field("status", &UploadTask::status),
    json::field("error", &UploadTask::error),
    json::field("bytesPerSecond", &UploadTask::bytes_per_second))
// clang-format on

namespace watch_upload {

// clang-format off
VV_JSON_SCHEMA(Entry, "Entry",
    json::field("task", &Entry::task),
    json::field("owner", &Entry::owner),
    json::field("portal_owner", &Entry::portal_owner, json::kDefault),
    json::field("path", &Entry::path),
    json::field("modified", &Entry::modified),
    json::field("fingerprint", &Entry::fingerprint),
    json::field("remote", &Entry::remote),
    json::field("idempotent_create", &Entry::idempotent_create, json::kDefault),
    json::field("revision", &Entry::revision, json::kDefault))
// clang-format on

}  // namespace watch_upload

// clang-format off
VV_JSON_SCHEMA(PrepareAccountSettingsSyncRequest, "PrepareAccountSettingsSyncRequest",
    json::field("userId", &PrepareAccountSettingsSyncRequest::user_id),
    json::field("password", &PrepareAccountSettingsSyncRequest::password),
    json::field("deviceName", &PrepareAccountSettingsSyncRequest::device_name))

VV_JSON_SCHEMA(AccountSettingsSyncUserRequest, "AccountSettingsSyncUserRequest",
    json::field("userId", &AccountSettingsSyncUserRequest::user_id))

VV_JSON_SCHEMA(AccountSettingsSyncSelectedRequest, "AccountSettingsSyncSelectedRequest",
    json::field("userId", &AccountSettingsSyncSelectedRequest::user_id),
    json::field("categoryIds", &AccountSettingsSyncSelectedRequest::category_ids))
// clang-format on

}  // namespace vv::store
