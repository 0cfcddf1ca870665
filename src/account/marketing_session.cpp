/*
 * Keeps the marketing portal session. Cookie pairs are cut from Set-Cookie headers, joined with ";
 * " and held in a mutex-guarded optional. Each stored value is sealed with the data folder's
 * secret key into the session file through a temporary sibling. ensure loads that file lazily.
 * store, begin_login, sign_out and expire take the same lock, and the last three advance the
 * generation, so check_generation refuses answers from requests started under an older one. File
 * work runs through run_blocking while the lock is held.
 */
#include "account/marketing_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "account/header_values.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "settings/secret_seal.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::account {
namespace fs = std::filesystem;
namespace {

// Strips only spaces and tabs at both ends; other whitespace stays.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A file that cannot be read and one that is not valid UTF-8 both give nullopt.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

// Writes `bytes` in place of `path` through a fresh temporary sibling, mode 0600.
[[nodiscard]] std::expected<void, platform::FileError> replace_file(const fs::path& path,
                                                                    std::string_view bytes) {
  // A fresh UUID in the temporary name means two writes never share one temporary file.
  const fs::path temp =
      path.parent_path() / (path.filename().string() + "." + new_uuid_v4() + ".tmp");
  return platform::write_temp_and_rename(temp, bytes, path, 0600);
}

}  // namespace

// Only the part before the first ';' is kept, then trimmed. For example, "sid=abc; Path=/;
// HttpOnly" gives "sid=abc".
std::vector<std::string> response_cookie_pairs(const net::Headers& headers) {
  std::vector<std::string> pairs;
  for (const auto& [name, value] : headers) {
    if (!header_name_is(name, "Set-Cookie") || !visible_header_value(value)) continue;
    std::string_view pair = value;
    pair = pair.substr(0, pair.find(';'));
    pair = trim_ascii(pair);
    if (!pair.empty()) pairs.emplace_back(pair);
  }
  return pairs;
}

MarketingSession::MarketingSession(std::function<fs::path()> data_dir)
    : data_dir_(std::move(data_dir)) {}

// data_dir_ is called on every use, so the path follows its current answer.
fs::path MarketingSession::session_file() const {
  return data_dir_() / kSessionFileName;
}

// Decryption is tried first. Sealed text is hex and holds no '=', so a sealed file that cannot be
// opened yields nullopt rather than being taken as a plain cookie. Text with '=' is resealed
// through persist and returned.
std::optional<std::string> MarketingSession::load_persisted() const {
  const fs::path file = session_file();
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  std::string trimmed(utf8::trim_white_space(*text));
  if (trimmed.empty()) return std::nullopt;
  auto key = settings::load_or_create_secret_key(file.parent_path());
  if (key) {
    if (auto opened = settings::decrypt_secret(*key, trimmed)) return std::move(*opened);
  }
  // The plain cookie file of earlier releases: taken once, then kept sealed only.
  if (trimmed.find('=') == std::string::npos) return std::nullopt;
  persist(trimmed);
  return trimmed;
}

// Each failure is only logged and ends persist; the cookie the caller keeps in memory is not
// touched.
void MarketingSession::persist(const std::string& cookie) const {
  const fs::path file = session_file();
  (void)platform::ensure_private_dir(file.parent_path());
  auto key = settings::load_or_create_secret_key(file.parent_path());
  if (!key) {
    log::warn(kMarketingLogTarget, "Unable to encrypt marketing session: " + key.error().text());
    return;
  }
  auto sealed = settings::encrypt_secret_hex(*key, cookie);
  if (!sealed) {
    log::warn(kMarketingLogTarget, "Unable to encrypt marketing session: " + sealed.error().text());
    return;
  }
  if (auto written = replace_file(file, *sealed); !written) {
    log::warn(kMarketingLogTarget,
              "Unable to persist marketing session: " + written.error().text());
  }
}

// While signed out, no cookie is returned and the file is never read. A load that finds nothing
// leaves the cookie empty, so the next ensure reads the file again.
async::Task<SessionSnapshot> MarketingSession::ensure() {
  auto guard = co_await cookie_.lock();
  if (signed_out_.load()) co_return SessionSnapshot{generation_.load(), std::nullopt};
  if (!guard->has_value()) {
    *guard = co_await async::run_blocking([this] { return load_persisted(); });
  }
  co_return SessionSnapshot{generation_.load(), *guard};
}

std::expected<void, AccountError> MarketingSession::check_generation(uint64_t generation) const {
  if (generation != generation_.load())
    return std::unexpected(
        account_error(AccountErrorCode::kSessionChanged, std::string(kSessionChanged)));
  return {};
}

async::Task<std::expected<void, AccountError>> MarketingSession::check_generation_locked(
    uint64_t generation) {
  auto guard = co_await cookie_.lock();
  co_return check_generation(generation);
}

async::Task<std::expected<void, AccountError>> MarketingSession::store(const net::Headers& headers,
                                                                       uint64_t generation) {
  // The pairs are parsed before the lock is taken.
  auto pairs = response_cookie_pairs(headers);
  auto guard = co_await cookie_.lock();
  if (auto same = check_generation(generation); !same) co_return same;
  // A moved generation fails first. No pairs, or a signed-out session, succeed without changing
  // the cookie.
  if (pairs.empty() || signed_out_.load()) co_return std::expected<void, AccountError>{};
  std::string cookie;
  for (const auto& p : pairs) {
    if (!cookie.empty()) cookie += "; ";
    cookie += p;
  }
  *guard = cookie;
  co_await async::run_blocking([this, &cookie] { persist(cookie); });
  co_return std::expected<void, AccountError>{};
}

async::Task<uint64_t> MarketingSession::begin_login() {
  auto guard = co_await cookie_.lock();
  signed_out_.store(false);
  // fetch_add returns the old value, so adding 1 gives the new generation; for example, 3 becomes
  // 4 and 4 is returned.
  co_return generation_.fetch_add(1) + 1;
}

async::Task<std::expected<std::optional<std::string>, AccountError>> MarketingSession::sign_out() {
  auto guard = co_await cookie_.lock();
  // When no cookie is held and the session is not yet signed out, the file is read so the caller
  // still gets the cookie.
  std::optional<std::string> taken = std::exchange(*guard, std::nullopt);
  const bool was_signed_out = signed_out_.load();
  if (!taken && !was_signed_out) {
    taken = co_await async::run_blocking([this] { return load_persisted(); });
  }
  generation_.fetch_add(1);
  signed_out_.store(true);
  auto removed = co_await async::run_blocking([this]() -> std::expected<void, AccountError> {
    const fs::path file = session_file();
    // A successful unlink or a missing file both count as cleared. Otherwise truncating the file
    // (without following a symlink) counts as cleared too. The error reports open's errno, or
    // unlink's when errno is 0.
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    const int unlink_errno = errno;
    if (platform::UniqueFd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW))) {
      return {};
    }
    const int open_errno = errno == 0 ? unlink_errno : errno;
    return std::unexpected(
        account_error("无法清除本地登录凭据：" + platform::os_error_text(open_errno)));
  });
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return taken;
}

async::Task<std::expected<void, AccountError>> MarketingSession::expire(uint64_t generation) {
  auto guard = co_await cookie_.lock();
  // A stale generation fails without clearing anything. Otherwise the generation moves, the
  // session is marked signed out, the file is removed with errors ignored and the cookie is
  // dropped.
  if (auto same = check_generation(generation); !same) co_return same;
  generation_.fetch_add(1);
  signed_out_.store(true);
  co_await async::run_blocking([this] {
    std::error_code ec;
    fs::remove(session_file(), ec);
  });
  *guard = std::nullopt;
  co_return std::expected<void, AccountError>{};
}

}  // namespace vv::account
