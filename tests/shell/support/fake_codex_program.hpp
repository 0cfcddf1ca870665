// The built program in a temporary profile, driven through `velmora-work call` with the
// scripted fake runtime as its agent runtime: start it, call its commands, quit it, read its log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "shell/support/child_process.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::shell_test {

class FakeCodexProgram : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  std::vector<std::string> env() const {
    auto out = profile_.env();
    out.push_back("ONDRELLE_CODEX_PATH=" + test_support::FakeCodex::executable().string());
    for (const char* name :
         {"FAKE_CODEX_SCRIPT", "FAKE_CODEX_TRANSCRIPT", "FAKE_CODEX_PIDS", "FAKE_CODEX_EXEC_LOG"}) {
      if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
    }
    out.insert(out.end(), extra_env_.begin(), extra_env_.end());
    return out;
  }
  // "NAME=value" entries the program is started with, besides the profile's.
  std::vector<std::string> extra_env_;

  // Starts the program and waits until it published its bridge file.
  std::unique_ptr<Child> start() {
    const auto bridge = profile_.local_dir() / "bridge.json";
    std::error_code ec;
    std::filesystem::remove(bridge, ec);
    auto child =
        std::make_unique<Child>(std::vector<std::string>{program_path()}, env(), profile_.root);
    EXPECT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(bridge); },
                                         std::chrono::seconds(60)))
        << child->err();
    return child;
  }
  RunResult call_raw(const std::string& command, const json& args) {
    return run_to_end({program_path(), "call", command, args.dump()}, env(), profile_.root);
  }
  json call(const std::string& command, const json& args = json::object()) {
    auto r = call_raw(command, args);
    EXPECT_EQ(r.code, 0) << command << ": " << r.err;
    return r.code == 0 ? json::parse(r.out) : json();
  }
  void quit(Child& child) {
    (void)call("quit_app");
    EXPECT_EQ(child.wait_for(std::chrono::seconds(10)), 0);
  }
  std::string log_text() const {
    std::ifstream in(profile_.local_dir() / "logs" / "tormalind.latest.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test_support::FakeCodex fake;
  test_support::TempProfile profile_;
};

}  // namespace vv::shell_test
