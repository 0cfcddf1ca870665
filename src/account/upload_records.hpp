// Records of the resumable uploads: the task as the front end sees it and one entry of the
// upload index file "watch-uploads.json" (upload_store.hpp).
//
// Plain values; their JSON forms are declared once in upload_records.cpp. Writers append
// compact text in declared order and cannot fail; readers return the reader's error
// (positioned when read from text). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json/record_fwd.hpp"

namespace vv::account {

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

}  // namespace vv::account
