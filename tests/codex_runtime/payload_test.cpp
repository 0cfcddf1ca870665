/*
 * Pins the helpers that read runtime JSON and profile files. These are the tool identity of an
 * item, plan steps, typed field readers that clamp out-of-range numbers, the market provenance
 * file and id prefix matching. Every case feeds a malformed or oddly typed value next to a
 * well-formed one, so each reader's fallback is fixed as well as its normal result.
 */
#include "codex_runtime/payload.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent_core/id_prefix.hpp"
#include "support/temp_profile.hpp"

namespace vv::codex_runtime {
namespace {

using nlohmann::json;

// Each item type maps to a fixed tool name. An mcpToolCall takes its own "tool" string, even an
// empty one, and falls back to "mcp_tool" only when the field is absent. A non-string id or a
// non-object item yields no identity.
TEST(Payload, ItemToolIdentity) {
  const std::pair<json, std::optional<ToolIdentity>> cases[] = {
      {{{"id", "1"}, {"type", "webSearch"}}, ToolIdentity{"1", "web_search"}},
      {{{"id", "2"}, {"type", "fileChange"}}, ToolIdentity{"2", "apply_patch"}},
      {{{"id", "3"}, {"type", "mcpToolCall"}, {"tool", ""}}, ToolIdentity{"3", ""}},
      {{{"id", "4"}, {"type", "mcpToolCall"}}, ToolIdentity{"4", "mcp_tool"}},
      {{{"id", "5"}, {"type", "commandExecution"}}, ToolIdentity{"5", "shell"}},
      {{{"id", "6"}, {"type", "agentMessage"}}, std::nullopt},
      {{{"id", 7}, {"type", "webSearch"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& [item, expected] : cases) EXPECT_EQ(item_tool_identity(item), expected) << item;
}

// The position is raised before each call, so a skipped non-object entry still uses up a number:
// the first real step becomes "step-2". A non-string status reads as "pending", and "inProgress"
// is rewritten as "in_progress".
TEST(Payload, PlanStepsCountEveryElement) {
  json plan = {"plain",
               {{"step", "b"}, {"status", "inProgress"}},
               {{"step", ""}, {"status", 3}},
               {{"step", "d"}, {"status", "completed"}}};
  std::vector<store::PlanItem> items;
  std::size_t position = 0;
  for (const auto& step : plan) {
    if (auto item = plan_item_from_step(step, ++position)) items.push_back(*item);
  }
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "step-2");
  EXPECT_EQ(items[0].status, "in_progress");
  EXPECT_EQ(items[1].id, "step-3");
  EXPECT_EQ(items[1].content, "");
  EXPECT_EQ(items[1].status, "pending");
  EXPECT_EQ(items[2].status, "completed");
}

// json_value_text passes strings through bare and dumps any other value. json_u32_field clamps:
// 5000000000 becomes 4294967295, while -1, the float 3.5 and a missing field all become 0.
TEST(Payload, FieldReaders) {
  EXPECT_EQ(json_value_text(json("7")), "7");
  EXPECT_EQ(json_value_text(json(7)), "7");
  EXPECT_EQ(json_value_text(json({{"a", 1}})), "{\"a\":1}");
  json v = {{"s", "x"}, {"n", 5}, {"big", 5000000000LL}, {"neg", -1}, {"f", 3.5}};
  EXPECT_EQ(json_str_field(v, "s"), "x");
  EXPECT_EQ(json_str_field(v, "n"), std::nullopt);
  EXPECT_EQ(json_str_field(json::array(), "s"), std::nullopt);
  EXPECT_EQ(json_u32_field(v, "n"), 5u);
  EXPECT_EQ(json_u32_field(v, "big"), 4294967295u);
  EXPECT_EQ(json_u32_field(v, "neg"), 0u);
  EXPECT_EQ(json_u32_field(v, "f"), 0u);
  EXPECT_EQ(json_u32_field(v, "missing"), 0u);
}

// The provenance file sits in the given root and is rewritten for each case. A non-string version
// keeps the id alone; a non-object, unparsable text or missing directory gives an empty
// provenance.
TEST(Payload, MarketProvenance) {
  test_support::TempProfile profile;
  const std::pair<std::string, MarketProvenance> cases[] = {
      {R"({"id": "a", "version": "1.0"})", {"a", "1.0"}},
      {R"({"id": "a", "version": 2})", {"a", std::nullopt}},
      {R"(["a"])", {}},
      {"not json", {}},
  };
  for (const auto& [text, expected] : cases) {
    std::ofstream(profile.root / ".velmora-market.json") << text;
    EXPECT_EQ(read_market_provenance(profile.root), expected) << text;
  }
  EXPECT_EQ(read_market_provenance(profile.root / "missing"), MarketProvenance{});
}

// Plain prefixes match in both directions ("abcd" in the id, and the whole id "abc" at the start
// of "abcXYZ"). "abcdef01-extra" is also accepted, but a differing character inside the id's
// length, as in "abcdefX", is refused.
TEST(Payload, IdPrefixMatch) {
  using agent_core::matches_id_prefix;
  EXPECT_TRUE(matches_id_prefix("abcd", "abcdef0123"));
  EXPECT_TRUE(matches_id_prefix("abcdef01-extra", "abcdef0123"));
  EXPECT_FALSE(matches_id_prefix("abcx", "abcdef0123"));
  EXPECT_FALSE(matches_id_prefix("abcdefX", "abcdef0123x"));
  EXPECT_TRUE(matches_id_prefix("abcXYZ", "abc"));
  EXPECT_FALSE(matches_id_prefix("abXYZ", "abc"));
}

}  // namespace
}  // namespace vv::codex_runtime
