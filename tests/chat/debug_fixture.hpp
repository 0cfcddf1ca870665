// A test bed for the troubleshooting commands: the headless-run test bed (application state,
// the runtime over the scripted fake, the chat rows on a dispatcher) plus a way to configure
// every credential the settings know with a value of its own, and a check that an answer
// shows none of them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codex_runtime/run_fixture.hpp"
#include "store/settings/settings.hpp"

namespace vv::chat::testing {

class DebugFixture : public codex_runtime::testing::RunFixture {
 protected:
  // Sets every credential (the fixed ones, an SSH server's password and key, a named
  // provider's key) to a distinct value and returns the values.
  std::vector<std::string> configure_every_credential() {
    std::vector<std::string> values;
    auto settings = state_->settings->lock_blocking();
    int n = 0;
    auto next = [&] {
      values.push_back("cred-" + std::to_string(n++) + "-Zq9xW");
      return values.back();
    };
    for (auto member : store::kSettingsCredentials) (*settings).*member = next();
    store::SshServerConfig ssh;
    ssh.id = "ssh-1";
    ssh.password = next();
    ssh.private_key = next();
    settings->ssh_servers = {ssh};
    store::LlmProviderConfig named;
    named.id = "named-1";
    named.api_key = next();
    settings->llm_providers = {named};
    return values;
  }

  static void expect_none_of(const std::string& answer, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << secret << " in " << answer;
    }
  }

  fs::path log_file() const { return profile_.local_dir() / "logs" / "tormalind.latest.log"; }
};

}  // namespace vv::chat::testing
