// The upload task store: every resumable upload as one `Entry` in "watch-uploads.json" of the
// data folder, with its temporary ("tmp") and backup ("bak") siblings, and the per-task run
// locks.
//
// The list lives in memory behind the store lock, loaded at first use (the store file, else the
// backup, else empty; interrupted tasks come back "paused"). Every change is followed by a
// save while the lock is held: the new list goes to the temporary file, the old store is
// copied to the backup and removed, the temporary file is renamed into place; so after a
// kill -9 at any moment either the store or its backup holds a whole list.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_error.hpp"
#include "account/upload_records.hpp"
#include "async/keyed_mutex.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"

namespace vv::account {

using UploadEntries = std::vector<watch_upload::Entry>;

std::filesystem::path upload_store_path(const std::filesystem::path& data_dir);
// Reads the store (else the backup, else nothing) and pauses interrupted tasks. Blocking.
UploadEntries load_upload_entries(const std::filesystem::path& data_dir);
// The save with its write discipline. Blocking; messages are the fixed texts. An entry whose
// path is not valid UTF-8 fails the whole save before anything is written.
std::expected<void, AccountError> save_upload_entries(const std::filesystem::path& data_dir,
                                                      const UploadEntries& entries);

// The lower-case hyphenated UUID text of `id` when that is `id` itself.
std::expected<std::string, AccountError> canonical_upload_task_id(std::string_view id);
bool upload_entry_owned_by(std::string_view account_id, std::string_view account_email,
                           const watch_upload::Entry& entry);
bool pending_library_create(const watch_upload::Entry& entry);
std::expected<void, AccountError> check_legacy_pending_create(const watch_upload::Entry& entry);

// The process-wide store and run locks.
class UploadStore {
 public:
  explicit UploadStore(std::function<std::filesystem::path()> data_dir);
  // The list behind the store lock, loaded at first use.
  async::Task<async::AsyncMutex<std::optional<UploadEntries>>::Guard> lock();
  // Saves the list the caller holds under the lock.
  async::Task<std::expected<void, AccountError>> save(const UploadEntries& entries);
  // Holds the task's run lock.
  async::Task<async::KeyedMutex::Guard> run_lock(const std::string& task_id);

 private:
  std::function<std::filesystem::path()> data_dir_;
  async::AsyncMutex<std::optional<UploadEntries>> entries_;
  async::KeyedMutex run_locks_;
};

}  // namespace vv::account
