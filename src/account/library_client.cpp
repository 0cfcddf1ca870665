/*
 * Talks to the asset library server. library_login exchanges the portal session's token for a
 * library session cookie and caches that cookie for each portal generation. library_request sends
 * one JSON request with the cookie and drops the cache on 401 or 403, and library_json_request
 * chains the two. resolve_library_media accepts a media address only when it is a plain path under
 * the two media prefixes.
 */
#include "account/library_client.hpp"

#include <chrono>

#include "account/header_values.hpp"
#include "account/portal_client.hpp"
#include "net/service_urls.hpp"
#include "util/utf8.hpp"

namespace vv::account {

net::HttpRequest library_http_request(std::string method, std::string url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(90);
  // Without redirects, a 3xx answer falls outside 200-299 and each caller reports it as a failure.
  request.follow_redirects = false;
  return request;
}

async::Task<void> forget_library_login(AccountState& account, uint64_t generation) {
  auto cache = co_await account.library_login_cache.lock();
  // The cookie is cleared only when it belongs to the failing generation, so a late 401 from an
  // older session cannot drop a newer login.
  if (cache->cookie && cache->generation == generation) cache->cookie.reset();
}

namespace {

// The first non-empty "portal_token=" piece decides; an empty one ends the search.
std::optional<std::string> portal_token(std::string_view cookie) {
  // Each piece is made valid UTF-8 and trimmed first. Example: "a=1; portal_token=xyz" gives
  // "xyz", while "portal_token=; portal_token=abc" gives none because the empty piece ends the
  // search.
  while (true) {
    auto semi = cookie.find(';');
    std::string piece(utf8::trim_white_space(utf8::to_valid(cookie.substr(0, semi))));
    if (piece.starts_with("portal_token=")) {
      // 13 is the length of "portal_token=".
      std::string value = piece.substr(13);
      if (value.empty()) return std::nullopt;
      return value;
    }
    if (semi == std::string_view::npos) return std::nullopt;
    cookie.remove_prefix(semi + 1);
  }
}

// Only Set-Cookie values of visible ASCII are read. The part before the first ';' is kept, which
// drops attributes such as Path. The first watch_session wins, and an empty string means none was
// found.
std::string session_cookie(const net::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!header_name_is(name, "Set-Cookie") || !visible_header_value(value)) continue;
    std::string segment = value.substr(0, value.find(';'));
    if (segment.starts_with("watch_session=")) return segment;
  }
  return {};
}

// Example: "/api/desktop/media/7/../x" and "/api/desktop/hls/a?b" are both rejected. Backslashes,
// query and fragment are refused so the prefixed path stays a plain path.
bool trusted_media_path(std::string_view url) {
  return (url.starts_with("/api/desktop/media/") || url.starts_with("/api/desktop/hls/")) &&
         url.find("..") == std::string_view::npos &&
         url.find_first_of("\\?#") == std::string_view::npos;
}

}  // namespace

async::Task<std::expected<LibrarySession, AccountError>> library_login(AccountState& account) {
  auto snapshot = co_await account.session.ensure();
  if (!snapshot.cookie) {
    co_return std::unexpected(account_error("请先登录 Velmora Vido 营销用户账号"));
  }
  // The lock stays held through the whole exchange below, so concurrent callers wait for one login
  // instead of each sending their own.
  auto cache = co_await account.library_login_cache.lock();
  if (cache->cookie && cache->generation == snapshot.generation) {
    co_return LibrarySession{cache->generation, *cache->cookie};
  }
  // The old cookie is dropped before trying, so a failed login leaves nothing cached.
  cache->cookie.reset();
  auto token = portal_token(*snapshot.cookie);
  if (!token) co_return std::unexpected(account_error("客户端登录凭据无效，请重新登录"));

  auto request =
      library_http_request("POST", std::string(net::kLibraryBaseUrl) + "/api/auth/desktop");
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  auto sending = account.http->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(account_error("无法连接腕表资料库，请检查网络"));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(account_error(
        "资料库登录失败（" + net::status_text(response->status) + "），请检查账号权限或重试"));
  }
  std::string cookie = session_cookie(response->headers);
  if (cookie.empty()) co_return std::unexpected(account_error("资料库未返回有效登录状态"));
  // Checked after the exchange, so a cookie won for a portal session that has since changed is
  // never cached.
  auto same = account.session.check_generation(snapshot.generation);
  if (!same) co_return std::unexpected(std::move(same.error()));
  cache->generation = snapshot.generation;
  cache->cookie = cookie;
  co_return LibrarySession{snapshot.generation, std::move(cookie)};
}

async::Task<std::expected<nlohmann::json, AccountError>> library_request(
    AccountState& account, std::string method, std::string path,
    std::map<std::string, std::string> query, std::optional<nlohmann::json> body,
    LibrarySession session) {
  auto before = account.session.check_generation(session.generation);
  if (!before) co_return std::unexpected(std::move(before.error()));
  std::string url = std::string(net::kLibraryBaseUrl) + path;
  // The query is a std::map, so parameters are encoded in key order.
  if (!query.empty()) {
    QueryPairs pairs(query.begin(), query.end());
    url += "?" + form_urlencode(pairs);
  }
  auto request = library_http_request(std::move(method), std::move(url));
  request.headers.emplace_back("Cookie", session.cookie);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto sending = account.http->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(account_error("资料库连接中断，请稍后重试"));
  auto after = account.session.check_generation(session.generation);
  if (!after) co_return std::unexpected(std::move(after.error()));
  const int status = response->status;
  // Dropping the cached login makes the next call log in again instead of reusing a refused
  // cookie.
  if (status == 401 || status == 403) {
    co_await forget_library_login(account, session.generation);
    co_return std::unexpected(
        account_error("资料库登录已失效或没有权限（" + net::status_text(status) + "）"));
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(account_error("资料库请求失败（" + net::status_text(status) + "）"));
  }
  nlohmann::json value = nlohmann::json::parse(response->body, nullptr, false);
  if (value.is_discarded()) co_return std::unexpected(account_error("资料库返回格式无效"));
  auto parsed = account.session.check_generation(session.generation);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return value;
}

async::Task<std::expected<nlohmann::json, AccountError>> library_json_request(
    AccountState& account, std::string method, std::string path,
    std::map<std::string, std::string> query, std::optional<nlohmann::json> body) {
  auto session = co_await library_login(account);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await library_request(account, std::move(method), std::move(path), std::move(query),
                                     std::move(body), std::move(*session));
}

namespace {
nlohmann::json media_body(uint64_t asset_id, const std::string& kind) {
  nlohmann::json body = nlohmann::json::object();
  body["asset_id"] = asset_id;
  body["kind"] = kind;
  return body;
}
}  // namespace

async::Task<std::expected<nlohmann::json, AccountError>> resolve_library_media(
    AccountState& account, uint64_t asset_id, std::string kind) {
  // Bad ids and kinds are rejected before any login or network work.
  if (asset_id == 0 || (kind != "cover" && kind != "play" && kind != "download")) {
    co_return std::unexpected(account_error("媒体请求无效"));
  }
  std::optional<nlohmann::json> body = media_body(asset_id, kind);
  // Named arguments only: g++ 12 may destroy temporaries of a co_await expression twice.
  std::map<std::string, std::string> no_query;
  std::string method = "POST";
  std::string path = "/api/desktop/media";
  auto answer = co_await library_json_request(account, std::move(method), std::move(path),
                                              std::move(no_query), std::move(body));
  if (!answer) co_return answer;
  if (!answer->is_object() || !answer->contains("url") || !(*answer)["url"].is_string()) {
    co_return std::unexpected(account_error("媒体地址无效"));
  }
  // The check above proved "url" is a string, so get cannot throw here.
  const std::string url = (*answer)["url"].get<std::string>();
  if (!trusted_media_path(url)) co_return std::unexpected(account_error("媒体地址不受信任"));
  (*answer)["url"] = std::string(net::kLibraryBaseUrl) + url;
  co_return answer;
}

bool is_bare_file_name(std::string_view name) {
  // Invalid UTF-8 also fails. Example: "clip.mp4" passes, while "a/b.mp4", "c:d" and ".." fail.
  if (name.empty() || name == "." || name == "..") return false;
  if (!utf8::is_valid(name)) return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace vv::account
