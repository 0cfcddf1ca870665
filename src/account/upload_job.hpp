// The background side of resumable uploads: the upload job that runs one task of the upload
// task store, and the steps both workers share.
//
// A job takes its task's run lock, then one of the two upload permits, and hands the task to
// the worker of its source: "marketing" tasks to the asset store worker (direct_upload.hpp),
// every other to the asset library worker (library_upload.hpp). A worker that fails marks the
// task "failed" unless an action moved it on meanwhile. Actions reach a running job only
// through the stored entry: every accepted action raises the entry's revision, and the job's
// active check before each step ends it with "上传已暂停或取消".
//
// The store lock is held for one find-update-save at a time, never across a file read or a
// network request. Lock order: the run-lock map (briefly), a run lock, a permit, the store
// lock. Jobs run on the runtime that spawned them; nobody awaits them.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "account/upload_records.hpp"
#include "async/task.hpp"
#include "platform/unique_fd.hpp"
#include "util/sha256.hpp"

namespace vv::account {

using watch_upload::Entry;

inline constexpr uint64_t kUploadHashReadBytes = 1048576;
inline constexpr uint64_t kIndexPollLimit = 30;
inline constexpr std::chrono::seconds kIndexPollInterval{2};

inline constexpr std::string_view kUploadStopped = "上传已暂停或取消";
inline constexpr std::string_view kUploadTaskMissing = "上传任务不存在";

// What a command hands to one upload job.
struct UploadJob {
  std::string task_id;
  std::string credential;  // the whole Cookie header value of the job's requests
  uint64_t generation = 0;
  uint64_t revision = 0;
};

// Milliseconds since 1970 of a last-write time given in 100 ns ticks since 1601; 0 before 1970.
uint64_t filetime_to_unix_millis(int64_t ticks);
// The last-write time of a file's metadata in 100 ns ticks since 1601.
int64_t file_time_ticks(const struct stat& st);
// The give-up message after `polls` index polls without completion.
std::optional<std::string> index_wait_exhausted(uint64_t polls);
// A server answer {"status": "cancelled"} ends the task "cancelled", its error and speed cleared.
void apply_remote_cancelled(Entry& entry, const nlohmann::json& answer);
// Bytes per second of this run: (uploaded - start) / max(elapsed, 0.01 s), truncated.
uint64_t upload_speed(uint64_t uploaded, uint64_t start_offset,
                      std::chrono::steady_clock::duration elapsed);
// The object has `key` as an unsigned JSON integer.
bool has_unsigned_member(const nlohmann::json& value, std::string_view key);
// The account clock's monotonic reading (upload speeds).
std::chrono::steady_clock::time_point upload_clock_now(const AccountState& account);
// Lowercase hex SHA-256 of the bytes.
using vv::sha256_hex;

Entry* find_upload_entry(UploadEntries& entries, std::string_view task_id);

// Starts the job on the calling task's runtime and returns at once.
void spawn_upload_job(std::shared_ptr<AccountState> account, UploadJob job);
[[nodiscard]] async::Task<void> run_upload_job(std::shared_ptr<AccountState> account,
                                               UploadJob job);

// The active check: the portal generation is the job's, the entry exists, its revision is the
// job's and it is neither "paused" nor "cancelled". A copy of the entry.
[[nodiscard]] async::Task<std::expected<Entry, AccountError>> reload_active_entry(
    AccountState& account, const UploadJob& job);
// The entry is still the job's: same revision, neither "paused" nor "cancelled".
bool upload_entry_active(const Entry& entry, const UploadJob& job);

// One find-update-save under the store lock. A guarded step first requires what the active
// check requires of the entry. (A template, so that callers hand a lambda straight in: g++ 12
// may destroy a converted temporary of a co_await expression twice.)
template <class F>
[[nodiscard]] async::Task<std::expected<void, AccountError>> update_upload_entry(
    AccountState& account, const UploadJob& job, bool guarded, F change) {
  auto store = co_await account.uploads.lock();
  Entry* e = find_upload_entry(**store, job.task_id);
  if (!e) co_return std::unexpected(account_error(std::string(kUploadTaskMissing)));
  if (guarded && !upload_entry_active(*e, job)) {
    co_return std::unexpected(
        account_error(AccountErrorCode::kUploadStopped, std::string(kUploadStopped)));
  }
  change(*e);
  co_return co_await account.uploads.save(**store);
}

// The texts a worker gives for failures of its source file.
struct SourceFileTexts {
  std::string_view open;                     // the file cannot be opened
  std::string_view changed_at_start;         // size or time differ before the transfer
  std::string_view changed_at_end;           // size or time differ after the last chunk
  std::optional<std::string_view> metadata;  // none: the system's text
  std::optional<std::string_view> read;      // while hashing; none: the system's text
  std::optional<std::string_view> seek;      // none: the system's text
};

// The source file of one run, opened once; reads happen on the blocking pool.
class UploadSource {
 public:
  UploadSource(const Entry& snapshot, SourceFileTexts texts);
  UploadSource(const UploadSource&) = delete;
  UploadSource& operator=(const UploadSource&) = delete;

  // Opens the file and checks its size and last-write time against the entry.
  [[nodiscard]] async::Task<std::expected<void, AccountError>> open_and_check();
  // Hashes the whole file in 1 MiB reads, running the active check before each read.
  [[nodiscard]] async::Task<std::expected<std::string, AccountError>> hash(AccountState& account,
                                                                           const UploadJob& job);
  // Reads exactly `n` bytes at `offset` into the run's chunk buffer ("源文件读取失败" when short).
  [[nodiscard]] async::Task<std::expected<std::string_view, AccountError>> read_chunk(
      uint64_t offset, uint64_t n);
  // The size and time again, after the last chunk.
  [[nodiscard]] async::Task<std::expected<void, AccountError>> check_unchanged();

 private:
  std::expected<void, AccountError> compare(bool at_start) const;

  Entry snapshot_;
  SourceFileTexts texts_;
  platform::UniqueFd fd_;
  std::vector<char> chunk_;
};

// The first steps of both workers: open and check the source file, mark the task "verifying",
// hash the file and compare the hash with the fingerprint recorded by an earlier run.
[[nodiscard]] async::Task<std::expected<std::string, AccountError>> verify_upload_source(
    AccountState& account, const UploadJob& job, const Entry& snapshot, UploadSource& source);

// What a worker says when a chunk's answer carries no usable offset, or another than expected.
struct ChunkTexts {
  std::string_view bad_offset;
  std::string_view mismatch;
};

// Marks the task "uploading" at `offset` and sends the rest of the file in chunks of the
// account's chunk size (8 MiB) with `send(offset, bytes)`, a coroutine answering the server's
// JSON or a failure. The active check runs before each chunk and again before its answer is
// looked at; every accepted chunk saves the new offset and this run's speed. (A template for
// the reason given above.)
template <class Send>
[[nodiscard]] async::Task<std::expected<void, AccountError>> send_upload_chunks(
    AccountState& account, const UploadJob& job, UploadSource& source, uint64_t offset,
    uint64_t size, ChunkTexts texts, Send send) {
  if (auto ok = co_await update_upload_entry(account, job, true,
                                             [offset](Entry& e) {
                                               e.task.uploaded = offset;
                                               e.task.status = "uploading";
                                             });
      !ok) {
    co_return ok;
  }
  const auto start = upload_clock_now(account);
  const uint64_t start_offset = offset;
  while (offset < size) {
    if (auto active = co_await reload_active_entry(account, job); !active) {
      co_return std::unexpected(std::move(active.error()));
    }
    const uint64_t n = std::min(account.upload_chunk_bytes, size - offset);
    auto bytes = co_await source.read_chunk(offset, n);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto answer = co_await send(offset, *bytes);
    if (auto active = co_await reload_active_entry(account, job); !active) {
      co_return std::unexpected(std::move(active.error()));
    }
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!has_unsigned_member(*answer, "offset")) {
      co_return std::unexpected(account_error(std::string(texts.bad_offset)));
    }
    if ((*answer)["offset"].template get<uint64_t>() != offset + n) {
      co_return std::unexpected(account_error(std::string(texts.mismatch)));
    }
    offset += n;
    const uint64_t speed = upload_speed(offset, start_offset, upload_clock_now(account) - start);
    if (auto ok = co_await update_upload_entry(account, job, true,
                                               [offset, speed](Entry& e) {
                                                 e.task.uploaded = offset;
                                                 e.task.bytes_per_second = speed;
                                               });
        !ok) {
      co_return ok;
    }
  }
  co_return std::expected<void, AccountError>{};
}

}  // namespace vv::account
