// The built program with the pinned agent runtime, pointed at the fake model provider on
// 127.0.0.1, in the runtime's default sandboxed mode. As on a user's machine the program's data
// folder and the workspace lie outside /tmp (the runtime's sandbox hides /tmp from its helper)
// and there is no TMPDIR.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "shell/support/child_process.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_model_provider.hpp"
#include "support/pinned_codex.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::shell_test {

class RealRuntimeProgram : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(test_support::pinned_codex_executable()))
        << "the pinned runtime is missing: run scripts/install-deps.sh";
    ASSERT_FALSE(std::filesystem::canonical(profile_.root).string().starts_with("/tmp/"));
    std::filesystem::create_directories(workspace_);
    workspace_ = std::filesystem::canonical(workspace_);
    env_ = profile_.env();
    std::erase_if(env_, [](const std::string& e) { return e.starts_with("TMPDIR="); });
    env_.push_back("ONDRELLE_CODEX_PATH=" +
                   std::filesystem::canonical(test_support::pinned_codex_executable()).string());
  }
  void TearDown() override {
    if (!instance_) return;
    instance_->signal(SIGTERM);
    EXPECT_EQ(instance_->wait_for(std::chrono::seconds(20)), 0) << instance_->err();
  }

  // Starts the program and saves the provider settings (no permission mode or sandbox
  // setting: the runtime's defaults) with `more` settings beside them.
  void start(const json& more = json::object()) {
    std::filesystem::remove(profile_.local_dir() / "bridge.json");
    instance_ =
        std::make_unique<Child>(std::vector<std::string>{program_path()}, env_, profile_.root);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return call_raw("get_default_workspace").code == 0; }, std::chrono::seconds(20)))
        << instance_->err();
    json updates = {{"custom_base_url", provider_.base_url()},
                    {"openai_api_key", "test-key"},
                    {"provider", "custom"},
                    {"model", "deepseek-v4-flash"},
                    {"workspace_root", workspace_.string()}};
    updates.update(more);
    call("save_settings", {{"updates", updates}});
  }
  RunResult call_raw(const std::string& command, const json& args = json::object()) {
    return run_to_end({program_path(), "call", command, args.dump()}, env_, profile_.root,
                      std::chrono::seconds(60));
  }
  json call(const std::string& command, const json& args = json::object()) {
    auto r = call_raw(command, args);
    EXPECT_EQ(r.code, 0) << command << ": " << r.err;
    return r.code == 0 ? json::parse(r.out) : json();
  }
  std::string row(const std::string& sql) {
    auto conn = store::testing::open_shared(profile_.roaming_dir() / "tormalind.db");
    if (!conn) return "<no database>";
    return store::testing::text_of(*conn, sql).value_or("<none>");
  }
  std::string log_text() const {
    std::ifstream in(profile_.local_dir() / "logs" / "tormalind.latest.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test_support::TempProfile profile_{std::filesystem::path("/var/tmp")};
  test_support::FakeModelProvider provider_;
  std::filesystem::path workspace_ = profile_.root / "workspace";
  std::vector<std::string> env_;
  std::unique_ptr<Child> instance_;
};

}  // namespace vv::shell_test
