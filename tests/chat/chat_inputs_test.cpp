/*
 * Checks how LegacyChatAttachment converts to and from JSON. A round trip goes through the shared
 * record helpers. A table of inputs compares the reader's result as error text, with "ok" for
 * success, covering both key spellings, unknown fields, arrays read by position, and wrong types.
 * A direct parse then shows that a snake_case-only object fills media_type and leaves the optional
 * fields empty.
 */
#include "chat/chat_inputs.hpp"

#include <gtest/gtest.h>

#include "store/record_cases.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::chat {
namespace {

using test::record_case;
using test::value_error;

TEST(ChatInputs, AttachmentRoundTrip) {
  test::expect_round_trips({
      record_case(
          "attachment", LegacyChatAttachment{"image/png", "/tmp/a.png", std::nullopt, "a.png"},
          R"({"mediaType":"image/png","path":"/tmp/a.png","data":null,"filename":"a.png"})"),
  });
}

// Each row holds a JSON text and the exact value_error result. An array of one or five elements is
// refused, while four is read.
TEST(ChatInputs, AttachmentReader) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"media_type":"text/plain"})", "ok"},
      {R"({"mediaType":"a","path":null,"nope":[1]})", "ok"},
      {R"({"mediaType":"a","media_type":"b"})", "duplicate field `mediaType`"},
      {R"({"filename":"f"})", "missing field `mediaType`"},
      {R"(["a"])", "invalid length 1, expected struct LegacyChatAttachment with 4 elements"},
      {R"(["a",null,null,null])", "ok"},
      {R"(["a",null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct LegacyChatAttachment"},
      {R"({"mediaType":1})", "invalid type: integer `1`, expected a string"},
      {R"({"mediaType":"a","data":false})", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_error<LegacyChatAttachment>(c.text), c.want) << c.text;

  // Read directly to check the field values, which value_error's text cannot show.
  auto only_snake = vv::json::from_value<LegacyChatAttachment>(
      *vv::json::parse(R"({"media_type":"text/plain"})"));
  ASSERT_TRUE(only_snake);
  EXPECT_EQ(only_snake->media_type, "text/plain");
  EXPECT_FALSE(only_snake->path || only_snake->data || only_snake->filename);
}

}  // namespace
}  // namespace vv::chat
