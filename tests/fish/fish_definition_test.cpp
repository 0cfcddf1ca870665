/*
 * Tests parse_fish_definition on TOML text: which keys are required, the defaults that fill the
 * rest, and which inputs are refused. Accepted definitions are checked through their JSON text
 * from vv::json::to_text, so every field and its order is covered at once. Refused inputs are
 * checked by their error code and by a fragment of their error text. The agent block has two
 * defaults: one for a missing agent key and one for an empty agent table. Inline tables and
 * section headers are expected to give the same result.
 */
#include "fish/fish_definition.hpp"

#include <gtest/gtest.h>

#include "util/json/record.hpp"

namespace vv::fish {
namespace {

// The three keys every accepted file needs; the other cases append their keys to these.
constexpr std::string_view kHead = "id = \"f\"\nname = \"F\"\ndescription = \"d\"\n";

// Reports the input and the parser's error text when parsing fails, then returns a default
// FishDefinition so the calling test can go on and fail on its own checks.
FishDefinition parsed(std::string_view text) {
  auto fish = parse_fish_definition(text);
  EXPECT_TRUE(fish) << text << "\n-> " << fish.error().text();
  return fish ? std::move(*fish) : FishDefinition{};
}

// With no agent key at all, the agent block stays zeroed (empty prompt, 0 iterations). Compare
// this with the next test, where an empty [agent] table gets real defaults.
TEST(FishDefinition, OnlyTheRequiredKeysGiveTheDefaultsAndTheEmptyAgentBlock) {
  const FishDefinition fish = parsed(kHead);
  EXPECT_EQ(vv::json::to_text(fish),
            R"({"id":"f","name":"F","description":"d","icon":"🐠","tools":[],)"
            R"("agent":{"system_prompt":"","max_iterations":0,"model":""},"settings":[],)"
            R"("builtin":false,"source":"builtin"})");
}

TEST(FishDefinition, AnAgentTableTakesTheDefaultsOfItsKeys) {
  const FishDefinition empty = parsed(std::string(kHead) + "[agent]\n");
  EXPECT_EQ(empty.agent.system_prompt, kDefaultFishSystemPrompt);
  // An agent table that leaves out max_iterations gets 30.
  EXPECT_EQ(empty.agent.max_iterations, 30u);
  EXPECT_EQ(empty.agent.model, "");
  // Inline and section forms read alike; unknown keys anywhere are skipped.
  const FishDefinition inline_form =
      parsed(std::string(kHead) +
             "version = 3\nagent = { max_iterations = 7, model = \"m\", temperature = 0.2 }\n");
  // Inline keys the table leaves out still take the table defaults, and version and temperature
  // are dropped without error.
  EXPECT_EQ(inline_form.agent.system_prompt, kDefaultFishSystemPrompt);
  EXPECT_EQ(inline_form.agent.max_iterations, 7u);
  EXPECT_EQ(inline_form.agent.model, "m");
}

// An explicit empty icon stays empty rather than falling back to the default icon. The `extra` key
// of the first setting does not appear in the output.
TEST(FishDefinition, AFullFileInSectionsAndInlineTablesReadsTheSame) {
  const std::string sections = std::string(kHead) + R"(icon = ""
tools = ["shell", "file_read"]
builtin = true
source = "skill"
[agent]
system_prompt = "p"
max_iterations = 4294967295
[[settings]]
key = "k"
label = "L"
default = "v"
placeholder = "ph"
extra = 1
[[settings.options]]
value = "a"
label = "A"
[[settings]]
key = "k2"
label = "L2"
setting_type = "select"
)";
  const std::string inline_form = std::string(kHead) + R"(icon = ""
tools = ["shell", "file_read"]
builtin = true
source = "skill"
agent = { system_prompt = "p", max_iterations = 4294967295 }
settings = [
  { key = "k", label = "L", default = "v", placeholder = "ph", extra = 1, options = [{ value = "a", label = "A" }] },
  { key = "k2", label = "L2", setting_type = "select" },
]
)";
  // The second setting shows what a setting gets when keys are left out: default and placeholder
  // become "" and options becomes []. The first setting, which has no setting_type, gets "text".
  const std::string expected =
      R"({"id":"f","name":"F","description":"d","icon":"","tools":["shell","file_read"],)"
      R"("agent":{"system_prompt":"p","max_iterations":4294967295,"model":""},)"
      R"("settings":[{"key":"k","label":"L","setting_type":"text","default":"v",)"
      R"("placeholder":"ph","options":[{"value":"a","label":"A"}]},)"
      R"({"key":"k2","label":"L2","setting_type":"select","default":"","placeholder":"",)"
      R"("options":[]}],"builtin":true,"source":"skill"})";
  EXPECT_EQ(vv::json::to_text(parsed(sections)), expected);
  EXPECT_EQ(vv::json::to_text(parsed(inline_form)), expected);
}

// Each case pairs a refused input with a fragment its error text must contain. Because find of an
// empty string returns 0, an empty fragment only checks that parsing fails. Those cases cover a
// repeated id key and an unterminated string.
TEST(FishDefinition, RejectedFiles) {
  const std::string head(kHead);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"id = \"f\"\nname = \"F\"\n", "missing field `description`"},
      {"name = \"F\"\ndescription = \"d\"\n", "missing field `id`"},
      {"id = 1\nname = \"F\"\ndescription = \"d\"\n", "invalid type for `id`"},
      {head + "tools = \"shell\"\n", "invalid type for `tools`"},
      {head + "tools = [\"a\", 1]\n", "invalid type for `tools`"},
      {head + "[agent]\nmax_iterations = 4294967296\n", "agent.max_iterations"},
      {head + "[agent]\nmax_iterations = -1\n", "agent.max_iterations"},
      {head + "[agent]\nmax_iterations = \"3\"\n", "agent.max_iterations"},
      {head + "agent = 3\n", "invalid type for `agent`"},
      {head + "source = \"User\"\n", "unknown variant `User`"},
      {head + "builtin = \"yes\"\n", "invalid type for `builtin`"},
      {head + "[[settings]]\nkey = \"k\"\n", "missing field `settings[0].label`"},
      {head + "[[settings]]\nkey = \"k\"\nlabel = \"L\"\n[[settings.options]]\nlabel = \"A\"\n",
       "missing field `settings[0].options[0].value`"},
      {head + "settings = [1]\n", "invalid type for `settings`"},
      {head + "id = \"again\"\n", ""},
      {"id = \"f\n", ""},
  };
  for (const auto& [text, needle] : cases) {
    auto fish = parse_fish_definition(text);
    // ASSERT_FALSE ends the whole test at the first accepted input, so the error accessors below
    // are never read on a success.
    ASSERT_FALSE(fish) << text;
    EXPECT_EQ(fish.error().code(), FishErrorCode::kInvalid);
    EXPECT_NE(fish.error().text().find(needle), std::string::npos)
        << text << "\n-> " << fish.error().text();
  }
}

}  // namespace
}  // namespace vv::fish
