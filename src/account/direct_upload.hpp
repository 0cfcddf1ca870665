// The asset store worker: carries one "marketing" upload task straight to the asset store's
// media server, and the protocol it speaks.
//
// Every request first fetches a fresh transfer ticket from the portal ("/api/assets/transfer"
// with the portal cookie), checks the handed-out origin, and POSTs to that origin with the
// ticket as bearer credential; the portal generation is checked five times per request. The
// worker creates the upload idempotently (the task id as "requestId", recorded as "creating"
// before the request leaves), reads its status, sends the missing bytes in 8 MiB chunks each
// with its SHA-256, completes it and polls every 2 s until the server reports it indexed.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "account/upload_job.hpp"
#include "async/task.hpp"

namespace vv::account {

struct UploadChunk {
  uint64_t offset = 0;
  std::string_view bytes;
};

// One POST to the media server under a fresh ticket; the answer as JSON.
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> direct_upload_request(
    AccountState& account, std::string path, std::optional<nlohmann::json> body,
    std::optional<UploadChunk> chunk, std::string portal_cookie, uint64_t generation);
// POSTs a path with neither body nor chunk.
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> direct_upload_post(
    AccountState& account, std::string path, std::string portal_cookie, uint64_t generation);
// Sends the creation (again: the request id makes it idempotent); the upload id it answers, or
// "上传记录无效" when that is not 32 lower-case hex digits.
[[nodiscard]] async::Task<std::expected<std::string, AccountError>> send_direct_create(
    AccountState& account, nlohmann::json body, std::string portal_cookie, uint64_t generation);
// {filename, folder, size, sha256, requestId}.
[[nodiscard]] std::expected<nlohmann::json, AccountError> direct_create_body(
    const Entry& snapshot, const std::string& file_hash);
// The recorded upload id, unless absent or still "creating".
std::optional<std::string> settled_remote_id(const std::optional<std::string>& remote);
// Exactly 32 characters of 0-9 and a-f.
bool valid_direct_upload_id(std::string_view id);

[[nodiscard]] async::Task<std::expected<void, AccountError>> run_direct_upload(
    AccountState& account, const UploadJob& job);

}  // namespace vv::account
