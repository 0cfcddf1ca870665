// iLink message objects as the WeChat listener reads them: which become records, their text,
// ids, conversation keys and reply targets, and the voice placeholder.
#include "gateway/wechat/wechat_inbound.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vv::gateway::wechat {
namespace {

using nlohmann::json;

// Builds a valid user message: type 1, from "u1", id 7, with the given items. `extra` is merged
// last through update, so its keys replace the defaults (message_type 2 makes a bot's message) or
// add new ones such as session_id.
json message(json items, json extra = json::object()) {
  json m = {{"message_type", 1},
            {"from_user_id", "u1"},
            {"message_id", 7},
            {"item_list", std::move(items)}};
  m.update(extra);
  return m;
}
json text_item(const std::string& text) {
  return {{"type", 1}, {"text_item", {{"text", text}}}};
}

// Each case spoils one field of an otherwise valid message, and parse_wechat_message must return
// nothing for every one. message_type must be the integer 1 (the string "1" and the float 1.0 are
// refused), the sender a non-empty string, item_list a non-empty array, and the message itself an
// object.
TEST(WeChatInbound, OnlyUsersMessagesWithContentBecomeRecords) {
  struct Case {
    std::string name;
    json message;
  } ignored[] = {
      {"a bot's message", message({text_item("x")}, {{"message_type", 2}})},
      {"type as a string", message({text_item("x")}, {{"message_type", "1"}})},
      {"type as a fraction", message({text_item("x")}, {{"message_type", 1.0}})},
      {"empty sender", message({text_item("x")}, {{"from_user_id", ""}})},
      {"sender not a string", message({text_item("x")}, {{"from_user_id", 5}})},
      {"no item list", json{{"message_type", 1}, {"from_user_id", "u1"}}},
      {"item list not an array", message(json::object())},
      {"empty item list", message(json::array())},
      {"not an object", json::array({1, 2})},
  };
  for (const auto& c : ignored) {
    // Names the case in any failure message, since the loop shares one set of assertions.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_wechat_message(c.message));
  }
}

// The cases walk the text rules in order. Only the first text item is looked at, and a blank one
// falls through: " ", "later" and an image give the image label. A voice text is trimmed and
// prefixed, and is found by type 3, by a speech_item member or on the item itself. A voice item
// wins over an image in any position, and an image wins over a file. Any other type is named by
// number, and a non-numeric type reads as 0. A non-blank text item wins over a blank voice.
TEST(WeChatInbound, TextFollowsTheFirstRuleThatApplies) {
  // Whitespace-only text counts as no transcription, so this item turns into the placeholder voice
  // record.
  const json voice_blank = {{"type", 3}, {"voice_item", {{"text", "   "}}}};
  struct Case {
    std::string name;
    json items;
    std::string text;
    bool placeholder;
  } cases[] = {
      {"text kept with its spaces", {text_item("  hi there ")}, "  hi there ", false},
      {"only the first text item counts",
       {text_item(" "), text_item("later"), {{"type", 2}}},
       "[图片消息]",
       false},
      {"voice transcription trimmed",
       {{{"type", 3}, {"voice_item", {{"text", " word "}}}}},
       "[语音消息] word",
       false},
      {"voice found by member, speech text",
       {{{"type", 9}, {"speech_item", {{"text", "hey"}}}}},
       "[语音消息] hey",
       false},
      {"voice text on the item itself", {{{"type", 3}, {"text", "own"}}}, "[语音消息] own", false},
      {"voice without text", {voice_blank}, "[语音消息]", true},
      {"voice wins over image", {{{"type", 2}}, voice_blank}, "[语音消息]", true},
      {"image", {{{"type", 2}}, {{"type", 4}}}, "[图片消息]", false},
      {"file", {{{"type", 5}}, {{"type", 4}}}, "[文件消息]", false},
      {"other type", {{{"type", 7}}}, "[微信非文本消息: type=7]", false},
      {"type not a number", {{{"type", "x"}}}, "[微信非文本消息: type=0]", false},
      {"a blank voice beside a text", {text_item("hi"), voice_blank}, "hi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = parse_wechat_message(message(c.items));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text, c.text);
    if (c.placeholder) {
      ASSERT_TRUE(record->media);
      EXPECT_EQ(record->media->mime_type, "audio/unknown");
      EXPECT_EQ(record->media->url, "wechat://message/7");
      EXPECT_FALSE(record->media->data);
      EXPECT_EQ(record->media->file_name, "wechat_voice_7.bin");
    } else {
      EXPECT_FALSE(record->media);
    }
  }
}

// Direct message: the numeric id is written in decimal, and the sender keeps its spaces in every
// field. The reply target is sender, "|", context token. routing_state carries an empty session_id
// when the message has none.
TEST(WeChatInbound, IdsConversationsAndReplyTargets) {
  auto dm = parse_wechat_message(message({text_item("x")}, {{"message_id", 123456789012u},
                                                            {"context_token", "ct"},
                                                            {"create_time_ms", 1700000000123u},
                                                            {"from_user_id", " u1 "}}));
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->message_id, "123456789012");
  EXPECT_EQ(dm->channel, "wechat");
  EXPECT_EQ(dm->sender_id, " u1 ");
  EXPECT_EQ(dm->sender_name, " u1 ");
  EXPECT_EQ(dm->reply_target, " u1 |ct");
  EXPECT_EQ(dm->conversation_id, "dm: u1 ");
  EXPECT_FALSE(dm->group_name);
  EXPECT_FALSE(dm->is_group);
  EXPECT_EQ(dm->timestamp_ms, 1700000000123u);
  EXPECT_EQ(*dm->routing_state, (json{{"context_token", "ct"},
                                      {"from_user_id", " u1 "},
                                      {"item_list", {text_item("x")}},
                                      {"session_id", ""}}));

  // A session_id makes a group record keyed "group:g1". An empty context token leaves the reply
  // target as the bare sender with no "|". A negative create_time_ms is replaced by the current
  // time.
  auto group = parse_wechat_message(message({text_item("x")}, {{"message_id", "m-9"},
                                                               {"session_id", "g1"},
                                                               {"context_token", ""},
                                                               {"create_time_ms", -5}}));
  ASSERT_TRUE(group);
  EXPECT_EQ(group->message_id, "m-9");
  EXPECT_EQ(group->reply_target, "u1");
  EXPECT_EQ(group->conversation_id, "group:g1");
  EXPECT_EQ(group->group_name, "g1");
  EXPECT_TRUE(group->is_group);
  EXPECT_GT(group->timestamp_ms, 1700000000000u);  // the current time

  // An id that is empty, negative, null or fractional is replaced by a random version-4 UUID in
  // lower-case hex. The regex pins the version digit to 4 and the variant digit to 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const json& id : {json(""), json(-3), json(nullptr), json(1.5)}) {
    auto r = parse_wechat_message(message({text_item("x")}, {{"message_id", id}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::regex_match(r->message_id, uuid)) << id << " -> " << r->message_id;
  }
}

// parse_wechat_updates gives the "msgs" list in its order, skipping the bot's message, and then
// the single "msg". Members of the wrong type, or a batch that is not an object, give no records.
TEST(WeChatInbound, ABatchGivesItsListFirstThenItsSingleMessage) {
  json batch = {{"msg", message({text_item("single")}, {{"message_id", 3}})},
                {"msgs",
                 {message({text_item("one")}, {{"message_id", 1}}),
                  message({text_item("bot")}, {{"message_type", 2}}),
                  message({text_item("two")}, {{"message_id", 2}})}}};
  std::vector<std::string> texts;
  for (const auto& r : parse_wechat_updates(batch)) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "single"}));
  EXPECT_TRUE(parse_wechat_updates(json{{"msgs", json::object()}, {"msg", json::array()}}).empty());
  EXPECT_TRUE(parse_wechat_updates(json::array()).empty());
}

}  // namespace
}  // namespace vv::gateway::wechat
