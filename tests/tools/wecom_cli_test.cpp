/*
 * Checks how the wecom-cli command line is found and asked about its authorisation, and how
 * initialize_primary_channel combines that probe with a gateway connection. The WecomCli fixture
 * puts only its own bin folder on PATH and points WECOM_CLI_CONFIG_DIR into the profile. Its shell
 * launchers append every argument list to calls.log, so the exact sequence of runs can be
 * compared. A probe tries candidates in order and runs --version and then "auth show --status";
 * when that is not decisive it asks "--auth-status" and then looks at credential files.
 * PrimaryChannel swaps in a GatewayManager whose factory yields a scripted channel that either
 * connects or fails.
 */
#include "tools/wecom_cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gateway/gateway_manager.hpp"
#include "state/app_state.hpp"
#include "support/process_probe.hpp"
#include "support/scripted_channel.hpp"
#include "support/spawn_future.hpp"
#include "tools/primary_channel.hpp"
#include "tools/tools_fixture.hpp"
#include "util/json/record.hpp"

namespace vv::tools::testing {
namespace {

// Fake launchers on a PATH of their own: every run appends its arguments to calls.log.
class WecomCli : public ToolsTest {
 protected:
  // With PATH holding only bin_, no wecom-cli or npx installed elsewhere on the machine can be
  // found.
  WecomCli() {
    fs::create_directories(bin_);
    profile_.set_env("PATH", bin_.string());
    profile_.set_env("WECOM_CLI_CONFIG_DIR", config_.string());
  }
  // A launcher whose body handles "$@"; `version` and `auth` are shell snippets.
  void launcher(const std::string& name, const std::string& version, const std::string& auth) {
    const fs::path path = bin_ / name;
    write_script(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log_.string() +
                           "'\ncase \"$1\" in\n  --version) " + version + " ;;\n  auth) " + auth +
                           " ;;\nesac\n");
  }
  std::string calls() { return read_file(log_); }
  WecomCliProbe probe_cli() { return run(probe_wecom_cli(runtime_, *clock_)); }

  fs::path bin_ = profile_.root / "bin";
  fs::path config_ = profile_.root / "wecom-config";
  fs::path log_ = profile_.root / "calls.log";
};

TEST_F(WecomCli, TheCandidatesOnThisPlatform) {
  // With no bundled copy in the profile, only the installed program and the npx route remain, in
  // that order.
  const auto candidates = wecom_cli_candidates();
  ASSERT_EQ(candidates.size(), 2u);  // nothing shipped in this profile
  EXPECT_EQ(candidates[0].program, "wecom-cli");
  EXPECT_EQ(candidates[0].source, "installed wecom-cli");
  EXPECT_EQ(candidates[1].program, "npx");
  EXPECT_EQ(candidates[1].args, (std::vector<std::string>{"-y", "@wecom/cli"}));
  EXPECT_EQ(candidates[1].source, "@wecom/cli via npx");
}

// Answers are matched line by line, trimmed and case-insensitively, on stdout or stderr, whatever
// the exit code. A line reading authorized wins over one reading unauthorized. An exact
// unauthorized line ends the queries. Any other text leads to the --auth-status query and then to
// the credential files.
TEST_F(WecomCli, AuthorisationAnswersTable) {
  struct Case {
    std::string auth;  // shell snippet for "auth show <flag>"
    WecomCliAuthState state;
    int queries;
  };
  const Case cases[] = {
      {"echo '  Authorized '", WecomCliAuthState::kAuthorized, 1},
      {"echo unauthorized; exit 3", WecomCliAuthState::kNotInitialized, 1},
      {"printf 'unauthorized\\nAUTHORIZED\\n' >&2", WecomCliAuthState::kAuthorized, 1},
      // A line holding more than the word counts for nothing: both queries, then the files.
      {"echo 'status: authorized'", WecomCliAuthState::kNotInitialized, 2},
      {"[ \"$3\" = --auth-status ] && echo authorized", WecomCliAuthState::kAuthorized, 2},
  };
  for (const auto& c : cases) {
    // The log is removed so each case compares only its own runs.
    fs::remove(log_);
    launcher("wecom-cli", "echo 'wecom-cli 1.4.0'", c.auth);
    const auto probe = probe_cli();
    EXPECT_EQ(probe.state, c.state) << c.auth;
    EXPECT_EQ(probe.source, "installed wecom-cli");
    EXPECT_EQ(probe.version, "wecom-cli 1.4.0");
    // detail stays empty when a candidate ran.
    EXPECT_EQ(probe.detail, std::nullopt);
    std::string expected = "wecom-cli --version\nwecom-cli auth show --status\n";
    if (c.queries == 2) expected += "wecom-cli auth show --auth-status\n";
    EXPECT_EQ(calls(), expected) << c.auth;
  }
}

TEST_F(WecomCli, LegacyCredentialFilesDecideWhenNoQueryAnswers) {
  // The version run exits 0 without output, so the version is unknown. auth prints nothing and
  // answers no query, so the files decide.
  launcher("wecom-cli", "exit 0", "exit 1");
  write_file(config_ / "credentials.enc", "");
  // credentials.enc is empty but bot.enc has content, and one non-empty file is enough for
  // kLegacyCredentials.
  write_file(config_ / "bot.enc", "sealed");
  auto probe = probe_cli();
  EXPECT_EQ(probe.state, WecomCliAuthState::kLegacyCredentials);
  EXPECT_EQ(probe.version, std::nullopt);
  EXPECT_EQ(
      wecom_cli_diagnostics(probe),
      (std::vector<std::string>{
          "企业微信官方 CLI 可用（版本未知，来源：installed wecom-cli）。",
          "检测到旧版 CLI 的本机加密凭据，已完成初始化（配置目录：" + config_.string() + "）。",
          "旧版 CLI 没有 auth show "
          "状态接口；这里只确认本机凭据存在，具体业务权限会在首次调用对应能力时校验。"}));
  write_file(config_ / "bot.enc", "");
  // Once every file is empty, the result falls back to kNotInitialized, so a file needs content to
  // count.
  EXPECT_EQ(probe_cli().state, WecomCliAuthState::kNotInitialized);
  // An empty variable is ignored.
  profile_.set_env("WECOM_CLI_CONFIG_DIR", "");
  // An empty variable is treated as unset, so the folder becomes .config/wecom under the home
  // folder.
  EXPECT_EQ(wecom_cli_config_dir(), profile_.home / ".config" / "wecom");
}

TEST_F(WecomCli, FailedCandidatesMoveOnAndAreListedWhenNoneRuns) {
  // With nothing on PATH, both candidates fail to start.
  auto none = probe_cli();
  EXPECT_EQ(none.state, WecomCliAuthState::kUnavailable);
  // source reports the first candidate's program name, and detail joins each failure with "; ".
  EXPECT_EQ(none.source, "wecom-cli");
  EXPECT_EQ(none.detail,
            "Failed to start installed wecom-cli: No such file or directory; "
            "Failed to start @wecom/cli via npx: No such file or directory");
  EXPECT_EQ(wecom_cli_diagnostics(none),
            (std::vector<std::string>{"无法启动企业微信官方 CLI。请确认本机已安装 Node.js，并且 "
                                      "wecom-cli 或 npm/npx 在 PATH 中。",
                                      *none.detail}));

  // The installed launcher fails its version run with "boom" on stderr, so the probe moves on to
  // npx.
  launcher("wecom-cli", "echo boom >&2; exit 2", "exit 1");
  // npx gets its own arguments first: "-y @wecom/cli --version".
  write_script(bin_ / "npx",
               "#!/bin/sh\necho \"npx $*\" >> '" + log_.string() +
                   "'\n[ \"$3\" = --version ] && echo 2.0.0\n[ \"$3\" = auth ] && echo authorized\n"
                   "exit 0\n");
  auto via_npx = probe_cli();
  EXPECT_EQ(via_npx.source, "@wecom/cli via npx");
  EXPECT_EQ(via_npx.version, "2.0.0");
  EXPECT_EQ(via_npx.state, WecomCliAuthState::kAuthorized);
  // npx answered authorized to --status, so no --auth-status query follows.
  EXPECT_EQ(
      calls(),
      "wecom-cli --version\nnpx -y @wecom/cli --version\nnpx -y @wecom/cli auth show --status\n");

  write_script(bin_ / "npx", "#!/bin/sh\nexit 1\n");
  auto failed = probe_cli();
  // When every candidate fails, detail keeps the stderr text of the one that printed some.
  EXPECT_EQ(failed.detail, "boom");  // the empty text of the npx run is left out
}

TEST_F(WecomCli, ARunPastItsLimitEndsEveryChildItStarted) {
  // The launcher hands its child's pid through a FIFO, so the clock moves only once the child
  // runs.
  const fs::path fifo = profile_.root / "sleeper.fifo";
  // Reading a FIFO blocks until the launcher writes, so once the pid is read the sleeping child
  // exists.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  launcher("wecom-cli", "/bin/sleep 3600 & echo $! > '" + fifo.string() + "'; wait", "exit 0");
  // Waiting for one more sleeper than before ensures the probe's time limit is registered on the
  // manual clock before it is advanced.
  const auto sleeping = clock_->sleepers();
  auto pending = test_support::spawn_future(runtime_, probe_wecom_cli(runtime_, *clock_));
  const pid_t sleeper = std::stoi(read_file(fifo));
  ASSERT_TRUE(clock_->wait_for_sleepers(sleeping + 1));
  // Sixty seconds on the manual clock runs past the limit, so the installed candidate times out
  // and npx is tried next.
  clock_->advance(std::chrono::seconds(60));
  const auto probe = pending.get();
  EXPECT_EQ(probe.state, WecomCliAuthState::kUnavailable);
  EXPECT_EQ(probe.detail,
            "Timed out while running installed wecom-cli.; "
            "Failed to start @wecom/cli via npx: No such file or directory");
  // The sleep was started by the launcher shell, and this shows it was ended too, not just the
  // shell.
  EXPECT_TRUE(test_support::process_gone(sleeper));
}

class PrimaryChannel : public WecomCli {
 protected:
  std::string init(const std::string& channel) {
    auto r = run(initialize_primary_channel(state_, *shell_, channel));
    return r ? vv::json::to_text(*r) : r.error().text();
  }
  // A gateway whose factory builds a channel that connects, whatever the settings say.
  void connectable(const std::string& name) {
    // The factory ignores the settings it receives, so only the scripted channel decides whether a
    // connection succeeds.
    state_->gateway = std::make_shared<gateway::GatewayManager>(
        runtime_, *clock_, [name](const store::Settings&) {
          return std::vector<std::shared_ptr<gateway::Channel>>{
              std::make_shared<test_support::ScriptedChannel>(name)};
        });
  }
  // One whose channel never connects (and never reaches a real service).
  void unconnectable(const std::string& name) {
    state_->gateway = std::make_shared<gateway::GatewayManager>(
        runtime_, *clock_, [name](const store::Settings&) {
          auto channel = std::make_shared<test_support::ScriptedChannel>(name);
          // The first connect attempt fails with "unreachable", and no real service is contacted.
          channel->fail_next_connects(1, "unreachable");
          return std::vector<std::shared_ptr<gateway::Channel>>{channel};
        });
  }
  void configure_wecom(bool enabled) {
    auto live = state_->settings->lock_blocking();
    live->wecom_enabled = enabled;
    live->wecom_bot_id = "bot";
    live->wecom_bot_secret = "secret";
  }
};

TEST_F(PrimaryChannel, ChannelNamesAndUnconfiguredChannels) {
  // The name is trimmed and lowercased before matching, and feishu is not a supported primary
  // channel.
  EXPECT_EQ(init(" Feishu "), "Unsupported primary channel: feishu");
  configure_wecom(false);
  launcher("wecom-cli", "echo 1.0", "echo authorized");
  EXPECT_EQ(
      init(" WeCom "),
      R"({"channel":"wecom","state":"unconfigured","capabilities":[],"nextAction":"填写 Bot ID 和 Secret 并保存后，Velmora Vido 会自动建立企业微信长连接。","diagnostic":null})");
  // Disabled wecom settings give "unconfigured" without running the command line at all.
  EXPECT_EQ(calls(), "");  // no probe
  // wechat is enabled but has no bot token, so it is still unconfigured.
  state_->settings->lock_blocking()->wechat_enabled = true;
  EXPECT_EQ(
      init("wechat"),
      R"({"channel":"wechat","state":"unconfigured","capabilities":[],"nextAction":"点击“绑定微信”并完成扫码授权后，Velmora Vido 会自动启动微信监听。","diagnostic":null})");
}

TEST_F(PrimaryChannel, WecomAnswersFollowTheConnectionAndTheCli) {
  configure_wecom(true);
  unconnectable("wecom");
  launcher("wecom-cli", "echo 1.0", "echo authorized");
  // Enabled settings with a failing connection give "repair-required", but the command line is
  // still probed.
  EXPECT_EQ(
      init("wecom"),
      R"({"channel":"wecom","state":"repair-required","capabilities":[],"nextAction":null,"diagnostic":"企业微信长连接未能启动，请检查 Bot ID、Secret 和网络后重试。"})");
  EXPECT_EQ(calls(), "wecom-cli --version\nwecom-cli auth show --status\n");

  connectable("wecom");
  // With a connection and an authorised command line, all six capabilities are listed in sorted
  // order, and the diagnostic joins its lines with newlines.
  EXPECT_EQ(
      init("wecom"),
      R"({"channel":"wecom","state":"connected","capabilities":["contact","doc","meeting","msg","schedule","todo"],"nextAction":null,"diagnostic":"企业微信官方 CLI 可用（1.0，来源：installed wecom-cli）。\n已通过官方 auth show 状态检查，确认本机凭据已完成初始化。\nAgent 可以通过 CLI 桥调用已授权的通讯录、文档、会议、消息、日程和待办能力。"})");

  // Runs without printing a version and is not authorised.
  launcher("wecom-cli", "exit 0", "echo unauthorized");
  // Without a printed version and without authorisation, capabilities are empty and the diagnostic
  // mentions an unknown version.
  auto answer = nlohmann::json::parse(init("wecom"));
  EXPECT_EQ(answer["capabilities"], nlohmann::json::array());
  EXPECT_EQ(answer["nextAction"],
            "IM 已可收发消息。安装或修复内置企业微信 CLI 后，可使用通讯录、文档、日程等企业工具。");
  EXPECT_NE(answer["diagnostic"].get<std::string>().find("版本未知"), std::string::npos);
  // Once a version is printed, the next action asks for authorisation instead of install or
  // repair, so the choice depends on whether the version run printed anything.
  launcher("wecom-cli", "echo 3.1", "echo unauthorized");
  answer = nlohmann::json::parse(init("wecom"));
  EXPECT_EQ(answer["nextAction"],
            "IM 已可收发消息。完成企业微信 CLI 官方授权后，可使用通讯录、文档、日程等企业工具。");
}

TEST_F(PrimaryChannel, WechatAnswersFollowTheConnection) {
  {
    auto live = state_->settings->lock_blocking();
    live->wechat_enabled = true;
    live->wechat_bot_token = "token";
  }
  // For wechat only the connection decides; capabilities stay empty whether it connects or not.
  unconnectable("wechat");
  EXPECT_EQ(
      init("wechat"),
      R"({"channel":"wechat","state":"repair-required","capabilities":[],"nextAction":null,"diagnostic":"微信监听未能启动，请重新绑定微信或检查本机端口配置。"})");
  connectable("wechat");
  EXPECT_EQ(
      init("wechat"),
      R"({"channel":"wechat","state":"connected","capabilities":[],"nextAction":null,"diagnostic":"微信 iLink 监听已启动。"})");
}

}  // namespace
}  // namespace vv::tools::testing
