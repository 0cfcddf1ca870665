/*
 * Provides the steps shared by the background upload workers. These are conversions between stat
 * times and the millisecond stamps kept in entries, helpers for answers and speeds, the job body
 * that serializes work per task and hands it to a worker, and the active check. UploadSource owns
 * the opened file for one run. A worker runs verify_upload_source first, then reads chunks by
 * offset, then calls check_unchanged. Each step reloads the entry, so an action on the task stops
 * the run between steps.
 */
#include "account/upload_job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "account/direct_upload.hpp"
#include "account/library_upload.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/fd_io.hpp"

namespace vv::account {
namespace {

// Ticks from 1601 to 1970 in 100 ns units; subtracting it maps 1970 to zero.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

std::string system_text(int error_number) {
  return platform::os_error_text(error_number);
}

}  // namespace

// Whole seconds and the remainder are converted separately. For example, 12,345,678 ticks past
// 1970 give 1 × 1000 + 2,345,678 / 10,000 = 1234 ms, and the sub-millisecond part is dropped.
uint64_t filetime_to_unix_millis(int64_t ticks) {
  if (ticks < kUnixEpochTicks) return 0;
  const uint64_t d = uint64_t(ticks - kUnixEpochTicks);
  return (d / 10000000) * 1000 + (d % 10000000) / 10000;
}

// For example, tv_sec 1 and tv_nsec 500 give 10,000,000 + 5 ticks plus the 1970 offset.
// Nanoseconds below 100 are truncated.
int64_t file_time_ticks(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 10000000 + int64_t(st.st_mtim.tv_nsec) / 100 +
         kUnixEpochTicks;
}

// With kIndexPollLimit at 30, the thirtieth unsuccessful poll is the first that returns the text.
std::optional<std::string> index_wait_exhausted(uint64_t polls) {
  if (polls >= kIndexPollLimit) {
    return "文件已上传，但入库暂未完成；请稍后重试，无需重新选择文件";
  }
  return std::nullopt;
}

// Any answer other than an object whose status equals the string "cancelled" leaves the entry
// untouched.
void apply_remote_cancelled(Entry& entry, const nlohmann::json& answer) {
  if (!answer.is_object()) return;
  auto status = answer.find("status");
  if (status == answer.end() || *status != "cancelled") return;
  entry.task.status = "cancelled";
  entry.task.error.reset();
  entry.task.bytes_per_second.reset();
}

// For example, 16,000,000 bytes uploaded from offset 8,000,000 in 2 s give 4,000,000. Elapsed
// times under 10 ms count as 10 ms, which avoids dividing by zero. Zero or negative progress, or
// NaN, gives 0, and a result beyond the uint64 range saturates.
uint64_t upload_speed(uint64_t uploaded, uint64_t start_offset,
                      std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.01);
  const double speed = (double(uploaded) - double(start_offset)) / seconds;
  if (!(speed > 0)) return 0;
  if (speed >= double(std::numeric_limits<uint64_t>::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return uint64_t(speed);
}

bool has_unsigned_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_number_unsigned();
}

std::chrono::steady_clock::time_point upload_clock_now(const AccountState& account) {
  return account.clock->steady_now();
}

bool upload_entry_active(const Entry& entry, const UploadJob& job) {
  return entry.revision == job.revision && entry.task.status != "paused" &&
         entry.task.status != "cancelled";
}

// A linear search that returns the first match. The pointer is into the store's vector, so every
// caller here uses it only while holding the store lock.
Entry* find_upload_entry(UploadEntries& entries, std::string_view task_id) {
  for (auto& e : entries) {
    if (e.task.id == task_id) return &e;
  }
  return nullptr;
}

// Without a current runtime the job is neither counted nor started. The count rises before the
// spawn, and EndMark in run_upload_job lowers it.
void spawn_upload_job(std::shared_ptr<AccountState> account, UploadJob job) {
  async::Runtime* runtime = async::Runtime::current();
  if (!runtime) return;
  account->upload_jobs.started();
  async::spawn_detached(*runtime, run_upload_job(std::move(account), std::move(job)));
}

async::Task<void> run_upload_job(std::shared_ptr<AccountState> account, UploadJob job) {
  // Counts the end however the job leaves (a runtime stopping destroys it mid-way).
  struct EndMark {
    AccountState* state;
    ~EndMark() { state->upload_jobs.ended(); }
  } end_mark{account.get()};

  // The per-task run lock makes a second job for the same task wait until this one ends; the
  // permit then limits how many tasks transfer at once.
  auto running = co_await account->uploads.run_lock(job.task_id);
  auto permit = co_await account->upload_permits.acquire();

  // The source is read under the store lock, which is released before the worker runs. A task
  // missing from the store leaves source empty and goes to the library worker.
  std::string source;
  {
    auto store = co_await account->uploads.lock();
    if (Entry* e = find_upload_entry(**store, job.task_id)) source = e->task.source;
  }
  std::expected<void, AccountError> result;
  if (source == "marketing") {
    result = co_await run_direct_upload(*account, job);
  } else {
    result = co_await run_library_upload(*account, job);
  }
  if (!result) {
    auto store = co_await account->uploads.lock();
    Entry* e = find_upload_entry(**store, job.task_id);
    // The failure is recorded only if no action changed the task meanwhile; otherwise the action's
    // revision and status win.
    if (e && e->revision == job.revision && e->task.status != "paused" &&
        e->task.status != "cancelled") {
      e->task.status = "failed";
      e->task.error = result.error().text();
      // A failed save here is ignored: the task stays failed in memory.
      (void)co_await account->uploads.save(**store);
    }
  }
}

async::Task<std::expected<Entry, AccountError>> reload_active_entry(AccountState& account,
                                                                    const UploadJob& job) {
  // The generation check needs no lock and runs first. A copy is returned, so the caller keeps
  // nothing that points into the store after the lock is released.
  auto same = account.session.check_generation(job.generation);
  if (!same) co_return std::unexpected(std::move(same.error()));
  auto store = co_await account.uploads.lock();
  Entry* e = find_upload_entry(**store, job.task_id);
  if (!e) co_return std::unexpected(account_error(std::string(kUploadTaskMissing)));
  if (!upload_entry_active(*e, job))
    co_return std::unexpected(
        account_error(AccountErrorCode::kUploadStopped, std::string(kUploadStopped)));
  co_return *e;
}

UploadSource::UploadSource(const Entry& snapshot, SourceFileTexts texts)
    : snapshot_(snapshot), texts_(texts) {}

// stat works on the path, not the open descriptor. Size and millisecond time must both equal the
// snapshot's, and at_start chooses which text reports a difference.
std::expected<void, AccountError> UploadSource::compare(bool at_start) const {
  struct stat st {};
  if (::stat(snapshot_.path.c_str(), &st) != 0) {
    return std::unexpected(
        account_error(texts_.metadata ? std::string(*texts_.metadata) : system_text(errno)));
  }
  if (uint64_t(st.st_size) != snapshot_.task.size ||
      filetime_to_unix_millis(file_time_ticks(st)) != snapshot_.modified) {
    return std::unexpected(
        account_error(std::string(at_start ? texts_.changed_at_start : texts_.changed_at_end)));
  }
  return {};
}

async::Task<std::expected<void, AccountError>> UploadSource::open_and_check() {
  co_return co_await async::run_blocking([this]() -> std::expected<void, AccountError> {
    // reset closes any descriptor that an earlier call left open.
    fd_.reset(::open(snapshot_.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return std::unexpected(account_error(std::string(texts_.open)));
    return compare(true);
  });
}

async::Task<std::expected<std::string, AccountError>> UploadSource::hash(AccountState& account,
                                                                         const UploadJob& job) {
  // The buffer is allocated once and reused. Reads continue from the descriptor's current
  // position, which is 0 after opening, and a read of 0 bytes marks the end. The active check
  // before each read lets a pause or cancel stop hashing within one read.
  Sha256 hash;
  std::vector<char> buffer(kUploadHashReadBytes);
  while (true) {
    auto active = co_await reload_active_entry(account, job);
    if (!active) co_return std::unexpected(std::move(active.error()));
    auto got = co_await async::run_blocking([&]() -> std::expected<size_t, AccountError> {
      auto n = platform::read_fd(fd_.get(), buffer);
      if (!n) {
        return std::unexpected(
            account_error(texts_.read ? std::string(*texts_.read) : system_text(n.error())));
      }
      return *n;
    });
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    hash.update(std::string_view(buffer.data(), *got));
  }
  co_return hash.hex();
}

async::Task<std::expected<std::string_view, AccountError>> UploadSource::read_chunk(uint64_t offset,
                                                                                    uint64_t n) {
  // The buffer grows to the largest chunk requested and never shrinks. The returned view points
  // into it and stays valid only until the next read_chunk.
  if (chunk_.size() < n) chunk_.resize(n);
  co_return co_await async::run_blocking(
      [this, offset, n]() -> std::expected<std::string_view, AccountError> {
        // Seeking on every read makes it independent of where hashing left the file position.
        if (::lseek(fd_.get(), off_t(offset), SEEK_SET) < 0) {
          return std::unexpected(
              account_error(texts_.seek ? std::string(*texts_.seek) : system_text(errno)));
        }
        auto got = platform::read_fd_full(fd_.get(), std::span(chunk_.data(), size_t(n)));
        // A short read fails instead of sending a partial chunk.
        if (!got || *got < n) return std::unexpected(account_error("源文件读取失败"));
        return std::string_view(chunk_.data(), *got);
      });
}

async::Task<std::expected<void, AccountError>> UploadSource::check_unchanged() {
  co_return co_await async::run_blocking([this] { return compare(false); });
}

async::Task<std::expected<std::string, AccountError>> verify_upload_source(AccountState& account,
                                                                           const UploadJob& job,
                                                                           const Entry& snapshot,
                                                                           UploadSource& source) {
  // The file is checked before the task shows "verifying", and hashing runs only while the entry
  // stays active.
  if (auto ok = co_await source.open_and_check(); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = co_await update_upload_entry(account, job, true,
                                             [](Entry& e) { e.task.status = "verifying"; });
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto file_hash = co_await source.hash(account, job);
  if (!file_hash) co_return file_hash;
  // A fingerprint exists only if an earlier run stored one, and then the content must match it.
  // Without one, any hash is accepted and returned to the caller.
  if (snapshot.fingerprint && *snapshot.fingerprint != *file_hash) {
    co_return std::unexpected(account_error("源文件内容已经变化，请重新创建上传"));
  }
  co_return file_hash;
}

}  // namespace vv::account
