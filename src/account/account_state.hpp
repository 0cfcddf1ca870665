// The process-wide state of the account subsystem, registered once as a managed state.
//
// It holds the outbound HTTP client every call of the subsystem goes through (tests hand one
// aimed at fake servers through the client's resolve map and CA file), the clock for waits,
// the runtime that carries background upload jobs, and the subsystem's locked entries: the
// portal session, the asset library login cache and the upload task store with its run locks
// and permits. Every entry does its own locking; the record itself never changes after it is
// built.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/marketing_session.hpp"
#include "account/upload_store.hpp"
#include "async/semaphore.hpp"
#include "net/http_client.hpp"

namespace vv::platform {
class Clock;
}
namespace vv::async {
class Runtime;
}

namespace vv::account {

// The asset library's session cookie and the portal generation it belongs to.
struct LibraryLoginCache {
  uint64_t generation = 0;
  std::optional<std::string> cookie;
};

// Counts the background upload jobs that started and ended, so that a plain thread (a test, a
// shutdown) can wait for them. Thread-safe.
class UploadJobCounter {
 public:
  void started();
  void ended();
  uint64_t ended_count() const;
  // Blocks the calling thread (never a runtime worker) until at least `count` jobs have ended,
  // or `real_limit` passes: false then.
  bool wait_for_ended(uint64_t count,
                      std::chrono::milliseconds real_limit = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t started_ = 0;
  uint64_t ended_ = 0;
};

// At most this many upload jobs hash or send at once.
inline constexpr std::size_t kUploadWorkerPermits = 2;
// The size of one upload chunk.
inline constexpr uint64_t kUploadChunkBytes = 8388608;

struct AccountState {
  // `data_dir` defaults to the program's data folder.
  AccountState(std::shared_ptr<net::HttpClient> http, std::shared_ptr<platform::Clock> clock,
               std::function<std::filesystem::path()> data_dir = {});

  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<platform::Clock> clock;
  std::function<std::filesystem::path()> data_dir;
  MarketingSession session;
  async::AsyncMutex<LibraryLoginCache> library_login_cache;
  UploadStore uploads;
  async::AsyncSemaphore upload_permits{kUploadWorkerPermits};
  // The product's chunk size unless a test lowers it, so that a many-chunk upload stays small.
  uint64_t upload_chunk_bytes = kUploadChunkBytes;
  UploadJobCounter upload_jobs;
};

}  // namespace vv::account
