// The creative commands against fakes on 127.0.0.1: the fake portal (account state with its
// client), one TLS server standing for the generation API, the model providers and a media
// host under their real names, an AppState with settings, and a runtime.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "account/account_state.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "net/http_client.hpp"
#include "settings/settings_file.hpp"
#include "state/app_state.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_portal.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::creative::testing {

using test_support::read_file;
using test_support::write_file;

// Each host's port 443 is mapped to the fake TLS server by `api_options`, and the server is built
// to answer all four names. This list and the server's name list must change together.
inline constexpr const char* kApiHosts[] = {"api.velmora.ai", "api.openai.com", "api.deepseek.com",
                                            "cdn.example.com"};

class CreativeFixture : public ::testing::Test {
 protected:
  // The settings path lies inside the temporary profile's roaming folder, so anything the commands
  // save stays in the test profile.
  CreativeFixture() {
    auto settings = settings::default_settings();
    settings.settings_path = profile.roaming_dir() / "config.json";
    state->settings = std::make_shared<state::SettingsState>(std::move(settings));
  }
  // The runtime is stopped in the destructor body, which runs before any member, clients and
  // runtime included, is destroyed.
  ~CreativeFixture() override { runtime.stop(); }

  // Blocks the test thread until the task finishes on the fixture's runtime.
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime, std::move(task));
  }

  // The settings lock is held for the whole of `edit`.
  void edit_settings(const std::function<void(store::Settings&)>& edit) {
    edit(*state->settings->lock_blocking());
  }

  // Adds the fake server's CA file so its certificate is accepted for the real host names.
  static net::HttpClientOptions api_options(const test_support::FakeHttpServer& server) {
    net::HttpClientOptions o;
    for (const char* host : kApiHosts) o.connect_to[std::string(host) + ":443"] = server.port();
    o.ca_file = server.ca_file();
    return o;
  }

  test_support::TempProfile profile;
  test_support::FakePortal portal;
  // `http` below is built from `api`. That works only because `api` is declared, and so
  // constructed, earlier.
  test_support::FakeHttpServer api{test_support::FakeServerOptions::https(
      {kApiHosts[0], kApiHosts[1], kApiHosts[2], kApiHosts[3]})};
  // Two worker threads and four blocking threads.
  async::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
  std::shared_ptr<account::AccountState> account = std::make_shared<account::AccountState>(
      net::make_http_client(portal.client_options()), nullptr);
  std::shared_ptr<net::HttpClient> http = net::make_http_client(api_options(api));
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();
};

}  // namespace vv::creative::testing
