/*
 * Checks how MCP server configurations are expanded, saved, listed and probed. Two plain tests
 * call expand_settings_placeholders and settings_placeholder_map directly. The McpCommands fixture
 * points the dingtalk_mcp_url setting at a local FakeHttpServer and blanks feishu_app_secret, so
 * save_mcp_servers, list_mcp_servers, test_mcp_server and resolve_mcp_server_placeholders run
 * against live application state. Results are checked through the listed records, a reread of the
 * settings file, the requests the server received and the log lines under kMcpCommandsTarget,
 * which together show that placeholders are resolved only in a working copy.
 */
#include "tools/mcp_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/settings_file.hpp"
#include "state/app_state.hpp"
#include "support/fake_http_server.hpp"
#include "tools/tools_fixture.hpp"
#include "util/json/record.hpp"

namespace vv::tools::testing {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

// The rows trace the expansion rules. Whitespace around the key inside the braces is trimmed. An
// empty value still replaces the token. A key absent from the map leaves the token as written.
// Every occurrence is replaced. An unclosed "${settings:" is kept as literal text from that point
// on.
TEST(McpPlaceholders, ExpansionTable) {
  // The map is built by hand, so a value such as wecom_bot_id's can itself hold placeholder text,
  // which the last row relies on.
  const PlaceholderMap map = {{"dingtalk_mcp_url", "https://mcp.example.com/x"},
                              {"feishu_app_secret", ""},
                              {"feishu_app_id", "cli_1"},
                              {"wecom_bot_id", "${settings:feishu_app_id}"}};
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"${settings:dingtalk_mcp_url}", "https://mcp.example.com/x"},
      {"${settings:  dingtalk_mcp_url \t}", "https://mcp.example.com/x"},
      {"${settings:feishu_app_secret}", ""},
      {"${settings:dingtalk_robot_code}", "${settings:dingtalk_robot_code}"},
      {"${settings:telegram_bot_token}", "${settings:telegram_bot_token}"},
      {"a=${settings:feishu_app_id};b=${settings:feishu_app_id}!", "a=cli_1;b=cli_1!"},
      {"x${settings:feishu_app_id", "x${settings:feishu_app_id"},
      {"${settings:feishu_app_id}${settings:open", "cli_1${settings:open"},
      // Inserted values are not scanned again.
      {"${settings:wecom_bot_id}", "${settings:feishu_app_id}"},
  };
  // The server and field arguments do not change the result here; they only appear in warning
  // messages, as the test of empty and unknown placeholders shows.
  for (const auto& c : cases) {
    EXPECT_EQ(expand_settings_placeholders(map, c.value, "srv", "url"), c.expected) << c.value;
  }
}

// The expected keys are alphabetical, so the map must iterate in key order. Settings such as
// dingtalk_robot_code and telegram_bot_token are not among them, which is why expansion leaves
// those tokens untouched.
TEST(McpPlaceholders, TheMapHoldsExactlyTheTenWhitelistedSettings) {
  store::Settings s;
  // Only one field is set, yet all ten keys appear, so a key's presence does not depend on its
  // value being non-empty.
  s.dingtalk_mcp_url = "u";
  const auto map = settings_placeholder_map(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "dingtalk_agent_id", "dingtalk_app_key", "dingtalk_app_secret",
                      "dingtalk_corp_id", "dingtalk_mcp_url", "feishu_app_id", "feishu_app_secret",
                      "feishu_domain", "wecom_bot_id", "wecom_bot_secret"}));
  EXPECT_EQ(map.at("dingtalk_mcp_url"), "u");
}

// The constructor writes through the live settings before any test body runs, so every test sees
// the local server's /mcp address in dingtalk_mcp_url and an empty feishu_app_secret.
class McpCommands : public ToolsTest {
 protected:
  McpCommands() {
    // The guard from lock_blocking edits the shared settings in place and is released when the
    // constructor ends.
    auto live = state_->settings->lock_blocking();
    live->dingtalk_mcp_url = server_.base_url() + "/mcp";
    live->feishu_app_secret = "";
  }
  // Members are built before the constructor body runs, so base_url is already valid when the body
  // reads it.
  FakeHttpServer server_;
};

TEST_F(McpCommands, SavedServersListInOrderWithDefaultsAndReachTheFile) {
  // The input exercises the reader: the unknown member "extra" is dropped, and absent members take
  // defaults (empty url, command, args, env and headers; enabled true), as the expected listing
  // shows.
  auto servers = vv::json::from_text<std::vector<store::McpServerConfig>>(
      R"([{"name":"b","transport":"stdio","command":"npx","args":["-y","x"],"extra":1},
          {"name":"a","transport":"sse","enabled":false,"env":{"K":"${settings:feishu_app_id}"}}])");
  ASSERT_TRUE(servers);
  ASSERT_TRUE(run(save_mcp_servers(state_, *servers)));
  auto listed = run(list_mcp_servers(state_));
  ASSERT_TRUE(listed);
  // The expected text fixes the write order of every member and keeps the saved order, b before a,
  // rather than sorting by name.
  EXPECT_EQ(
      vv::json::to_text(*listed),
      R"([{"name":"b","transport":"stdio","command":"npx","args":["-y","x"],"url":"","env":{},"headers":{},"enabled":true},)"
      R"({"name":"a","transport":"sse","command":"","args":[],"url":"","env":{"K":"${settings:feishu_app_id}"},"headers":{},"enabled":false}])");
  // The guard is a temporary, so the settings lock is held only long enough to copy settings_path.
  const auto path = state_->settings->lock_blocking()->settings_path;
  auto reread = settings::load_settings_file(path);
  ASSERT_TRUE(reread);
  // Reading the file from disk shows the save reached the file, not just the in-memory settings.
  EXPECT_EQ(reread->mcp_servers, *listed);

  // An empty list replaces the stored list instead of being merged with it.
  ASSERT_TRUE(run(save_mcp_servers(state_, {})));
  EXPECT_TRUE(run(list_mcp_servers(state_))->empty());
}

// A transport no client speaks is refused naming the server; one the settings file already
// held for that server is kept, so an old file can be saved back as it is.
TEST_F(McpCommands, AnUnknownTransportIsRefusedUnlessAlreadyStored) {
  store::McpServerConfig pigeon;
  pigeon.name = "mail";
  pigeon.transport = "carrier-pigeon";
  // The whole save is refused, so the message says nothing was saved, and the listing below stays
  // empty.
  auto refused = run(save_mcp_servers(state_, {pigeon}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "MCP server 'mail': unknown transport 'carrier-pigeon' (one of stdio, sse, http, "
            "streamable-http, streamable_http); nothing was saved");
  EXPECT_TRUE(run(list_mcp_servers(state_))->empty());

  // Putting the server straight into the live settings makes its transport count as already
  // stored. The next save then accepts it alongside a new stdio entry.
  state_->settings->lock_blocking()->mcp_servers = {pigeon};
  store::McpServerConfig files = pigeon;
  files.name = "files";
  files.transport = "stdio";
  ASSERT_TRUE(run(save_mcp_servers(state_, {pigeon, files})));
  EXPECT_EQ(run(list_mcp_servers(state_))->size(), 2u);
}

TEST_F(McpCommands, ATestResolvesPlaceholdersInACopyAndSendsHeadersAsWritten) {
  // The route answers like a minimal JSON-RPC peer. A message without an id is a notification and
  // gets 202 with no body. initialize gets an empty result. Any other request gets a tool list
  // holding one tool named ding. Echoing the id lets the client match answers to requests.
  server_.route("POST", "/mcp", [](const FakeRequest& req) {
    auto message = json::parse(req.body);
    if (!message.contains("id")) return FakeResponse::text(202, "");
    if (message["method"] == "initialize") {
      return FakeResponse::json(
          200, R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":{}})");
    }
    return FakeResponse::json(200, R"({"jsonrpc":"2.0","id":)" + message["id"].dump() +
                                       R"(,"result":{"tools":[{"name":"ding"}]}})");
  });
  store::McpServerConfig config;
  config.name = "dingtalk-enterprise";
  config.transport = "http";
  // The spaces inside the braces are trimmed on resolution, so the probe reaches the local
  // server's /mcp route.
  config.url = "${settings: dingtalk_mcp_url }";
  // The header also holds a placeholder, but the request check below shows it is sent exactly as
  // written, so header values are not expanded.
  config.headers["Authorization"] = "${settings:dingtalk_mcp_url}";
  ASSERT_TRUE(run(save_mcp_servers(state_, {config})));

  // The probe resolves a copy: after it runs, the saved list still holds the raw placeholder URL.
  auto result = run(test_mcp_server(state_, *shell_, http_, config));
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->success) << result->error.value_or("");
  EXPECT_EQ(result->tools.at(0).name, "ding");
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "${settings:dingtalk_mcp_url}");
  // The saved list keeps the placeholder.
  EXPECT_EQ(run(list_mcp_servers(state_))->at(0).url, "${settings: dingtalk_mcp_url }");
  // Only these two lines are logged under the commands target, and neither holds a resolved value.
  EXPECT_EQ(
      logged(kMcpCommandsTarget),
      (std::vector<std::string>{"Saving 1 MCP server(s)",
                                "Testing MCP server 'dingtalk-enterprise' (transport=http)"}));
}

TEST_F(McpCommands, EmptyAndUnknownPlaceholdersWarnWithoutValues) {
  store::McpServerConfig config;
  config.name = "feishu";
  config.transport = "stdio";
  config.command = "cmd";
  config.args = {"-s", "${settings:feishu_app_secret}", "${settings:dingtalk_robot_code}"};
  config.env["APP_SECRET"] = "${settings:feishu_app_secret}";
  config.env["URL"] = "${settings:dingtalk_mcp_url}";
  // The settings guard lives only for this call. The config passed in is not changed; a resolved
  // copy is returned.
  const auto resolved = resolve_mcp_server_placeholders(config, *state_->settings->lock_blocking());
  // An empty setting still substitutes as empty text, while an unknown key is left as written.
  EXPECT_EQ(resolved.args, (std::vector<std::string>{"-s", "", "${settings:dingtalk_robot_code}"}));
  EXPECT_EQ(resolved.env.at("APP_SECRET"), "");
  EXPECT_EQ(resolved.env.at("URL"), server_.base_url() + "/mcp");
  EXPECT_EQ(resolved.name, "feishu");
  // Warnings arrive in resolution order: args before env, and args element by element. The URL
  // entry resolves to a non-empty value, so it raises no warning.
  std::vector<std::string> warnings;
  for (const auto& e : log_->with_level(log::Level::kWarn)) {
    if (e.target == kMcpCommandsTarget) warnings.push_back(e.message);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "MCP server 'feishu' field 'args' references settings field 'feishu_app_secret' "
                "but it is empty",
                "MCP server 'feishu' field 'args' references unknown / non-whitelisted settings "
                "field 'dingtalk_robot_code'",
                "MCP server 'feishu' field 'env.APP_SECRET' references settings field "
                "'feishu_app_secret' but it is empty"}));
}

// An unknown transport is reported inside a successful result with success false, not as a failed
// task. Tools is still written as an empty array.
TEST_F(McpCommands, AnUnknownTransportIsAnAnswerNotAFailure) {
  store::McpServerConfig config;
  config.name = "x";
  config.transport = "websocket";
  auto result = run(test_mcp_server(state_, *shell_, http_, config));
  ASSERT_TRUE(result);
  EXPECT_EQ(vv::json::to_text(*result),
            R"({"success":false,"tools":[],"error":"Unknown MCP transport: websocket"})");
}

}  // namespace
}  // namespace vv::tools::testing
