// The runtime list, the user's runtime paths, the capabilities and the isolation backend,
// against fake tools on PATH and a shipped copy in the managed runtime folder (real children).
#include "desktop/runtime_checks.hpp"

#include <fstream>

#include "desktop/desktop_fixture.hpp"
#include "gateway/gateway_manager.hpp"
#include "gateway/platform_channels.hpp"
#include "platform/browser_lookup.hpp"
#include "platform/runtime_tools.hpp"
#include "support/scripted_channel.hpp"

namespace vv::desktop::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RuntimeChecks : public FakeToolsFixture {
 protected:
  RuntimeChecks() { only_fake_tools(); }
  // Finds a row by its name. A missing row records a failure and returns a null value, so the test
  // goes on.
  json row(const json& rows, const std::string& name) {
    for (const auto& r : rows) {
      if (r["name"] == name) return r;
    }
    ADD_FAILURE() << "no row " << name;
    return json();
  }
};

TEST_F(RuntimeChecks, RowsInOrderWithVersionsFallbacksAndTheBrowser) {
  tool("node", "echo v20.11.1");
  tool("npm", "echo 10.2.4 >&2");  // a version on standard error only still counts
  tool("python3", "echo 'Python 3.12.1'");
  tool("pip3", "echo 'pip 23.0.1 from /usr/lib/python3/dist-packages/pip (python 3.12)'");
  tool("git", "exit 1");  // answers, but not with 0
  auto rows = ok("check_runtimes");
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["name"]);
  // Six rows in fixed order, whether or not each tool answers.
  EXPECT_EQ(names, (std::vector<std::string>{"Node.js", "npm", "Python", "pip", "Git",
                                             "Browser (Edge/Chrome)"}));
  EXPECT_EQ(rows[0], (json{{"name", "Node.js"},
                           {"available", true},
                           {"version", "v20.11.1"},
                           {"download_url", "https://nodejs.org/en/download"},
                           {"hint", "Required for npm-based skills"}}));
  EXPECT_EQ(rows[1]["version"], "10.2.4");
  // npm shares Node.js's download link.
  EXPECT_EQ(rows[1]["download_url"], rows[0]["download_url"]);
  EXPECT_EQ(rows[2]["version"], "Python 3.12.1");
  EXPECT_TRUE(rows[3]["version"].get<std::string>().starts_with("pip 23.0.1"));
  // Git answered with exit code 1, so its row is unavailable and its version is null.
  EXPECT_EQ(rows[4]["available"], false);
  EXPECT_TRUE(rows[4]["version"].is_null());
  // The browser's install folders are fixed paths: the row follows what this machine has.
  if (auto browser = platform::find_browser_executable()) {
    EXPECT_EQ(rows[5], (json{{"name", "Browser (Edge/Chrome)"},
                             {"available", true},
                             {"version", browser->label},
                             {"download_url", "https://www.microsoft.com/edge/download"},
                             {"hint", browser->label + ": " + browser->path.string()}}));
  } else {
    EXPECT_EQ(rows[5], (json{{"name", "Browser (Edge/Chrome)"},
                             {"available", false},
                             {"version", nullptr},
                             {"download_url", "https://www.microsoft.com/edge/download"},
                             {"hint",
                              "安装 Microsoft Edge 或 Google Chrome 后，重启 Velmora Vido "
                              "以启用浏览器自动化。"}}));
  }
  // Key order as written to the front end.
  const auto text = call("check_runtimes")->text;
  EXPECT_TRUE(text.starts_with(R"([{"name":"Node.js","available":true,"version":"v20.11.1",)"
                               R"("download_url":)"))
      << text;

  // A google-chrome fake on PATH makes the row available. Its version is the label "Google Chrome"
  // rather than the tool's output, and the hint holds the fake's path.
  const auto chrome = tool("google-chrome", "echo 'Google Chrome 120.0'");
  rows = ok("check_runtimes");
  EXPECT_EQ(rows[5]["available"], true);
  EXPECT_EQ(rows[5]["version"], "Google Chrome");
  EXPECT_EQ(rows[5]["hint"], "Google Chrome: " + chrome.string());
}

TEST_F(RuntimeChecks, ChosenPathsComeFirstAreSavedAndFallBack) {
  tool("node", "echo v18.0.0");
  const auto mine = script(profile_.root / "mine" / "node", "echo v22.1.0");
  // The chosen file answers v22.1.0, ahead of PATH's v18.0.0, and the choice is written to
  // config.json.
  auto rows = ok("set_runtime_path", {{"runtimeKey", "node"}, {"exePath", mine.string()}});
  EXPECT_EQ(rows[0]["version"], "v22.1.0");
  {
    std::ifstream in(profile_.roaming_dir() / "config.json");
    const json saved = json::parse(in);
    EXPECT_EQ(saved["runtime_paths"]["node"], mine.string());
  }
  // A chosen file that is not there: the row shows what PATH gives.
  rows = ok("set_runtime_path",
            {{"runtimeKey", "node"}, {"exePath", (profile_.root / "gone").string()}});
  EXPECT_EQ(rows[0]["version"], "v18.0.0");
  // Removing the choice falls back to the shipped copy before PATH.
  script(platform::managed_runtime_root() / "node" / "bin" / "node", "echo v20.9.0-shipped");
  // An empty exePath removes the choice, and the shipped copy then answers before PATH.
  rows = ok("set_runtime_path", {{"runtimeKey", "node"}, {"exePath", ""}});
  EXPECT_EQ(rows[0]["version"], "v20.9.0-shipped");
  // Keys the list does not probe are stored as given, untrimmed.
  ok("set_runtime_path", {{"runtimeKey", "wecom_cli"}, {"exePath", " /opt/wecom "}});
  auto settings = async::block_on(runtime_, state_->settings->lock());
  // Only wecom_cli is stored, because the empty path removed node's entry.
  EXPECT_EQ(settings->runtime_paths,
            (std::map<std::string, std::string>{{"wecom_cli", " /opt/wecom "}}));
}

// A regular file occupies the settings folder's place, so saving fails. The command answers a
// nonempty error, but the new path is still kept in memory.
TEST_F(RuntimeChecks, ASaveFailureAnswersItsTextAndKeepsTheChangeInMemory) {
  const fs::path blocker = profile_.root / "blocker";
  std::ofstream(blocker) << "a file where the settings folder should be";
  {
    auto settings = async::block_on(runtime_, state_->settings->lock());
    settings->settings_path = blocker / "config.json";
  }
  const auto error = err("set_runtime_path", {{"runtimeKey", "git"}, {"exePath", "/x/git"}});
  EXPECT_FALSE(error.empty());
  auto settings = async::block_on(runtime_, state_->settings->lock());
  EXPECT_EQ(settings->runtime_paths.at("git"), "/x/git");
}

TEST_F(RuntimeChecks, CapabilitiesAndTheIsolationBackend) {
  const json host = {{"backend", "host"},
                     {"available", true},
                     {"description", "Running directly on host with Policy Gate security"}};
  // With no isolation configured, the backend is the host.
  EXPECT_EQ(ok("get_vm_status"), host);
  {
    auto settings = async::block_on(runtime_, state_->settings->lock());
    settings->provider = "";
    settings->workspace_root = "/work/space";
    // skill_list is switched off, yet it is still listed at index 10.
    settings->builtin_tool_enabled = {{"skill_list", false}};
  }
  auto caps = ok("get_runtime_capabilities");
  EXPECT_EQ(caps["vm"], host);
  EXPECT_EQ(caps["channels"], json::array());
  EXPECT_EQ(caps["configured_provider"], "");
  EXPECT_EQ(caps["workspace_root"], "/work/space");
  ASSERT_EQ(caps["tools"].size(), 20u);  // every tool, whatever its switch says
  EXPECT_EQ(caps["tools"][0], "codex.exec");
  EXPECT_EQ(caps["tools"][10], "skill_list");
  EXPECT_EQ(caps["tools"][19], "staff_task_update");

  // Only the two platform names are ever registered.
  state_->gateway = std::make_shared<gateway::GatewayManager>(runtime_, shell_->clock(),
                                                              gateway::platform_channels);
  // Both wecom and feishu are registered, but the capabilities report lists only wecom.
  async::block_on(runtime_, state_->gateway->register_channel(
                                std::make_shared<test_support::ScriptedChannel>("wecom")));
  async::block_on(runtime_, state_->gateway->register_channel(
                                std::make_shared<test_support::ScriptedChannel>("feishu")));
  EXPECT_EQ(ok("get_runtime_capabilities")["channels"], (json{"wecom"}));
}

}  // namespace
}  // namespace vv::desktop::testing
