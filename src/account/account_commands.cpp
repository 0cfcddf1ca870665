/*
 * Implements the portal account commands over the shared HTTP client and session. Each command
 * first takes a session generation: login gets a new one, the others the current one from ensure.
 * It then sends its request and passes the answer's headers to session.store with that generation
 * before looking at status or body. So cookies from any answer, refusals included, reach the
 * session under the login the request began with. The overview also runs three gateway reads
 * together and keeps their results only if the generation is still the same afterwards.
 */
#include "account/account_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "account/portal_client.hpp"
#include "util/log.hpp"

namespace vv::account {
namespace {

using JsonAnswer = std::expected<nlohmann::json, AccountError>;

// One gateway read of the overview: any failure gives nothing.
[[nodiscard]] async::Task<std::optional<nlohmann::json>> gateway_fetch(
    AccountState& account, std::string_view path, std::optional<std::string> cookie,
    uint64_t generation) {
  auto response = co_await account.http->send(portal_request("GET", path, cookie));
  if (!response) co_return std::nullopt;
  // Headers are stored before the status check, so cookies from a refused gateway read still reach
  // the session; a store failure also turns this part into nothing.
  auto stored = co_await account.session.store(response->headers, generation);
  if (!stored) {
    co_return std::nullopt;
  }
  if (response->status < 200 || response->status > 299) co_return std::nullopt;
  try {
    co_return nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception&) {
    co_return std::nullopt;
  }
}

// Built outside the coroutines: g++ 12 mishandles initializer lists inside coroutine bodies.
std::string login_body(const MarketingLoginRequest& request) {
  nlohmann::json body = nlohmann::json::object();
  body["email"] = request.email;
  body["password"] = request.password;
  // Compact output (indent -1) with non-ASCII kept as is; invalid UTF-8 in the typed email or
  // password is replaced instead of making dump throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json local_logout_result() {
  return {{"ok", true}, {"localSessionCleared", true}, {"remoteLogout", false}};
}

}  // namespace

async::Task<JsonAnswer> marketing_login(std::shared_ptr<AccountState> account,
                                        MarketingLoginRequest request) {
  const uint64_t generation = co_await account->session.begin_login();
  auto http = portal_request("POST", "/api/auth/login", std::nullopt);
  http.headers.emplace_back("Content-Type", "application/json");
  http.body = login_body(request);
  auto sending = account->http->send(std::move(http));
  auto response = co_await std::move(sending);
  if (!response) {
    co_return std::unexpected(
        account_error("Marketing login request failed: " + response.error().text()));
  }
  auto stored = co_await account->session.store(response->headers, generation);
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  // Reached even when the portal refused the login, since the cookies are already stored;
  // read_marketing_json then chooses between the JSON and an error.
  co_return read_marketing_json(*response, "Marketing login");
}

async::Task<JsonAnswer> marketing_me(std::shared_ptr<AccountState> account) {
  auto snapshot = co_await account->session.ensure();
  auto response =
      co_await account->http->send(portal_request("GET", "/api/auth/me", snapshot.cookie));
  if (!response) {
    co_return std::unexpected(
        account_error("Marketing me request failed: " + response.error().text()));
  }
  auto stored = co_await account->session.store(response->headers, snapshot.generation);
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return read_marketing_json(*response, "Marketing me");
}

async::Task<JsonAnswer> marketing_logout(std::shared_ptr<AccountState> account) {
  // The local session ends before the portal is contacted, and the cookie it held is the one sent
  // with the logout, so a failed remote call cannot leave the user signed in locally.
  auto taken = co_await account->session.sign_out();
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  auto response = co_await account->http->send(portal_request("POST", "/api/auth/logout", *taken));
  std::string why;
  // An unreachable portal and an answer read_marketing_json rejects both end in the warning and
  // the local-only result; only a sign_out failure reaches the caller as an error.
  if (!response) {
    why = "Marketing logout request failed: " + response.error().text();
  } else if (auto answer = read_marketing_json(*response, "Marketing logout")) {
    co_return std::move(*answer);
  } else {
    why = answer.error().text();
  }
  log::warn(kMarketingLogTarget, "Remote logout unavailable; local session cleared: " + why);
  co_return local_logout_result();
}

async::Task<std::expected<AccountOverview, AccountError>> marketing_account_overview(
    std::shared_ptr<AccountState> account) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto snapshot = co_await account->session.ensure();
  const uint64_t g = snapshot.generation;
  auto response =
      co_await account->http->send(portal_request("GET", "/api/auth/me", snapshot.cookie));
  if (!response) {
    co_return std::unexpected(account_error("账户信息请求失败：" + response.error().text()));
  }
  auto stored = co_await account->session.store(response->headers, g);
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  const int status = response->status;
  // A refused identity expires the session at this generation; if expiring fails, that error is
  // returned instead of the expired message.
  if (status == 401 || status == 403) {
    auto expired = co_await account->session.expire(g);
    if (!expired) {
      co_return std::unexpected(std::move(expired.error()));
    }
    co_return std::unexpected(
        account_error("登录已过期（HTTP " + net::status_text(status) + "），请重新登录"));
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(account_error("账户信息获取失败（HTTP " + net::status_text(status) +
                                            "）：" + quoted_body(response->body)));
  }
  nlohmann::json me;
  try {
    me = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(account_error(std::string("账户信息解析失败：") + e.what()));
  }
  AccountOverview overview;
  if (me.is_object() && me.contains("user")) overview.user = me["user"];

  // The three reads are awaited together and each yields nothing on its own failure, so one
  // missing part leaves only its own field empty.
  auto [balance, usage, credentials] =
      co_await (gateway_fetch(*account, "/api/gateway/balance", snapshot.cookie, g) &&
                gateway_fetch(*account, "/api/gateway/usage", snapshot.cookie, g) &&
                gateway_fetch(*account, "/api/gateway/credentials", snapshot.cookie, g));

  // Checked after all three reads, so parts fetched while the login changed are discarded as a
  // whole.
  auto same = co_await account->session.check_generation_locked(g);
  if (!same) {
    co_return std::unexpected(std::move(same.error()));
  }
  // Fields are kept only with the expected type: {"balance": 12.5} gives 12.5, but {"balance":
  // "12.5"} leaves balance empty; usage takes any non-null "stat" and the key only a string.
  if (balance && balance->is_object()) {
    auto it = balance->find("balance");
    if (it != balance->end() && it->is_number()) overview.balance = it->get<double>();
  }
  if (usage && usage->is_object()) {
    auto it = usage->find("stat");
    if (it != usage->end() && !it->is_null()) overview.usage = *it;
  }
  if (credentials && credentials->is_object()) {
    auto it = credentials->find("gatewayApiKey");
    if (it != credentials->end() && it->is_string()) {
      overview.gateway_api_key = it->get<std::string>();
    }
  }
  co_return overview;
}

}  // namespace vv::account
