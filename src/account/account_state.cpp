#include "account/account_state.hpp"

#include "platform/clock.hpp"
#include "platform/folders.hpp"

namespace vv::account {

AccountState::AccountState(std::shared_ptr<net::HttpClient> http_client,
                           std::shared_ptr<platform::Clock> clock_in,
                           std::function<std::filesystem::path()> data_dir_in)
    : http(std::move(http_client)),
      clock(clock_in ? std::move(clock_in) : platform::system_clock()),
      data_dir(data_dir_in ? std::move(data_dir_in)
                           : std::function<std::filesystem::path()>(platform::app_data_dir)),
      session(data_dir),
      uploads(data_dir) {}

}  // namespace vv::account
