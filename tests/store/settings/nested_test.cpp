/*
 * Tests the readers and writers of nested settings records: LLM providers, SSH and MCP servers,
 * skill-evolution settings, user tool configs and builtin tool switches. Readers take a parsed
 * nlohmann::json and accept a record either as an object or as a positional array. Missing keys
 * take defaults, unknown keys are ignored, and failures come back as error strings of the fixed
 * form "invalid type/value/length …, expected …". Writers emit every field in declaration order
 * with map keys sorted, and the last test reads the written form back through both text and Value.
 */
#include "store/settings/nested.hpp"

#include <gtest/gtest.h>

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

using Json = nlohmann::json;

// Reduces a result to "ok" or its error text so every case compares a single string.
template <class T>
std::string outcome(std::expected<T, std::string> r) {
  return r ? "ok" : r.error();
}

TEST(NestedSettings, ReadsRecordListsWithTheirDefaultsAndMessages) {
  struct Case {
    const char* text;
    std::string want;
    std::string (*read)(const Json&);
  };
  auto llm = [](const Json& v) { return outcome(deserialize_llm_provider_config(v)); };
  auto ssh = [](const Json& v) { return outcome(deserialize_ssh_server_config(v)); };
  auto mcp = [](const Json& v) { return outcome(deserialize_mcp_server_config(v)); };
  auto evo = [](const Json& v) { return outcome(deserialize_skill_evolution_settings(v)); };
  auto tools = [](const Json& v) { return outcome(deserialize_user_tool_configs(v)); };
  auto builtin = [](const Json& v) { return outcome(deserialize_builtin_tool_enabled(v)); };
  // Lists must be JSON arrays; an LlmProviderConfig array needs at least 4 positional elements and
  // takes at most 9. Present-but-null values are refused even for fields with defaults, and ports
  // outside 0 to 65535, fractional or quoted are refused.
  const Case cases[] = {
      {R"([])", "ok", llm},
      {R"(null)", "invalid type: null, expected a sequence", llm},
      {R"({})", "invalid type: map, expected a sequence", llm},
      {R"([{"id":"a","provider":"p","model":"m"}])", "missing field `label`", llm},
      {R"([{"label":5}])", "invalid type: integer `5`, expected a string", llm},
      {R"([{"id":"a","label":"l","provider":"p","model":"m","max_tokens":null}])",
       "invalid type: null, expected u32", llm},
      {R"([["a","l","p"]])", "invalid length 3, expected struct LlmProviderConfig with 9 elements",
       llm},
      {R"([["a","l","p","m"]])", "ok", llm},
      {R"([["a","l","p","m",[],[],"","",0,"x"]])",
       "invalid length 10, expected fewer elements in array", llm},
      {R"(["a"])", "invalid type: string \"a\", expected struct LlmProviderConfig", llm},
      {R"([{"id":"s","host":"h","username":"u","port":65535}])", "ok", ssh},
      {R"([{"id":"s","host":"h","username":"u","port":65536}])",
       "invalid value: integer `65536`, expected u16", ssh},
      {R"([{"id":"s","host":"h","username":"u","port":-1}])",
       "invalid value: integer `-1`, expected u16", ssh},
      {R"([{"id":"s","host":"h","username":"u","port":22.5}])",
       "invalid type: floating point `22.5`, expected u16", ssh},
      {R"([{"id":"s","host":"h","username":"u","port":"22"}])",
       "invalid type: string \"22\", expected u16", ssh},
      {R"([["s"]])", "invalid length 2, expected struct SshServerConfig with 7 elements", ssh},
      {R"([["s","l","h"]])", "invalid length 4, expected struct SshServerConfig with 7 elements",
       ssh},
      {R"([{"name":"n","transport":"stdio","enabled":null}])",
       "invalid type: null, expected a boolean", mcp},
      {R"([{"name":"n","transport":"stdio","env":{"K":1}}])",
       "invalid type: integer `1`, expected a string", mcp},
      {R"([{"name":"n","transport":"stdio","headers":[]}])",
       "invalid type: sequence, expected a map", mcp},
      {R"([{"name":"n"}])", "missing field `transport`", mcp},
      {R"({})", "ok", evo},
      {R"([true,false,1])", "ok", evo},
      {R"([true,true,1,2,3,4,5,6,true,0])", "invalid length 10, expected fewer elements in array",
       evo},
      {R"("x")", "invalid type: string \"x\", expected struct SkillEvolutionSettings", evo},
      {R"({"curator_interval_hours":-5})", "invalid value: integer `-5`, expected u32", evo},
      {R"({"a":null,"b":[1,{}],"c":"x"})", "ok", tools},
      {R"([])", "invalid type: sequence, expected a map", tools},
      {R"({"shell":true})", "ok", builtin},
      {R"({"shell":null})", "invalid type: null, expected a boolean", builtin},
  };
  // Each text is parsed first, so the reader sees the same Json a caller would pass.
  for (const auto& c : cases) EXPECT_EQ(c.read(Json::parse(c.text)), c.want) << c.text;
}

TEST(NestedSettings, MissingKeysTakeTheirDefaults) {
  // The unknown "extra" key is ignored rather than refused.
  auto llm = deserialize_llm_provider_config(
      Json::parse(R"([{"id":"a","label":"L","provider":"p","model":"m","extra":{"x":1}}])"));
  ASSERT_TRUE(llm) << llm.error();
  EXPECT_EQ(llm->at(0), (LlmProviderConfig{"a", "L", "p", "m", {}, {}, "", "", 0}));

  auto ssh =
      deserialize_ssh_server_config(Json::parse(R"([{"id":"s","host":"h","username":"u"}])"));
  ASSERT_TRUE(ssh) << ssh.error();
  // An SSH server without a port gets 22; label, password and private_key default to empty.
  EXPECT_EQ(ssh->at(0), (SshServerConfig{"s", "", "h", 22, "u", "", ""}));

  // Reads one MCP server object rather than a list; enabled defaults to true.
  auto mcp = deserialize_mcp_server_config_json(Json::parse(R"({"name":"n","transport":"sse"})"));
  ASSERT_TRUE(mcp) << mcp.error();
  EXPECT_EQ(*mcp, (McpServerConfig{"n", "sse", "", {}, "", {}, {}, true}));

  // An explicit 0 is kept, not replaced by the default of 168 seen in the written text below.
  auto evo = deserialize_skill_evolution_settings(Json::parse(R"({"curator_interval_hours":0})"));
  ASSERT_TRUE(evo) << evo.error();
  SkillEvolutionSettings want;
  want.curator_interval_hours = 0;
  EXPECT_EQ(*evo, want);
}

// Default SkillEvolutionSettings writes all nine fields. Keys inside user tool values and env maps
// come out sorted (z,a becomes a,z; B,A becomes A,B), and empty maps and lists are written as {}
// and [].
TEST(NestedSettings, WritesEveryKeyInDeclaredOrder) {
  std::string out;
  vv::json::Writer w(out);
  w.begin_object();
  vv::json::write_entry(w, "skill_evolution", SkillEvolutionSettings{});
  vv::json::write_entry<UserToolConfigs>(w, "user_tool_configs",
                                         {{"t", Json::parse(R"({"z":1,"a":null})")}});
  vv::json::write_entry<BuiltinToolEnabled>(w, "builtin_tool_enabled", {});
  vv::json::write_entry<std::vector<McpServerConfig>>(
      w, "mcp_servers",
      {McpServerConfig{
          "n", "stdio", "npx", {"-y", "pkg"}, "", {{"B", "2"}, {"A", "1"}}, {}, true}});
  vv::json::write_entry<std::vector<SshServerConfig>>(
      w, "ssh_servers", {SshServerConfig{"s", "", "", 22, "", "", ""}});
  vv::json::write_entry<std::vector<LlmProviderConfig>>(w, "llm_providers", {});
  w.end_object();
  EXPECT_EQ(out,
            R"({"skill_evolution":{"review_enabled":true,"review_every_turn":true,)"
            R"("create_skill_min_tool_calls":5,"umbrella_skill_interval_turns":10,)"
            R"("curator_interval_hours":168,"curator_min_idle_hours":2,"stale_after_days":30,)"
            R"("archive_after_days":90,"curator_llm_merge_enabled":true},)"
            R"("user_tool_configs":{"t":{"a":null,"z":1}},"builtin_tool_enabled":{},)"
            R"("mcp_servers":[{"name":"n","transport":"stdio","command":"npx","args":["-y","pkg"],)"
            R"("url":"","env":{"A":"1","B":"2"},"headers":{},"enabled":true}],)"
            R"("ssh_servers":[{"id":"s","label":"","host":"","port":22,"username":"",)"
            R"("password":"","private_key":""}],"llm_providers":[]})");

  std::string list;
  vv::json::Writer lw(list);
  // With no enclosing object, writing an empty list gives a bare "[]".
  vv::json::write<std::vector<McpServerConfig>>(lw, {});
  EXPECT_EQ(list, "[]");
}

TEST(NestedSettings, RoundTripsThroughTextAndValue) {
  // Covers quotes needing escapes and the uint32 maximum in the last field, plus a record of
  // all-empty values.
  const std::vector<LlmProviderConfig> providers = {
      {"a", "A", "openai", "gpt", {"x", "y"}, {"z"}, "sk-\"quoted\"", "https://h/v1", 4294967295u},
      {"b", "", "", "", {}, {}, "", "", 0},
  };
  // Reads back both the serialized text reparsed and the direct Value form; each must equal the
  // original.
  for (const auto& v : {Json::parse(vv::json::to_text(providers)), vv::json::to_value(providers)}) {
    auto back = deserialize_llm_provider_config(v);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, providers);
  }
}

}  // namespace
}  // namespace vv::store
