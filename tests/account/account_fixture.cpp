#include "account_fixture.hpp"

#include "account/account_commands.hpp"

namespace vv::account {

async::Task<std::expected<nlohmann::json, AccountError>> AccountFixture::marketing_login_for_tests(
    std::string email, std::string password) {
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  store::MarketingLoginRequest request{std::move(email), std::move(password)};
  co_return co_await marketing_login(account, std::move(request));
}

}  // namespace vv::account
