// Reading a trial scenario from the variable's text: the built-in fallback, both JSON forms and
// the reader's messages.
#include "collab_trial/trial_scenario.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json/record.hpp"

namespace vv::pool {
namespace {

using json = nlohmann::json;

// Fills all nine role keys with placeholders. Erasing any one of them makes the reader fail with a
// missing-field message, which the `step_name` case below relies on.
json role_object(const std::string& name) {
  return {{"name", name},        {"role", "r"},         {"icon", "i"},
          {"color", "#000000"},  {"system_prompt", ""}, {"description", "d"},
          {"max_iterations", 0}, {"step_name", "s"},    {"task_label", "t"}};
}

// A complete scenario with all fourteen top-level keys. Each test copies it and then erases or
// replaces a single key, so a case's expected message can only come from that one change.
json scenario_object() {
  return {{"pool_name", "P"},
          {"project_title", "T"},
          {"goal", "G"},
          {"kickoff_phase", "lead"},
          {"kickoff_detail", "D"},
          {"kickoff_message", "@!A go"},
          {"workflow", json::array()},
          {"success_criteria", json::array({"ok"})},
          {"lead", role_object("A")},
          {"second", role_object("B")},
          {"third", role_object("C")},
          {"chain_timeout_secs", 7},
          {"poll_interval_secs", 0},
          {"quiet_polls_needed", 1}};
}

// Every reader error begins with this text. The cases below expect their own message to start
// immediately after it.
const std::string kPrefix =
    "Failed to parse TORMALIND_COLLAB_TRIAL_SPEC_JSON as TrialScenario JSON: ";

// An unset variable, an empty string, whitespace only and a text whose first byte is not valid
// UTF-8 all give the built-in scenario rather than an error.
TEST(TrialScenario, AbsentBlankOrNonUtf8ValuesGiveTheBuiltInScenario) {
  for (std::optional<std::string_view> value :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>(" \n\t \r\n"), std::optional<std::string_view>("\xff{}")}) {
    auto s = parse_trial_scenario(value);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->pool_name, "Collaboration Trial");
    EXPECT_EQ(s->lead.name, "Architect");
    EXPECT_EQ(s->third.role, "代码审查员");
    // `size()` counts bytes, so this pins the exact encoded length of the built-in kickoff
    // message; any edit to that text changes the count.
    EXPECT_EQ(s->kickoff_message.size(), 410u);
    EXPECT_EQ(s->workflow.size(), 4u);
    EXPECT_EQ(s->success_criteria.size(), 4u);
    EXPECT_EQ(s->chain_timeout_secs, 900u);
    EXPECT_EQ(s->poll_interval_secs, 5u);
    EXPECT_EQ(s->quiet_polls_needed, 2u);
  }
}

// Spaces before the JSON and a newline after it are accepted. Unknown keys are skipped both at the
// top level and inside a role.
TEST(TrialScenario, ObjectAndArrayFormsReadAlikeAndExtraKeysAreSkipped) {
  json object = scenario_object();
  object["extra"] = {1, 2};
  object["lead"]["mood"] = "calm";
  auto from_object = parse_trial_scenario("  " + object.dump() + "\n");
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(from_object->lead.name, "A");
  EXPECT_EQ(from_object->chain_timeout_secs, 7u);
  EXPECT_TRUE(from_object->workflow.empty());

  // The array form is positional: the eight leading fields, then each of the three roles as a
  // nine-element array in the key order of the loop below, then the three numbers 7, 0 and 1. Any
  // change to this order puts values into the wrong slots.
  json array = json::array();
  for (const char* key : {"pool_name", "project_title", "goal", "kickoff_phase", "kickoff_detail",
                          "kickoff_message", "workflow", "success_criteria"}) {
    array.push_back(object[key]);
  }
  for (const char* key : {"lead", "second", "third"}) {
    json role = json::array();
    for (const char* k : {"name", "role", "icon", "color", "system_prompt", "description",
                          "max_iterations", "step_name", "task_label"}) {
      role.push_back(object[key][k]);
    }
    array.push_back(role);
  }
  array.push_back(7);
  array.push_back(0);
  array.push_back(1);
  auto from_array = parse_trial_scenario(array.dump());
  ASSERT_TRUE(from_array) << from_array.error();
  // Both results are written out and compared as parsed JSON. Key order therefore does not matter,
  // and every field, not just the spot checks above, must agree.
  EXPECT_EQ(json::parse(vv::json::to_text(*from_array)),
            json::parse(vv::json::to_text(*from_object)));
}

TEST(TrialScenario, ReaderMessagesNameTheFault) {
  // `without` drops one top-level key and `with` replaces one. Both start from the full object, so
  // only that key can be at fault.
  auto without = [](const char* key) {
    json o = scenario_object();
    o.erase(key);
    return o.dump();
  };
  auto with = [](const char* key, json v) {
    json o = scenario_object();
    o[key] = std::move(v);
    return o.dump();
  };
  json no_step = scenario_object();
  no_step["second"].erase("step_name");
  json negative = scenario_object();
  negative["lead"]["max_iterations"] = -1;
  // This is a raw string because an nlohmann::json object keeps each key only once and could not
  // produce the duplicate.
  const std::string dup = R"({"pool_name":"a","pool_name":"b"})";

  struct Case {
    std::string text;
    std::string message_start;
  };
  // For `{}` the reader names `pool_name`, the first key of the scenario, not the alphabetically
  // first key. -1 does not fit the u32 `max_iterations`, and 4294967296 is one past the largest
  // u32 (4294967295). A short role array is reported against TrialZirSpec's nine elements.
  const Case cases[] = {
      {"{}", "missing field `pool_name`"},
      {without("quiet_polls_needed"), "missing field `quiet_polls_needed`"},
      {no_step.dump(), "missing field `step_name`"},
      {dup, "duplicate field `pool_name`"},
      {R"(["P","T"])", "invalid length 2, expected struct TrialScenario with 14 elements"},
      {with("lead", json::array({"A"})),
       "invalid length 1, expected struct TrialZirSpec with 9 elements"},
      {scenario_object().dump() + " x", "trailing characters at line 1 column "},
      {"\"P\"", "invalid type: string \"P\", expected struct TrialScenario"},
      {with("lead", 5), "invalid type: integer `5`, expected struct TrialZirSpec"},
      {negative.dump(), "invalid value: integer `-1`, expected u32"},
      {with("poll_interval_secs", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {with("quiet_polls_needed", 4294967296ull),
       "invalid value: integer `4294967296`, expected u32"},
      {with("chain_timeout_secs", "9"), "invalid type: string \"9\", expected u64"},
      {"{", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto s = parse_trial_scenario(c.text);
    ASSERT_FALSE(s) << c.text;
    // `rfind(x, 0)` only looks for a match at position 0, so comparing its result with 0 is a
    // starts-with check.
    EXPECT_EQ(s.error().rfind(kPrefix + c.message_start, 0), 0u) << c.text << " -> " << s.error();
  }
}

// A fifteenth value after a valid fourteen-element array is refused as trailing characters, not as
// a length error.
TEST(TrialScenario, AnArrayWithTooManyElementsFails) {
  // Fourteen good values, then one more.
  json array = json::array();
  auto full = parse_trial_scenario(scenario_object().dump());
  ASSERT_TRUE(full);
  // The values come from a read-and-write round trip of the object form, so each one, the roles
  // included, is in the form the reader itself writes.
  json values = json::parse(vv::json::to_text(*full));
  for (const char* key :
       {"pool_name", "project_title", "goal", "kickoff_phase", "kickoff_detail", "kickoff_message",
        "workflow", "success_criteria", "lead", "second", "third", "chain_timeout_secs",
        "poll_interval_secs", "quiet_polls_needed"}) {
    array.push_back(values[key]);
  }
  // The fourteen values alone must parse, so the failure below can only come from the extra
  // element.
  ASSERT_TRUE(parse_trial_scenario(array.dump()));
  array.push_back(1);
  auto over = parse_trial_scenario(array.dump());
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("trailing characters at line 1 column "), std::string::npos)
      << over.error();
}

// Only the exact text `1` keeps artifacts. Words such as true or yes, a `1` with a trailing space,
// an empty string and an unset variable all mean no.
TEST(TrialScenario, OnlyTheExactValueOneKeepsArtifacts) {
  EXPECT_TRUE(keep_trial_artifacts("1"));
  for (std::optional<std::string_view> v :
       {std::optional<std::string_view>(), std::optional<std::string_view>("true"),
        std::optional<std::string_view>("yes"), std::optional<std::string_view>("1 "),
        std::optional<std::string_view>("")}) {
    EXPECT_FALSE(keep_trial_artifacts(v));
  }
}

}  // namespace
}  // namespace vv::pool
