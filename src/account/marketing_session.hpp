// The process-wide login session of the maker's marketing portal.
//
// It holds the cookie text sent with portal requests, a signed-out flag (set by sign-out and
// expiry, cleared only by a login; while set the session file is not read and no response
// cookie is kept) and a generation counter bumped by every login, sign-out and expiry. A
// request remembers the generation under which it took the cookie; when the generation has
// moved by the time its answer arrives, it fails with "账户会话已变更，请重试。" instead of
// mixing two accounts.
//
// The cookie is kept between runs in "marketing.session.cookie" of the data folder, sealed
// with the folder's ".secret_key" (lowercase hex, no line break, mode 0600, written through a
// temporary sibling). A file that cannot be unsealed is no session, except the plain
// "name=value" file of earlier releases, which is accepted once and sealed at once.
//
// One asynchronous lock guards the cookie and is held across the file work, never across a
// network request. The flag and the generation are written only under it and may be read
// without it. Every member may be called from any runtime task.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_error.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"
#include "net/http_client.hpp"

namespace vv::account {

inline constexpr std::string_view kSessionChanged = "账户会话已变更，请重试。";
inline constexpr std::string_view kMarketingLogTarget =
    "ondrelle_tormalind_lib::commands::marketing";
inline constexpr std::string_view kSessionFileName = "marketing.session.cookie";

struct SessionSnapshot {
  uint64_t generation = 0;
  std::optional<std::string> cookie;
};

// The cookie pairs of a response's Set-Cookie headers, in header order: values with a byte
// outside tab and 0x20-0x7E are skipped, attributes dropped, blank pairs skipped.
std::vector<std::string> response_cookie_pairs(const net::Headers& headers);

class MarketingSession {
 public:
  // `data_dir` gives the folder of the session file and its key (the program's data folder).
  explicit MarketingSession(std::function<std::filesystem::path()> data_dir);

  std::filesystem::path session_file() const;

  // The current generation and cookie; reads the file while no cookie is held and the session
  // is not signed out.
  [[nodiscard]] async::Task<SessionSnapshot> ensure();
  // Keeps the cookie pairs of a response sent under `generation` and seals them to the file.
  // Fails with kSessionChanged when the generation moved (whether or not cookies came).
  [[nodiscard]] async::Task<std::expected<void, AccountError>> store(const net::Headers& headers,
                                                                     uint64_t generation);
  [[nodiscard]] std::expected<void, AccountError> check_generation(uint64_t generation) const;
  // Runs `check_generation` while holding the session lock.
  [[nodiscard]] async::Task<std::expected<void, AccountError>> check_generation_locked(
      uint64_t generation);

  // Login: clears the signed-out flag and returns the new generation.
  [[nodiscard]] async::Task<uint64_t> begin_login();
  // Sign-out: takes the cookie (from the file when none is held and not yet signed out),
  // marks the session signed out, deletes the file (empties it when it cannot be deleted).
  // Fails with "无法清除本地登录凭据：" + error when it can be neither deleted nor emptied.
  [[nodiscard]] async::Task<std::expected<std::optional<std::string>, AccountError>> sign_out();
  // Expiry after a refused session: only when `generation` is still current.
  [[nodiscard]] async::Task<std::expected<void, AccountError>> expire(uint64_t generation);

  uint64_t generation() const { return generation_.load(); }
  bool signed_out() const { return signed_out_.load(); }

 private:
  std::optional<std::string> load_persisted() const;
  void persist(const std::string& cookie) const;

  std::function<std::filesystem::path()> data_dir_;
  async::AsyncMutex<std::optional<std::string>> cookie_;
  std::atomic<bool> signed_out_{false};
  std::atomic<uint64_t> generation_{0};
};

}  // namespace vv::account
