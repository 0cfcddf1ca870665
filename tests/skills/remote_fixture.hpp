// A skills test bed whose outside services (the maker's market, ClawHub, the code-hosting
// service's archive and raw-file hosts) are one fake HTTPS server on 127.0.0.1, reached through
// the HTTP client's resolve map and the test CA, with total time-outs on the manual clock.
#pragma once

#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "net/http_client.hpp"
#include "skills/skill_test_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/spawn_future.hpp"
#include "support/wait.hpp"

namespace vv::skills::testing {

using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

using test_support::reply;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class RemoteSkillsTest : public SkillsTest {
 protected:
  RemoteSkillsTest() {
    for (const char* host : {"market.velmora.ai:443", "clawhub.ai:443", "codeload.github.com:443",
                             "raw.githubusercontent.com:443"}) {
      options_.connect_to[host] = server_.port();
    }
    options_.ca_file = server_.ca_file();
    options_.clock = clock_;
    http_ = net::make_http_client(options_);
    shell_->bus().listen([this](const shell::BusEvent& e) {
      if (e.name != "velmora_skill_install_progress") return;
      std::lock_guard lock(mutex_);
      progress_.push_back(e.payload["phase"].get<std::string>() + " " +
                          std::to_string(e.payload["percent"].get<int>()));
    });
  }

  template <class T>
  std::future<T> start(async::Task<T> task) {
    return test_support::spawn_future(runtime_, std::move(task));
  }
  // Moves the clock on by `step` each time the task sleeps on it (beside the sleepers there
  // were before it started, the cron scheduler's), until the task ends.
  template <class T>
  T drive(std::future<T>& future, async::Duration step, std::size_t baseline) {
    return test_support::drive_clock(*clock_, future, {.step = step, .baseline = baseline});
  }
  std::vector<std::string> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  size_t requests_to(const std::string& path) {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

  FakeHttpServer server_{test_support::FakeServerOptions::https(
      {"market.velmora.ai", "clawhub.ai", "codeload.github.com", "raw.githubusercontent.com"})};
  net::HttpClientOptions options_;
  std::shared_ptr<net::HttpClient> http_;
  std::mutex mutex_;
  std::vector<std::string> progress_;
  ScopedEnv no_market_url_{"VELMORA_MARKET_URL", std::nullopt};
  ScopedEnv no_market_user_{"VELMORA_MARKET_BASIC_USER", std::nullopt};
};

}  // namespace vv::skills::testing
