/*
 * Checks how the pool and fish records are written to and read from JSON. Each round-trip case
 * pairs a value with its exact expected text, which pins the field order and shows which empty
 * optionals are written as null. The reader cases pin every error message word for word, for both
 * object and positional-array input. Fish definitions are checked for the defaults filled in when
 * fields are absent, and for text errors that end with a line and column.
 */
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "store/records/fish_records.hpp"
#include "store/records/pool_inputs.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

using test::record_case;
using test::value_error;

// The expected texts keep the order in which the struct's fields are declared, and every empty
// optional is written as an explicit null rather than left out.
TEST(PoolRecords, WritersAndReadersRoundTrip) {
  PoolSummary empty;
  empty.closeout_status = "none";
  PoolSummary full{true, false, "closed", true, 1, 2, 3, 4294967295u, {"m1", "m2"}};
  // Only the id is set, so each of the nine other fields comes out as null in the expected text.
  UpdateZirInput only_id;
  only_id.id = "z";
  test::expect_round_trips({
      record_case(
          "summary without messages", empty,
          R"({"completed":false,"timed_out":false,"closeout_status":"none","requires_supervisor_closeout":false,)"
          R"("active_todos":0,"done_todos":0,"cancelled_todos":0,"blocked_todos":0,"latest_messages":[]})"),
      record_case(
          "summary", full,
          R"({"completed":true,"timed_out":false,"closeout_status":"closed","requires_supervisor_closeout":true,)"
          R"("active_todos":1,"done_todos":2,"cancelled_todos":3,"blocked_todos":4294967295,"latest_messages":["m1","m2"]})"),
      record_case(
          "create zir", CreateZirInput{"n", "r", "i", "c", "p", "d", std::nullopt, 5, 0},
          R"({"name":"n","role":"r","icon":"i","color":"c","system_prompt":"p","description":"d",)"
          R"("llm_provider_id":null,"max_iterations":5,"task_timeout_secs":0})"),
      record_case(
          "update zir", only_id,
          R"({"id":"z","name":null,"role":null,"icon":null,"color":null,"system_prompt":null,)"
          R"("description":null,"llm_provider_id":null,"max_iterations":null,"task_timeout_secs":null})"),
      record_case(
          "create todo",
          CreateZirTodoInput{"o", "t", "d", "high", std::nullopt, "pool", "user", std::nullopt, 60},
          R"({"owner_id":"o","title":"t","description":"d","priority":"high","assigned_by":null,)"
          R"("pool_session_id":"pool","source_type":"user","depends_on":null,"task_timeout_secs":60})"),
      record_case("update todo",
                  UpdateZirTodoInput{"t", std::nullopt, std::nullopt, "done", std::nullopt},
                  R"({"id":"t","title":null,"description":null,"status":"done","priority":null})"),
      record_case("pool messages page", GetPoolMessagesInput{"s", -5, std::nullopt},
                  R"({"session_id":"s","offset":-5,"limit":null})"),
      record_case(
          "send pool message", SendPoolMessageInput{"s", "user", "@all 你好", "text", "{}"},
          R"({"session_id":"s","sender_id":"user","content":"@all 你好","msg_type":"text","metadata":"{}"})"),
  });
}

// Writing the summary as an entry nests it under the given key inside an already open object and
// keeps declaration order. Going through to_value and dump instead gives the keys in alphabetical
// order, from active_todos to timed_out.
TEST(PoolRecords, SummaryEntryAndValue) {
  PoolSummary s{false, true, "timeout", false, 2, 0, 0, 1, {}};
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string_value("coordinator_timed_out");
  json::write_entry(w, "summary", s);
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"type":"coordinator_timed_out","summary":{"completed":false,"timed_out":true,"closeout_status":"timeout",)"
      R"("requires_supervisor_closeout":false,"active_todos":2,"done_todos":0,"cancelled_todos":0,"blocked_todos":1,"latest_messages":[]}})");
  EXPECT_EQ(
      json::dump(json::to_value(s)),
      R"({"active_todos":2,"blocked_todos":1,"cancelled_todos":0,"closeout_status":"timeout","completed":false,)"
      R"("done_todos":0,"latest_messages":[],"requires_supervisor_closeout":false,"timed_out":true})");
}

TEST(PoolRecords, ArgumentReaders) {
  // Each case gives the input text, the reader and the expected message, where "ok" means reading
  // succeeded. In object form an absent max_iterations is accepted but an explicit null is not,
  // while CreateZirTodoInput does take a null task_timeout_secs. In array form CreateZirInput
  // accepts six elements and rejects five or ten. UpdateZirInput accepts seven elements and
  // rejects six. A fractional limit such as 2.5 is rejected where an i64 is expected.
  struct Case {
    std::string text;
    std::string (*read)(const std::string&);
    std::string want;
  } cases[] = {
      {R"({"name":"n","role":"r","icon":"i","color":"c","system_prompt":"p","description":"d"})",
       value_error<CreateZirInput>, "ok"},
      {R"({"name":"n","role":"r","icon":"i","color":"c","system_prompt":"p","description":"d","max_iterations":null})",
       value_error<CreateZirInput>, "invalid type: null, expected u32"},
      {R"({"name":"n","role":"r","icon":"i","color":"c","systemPrompt":"p","description":"d"})",
       value_error<CreateZirInput>, "missing field `system_prompt`"},
      {R"({"name":"n","role":"r","icon":"i","color":"c","system_prompt":"p","description":"d","max_iterations":-1})",
       value_error<CreateZirInput>, "invalid value: integer `-1`, expected u32"},
      {R"(["n","r","i","c","p","d"])", value_error<CreateZirInput>, "ok"},
      {R"(["n","r","i","c","p"])", value_error<CreateZirInput>,
       "invalid length 5, expected struct CreateZirInput with 9 elements"},
      {R"(["n","r","i","c","p","d",null,1,2,3])", value_error<CreateZirInput>,
       "invalid length 10, expected fewer elements in array"},
      {R"(5)", value_error<CreateZirInput>,
       "invalid type: integer `5`, expected struct CreateZirInput"},
      {R"({"id":"z"})", value_error<UpdateZirInput>, "ok"},
      {R"({"name":"n"})", value_error<UpdateZirInput>, "missing field `id`"},
      {R"(["z",null,null,null,null,null,null])", value_error<UpdateZirInput>, "ok"},
      {R"(["z",null,null,null,null,null])", value_error<UpdateZirInput>,
       "invalid length 6, expected struct UpdateZirInput with 10 elements"},
      {R"({"owner_id":"o"})", value_error<CreateZirTodoInput>, "missing field `title`"},
      {R"(["o","t"])", value_error<CreateZirTodoInput>,
       "invalid length 2, expected struct CreateZirTodoInput with 9 elements"},
      {R"({"owner_id":"o","title":"t","task_timeout_secs":null})", value_error<CreateZirTodoInput>,
       "ok"},
      {R"(["t"])", value_error<UpdateZirTodoInput>,
       "invalid length 1, expected struct UpdateZirTodoInput with 5 elements"},
      {R"("x")", value_error<UpdateZirTodoInput>,
       "invalid type: string \"x\", expected struct UpdateZirTodoInput"},
      {R"({"session_id":"s","offset":-5})", value_error<GetPoolMessagesInput>, "ok"},
      {R"({"session_id":"s","limit":2.5})", value_error<GetPoolMessagesInput>,
       "invalid type: floating point `2.5`, expected i64"},
      {R"(["s",0])", value_error<GetPoolMessagesInput>,
       "invalid length 2, expected struct GetPoolMessagesInput with 3 elements"},
      {R"({"session_id":"s","sender_id":"u","content":"c"})", value_error<SendPoolMessageInput>,
       "ok"},
      {R"({"session_id":"s","sender_id":"u"})", value_error<SendPoolMessageInput>,
       "missing field `content`"},
      {R"(["s","u","c",null])", value_error<SendPoolMessageInput>,
       "invalid length 4, expected struct SendPoolMessageInput with 5 elements"},
      {R"(true)", value_error<SendPoolMessageInput>,
       "invalid type: boolean `true`, expected struct SendPoolMessageInput"},
      {R"(null)", value_error<GetPoolMessagesInput>,
       "invalid type: null, expected struct GetPoolMessagesInput"},
  };
  // The input text is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;

  // A six-element array leaves the three trailing fields at their defaults: no provider id, zero
  // iterations and zero timeout.
  auto create = json::from_value<CreateZirInput>(*json::parse(R"(["n","r","i","c","p","d"])"));
  ASSERT_TRUE(create);
  EXPECT_FALSE(create->llm_provider_id);
  EXPECT_EQ(create->max_iterations, 0u);
  EXPECT_EQ(create->task_timeout_secs, 0u);
  // A negative offset is kept as -5, and the absent limit reads as empty.
  auto page =
      json::from_value<GetPoolMessagesInput>(*json::parse(R"({"session_id":"s","offset":-5})"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->offset, -5);
  EXPECT_FALSE(page->limit);
}

// The minimal object has an extra "version" key, which does not stop reading and is not written
// back. Every absent field takes its default: the default icon, no tools, an agent with an empty
// prompt, zero iterations and an empty model, no settings, builtin false and source builtin.
TEST(FishRecords, DefaultsAndRoundTrip) {
  auto minimal =
      json::from_text<FishDefinition>(R"({"id":"f","name":"鱼","description":"d","version":2})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(
      json::to_text(*minimal),
      R"({"id":"f","name":"鱼","description":"d","icon":"🐠","tools":[],)"
      R"("agent":{"system_prompt":"","max_iterations":0,"model":""},"settings":[],"builtin":false,"source":"builtin"})");

  // An agent object that is present but lacks its fields gets other defaults than a missing agent:
  // the stock prompt and 30 iterations instead of an empty prompt and 0. The unknown "temperature"
  // key is ignored.
  auto empty_agent = json::from_text<FishDefinition>(
      R"({"id":"f","name":"n","description":"d","agent":{"temperature":1}})");
  ASSERT_TRUE(empty_agent);
  EXPECT_EQ(empty_agent->agent.system_prompt, kDefaultFishSystemPrompt);
  EXPECT_EQ(empty_agent->agent.max_iterations, 30u);
  EXPECT_EQ(empty_agent->agent.model, "");

  FishDefinition full;
  full.id = "f";
  full.name = "n";
  full.description = "d";
  full.icon = "";
  full.tools = {"read_file"};
  // Agent aggregate order is system_prompt, max_iterations, model. 4294967295 is the u32 maximum
  // and survives the round trip.
  full.agent = {"p", 4294967295u, "m"};
  // Setting aggregate order is key, label, setting_type, default, placeholder, options.
  full.settings = {{"k", "L", "select", "a", "", {{"a", "A"}, {"b", "B"}}}};
  full.builtin = true;
  // The enum is written as the lowercase word "skill".
  full.source = FishSource::kSkill;
  test::expect_round_trips({record_case(
      "full", full,
      R"({"id":"f","name":"n","description":"d","icon":"","tools":["read_file"],)"
      R"("agent":{"system_prompt":"p","max_iterations":4294967295,"model":"m"},)"
      R"("settings":[{"key":"k","label":"L","setting_type":"select","default":"a","placeholder":"",)"
      R"("options":[{"value":"a","label":"A"},{"value":"b","label":"B"}]}],"builtin":true,"source":"skill"})")});

  // Text errors end with the position where reading stopped. For example, the first input is 21
  // characters long and fails at column 21, its closing brace. Variant names match
  // case-sensitively, so "User" is rejected. 4294967296 is one past the u32 range.
  struct Case {
    std::string text;
    std::string want;
  } errors[] = {
      {R"({"id":"f","name":"n"})", "missing field `description` at line 1 column 21"},
      {R"({"id":"f","name":"n","description":"d","source":"User"})",
       "unknown variant `User`, expected one of `builtin`, `skill`, `user` at line 1 column 54"},
      {R"({"id":"f","name":"n","description":"d","agent":{"max_iterations":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 75"},
      {R"({"id":"f","name":"n","description":"d","settings":[{"key":"k"}]})",
       "missing field `label` at line 1 column 62"},
      {R"({"id":"f","name":"n","description":"d","settings":[{"key":"k","label":"l","options":[{"label":"x"}]}]})",
       "missing field `value` at line 1 column 98"},
      {R"({"id":"f","name":"n","description":"d","tools":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 50"},
      {R"(1)", "invalid type: integer `1`, expected struct FishDefinition at line 1 column 1"},
  };
  for (const auto& c : errors)
    EXPECT_EQ(test::text_error<FishDefinition>(c.text), c.want) << c.text;
  // A setting read without setting_type gets "text".
  auto setting = json::from_text<FishSettingDef>(R"({"key":"k","label":"l"})");
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->setting_type, "text");
  // An empty array reads as an agent config with every field defaulted, while a bare integer is no
  // setting option.
  EXPECT_EQ(test::value_error<FishAgentConfig>("[]"), "ok");
  EXPECT_EQ(test::value_error<FishSettingOption>("3"),
            "invalid type: integer `3`, expected struct FishSettingOption");
}

}  // namespace
}  // namespace vv::store
