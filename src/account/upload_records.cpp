#include "account/upload_records.hpp"

#include "util/json/record.hpp"

namespace vv::account {

// clang-format off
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

}  // namespace vv::account
