// A signed-out program against a fake portal: a throw-away profile, a runtime, the account
// state with an HTTP client that reaches the portal's real names on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "account/account_state.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "net/http_client.hpp"
#include "platform/folders.hpp"
#include "support/fake_asset_library.hpp"
#include "support/fake_portal.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::account {

using test_support::read_file;
using test_support::write_file;

// Bytes that no compressor or coincidence makes look right.
std::string random_bytes(size_t n, unsigned seed);

class AccountFixture : public ::testing::Test {
 protected:
  AccountFixture() { restart(); }

  // A new process as far as the account subsystem knows: fresh state, same files.
  void restart() { account = std::make_shared<AccountState>(make_http_client(), nullptr); }

  std::shared_ptr<net::HttpClient> make_http_client() {
    return net::make_http_client(portal.client_options());
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime, std::move(task));
  }

  std::filesystem::path data_dir() const { return platform::app_data_dir(); }

  void sign_in() {
    portal.add_user("ana@example.com", "pw-1", "u-1");
    auto answer = run(marketing_login_for_tests("ana@example.com", "pw-1"));
    ASSERT_TRUE(answer) << answer.error().text();
  }

  async::Task<std::expected<nlohmann::json, AccountError>> marketing_login_for_tests(
      std::string email, std::string password);

  test_support::TempProfile profile;
  test_support::FakePortal portal;
  async::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
  std::shared_ptr<AccountState> account;
};

// A signed-in program that also reaches a fake asset library, which takes the portal's token.
class LibraryFixture : public AccountFixture {
 protected:
  LibraryFixture();

  // A new process with the library in reach: fresh state, same files.
  void restart_with_library(std::shared_ptr<platform::Clock> clock = nullptr);

  test_support::FakeAssetLibrary library;
  std::string token;
};

}  // namespace vv::account
