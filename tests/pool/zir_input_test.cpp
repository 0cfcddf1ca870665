/*
 * Checks how CreateZirInput is written to and read from JSON. A full record must round-trip
 * through its exact snake_case text. The argument reader accepts either an object or a positional
 * array, and the case table fixes the exact error text for a null or negative max_iterations, a
 * camelCase key, an array that is too short or too long, and a bare number. A six-element array is
 * accepted, and then the trailing provider, iteration and timeout fields take their empty or zero
 * defaults.
 */
#include <gtest/gtest.h>

#include "pool/zir_roster.hpp"
#include "store/record_cases.hpp"
#include "util/json/record.hpp"

namespace vv::pool {
namespace {

using test::record_case;
using test::value_error;

TEST(ZirInputRecord, WritersAndReadersRoundTrip) {
  test::expect_round_trips({
      record_case(
          "create zir", CreateZirInput{"n", "r", "i", "c", "p", "d", std::nullopt, 5, 0},
          R"({"name":"n","role":"r","icon":"i","color":"c","system_prompt":"p","description":"d",)"
          R"("llm_provider_id":null,"max_iterations":5,"task_timeout_secs":0})"),
  });
}

TEST(ZirInputRecord, ArgumentReaders) {
  struct Case {
    std::string text;
    // Each reader turns the text into the string compared with want: "ok" when the input is
    // accepted, otherwise the parse error's message.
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
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;

  // The shortest accepted array, with six elements, is read again so the fields it leaves out can
  // be inspected.
  auto create =
      vv::json::from_value<CreateZirInput>(*vv::json::parse(R"(["n","r","i","c","p","d"])"));
  ASSERT_TRUE(create);
  EXPECT_FALSE(create->llm_provider_id);
  EXPECT_EQ(create->max_iterations, 0u);
  EXPECT_EQ(create->task_timeout_secs, 0u);
}

}  // namespace
}  // namespace vv::pool
