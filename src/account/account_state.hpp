// The process-wide state of the account subsystem, registered once as a managed state.
//
// It holds the outbound HTTP client every call of the subsystem goes through (tests hand one
// aimed at fake servers through the client's resolve map and CA file), the clock for waits,
// the runtime that carries background upload jobs, and the subsystem's locked entries: the
// portal session, the asset library login cache and the upload task store with its run locks
// and permits. Every entry does its own locking; the record itself never changes after it is
// built.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/marketing_session.hpp"
#include "account/upload_store.hpp"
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
};

}  // namespace vv::account
