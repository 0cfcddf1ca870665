/*
 * Builds the account state with a default clock and data folder. It keeps the upload job counts
 * behind one mutex, with a condition variable for plain threads that block until enough jobs have
 * ended.
 */
#include "account/account_state.hpp"

#include "platform/clock.hpp"
#include "platform/folders.hpp"

namespace vv::account {

// session and uploads are declared after data_dir, so they receive the already defaulted folder
// function.
AccountState::AccountState(std::shared_ptr<net::HttpClient> http_client,
                           std::shared_ptr<platform::Clock> clock_in,
                           std::function<std::filesystem::path()> data_dir_in)
    : http(std::move(http_client)),
      clock(clock_in ? std::move(clock_in) : platform::system_clock()),
      data_dir(data_dir_in ? std::move(data_dir_in)
                           : std::function<std::filesystem::path()>(platform::app_data_dir)),
      session(data_dir),
      uploads(data_dir) {}

void UploadJobCounter::started() {
  std::lock_guard lock(mutex_);
  ++started_;
}

void UploadJobCounter::ended() {
  {
    std::lock_guard lock(mutex_);
    ++ended_;
  }
  // Notified after the lock is released; each waiter rechecks the count itself under the lock.
  changed_.notify_all();
}

uint64_t UploadJobCounter::ended_count() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool UploadJobCounter::wait_for_ended(uint64_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_limit, [&] { return ended_ >= count; });
}

}  // namespace vv::account
