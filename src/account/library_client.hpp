// The asset library server's client: its fixed origin, the library login traded for the portal
// session (cached once per portal generation), the generic JSON request with its status
// mapping, and media addresses with their trust checks.
//
// The login cache's lock is held across the one desktop-login exchange, so at most one login
// is in flight; requests hold no lock. Requests check the portal generation before sending,
// after the answer and after parsing, and never follow redirects. Messages are fixed texts that
// never carry the transport's error. Callable from any runtime task.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "async/task.hpp"
#include "net/http_client.hpp"

namespace vv::account {

struct LibrarySession {
  uint64_t generation = 0;
  std::string cookie;  // "watch_session=..." exactly as the library set it
};

// The library's request settings: no redirects, 10 s to connect, 90 s for the whole exchange.
net::HttpRequest library_http_request(std::string method, std::string url);
// Drops the cached library login when it belongs to `generation` (after a 401 or 403).
[[nodiscard]] async::Task<void> forget_library_login(AccountState& account, uint64_t generation);

async::Task<std::expected<LibrarySession, AccountError>> library_login(AccountState& account);
async::Task<std::expected<nlohmann::json, AccountError>> library_request(
    AccountState& account, std::string method, std::string path,
    std::map<std::string, std::string> query, std::optional<nlohmann::json> body,
    LibrarySession session);
async::Task<std::expected<nlohmann::json, AccountError>> library_json_request(
    AccountState& account, std::string method, std::string path,
    std::map<std::string, std::string> query, std::optional<nlohmann::json> body);
// The library's media object with its "url" made absolute; only addresses under
// "/api/desktop/media/" or "/api/desktop/hls/" are trusted.
async::Task<std::expected<nlohmann::json, AccountError>> resolve_library_media(
    AccountState& account, uint64_t asset_id, std::string kind);

// A single path component: not empty, not "." or "..", no "/", "\" or ":".
bool is_bare_file_name(std::string_view name);

}  // namespace vv::account
