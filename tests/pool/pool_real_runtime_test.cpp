// The mention road in the built program against the pinned agent runtime, pointed at the fake
// model provider on 127.0.0.1, in the runtime's default sandboxed mode. As on a user's machine
// the program's data folder and the workspace lie outside /tmp (the runtime's sandbox hides
// /tmp from its helper) and there is no TMPDIR.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "shell/support/child_process.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_model_provider.hpp"
#include "support/pinned_codex.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using shell_test::Child;
using test_support::FakeModelProvider;
using test_support::ModelAnswer;
using test_support::wait_until;

class PoolRealRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(test_support::pinned_codex_executable()))
        << "the pinned runtime is missing: run scripts/install-deps.sh";
    ASSERT_FALSE(fs::canonical(profile_.root).string().starts_with("/tmp/"));
    fs::create_directories(workspace_);
    workspace_ = fs::canonical(workspace_);
    env_ = profile_.env();
    std::erase_if(env_, [](const std::string& e) { return e.starts_with("TMPDIR="); });
    env_.push_back("ONDRELLE_CODEX_PATH=" +
                   fs::canonical(test_support::pinned_codex_executable()).string());
  }
  void TearDown() override {
    if (!instance_) return;
    instance_->signal(SIGTERM);
    EXPECT_EQ(instance_->wait_for(20s), 0) << instance_->err();
  }

  void start() {
    fs::remove(profile_.local_dir() / "bridge.json");
    instance_ = std::make_unique<Child>(std::vector<std::string>{shell_test::program_path()}, env_,
                                        profile_.root);
    ASSERT_TRUE(wait_until([&] { return call_raw("get_default_workspace").code == 0; }, 20s))
        << instance_->err();
    // No permission mode or sandbox setting: the runtime's defaults.
    call("save_settings", {{"updates",
                            {{"custom_base_url", provider_.base_url()},
                             {"openai_api_key", "test-key"},
                             {"provider", "custom"},
                             {"model", "deepseek-v4-flash"},
                             {"workspace_root", workspace_.string()}}}});
  }
  shell_test::RunResult call_raw(const std::string& command, const json& args = json::object()) {
    return shell_test::run_to_end({shell_test::program_path(), "call", command, args.dump()}, env_,
                                  profile_.root, 60s);
  }
  json call(const std::string& command, const json& args = json::object()) {
    auto r = call_raw(command, args);
    EXPECT_EQ(r.code, 0) << command << ": " << r.err;
    return r.code == 0 ? json::parse(r.out) : json();
  }
  std::string row(const std::string& sql) {
    auto conn = store::Connection::open(profile_.roaming_dir() / "tormalind.db");
    if (!conn) return "<no database>";
    return store::testing::text_of(*conn, sql).value_or("<none>");
  }
  std::string log_text() const {
    std::ifstream in(profile_.local_dir() / "logs" / "tormalind.latest.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test_support::TempProfile profile_{fs::path("/var/tmp")};
  FakeModelProvider provider_;
  fs::path workspace_ = profile_.root / "workspace";
  std::vector<std::string> env_;
  std::unique_ptr<Child> instance_;
};

TEST_F(PoolRealRuntime, AMentionsTodoRunsAndItsResultHoldsTheModelsText) {
  provider_.answer_with({ModelAnswer::message("x is written")});
  start();
  if (HasFatalFailure()) return;
  const std::string zir = call("create_zir", {{"input",
                                               {{"name", "Quill"},
                                                {"role", "coder"},
                                                {"icon", "🐙"},
                                                {"color", "#7c6af7"},
                                                {"system_prompt", "be brief"},
                                                {"description", "writes code"}}}})["id"];
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  call("send_pool_message",
       {{"input",
         {{"session_id", pool}, {"sender_id", "ondrelle"}, {"content", "@!Quill write x"}}}});
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string status = row("SELECT status FROM zir_todos");
        return status == "done" || status == "blocked";
      },
      120s))
      << row("SELECT status FROM zir_todos") << log_text();

  const std::string todo = row("SELECT id FROM zir_todos");
  EXPECT_EQ(row("SELECT status || '|' || COALESCE(blocked_reason, '-') FROM zir_todos"), "done|-");
  EXPECT_EQ(row("SELECT sender_id || '|' || content || '|' || metadata FROM pool_messages "
                "WHERE msg_type = 'result'"),
            zir + "|x is written|{\"runtime\":\"codex_exec\",\"todo_id\":\"" + todo + "\"}");
  EXPECT_EQ(row("SELECT result_message_id = (SELECT id FROM pool_messages WHERE msg_type = "
                "'result') FROM zir_todos"),
            "1");
  EXPECT_EQ(row("SELECT status FROM kois WHERE id = '" + zir + "'"), "idle");
  // The model was asked with the Zir's task.
  const auto asked = provider_.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.front().dump().find("write x"), std::string::npos);
}

}  // namespace
}  // namespace vv::pool
