/*
 * Keeps the upload list in one JSON file in the data folder and serves it to async callers.
 * Loading tries the store, then the backup, then an empty list, and turns in-flight statuses into
 * "paused". Saving checks every path, writes a temporary file, copies the current store to the
 * backup, removes the store and renames the temporary file in. UploadStore loads the list the
 * first time its lock is taken and keeps it in memory behind that lock; callers change the guarded
 * list and call save while still holding it.
 */
#include "account/upload_store.hpp"

#include <fstream>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "util/hex.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::account {
namespace fs = std::filesystem;
namespace {

// Any failure, whether an unreadable file or text that does not parse as the entry list, becomes
// nullopt so the caller can fall back; the error itself is dropped.
std::optional<UploadEntries> read_entries(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  auto entries = json::from_text<UploadEntries>(*text);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

}  // namespace

fs::path upload_store_path(const fs::path& data_dir) {
  return data_dir / "watch-uploads.json";
}

UploadEntries load_upload_entries(const fs::path& data_dir) {
  const fs::path path = upload_store_path(data_dir);
  auto entries = read_entries(path);
  // A missing or damaged store falls back to the backup, which each save writes from the previous
  // store before replacing it.
  if (!entries) entries = read_entries(platform::with_extension(path, "bak"));
  // With neither file readable the list starts empty instead of failing.
  if (!entries) entries.emplace();
  for (auto& e : *entries) {
    const auto& s = e.task.status;
    // These statuses name work that was under way when the process stopped; nothing of it survives
    // a restart, so such tasks come back "paused", and all other statuses are kept.
    if (s == "uploading" || s == "queued" || s == "verifying" || s == "saving" ||
        s == "cancelling") {
      e.task.status = "paused";
    }
  }
  return std::move(*entries);
}

std::expected<void, AccountError> save_upload_entries(const fs::path& data_dir,
                                                      const UploadEntries& entries) {
  const fs::path path = upload_store_path(data_dir);
  const fs::path temp = platform::with_extension(path, "tmp");
  const fs::path backup = platform::with_extension(path, "bak");
  std::error_code ec;
  // Creating the folder first lets the first save succeed in a fresh data folder; an existing
  // folder is not an error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(account_error("无法保存上传任务"));
  // Written lossily, such a path would name another file after a restart.
  for (const auto& e : entries) {
    if (!utf8::is_valid(e.path)) {
      return std::unexpected(account_error("path contains invalid UTF-8 characters"));
    }
  }
  const std::string text = json::to_text(entries);
  {
    // The temporary file is fully written and closed before the store is touched, and the stream
    // state is checked after close, so a failed write or flush leaves store and backup as they
    // were.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    out.close();
    if (!out) return std::unexpected(account_error("无法保存上传任务"));
  }
  // The old store reaches the backup before it is removed, so a failed copy returns with the store
  // still in place.
  if (fs::exists(path, ec)) {
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(account_error("无法备份上传任务"));
    fs::remove(path, ec);
    if (ec) return std::unexpected(account_error("无法更新上传任务"));
  }
  // After the rename the new list is the store and the backup holds the previous one.
  fs::rename(temp, path, ec);
  if (ec) return std::unexpected(account_error("无法保存上传任务"));
  return {};
}

// Accepts only the 36-character lower-case hyphenated form and returns it unchanged: hyphens at 8,
// 13, 18 and 23, lower-case hex elsewhere, so an upper-case digit, a missing hyphen or surrounding
// braces fail.
std::expected<std::string, AccountError> canonical_upload_task_id(std::string_view id) {
  bool ok = id.size() == 36;
  for (size_t i = 0; ok && i < id.size(); ++i) {
    ok = (i == 8 || i == 13 || i == 18 || i == 23) ? id[i] == '-' : is_lower_hex_digit(id[i]);
  }
  if (!ok) return std::unexpected(account_error("上传任务标识无效"));
  return std::string(id);
}

bool upload_entry_owned_by(std::string_view account_id, std::string_view account_email,
                           const watch_upload::Entry& entry) {
  bool owner = false;
  if (entry.task.source == "watch") {
    owner = entry.owner.size() == account_email.size();
    for (size_t i = 0; owner && i < account_email.size(); ++i) {
      auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
      owner = lower(entry.owner[i]) == lower(account_email[i]);
    }
  } else if (entry.task.source == "marketing") {
    owner = entry.owner == account_id;
  }
  return owner && entry.portal_owner && *entry.portal_owner == account_id;
}

bool pending_library_create(const watch_upload::Entry& entry) {
  return entry.task.source == "watch" && !entry.remote && entry.fingerprint;
}

std::expected<void, AccountError> check_legacy_pending_create(const watch_upload::Entry& entry) {
  // Only an entry left "creating" without idempotent_create is refused, since whether its create
  // happened is unknown.
  if (entry.remote == "creating" && !entry.idempotent_create) {
    return std::unexpected(account_error("旧版上传创建结果未知，请联系管理员核查"));
  }
  return {};
}

UploadStore::UploadStore(std::function<fs::path()> data_dir) : data_dir_(std::move(data_dir)) {}

async::Task<async::AsyncMutex<std::optional<UploadEntries>>::Guard> UploadStore::lock() {
  // The first holder finds the optional empty and loads on the blocking pool while keeping the
  // guard, so later holders see the loaded list and the load runs once.
  auto guard = co_await entries_.lock();
  if (!guard->has_value()) {
    const fs::path dir = data_dir_();
    *guard = co_await async::run_blocking([&dir] { return load_upload_entries(dir); });
  }
  co_return guard;
}

async::Task<std::expected<void, AccountError>> UploadStore::save(const UploadEntries& entries) {
  // The data folder is asked for again on every save.
  const fs::path dir = data_dir_();
  co_return co_await async::run_blocking(
      [&dir, &entries] { return save_upload_entries(dir, entries); });
}

async::Task<async::KeyedMutex::Guard> UploadStore::run_lock(const std::string& task_id) {
  // The guard comes from run_locks_ under the task id and is separate from the store lock in
  // entries_.
  return run_locks_.lock(task_id);
}

}  // namespace vv::account
