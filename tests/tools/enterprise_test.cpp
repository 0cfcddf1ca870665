/*
 * Tests the enterprise capability layer for three platforms: the template list, lenient
 * platform-name parsing, status computed from settings, default server entries and failure
 * diagnostics chosen from an error's text. The command tests use the ToolsTest fixture: enabling
 * writes a server entry into settings, and testing launches the configured server or checks a CLI
 * with a fake on PATH. Settings are also reloaded from disk to see what was saved. Pure functions
 * are compared as exact JSON text.
 */
#include "tools/enterprise.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "settings/settings_file.hpp"
#include "state/app_state.hpp"
#include "tools/tools_fixture.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::tools::testing {
namespace {

using nlohmann::json;

// The order feishu, wecom, dingtalk is pinned along with every field's text.
TEST(EnterpriseTemplates, AreThreeInOrder) {
  EXPECT_EQ(
      vv::json::to_text(enterprise_capability_templates()),
      R"([{"platform":"feishu","title":"Feishu / Lark Enterprise Capability","description":"Official @larksuiteoapi/lark-mcp stdio server using the Feishu credentials already configured for the IM channel.","supported":true,"mcp_server_name":"feishu-enterprise"},)"
      R"({"platform":"wecom","title":"WeCom Enterprise Capability","description":"Official @wecom/cli integration. IM channel credentials and the CLI's local authorization are checked separately.","supported":true,"mcp_server_name":"wecom-cli"},)"
      R"({"platform":"dingtalk","title":"DingTalk Enterprise Capability","description":"Official DingTalk MCP Marketplace / AIHub remote MCP URL, registered as a Nerivo MCP server.","supported":true,"mcp_server_name":"dingtalk-enterprise"}])");
}

TEST(EnterprisePlatforms, ParsingTable) {
  // Case and surrounding white space are ignored, including the ideographic space U+3000 and a
  // newline.
  EXPECT_EQ(parse_enterprise_platform("  FeiShu  "), EnterprisePlatform::kFeishu);
  EXPECT_EQ(parse_enterprise_platform("WECOM"), EnterprisePlatform::kWecom);
  EXPECT_EQ(parse_enterprise_platform("\u3000dingtalk\n"), EnterprisePlatform::kDingtalk);
  // Neither an alias, a server name nor the empty string parses; the error quotes the trimmed
  // input, so "" gives ''.
  for (const std::string bad : {" Lark ", "feishu-enterprise", ""}) {
    auto p = parse_enterprise_platform(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().text(), "Enterprise capability template for '" +
                                    std::string(utf8::trim_white_space(bad)) +
                                    "' is not available yet");
  }
}

// A stdio entry with only the name and enabled flag set, so equality below compares against
// default fields.
store::McpServerConfig named(std::string name, bool enabled = true) {
  store::McpServerConfig c;
  c.name = std::move(name);
  c.transport = "stdio";
  c.enabled = enabled;
  return c;
}

TEST(EnterpriseStatus, Table) {
  struct Case {
    std::string platform;
    std::function<void(store::Settings&)> set;
    std::string expected;
  };
  const Case cases[] =
      {
          {"feishu", [](store::Settings& s) { s.feishu_app_secret = "   "; },
           R"({"platform":"feishu","supported":true,"configured":false,"enabled":false,"mcp_configured":false,"mcp_enabled":false,"mcp_server_name":"feishu-enterprise","missing_credentials":["feishu_app_id","feishu_app_secret"],"message":"Missing credentials: feishu_app_id, feishu_app_secret"})"},
          {"feishu",
           [](store::Settings& s) { s.mcp_servers = {named("feishu-enterprise", false)}; },
           R"({"platform":"feishu","supported":true,"configured":false,"enabled":false,"mcp_configured":true,"mcp_enabled":false,"mcp_server_name":"feishu-enterprise","missing_credentials":["feishu_app_id","feishu_app_secret"],"message":"Missing credentials: feishu_app_id, feishu_app_secret"})"},
          {" FeiShu ",
           [](store::Settings& s) {
             s.feishu_app_id = "id";
             s.feishu_app_secret = "sec";
             // Name matching is case-sensitive: "Feishu-Enterprise" does not count, while the
             // platform " FeiShu " is still normalised to feishu.
             s.mcp_servers = {named("Feishu-Enterprise")};
           },
           R"({"platform":"feishu","supported":true,"configured":true,"enabled":false,"mcp_configured":false,"mcp_enabled":false,"mcp_server_name":"feishu-enterprise","missing_credentials":[],"message":"Feishu credentials are configured. Enterprise capability MCP is not enabled yet."})"},
          {"feishu",
           [](store::Settings& s) {
             s.feishu_app_id = "id";
             s.feishu_app_secret = "sec";
             // enabled needs both credentials and an enabled entry of the exact name.
             s.mcp_servers = {named("feishu-enterprise")};
           },
           R"({"platform":"feishu","supported":true,"configured":true,"enabled":true,"mcp_configured":true,"mcp_enabled":true,"mcp_server_name":"feishu-enterprise","missing_credentials":[],"message":"Feishu enterprise MCP is configured and enabled."})"},
          {"feishu",
           [](store::Settings& s) {
             s.feishu_app_id = "id";
             s.feishu_app_secret = "sec";
             s.mcp_servers = {named("feishu-enterprise", false)};
           },
           R"({"platform":"feishu","supported":true,"configured":true,"enabled":false,"mcp_configured":true,"mcp_enabled":false,"mcp_server_name":"feishu-enterprise","missing_credentials":[],"message":"Feishu enterprise MCP is configured but disabled."})"},
          {"dingtalk", [](store::Settings& s) { s.mcp_servers = {named("dingtalk-enterprise")}; },
           R"({"platform":"dingtalk","supported":true,"configured":false,"enabled":false,"mcp_configured":true,"mcp_enabled":true,"mcp_server_name":"dingtalk-enterprise","missing_credentials":["dingtalk_mcp_url"],"message":"Paste the official DingTalk MCP Marketplace / AIHub URL before enabling enterprise capability."})"},
          {"dingtalk",
           [](store::Settings& s) {
             s.dingtalk_mcp_url = "https://x";
             // The first entry of the name decides.
             s.mcp_servers = {named("dingtalk-enterprise", false), named("dingtalk-enterprise")};
           },
           R"({"platform":"dingtalk","supported":true,"configured":true,"enabled":false,"mcp_configured":true,"mcp_enabled":false,"mcp_server_name":"dingtalk-enterprise","missing_credentials":[],"message":"DingTalk enterprise MCP is configured but disabled."})"},
          {"dingtalk",
           [](store::Settings& s) { s.dingtalk_mcp_url = "https://x"; }, R"({"platform":"dingtalk","supported":true,"configured":true,"enabled":false,"mcp_configured":false,"mcp_enabled":false,"mcp_server_name":"dingtalk-enterprise","missing_credentials":[],"message":"DingTalk MCP URL is configured. Enterprise capability MCP is not enabled yet."})"},
          {"wecom", [](store::Settings& s) { s.wecom_bot_id = "b"; },
           R"({"platform":"wecom","supported":true,"configured":false,"enabled":false,"mcp_configured":false,"mcp_enabled":false,"mcp_server_name":"wecom-cli","missing_credentials":["wecom_bot_secret"],"message":"Missing credentials: wecom_bot_secret"})"},
          {"wecom",
           [](store::Settings& s) {
             s.wecom_bot_id = "b";
             s.wecom_bot_secret = "s";
             // For wecom a wecom-cli entry leaves mcp_configured and enabled false; the status
             // only says credentials are set and asks for a test.
             s.mcp_servers = {named("wecom-cli")};
           },
           R"({"platform":"wecom","supported":true,"configured":true,"enabled":false,"mcp_configured":false,"mcp_enabled":false,"mcp_server_name":"wecom-cli","missing_credentials":[],"message":"WeCom IM credentials are configured. Click Test to verify both @wecom/cli availability and its independent local authorization state."})"},
      };
  // Each case starts from default Settings, so a case sets only what it checks.
  for (const auto& c : cases) {
    store::Settings s;
    c.set(s);
    auto status = compute_enterprise_capability_status(s, c.platform);
    ASSERT_TRUE(status);
    EXPECT_EQ(vv::json::to_text(*status), c.expected);
  }
}

TEST(EnterpriseEntries, FeishuDomainAndDingtalkDefaults) {
  const std::vector<std::string> base = {
      "-y", "@larksuiteoapi/lark-mcp",      "mcp", "-a", "${settings:feishu_app_id}",
      "-s", "${settings:feishu_app_secret}"};
  // Empty, "feishu" and "larksuite" all give the base arguments with no domain flag.
  for (const std::string domain : {"", "feishu", "larksuite"}) {
    EXPECT_EQ(feishu_enterprise_server_entry(domain).args, base) << domain;
  }
  // Trimmed and case-insensitive: " LARK " adds the --domain pair after the base arguments.
  auto lark = feishu_enterprise_server_entry(" LARK ");
  auto expected = base;
  expected.insert(expected.end(), {"--domain", "https://open.larksuite.com"});
  EXPECT_EQ(lark.args, expected);
  EXPECT_EQ(
      vv::json::to_text(feishu_enterprise_server_entry("")),
      R"({"name":"feishu-enterprise","transport":"stdio","command":"npx","args":["-y","@larksuiteoapi/lark-mcp","mcp","-a","${settings:feishu_app_id}","-s","${settings:feishu_app_secret}"],"url":"","env":{},"headers":{},"enabled":true})");
  EXPECT_EQ(
      vv::json::to_text(dingtalk_enterprise_server_entry()),
      R"({"name":"dingtalk-enterprise","transport":"sse","command":"","args":[],"url":"${settings:dingtalk_mcp_url}","env":{},"headers":{},"enabled":true})");
}

TEST(EnterpriseDiagnostics, FirstMatchingRowWins) {
  using P = EnterprisePlatform;
  const std::vector<std::string> npx = {
      "无法启动 npx。请确认本机已安装 Node.js，并且 npm/npx 在 PATH 中。",
      "安装 Node.js 后重新点击“测试连接”。"};
  // Both a not-found text, matched regardless of case, and a spawn failure map to the two npx
  // lines on either platform.
  EXPECT_EQ(enterprise_failure_diagnostics(P::kFeishu, "Program Not Found"), npx);
  EXPECT_EQ(enterprise_failure_diagnostics(P::kDingtalk, "Failed to spawn MCP server 'npx': x"),
            npx);
  // This text holds both a timeout and an authorization word, yet only the timeout line comes
  // back, since the first matching row wins.
  EXPECT_EQ(enterprise_failure_diagnostics(P::kFeishu, "Timeout ... Unauthorized"),
            std::vector<std::string>{"启动或连接飞书 MCP 超时。首次运行 npx 需要下载 "
                                     "@larksuiteoapi/lark-mcp，可能受网络或 npm 源影响。"});
  EXPECT_EQ(enterprise_failure_diagnostics(P::kDingtalk, "MCP server timed out"),
            std::vector<std::string>{
                "连接钉钉远程 MCP 超时。请确认 MCP URL 可访问，且浏览器侧授权流程已经完成。"});
  // Scope wording is matched regardless of case and gives the authorization line for dingtalk.
  EXPECT_EQ(enterprise_failure_diagnostics(P::kDingtalk, "insufficient SCOPE"),
            std::vector<std::string>{"钉钉 MCP 授权不足。请从钉钉 MCP 广场 / AIHub 重新复制 "
                                     "URL，或完成页面 OAuth 授权。"});
  EXPECT_EQ(enterprise_failure_diagnostics(P::kFeishu, "permission denied"),
            std::vector<std::string>{"飞书开放平台权限或授权不足。请确认应用已开通需要的机器人、"
                                     "IM、群聊、日历等权限，并已发布。"});
  // Text matching no row falls to a default line that differs per platform.
  EXPECT_EQ(
      enterprise_failure_diagnostics(P::kFeishu, "other"),
      std::vector<std::string>{"请检查飞书 App ID / App Secret、网络以及 npm registry 访问。"});
  EXPECT_EQ(enterprise_failure_diagnostics(P::kDingtalk, "other"),
            std::vector<std::string>{"请检查钉钉 MCP URL 是否完整、是否过期，以及网络是否能访问 "
                                     "mcp-gw.dingtalk.com。"});
}

class EnterpriseCommands : public ToolsTest {
 protected:
  // Answers JSON on success or the error text, so one string compare covers both outcomes.
  std::string status(std::string platform) {
    auto s = run(get_enterprise_capability_status(state_, std::move(platform)));
    return s ? vv::json::to_text(*s) : s.error().text();
  }
  std::expected<EnterpriseCapabilityStatus, ToolsError> enable(std::string platform) {
    return run(enable_enterprise_capability(state_, std::move(platform)));
  }
  // A command-level error fails the test but still hands back a default result so the caller's
  // checks run.
  EnterpriseCapabilityTestResult test(std::string platform) {
    auto r = run(test_enterprise_capability(state_, *shell_, http_, std::move(platform)));
    EXPECT_TRUE(r);
    return r.value_or(EnterpriseCapabilityTestResult{});
  }
  // Reads the settings file from disk, to check what the commands saved rather than only the live
  // settings.
  std::vector<store::McpServerConfig> saved_servers() {
    auto path = state_->settings->lock_blocking()->settings_path;
    auto loaded = settings::load_settings_file(path);
    EXPECT_TRUE(loaded);
    return loaded ? loaded->mcp_servers : std::vector<store::McpServerConfig>{};
  }
};

TEST_F(EnterpriseCommands, EnablingWritesTheDefaultEntryInPlace) {
  EXPECT_EQ(status("lark"), "Enterprise capability template for 'lark' is not available yet");
  // Enabling with no credentials is refused, with the status message appended to the error.
  auto refused = enable("wecom");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Cannot enable wecom enterprise capability: Missing credentials: wecom_bot_id, "
            "wecom_bot_secret");
  {
    auto live = state_->settings->lock_blocking();
    live->feishu_app_id = "cli_a";
    live->feishu_app_secret = "sec";
    live->feishu_domain = " LARK ";
    live->dingtalk_mcp_url = "https://mcp.example.com/sse";
    live->wecom_bot_id = "b";
    live->wecom_bot_secret = "s";
    auto edited = dingtalk_enterprise_server_entry();
    edited.transport = "http";
    edited.enabled = false;
    // Three entries: a differently cased feishu name, an edited disabled dingtalk entry using
    // http, and a second dingtalk-enterprise entry.
    live->mcp_servers = {named("Feishu-Enterprise"), edited, named("dingtalk-enterprise")};
  }
  auto wecom = enable(" WeCom ");
  ASSERT_TRUE(wecom);
  EXPECT_EQ(wecom->platform, "wecom");
  // Enabling wecom adds no server entry, so the count stays at three.
  EXPECT_EQ(state_->settings->lock_blocking()->mcp_servers.size(), 3u);

  // Only the first dingtalk-enterprise entry is replaced in place by the default entry
  // (servers[1]); the later duplicate stays untouched.
  auto ding = enable("DingTalk");
  ASSERT_TRUE(ding) << ding.error().text();
  EXPECT_TRUE(ding->enabled);
  EXPECT_EQ(ding->message, "DingTalk enterprise MCP is configured and enabled.");
  // No entry has the exact feishu name, so a default entry is appended fourth, built from the
  // stored " LARK " domain and equal to the "lark" one.
  auto feishu = enable("feishu");
  ASSERT_TRUE(feishu);
  EXPECT_EQ(feishu->message, "Feishu enterprise MCP is configured and enabled.");

  auto servers = saved_servers();
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[0].name, "Feishu-Enterprise");
  EXPECT_EQ(servers[1], dingtalk_enterprise_server_entry());
  EXPECT_EQ(servers[2], named("dingtalk-enterprise"));
  EXPECT_EQ(servers[3], feishu_enterprise_server_entry("lark"));
  // Disk and live settings agree after the writes.
  EXPECT_EQ(servers, state_->settings->lock_blocking()->mcp_servers);
}

TEST_F(EnterpriseCommands, TestsWithoutCredentialsStopAtOnce) {
  struct Case {
    std::string platform;
    std::string error;
    std::string diagnostic;
  };
  // Each platform without credentials yields an unsuccessful result with one error, a single
  // diagnostic and configured false.
  const Case cases[] = {
      {"feishu", "Feishu App ID / App Secret are required before testing.",
       "请先在飞书卡片中填写 App ID 和 App Secret，并保存设置。"},
      {"wecom", "WeCom Bot ID / Secret are required before testing.",
       "请先在企业微信卡片中填写 Bot ID 和 Secret，并保存设置。"},
      {"dingtalk", "DingTalk MCP URL is required before testing.",
       "请先从钉钉 MCP 广场 / AIHub 复制官方 MCP URL，填入钉钉卡片并保存。"},
  };
  for (const auto& c : cases) {
    auto r = test(c.platform);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.diagnostics, std::vector<std::string>{c.diagnostic});
    EXPECT_FALSE(r.status.configured);
  }
  // An unknown platform is an error of the command itself, not an unsuccessful result.
  auto bad = run(test_enterprise_capability(state_, *shell_, http_, "teams"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Enterprise capability template for 'teams' is not available yet");
}

TEST_F(EnterpriseCommands, AFeishuTestConnectsWithTheStoredDisabledEntryResolved) {
  {
    auto live = state_->settings->lock_blocking();
    live->feishu_app_id = "cli_a";
    live->feishu_app_secret = "sec";
    store::McpServerConfig entry;
    entry.name = "feishu-enterprise";
    entry.transport = "stdio";
    entry.command = "python3";
    // The entry runs the fake MCP server script with settings placeholders; success shows the
    // placeholders were resolved and that a disabled entry is still used for testing.
    entry.args = {fake_mcp_server_script().string(), "ok", transcript_.string(), "-a",
                  "${settings:feishu_app_id}"};
    entry.env["SECRET"] = "${settings:feishu_app_secret}";
    entry.enabled = false;
    live->mcp_servers = {entry};
  }
  auto r = test("feishu");
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.tools.at(0).name, "echo");
  EXPECT_EQ(r.diagnostics, std::vector<std::string>{
                               "飞书企业能力 MCP 已可用，Agent 可以加载并调用其暴露的工具。"});
  // Testing does not enable the entry: the status still reports it disabled.
  EXPECT_EQ(r.status.message, "Feishu enterprise MCP is configured but disabled.");

  // A program that cannot start gets the npx lines.
  state_->settings->lock_blocking()->mcp_servers[0].command = "no-such-npx-23";
  auto failed = test("feishu");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "Failed to spawn MCP server 'no-such-npx-23': No such file or directory");
  EXPECT_EQ(failed.diagnostics.size(), 2u);
  EXPECT_TRUE(failed.tools.empty());
}

TEST_F(EnterpriseCommands, AWecomTestWithLegacyCredentialsSucceeds) {
  // A fake wecom-cli that prints 0.9 for --version and otherwise exits 0, with PATH set to its
  // folder alone.
  const fs::path bin = profile_.root / "bin";
  write_script(bin / "wecom-cli", "#!/bin/sh\n[ \"$1\" = --version ] && echo 0.9\nexit 0\n");
  profile_.set_env("PATH", bin.string());
  profile_.set_env("WECOM_CLI_CONFIG_DIR", (profile_.root / "wc").string());
  // The presence of credentials.enc in the CLI's config folder stands for completed local
  // authorization; the test adds it here and removes it below.
  write_file(profile_.root / "wc" / "credentials.enc", "x");
  {
    auto live = state_->settings->lock_blocking();
    live->wecom_bot_id = "b";
    live->wecom_bot_secret = "s";
  }
  auto r = test("wecom");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_TRUE(r.tools.empty());
  EXPECT_EQ(r.status.message, "WeCom CLI is available and its local authorization is initialized.");
  // A successful wecom test lists no tools and gives three diagnostics.
  EXPECT_EQ(r.diagnostics.size(), 3u);

  // Without the file the same test fails as not yet authorized, and the status message reports the
  // failed check.
  fs::remove(profile_.root / "wc" / "credentials.enc");
  auto not_yet = test("wecom");
  EXPECT_FALSE(not_yet.success);
  EXPECT_EQ(not_yet.error, "WeCom CLI is installed but has not completed authorization.");
  EXPECT_EQ(not_yet.status.message,
            "WeCom IM credentials are configured, but the CLI availability or local authorization "
            "check did not pass.");
}

}  // namespace
}  // namespace vv::tools::testing
