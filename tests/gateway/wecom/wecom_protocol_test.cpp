// The WeCom long connection's frames: answers and callbacks told apart, callbacks turned into
// records, recipients and media kinds, and the bodies the channel sends.
#include "gateway/wecom/wecom_protocol.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "util/md5.hpp"

namespace vv::gateway {
namespace {

using nlohmann::json;

// Each case pairs a frame with the errcode read from it and the "code: msg" failure it gives. Only
// an integer that fits in int64 counts as an errcode, so 1.5, "1" and 2^63 all give none. errcode
// 0 gives no failure even with an errmsg beside it.
TEST(WeComFrames, AnswerCodesAndRequestIds) {
  struct Case {
    const char* name;
    json frame;
    std::optional<std::int64_t> errcode;
    std::optional<std::string> failure;  // "code: msg"
  } cases[] = {
      {"zero", {{"errcode", 0}, {"errmsg", "bad?"}}, 0, std::nullopt},
      {"signed", {{"errcode", -1}, {"errmsg", "boom"}}, -1, "-1: boom"},
      {"no errmsg", {{"errcode", 93}}, 93, "93: unknown error"},
      {"errmsg not a string", {{"errcode", 7}, {"errmsg", 5}}, 7, "7: unknown error"},
      {"fraction", {{"errcode", 1.5}}, std::nullopt, std::nullopt},
      {"text", {{"errcode", "1"}}, std::nullopt, std::nullopt},
      {"largest signed",
       {{"errcode", std::numeric_limits<std::int64_t>::max()}},
       std::numeric_limits<std::int64_t>::max(),
       "9223372036854775807: unknown error"},
      {"past signed",
       {{"errcode", std::uint64_t{9223372036854775808ull}}},
       std::nullopt,
       std::nullopt},
      {"missing", json::object(), std::nullopt, std::nullopt},
      {"not an object", json::array({1}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wecom_errcode(c.frame), c.errcode);
    auto f = wecom_failure(c.frame);
    // A missing or non-string errmsg becomes "unknown error", as the "no errmsg" and "errmsg not a
    // string" cases show.
    EXPECT_EQ(f ? std::optional(std::to_string(f->errcode) + ": " + f->errmsg) : std::nullopt,
              c.failure);
  }

  // Whitespace is trimmed from both ends, including the ideographic space U+3000 and the tab,
  // while the space inside "ab c" stays.
  EXPECT_EQ(wecom_trimmed_req_id(json{{"headers", {{"req_id", " \u3000ab c\t"}}}}), "ab c");
  // These frames give no id: a blank req_id, a non-string one, headers that are not an object, and
  // a req_id at the top level instead of under headers.
  for (const json& f : {json{{"headers", {{"req_id", "  "}}}}, json{{"headers", {{"req_id", 4}}}},
                        json{{"headers", "x"}}, json{{"req_id", "top"}}}) {
    EXPECT_EQ(wecom_trimmed_req_id(f), std::nullopt) << f;
  }

  // Fresh request ids are random version-4 UUIDs in lowercase hex: the third group starts with 4
  // and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto a = new_wecom_req_id(), b = new_wecom_req_id();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, b);
}

// Only an aibot_event_callback whose body.event.eventtype is "disconnected_event" counts. Another
// event type, an empty body, or the same event under aibot_msg_callback does not.
TEST(WeComFrames, DisconnectedEventOnly) {
  auto event = [](json body) {
    return json{{"cmd", "aibot_event_callback"}, {"headers", {{"req_id", "e"}}}, {"body", body}};
  };
  EXPECT_TRUE(
      is_wecom_disconnected_event(event({{"event", {{"eventtype", "disconnected_event"}}}})));
  EXPECT_FALSE(is_wecom_disconnected_event(event({{"event", {{"eventtype", "enter_chat"}}}})));
  EXPECT_FALSE(is_wecom_disconnected_event(event(json::object())));
  EXPECT_FALSE(
      is_wecom_disconnected_event({{"cmd", "aibot_msg_callback"},
                                   {"body", {{"event", {{"eventtype", "disconnected_event"}}}}}}));
}

// Wraps a body as a message callback. The default req_id carries spaces, so each record shows it
// trimmed to "cb-1".
json callback(json body, json req_id = " cb-1 ") {
  return {{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", req_id}}}, {"body", body}};
}

// The base callback is a one-to-one text message with its fields padded by spaces to show
// trimming. create_time is in seconds, so 1700000000 becomes 1700000000000 ms.
TEST(WeComFrames, CallbacksBecomeRecords) {
  const json base = {{"msgid", " m-9 "},
                     {"msgtype", "text"},
                     {"from", {{"userid", " zhang "}}},
                     {"create_time", 1700000000},
                     {"text", {{"content", "  hello  "}}}};
  auto m = wecom_inbound_message(callback(base));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_id, "m-9");
  EXPECT_EQ(m->channel, "wecom");
  EXPECT_EQ(m->sender_id, "zhang");
  // With no separate name in the callback, the sender's id doubles as the name.
  EXPECT_EQ(m->sender_name, "zhang");
  EXPECT_EQ(m->text, "hello");
  EXPECT_EQ(m->reply_target, "user:zhang");
  EXPECT_EQ(m->conversation_id, "user:zhang");
  EXPECT_EQ(m->group_name, std::nullopt);
  EXPECT_FALSE(m->media);
  // routing_state keeps the trimmed callback req_id, the chat to answer and chat_type 1 for a
  // one-to-one chat.
  EXPECT_EQ(m->routing_state, (json{{"req_id", "cb-1"}, {"chatid", "zhang"}, {"chat_type", 1}}));
  EXPECT_EQ(m->timestamp_ms, 1700000000000u);
  EXPECT_FALSE(m->is_group);

  // Changes to the base callback, and what they give.
  struct Case {
    const char* name;
    json patch;                       // merged into the body; null members removed
    std::optional<std::string> text;  // nothing: no record
    // These defaults match the unpatched base, so each case states only the values its patch
    // changes.
    std::string target = "user:zhang";
    std::string message_id = "m-9";
    std::uint64_t timestamp = 1700000000000u;
  } cases[] = {
      {"blank text", {{"text", {{"content", "   "}}}}, std::nullopt},
      {"text not a string", {{"text", {{"content", 3}}}}, std::nullopt},
      {"no sender", {{"from", nullptr}}, std::nullopt},
      {"blank sender", {{"from", {{"userid", " "}}}}, std::nullopt},
      {"no msgtype", {{"msgtype", nullptr}}, std::nullopt},
      {"image", {{"msgtype", "image"}}, "[企业微信非文本消息: image]"},
      {"unknown type as received", {{"msgtype", " Mixed "}}, "[企业微信非文本消息:  Mixed ]"},
      {"group", {{"chattype", "group"}, {"chatid", " g-1 "}}, "hello", "group:g-1"},
      {"Group is one-to-one", {{"chattype", "Group"}, {"chatid", "g-1"}}, "hello"},
      {"group without chatid", {{"chattype", "group"}}, std::nullopt},
      {"no msgid", {{"msgid", nullptr}}, "hello", "user:zhang", "cb-1"},
      {"blank msgid", {{"msgid", "  "}}, "hello", "user:zhang", "cb-1"},
      {"negative time", {{"create_time", -5}}, "hello", "user:zhang", "m-9", 0},
      {"fractional time", {{"create_time", 1.5}}, "hello", "user:zhang", "m-9", 0},
      {"saturating time",
       {{"create_time", std::numeric_limits<std::uint64_t>::max() / 10}},
       "hello",
       "user:zhang",
       "m-9",
       std::numeric_limits<std::uint64_t>::max()},
  };
  // A text or sender that is missing, blank or not a string gives no record. A non-text msgtype
  // gives a placeholder naming the type exactly as received, spaces included. Only the exact
  // chattype "group" with a chatid routes to group:<chatid>. A missing or blank msgid falls back
  // to the req_id. A negative or fractional create_time gives 0. A time whose milliseconds
  // overflow 64 bits clamps to the maximum: max/10 seconds times 1000 overflows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = base;
    // Replaces whole top-level members rather than merging deeply, so a patched "from" swaps the
    // entire sender object.
    for (auto& [k, v] : c.patch.items()) {
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    auto r = wecom_inbound_message(callback(body));
    // A record exists exactly when the case expects a text; a mismatch ends the test before an
    // absent record is dereferenced.
    ASSERT_EQ(r.has_value(), c.text.has_value());
    if (!r) continue;
    EXPECT_EQ(r->text, *c.text);
    EXPECT_EQ(r->reply_target, c.target);
    EXPECT_EQ(r->conversation_id, c.target);
    EXPECT_EQ(r->message_id, c.message_id);
    EXPECT_EQ(r->timestamp_ms, c.timestamp);
    EXPECT_FALSE(r->media);
  }

  // A group callback marks the record as a group and puts chat_type 2 in routing_state.
  json group_body = base;
  group_body["chattype"] = "group";
  group_body["chatid"] = "G";
  auto group = wecom_inbound_message(callback(group_body));
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->is_group);
  EXPECT_EQ(group->routing_state, (json{{"req_id", "cb-1"}, {"chatid", "G"}, {"chat_type", 2}}));

  // A req_id that is not a string, or one that trims to nothing, rejects the whole callback even
  // though the body itself is valid.
  EXPECT_FALSE(wecom_inbound_message(callback(base, 5)));
  EXPECT_FALSE(wecom_inbound_message(callback(base, "  ")));
}

// The key is looked for under body[msgtype] in the order media_id, file_id, url. A string media_id
// wins even when empty, which leaves the record without a url. A non-string media_id falls through
// to file_id. Both "voice" and "audio" types take this path.
TEST(WeComFrames, VoiceCallbacksCarryTheirMediaKey) {
  struct Case {
    const char* name;
    std::string type;
    json holder;
    std::string text;
    std::optional<std::string> url;
  } cases[] = {
      {"media id",
       "voice",
       {{"media_id", " M1 "}, {"file_id", "F"}},
       "[语音消息: media_id=M1]",
       "wecom://voice/M1"},
      {"empty media id wins",
       "voice",
       {{"media_id", ""}, {"file_id", "F"}},
       "[语音消息]",
       std::nullopt},
      {"file id when no media id",
       "audio",
       {{"media_id", 3}, {"file_id", "F2"}},
       "[语音消息: media_id=F2]",
       "wecom://voice/F2"},
      {"url last",
       "audio",
       {{"url", "https://x/y"}},
       "[语音消息: media_id=https://x/y]",
       "wecom://voice/https://x/y"},
      {"no holder", "voice", nullptr, "[语音消息]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"msgtype", c.type}, {"from", {{"userid", "li"}}}};
    if (!c.holder.is_null()) body[c.type] = c.holder;
    auto m = wecom_inbound_message(callback(body, "v-1"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, c.text);
    ASSERT_TRUE(m->media);
    EXPECT_EQ(m->media->mime_type, "audio/unknown");
    EXPECT_EQ(m->media->url, c.url);
    EXPECT_EQ(m->media->data, std::nullopt);
    EXPECT_EQ(m->media->file_name, "wecom_voice_v-1.bin");
  }
}

// "group:" and "user:" prefixes are matched case-sensitively at the very start, and only the rest
// is trimmed. Text without a prefix, including " user:zhang" and "User:zhang", is trimmed and
// taken whole as a user id. chat_type is 2 for groups and 1 for users.
TEST(WeComFrames, Recipients) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, int>> to;
    std::string error = "";
  } cases[] = {
      {"group: g 1 ", std::pair{"g 1", 2}},
      {"user:zhang", std::pair{"zhang", 1}},
      {"zhang", std::pair{"zhang", 1}},
      {" user:zhang", std::pair{"user:zhang", 1}},
      {"User:zhang", std::pair{"User:zhang", 1}},
      {"user:", std::nullopt, "WeCom user recipient is empty"},
      {"user:  ", std::nullopt, "WeCom user recipient is empty"},
      {"group:", std::nullopt, "WeCom group recipient is empty"},
      {"", std::nullopt, "WeCom recipient is empty"},
      {" \t", std::nullopt, "WeCom recipient is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    auto r = parse_wecom_recipient(c.text);
    if (c.to) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->chat_id, c.to->first);
      EXPECT_EQ(r->chat_type, c.to->second);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Images and videos up to 10485760 bytes (10 MiB) and amr voice up to 2097152 bytes (2 MiB) keep
// their kind; one byte more falls back to a file. Anything up to 20971520 bytes (20 MiB) can go as
// a file; above that any type is refused. The MIME type is compared trimmed and
// case-insensitively, and audio other than amr is always a file.
TEST(WeComFrames, MediaKindsAndLimits) {
  using K = WeComMediaKind;
  struct Case {
    std::string mime;
    std::uint64_t size;
    std::optional<K> kind;
  } cases[] = {
      {"image/png", 10485760, K::kImage},
      {"IMAGE/PNG  ", 10, K::kImage},
      {"image/png", 10485761, K::kFile},
      {"video/mp4", 10485760, K::kVideo},
      {"video/mp4", 10485761, K::kFile},
      {"audio/amr", 2097152, K::kVoice},
      {"audio/amr", 2097153, K::kFile},
      {"Audio/AMR", 1, K::kVoice},
      {"audio/mpeg", 1, K::kFile},
      {"application/pdf", 20971520, K::kFile},
      {"", 1, K::kFile},
      {"image/png", 20971521, std::nullopt},
      {"text/plain", 20971521, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime + " " + std::to_string(c.size));
    auto k = classify_wecom_media(c.mime, c.size);
    if (c.kind) {
      ASSERT_TRUE(k);
      EXPECT_EQ(*k, *c.kind);
    } else {
      ASSERT_FALSE(k);
      // The error quotes the actual size against the fixed 20971520-byte limit.
      EXPECT_EQ(k.error().text(),
                "WeCom file is too large: " + std::to_string(c.size) + " bytes > 20971520 bytes");
    }
  }
}

TEST(WeComFrames, BodiesTheChannelSends) {
  const WeComRecipient group{"g-1", 2};
  // nlohmann::json objects keep keys sorted, so the expected text lists body, cmd and headers
  // alphabetically.
  EXPECT_EQ(
      wecom_frame_text(wecom_subscribe_frame("r1", "bot", "s3cret")),
      R"({"body":{"bot_id":"bot","secret":"s3cret"},"cmd":"aibot_subscribe","headers":{"req_id":"r1"}})");
  // A ping carries only cmd and headers, no body.
  EXPECT_EQ(wecom_frame_text(wecom_ping_frame("r2")),
            R"({"cmd":"ping","headers":{"req_id":"r2"}})");
  // An answer to a callback reuses the callback's req_id and sends the text as markdown.
  EXPECT_EQ(wecom_respond_frame("cb", "**hi**"),
            (json{{"cmd", "aibot_respond_msg"},
                  {"headers", {{"req_id", "cb"}}},
                  {"body", {{"msgtype", "markdown"}, {"markdown", {{"content", "**hi**"}}}}}}));
  // A proactive send names the chat and its chat_type in the body, since no callback req_id ties
  // it to a conversation.
  EXPECT_EQ(wecom_send_text_frame("r3", group, "x")["body"],
            (json{{"chatid", "g-1"},
                  {"chat_type", 2},
                  {"msgtype", "markdown"},
                  {"markdown", {{"content", "x"}}}}));
  // The upload init body announces the kind word, file name, total size, chunk count and the md5
  // hex of the whole content.
  EXPECT_EQ(
      wecom_upload_init_frame("r4", WeComMediaKind::kFile, "a.pdf", 5, 1, md5_hex("hello"))["body"],
      (json{{"type", "file"},
            {"filename", "a.pdf"},
            {"total_size", 5},
            {"total_chunks", 1},
            {"md5", "5d41402abc4b2a76b9719d911017c592"}}));
  // Chunk data is base64 encoded, so binary bytes such as zero and 0xff pass through the JSON
  // text.
  EXPECT_EQ(wecom_upload_chunk_frame("r5", "u", 2, std::string("\0\xff", 2))["body"],
            (json{{"upload_id", "u"}, {"chunk_index", 2}, {"base64_data", "AP8="}}));
  EXPECT_EQ(wecom_upload_finish_frame("r6", "u")["body"], (json{{"upload_id", "u"}}));
  // Only a video message gets a title, taken from the file name, and an empty description. The
  // loop below checks that the other kinds carry just media_id. None of the media bodies carry
  // chat_type.
  EXPECT_EQ(wecom_media_frame("r7", group, WeComMediaKind::kVideo, "m", "v.mp4")["body"],
            (json{{"chatid", "g-1"},
                  {"msgtype", "video"},
                  {"video", {{"media_id", "m"}, {"title", "v.mp4"}, {"description", ""}}}}));
  for (auto kind : {WeComMediaKind::kImage, WeComMediaKind::kVoice, WeComMediaKind::kFile}) {
    const std::string word(wecom_media_word(kind));
    EXPECT_EQ(wecom_media_frame("r8", group, kind, "m", "f")["body"],
              (json{{"chatid", "g-1"}, {"msgtype", word}, {word, {{"media_id", "m"}}}}));
  }
  // Bad UTF-8 in a text never stops a frame from going out.
  EXPECT_EQ(wecom_frame_text(json{{"t", std::string("a\xff")}}), "{\"t\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace vv::gateway
