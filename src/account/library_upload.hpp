// The asset library worker: carries one "watch" upload task to the library server.
//
// It checks that the source file is unchanged and hashes it whole, creates (or finds again) the
// server's upload with an idempotent POST "/api/uploads" carrying the task id as request id,
// sends what the server lacks as PATCH chunks of 8 MiB each with its own SHA-256, completes the
// upload and polls every 2 s (on the account clock) until the file is stored, verified and
// indexed. Progress is saved into the task after every chunk.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "account/upload_job.hpp"
#include "async/task.hpp"

namespace vv::account {

// The creation body {filename, folder, size, fingerprint, content_sha256, client_request_id};
// also records the hash as the snapshot's fingerprint. "上传任务标识无效" for a task id that is
// not canonical.
[[nodiscard]] std::expected<nlohmann::json, AccountError> library_create_body(
    Entry& snapshot, const std::string& file_hash);
// An upload id of the library: ASCII letters, digits and "-", not empty.
bool valid_library_upload_id(const nlohmann::json& id);

// POSTs the creation (again: the request id makes it idempotent); the answer, whose "id" is
// checked ("上传记录无效").
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> send_library_create(
    AccountState& account, nlohmann::json body, uint64_t generation, std::string cookie);

[[nodiscard]] async::Task<std::expected<void, AccountError>> run_library_upload(
    AccountState& account, const UploadJob& job);

}  // namespace vv::account
