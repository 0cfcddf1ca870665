// The settings commands as a user reaches them: the built program on a fresh profile and its
// command-line client.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/support/child_process.hpp"
#include "store/settings/settings.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"
#include "support/wait.hpp"
#include "util/json/record.hpp"

namespace vv::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::Child;

using test_support::read_file;

// Each test runs the built program as a separate process on its own temporary profile and talks to
// it through the program's "call" subcommand.
class SettingsProgram : public ::testing::Test {
 protected:
  // Starts an instance and waits until it answers calls.
  std::unique_ptr<Child> start() {
    fs::remove(profile_.local_dir() / "bridge.json");
    auto child = std::make_unique<Child>(std::vector<std::string>{shell_test::program_path()},
                                         profile_.env(), profile_.root);
    // Polls every 20 ms for up to 20 s until a call exits with 0. On a timeout, the child's error
    // output is attached to the failure, and the child is still returned.
    if (!test_support::wait_until([&] { return call({"get_default_workspace"}).code == 0; }, 20s,
                                  20ms)) {
      ADD_FAILURE() << "the instance did not come up: " << child->err();
    }
    return child;
  }
  static void stop(std::unique_ptr<Child>& child) {
    // Asks the instance to end and expects a clean exit code 0 within 10 s. reset then releases
    // the Child.
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait_for(10s), 0);
    child.reset();
  }
  shell_test::RunResult call(std::vector<std::string> args) {
    args.insert(args.begin(), {shell_test::program_path(), "call"});
    return shell_test::run_to_end(std::move(args), profile_.env(), profile_.root);
  }
  nlohmann::json settings_reply(std::vector<std::string> args) {
    auto r = call(std::move(args));
    EXPECT_EQ(r.code, 0) << r.err;
    // Parsing with exceptions off means output that is not JSON gives a discarded value instead of
    // throwing.
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  fs::path config() const { return profile_.roaming_dir() / "config.json"; }
  // The default record as the program answers it. The start-up seed of the starter kois
  // marks its own key; every other member keeps its default.
  static std::string defaults_as_answered(const std::string& out) {
    // The expected text comes from a default record, copying only the seed flag from the reply,
    // since start-up may set it. The appended newline matches the client's printed output.
    store::Settings want;
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    if (parsed.is_object() && parsed["starter_kois_initialized"].is_boolean()) {
      want.starter_kois_initialized = parsed["starter_kois_initialized"].get<bool>();
    }
    return vv::json::to_text(want) + "\n";
  }

  test_support::TempProfile profile_;
};

TEST_F(SettingsProgram, FreshProfileSaveSealRestartKeepAndClear) {
  auto instance = start();
  // Every default, in declaration order (this process shares the profile's HOME).
  auto fresh = call({"get_settings"});
  // The reply must equal the default record's text exactly, member order included.
  EXPECT_EQ(fresh.out, defaults_as_answered(fresh.out));

  auto saved = settings_reply(
      {"save_settings",
       R"({"updates":{"openai_api_key":"sk-abc1","compaction_micro_percent":250}})"});
  EXPECT_EQ(saved["openai_api_key"], "sk-abc1");
  // 250 comes back clamped to 100, and the file holds the key only as lowercase hex under the
  // secret metadata.
  EXPECT_EQ(saved["compaction_micro_percent"], 100);
  const std::string file = read_file(config());
  EXPECT_EQ(file.find("sk-abc1"), std::string::npos);
  const auto doc = nlohmann::json::parse(file);
  EXPECT_EQ(doc["_secret_storage"]["fields"], nlohmann::json::array({"/openai_api_key"}));
  EXPECT_EQ(doc["openai_api_key"].get<std::string>().find_first_not_of("0123456789abcdef"),
            std::string::npos);

  stop(instance);
  // A new instance opens the sealed key from disk. In the following saves, "" keeps the key and
  // null clears it.
  instance = start();
  EXPECT_EQ(settings_reply({"get_settings"})["openai_api_key"], "sk-abc1");
  EXPECT_EQ(
      settings_reply({"save_settings", R"({"updates":{"openai_api_key":""}})"})["openai_api_key"],
      "sk-abc1");
  EXPECT_EQ(
      settings_reply({"save_settings", R"({"updates":{"openai_api_key":null}})"})["openai_api_key"],
      "");
  stop(instance);
}

// What cannot work is refused at once, naming the key, and the file stays as it was; values
// a stored file already holds still load and can be sent back.
TEST_F(SettingsProgram, AnUnusableValueIsRefusedNamingItsKeyWhileStoredOnesStillLoad) {
  fs::create_directories(profile_.roaming_dir());
  // Stored values that a new update with the same keys would refuse.
  std::ofstream(config(), std::ios::binary)
      << R"({"provider":"retired","custom_base_url":"not a url"})";
  auto instance = start();
  EXPECT_EQ(settings_reply({"get_settings"})["provider"], "retired");
  const std::string stored = read_file(config());
  struct Case {
    std::string updates;
    std::string err;
  } cases[] = {
      {R"({"provdier":"openai"})", "unknown setting 'provdier'; nothing was saved\n"},
      {R"({"max_tokens":"lots"})",
       "setting 'max_tokens' takes a whole number of 0 or more, not a text; nothing was saved\n"},
      {R"({"custom_base_url":"still not a url"})",
       "setting 'custom_base_url' takes an http:// or https:// address with a host; nothing was "
       "saved\n"},
      {R"({"provider":"nosuch"})",
       "setting 'provider': unknown provider 'nosuch' (one of anthropic, custom, deepseek, kimi, "
       "minimax, moonshot, ollama, openai, qwen, siliconflow, tongyi, velmora, zhipu, or "
       "named:<id> of llm_providers); nothing was saved\n"},
  };
  // Each bad update exits with 1 and a message naming its key. The file must be unchanged after
  // all four.
  for (const auto& c : cases) {
    auto r = call({"save_settings", R"({"updates":)" + c.updates + "}"});
    EXPECT_EQ(r.code, 1) << c.updates;
    EXPECT_EQ(r.err, c.err) << c.updates;
  }
  EXPECT_EQ(read_file(config()), stored);

  // Sending the stored values back unchanged, along with a new model, is accepted.
  auto saved = settings_reply({"save_settings",
                               R"({"updates":{"provider":"retired","custom_base_url":"not a url",)"
                               R"("model":"m2"}})"});
  EXPECT_EQ(saved["model"], "m2");
  stop(instance);
}

TEST_F(SettingsProgram, ABrokenFileStartsOnDefaultsAndStaysByteIdentical) {
  fs::create_directories(profile_.roaming_dir());
  std::ofstream(config(), std::ios::binary) << "{";
  auto instance = start();
  auto reply = call({"get_settings"});
  EXPECT_EQ(reply.out, defaults_as_answered(reply.out));
  stop(instance);
  // Running the instance did not rewrite the broken file, and its copy is kept as config.json.bak.
  EXPECT_EQ(read_file(config()), "{");
  EXPECT_EQ(read_file(profile_.roaming_dir() / "config.json.bak"), "{");
}

}  // namespace
}  // namespace vv::settings
