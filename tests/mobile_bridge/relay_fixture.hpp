// The mobile bridge against the fake relay: a test bed (the chat test bed or one of its
// descendants) with the mobile rows on its dispatcher and an account state whose HTTP client
// reaches the fake relay under its real name. The loop's pauses sleep on a clock of their
// own. The process-wide identity, cursors and worker are reset at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/account_state.hpp"
#include "app/init_app_state.hpp"
#include "commands/register/registrations.hpp"
#include "mobile_bridge/bridge_worker.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/session_sync.hpp"
#include "net/http_client.hpp"
#include "platform/clock.hpp"
#include "store/main_db.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_relay.hpp"

namespace vv::mobile_bridge::testing {

inline constexpr const char* kDesk = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
inline constexpr const char* kToken = "Vb3mQ9xK2pL7nR4tY8wZ1cF6hJ0sD5gA-_eUiOoPq12";
inline constexpr const char* kPhoneSession = "0b7c6f3e-8a51-4d2e-9f43-2c1d5e6a7b80";

template <class Base>
class WithRelay : public Base {
 protected:
  WithRelay() {
    commands::register_mobile_commands(this->registry_);
    this->shell_->states().manage(account_);
  }
  ~WithRelay() override {
    stop_mobile_worker();
    set_device_identity(std::nullopt);
    clear_session_cursors();
  }

  // Pairs the desktop through the command (identity kDesk, kToken unless given).
  void pair(std::string id = kDesk, std::string token = kToken) {
    auto r = this->call("mobile_bridge_set_device", {{"deviceId", id}, {"deviceToken", token}});
    ASSERT_TRUE(r) << test_support::reply_error(std::move(r));
  }
  nlohmann::json sync(std::string id = kDesk) {
    return this->ok("mobile_bridge_sync", {{"desktopDeviceId", id}});
  }
  // Rows read through a connection of its own to the database file, as sqlite3 would.
  std::vector<std::string> file_rows(std::string_view sql) {
    auto conn = store::testing::open_shared(app::app_data_folder() / store::kMainDbFileName);
    if (!conn) return {"<no database>"};
    return store::testing::rows_of(*conn, sql);
  }
  // The application data folder: attachment records and share requests live there.
  std::filesystem::path app_dir() const { return app::app_data_folder(); }
  std::size_t count_events(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : this->events()) n += e.name == name;
    return n;
  }

  test_support::FakeRelay relay_;
  std::filesystem::path data_dir_ = this->profile_.root / "account-data";
  std::shared_ptr<platform::ManualClock> loop_clock_ =
      std::make_shared<platform::ManualClock>(*parse_rfc3339("2026-12-14T09:00:00Z"));
  std::shared_ptr<account::AccountState> account_ =
      std::make_shared<account::AccountState>(net::make_http_client(relay_.client_options()),
                                              loop_clock_, [dir = data_dir_] { return dir; });
};

}  // namespace vv::mobile_bridge::testing
