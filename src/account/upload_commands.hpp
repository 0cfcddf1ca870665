// The resumable upload commands: start uploads into a folder of the asset library or of the
// portal's asset store, list the account's upload tasks, and pause, resume, retry or cancel
// one. Bodies of asynchronous front-end commands; no events (the front end polls the list).
//
// Every command first proves the signed-in portal account (`verify_marketing_account`). A start
// checks every file before it creates anything, appends one "queued" task per file, saves the
// store and spawns one background job per task. Actions raise the task's revision, so a running
// job stops at its next step; a cancellation waits for the task's run lock, releases the upload
// on its server and ends the task "cancelled" (or "paused" with the failure).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "account/upload_records.hpp"
#include "async/task.hpp"

namespace vv::account {

// The signed-in portal account as the upload commands see it.
struct MarketingAccount {
  std::string id;
  std::string email;
  uint64_t generation = 0;
  std::string cookie;
};

[[nodiscard]] async::Task<std::expected<MarketingAccount, AccountError>> verify_marketing_account(
    AccountState& account);

// The status an action gives, or "当前任务无法执行此操作".
[[nodiscard]] std::expected<std::string, AccountError> next_upload_status(std::string_view status,
                                                                          std::string_view action);

using UploadTasks = std::vector<UploadTask>;

[[nodiscard]] async::Task<std::expected<UploadTasks, AccountError>> watch_library_upload_start(
    std::shared_ptr<AccountState> account, std::vector<std::string> file_paths, std::string folder);
[[nodiscard]] async::Task<std::expected<UploadTasks, AccountError>>
marketing_resumable_upload_start(std::shared_ptr<AccountState> account,
                                 std::vector<std::string> file_paths, std::string folder);
[[nodiscard]] async::Task<std::expected<UploadTasks, AccountError>> watch_library_uploads(
    std::shared_ptr<AccountState> account);
[[nodiscard]] async::Task<std::expected<void, AccountError>> watch_library_upload_action(
    std::shared_ptr<AccountState> account, std::string task_id, std::string action);

}  // namespace vv::account
