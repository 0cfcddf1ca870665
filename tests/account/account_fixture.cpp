/*
 * Account-test helpers: seeded random bytes, a LibraryFixture setup that signs in and hands the
 * portal session token to the fake library, and a login wrapper.
 */
#include "account_fixture.hpp"

#include <cstring>
#include <fstream>
#include <random>

#include "account/account_commands.hpp"

namespace vv::account {

// Whole 8-byte words take one draw each and leftover bytes take one draw apiece. For n = 19, two
// draws fill bytes 0–15 and three more fill 16–18. The same seed gives the same bytes.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (size_t i = n - n % 8; i < n; ++i) out[i] = char(gen());
  return out;
}

// The account state is rebuilt with the library reachable before signing in. The token, cut from
// the session cookie after login, is then allowed on the library.
LibraryFixture::LibraryFixture() {
  restart_with_library();
  sign_in();
  auto cookie = run(account->session.ensure()).cookie.value_or("");
  token = cookie.substr(13, cookie.find(';') - 13);
  library.allow_token(token);
}

void LibraryFixture::restart_with_library(std::shared_ptr<platform::Clock> clock) {
  auto options = portal.client_options();
  library.add_to(options);
  account = std::make_shared<AccountState>(net::make_http_client(options), std::move(clock));
}

async::Task<std::expected<nlohmann::json, AccountError>> AccountFixture::marketing_login_for_tests(
    std::string email, std::string password) {
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  MarketingLoginRequest request{std::move(email), std::move(password)};
  co_return co_await marketing_login(account, std::move(request));
}

}  // namespace vv::account
