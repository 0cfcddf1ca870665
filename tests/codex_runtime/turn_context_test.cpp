/*
 * Tests the helpers that prepare a user turn: parsing the permission mode, the attachment folder
 * of a session, the limits on user context and comment contexts, merging these with attachments
 * into one stored context JSON, composing the tagged prompt text, and saving or completing that
 * context on a user message. Most tests are tables of input and expected output; the last two run
 * against a migrated temporary database that the StoredContextTest fixture creates for each test.
 */
#include "codex_runtime/turn_context.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "store/session_store.hpp"
#include "store/store_test_support.hpp"

namespace vv::codex_runtime {
namespace {

using nlohmann::json;

// Matching is exact and case-sensitive: "full" and "full_access" give full access, and "Full",
// empty or unknown text falls back to kDefault.
TEST(TurnContext, PermissionModes) {
  const std::pair<std::string_view, PermissionLevel> cases[] = {
      {"full", PermissionLevel::kFullAccess},
      {"full_access", PermissionLevel::kFullAccess},
      {"restricted", PermissionLevel::kRestricted},
      {"Full", PermissionLevel::kDefault},
      {"", PermissionLevel::kDefault},
      {"default", PermissionLevel::kDefault},
  };
  for (const auto& [mode, level] : cases) EXPECT_EQ(parse_permission_mode(mode), level) << mode;
}

// Each character outside letters, digits and dash becomes one underscore, counted by character:
// the two Chinese characters are six UTF-8 bytes but give two underscores. The result is a folder
// under .tormalind/attachments of the workspace.
TEST(TurnContext, AttachmentFolderKeepsOnlyLettersDigitsAndDashes) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"abc-DEF-123", "abc-DEF-123"},
      {"a.b/c", "a_b_c"},
      {"../x", "___x"},
      {"会话-1", "__-1"},
  };
  for (const auto& [id, part] : cases) {
    EXPECT_EQ(workspace_attachment_path("/w", id),
              std::filesystem::path("/w/.tormalind/attachments") / part)
        << id;
  }
}

// Builds texts of an exact character count from multi-byte characters, to tell character limits
// from byte limits.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// levels counts array wrappers: nest(0) is 1 and nest(2) is [[1]].
json nest(int levels) {
  return levels == 0 ? json(1) : json::array({nest(levels - 1)});
}

// context_annotations returns the text re-serialised compactly with sorted keys when every limit
// holds, and nullopt otherwise. Per the cases: the top level is an array of objects or an object
// whose annotations, if present, is an array; at most 50 elements; strings up to 4096 characters;
// nesting up to nest(7) inside the object; keys up to 128 characters; 65 members in one object is
// too many; and the last case fails on total size although each string is under 4096.
TEST(TurnContext, UserContextIsKeptOnlyWithinItsLimits) {
  json many = json::array();
  for (int i = 0; i < 51; ++i) many.push_back({{"i", i}});
  // many holds 51 objects; dropping the last gives fifty, the largest count still accepted.
  json fifty = many;
  fifty.erase(fifty.size() - 1);
  json wide = json::object();
  for (int i = 0; i < 65; ++i) wide["k" + std::to_string(i)] = i;

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  [] \n", "[]"},
      {R"({"z":1,"annotations":[],"a":2})", R"({"a":2,"annotations":[],"z":1})"},
      {R"([{"b":1,"a":{"d":[true,null],"c":"x"}}])", R"([{"a":{"c":"x","d":[true,null]},"b":1}])"},
      {fifty.dump(), fifty.dump()},
      {many.dump(), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[", std::nullopt},
      {"5", std::nullopt},
      {R"({"annotations":3})", std::nullopt},
      {"[1]", std::nullopt},
      {json::array({{{"s", std::string(4096, 'x')}}}).dump(),
       json::array({{{"s", std::string(4096, 'x')}}}).dump()},
      {json::array({{{"s", std::string(4097, 'x')}}}).dump(), std::nullopt},
      {json::array({{{"a", nest(7)}}}).dump(), json::array({{{"a", nest(7)}}}).dump()},
      {json::array({{{"a", nest(8)}}}).dump(), std::nullopt},
      {json::array({{{std::string(128, 'k'), 1}}}).dump(),
       json::array({{{std::string(128, 'k'), 1}}}).dump()},
      {json::array({{{std::string(129, 'k'), 1}}}).dump(), std::nullopt},
      {json::array({wide}).dump(), std::nullopt},
      {json::array({{{"a", json::array({json(std::string(4000, 'x')), json(std::string(4000, 'x')),
                                        json(std::string(4000, 'x')), json(std::string(4000, 'x')),
                                        json(std::string(400, 'x'))})}}})
           .dump(),
       std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(context_annotations(text), expected) << text.substr(0, 80);
  }
  // An absent context stays absent.
  EXPECT_EQ(context_annotations(std::nullopt), std::nullopt);
}

// A valid browser comment: the selection url must equal the target uri exactly, and per the cases
// the scheme must be a lowercase https.
json browser_comment() {
  return {{"id", "c1"},
          {"comment", "把标题改大一点"},
          {"target",
           {{"type", "browser"}, {"id", "tab-1"}, {"title", "Home"}, {"uri", "https://a.test/x"}}},
          {"selection", {{"type", "page"}, {"url", "https://a.test/x"}}}};
}

// Artifact targets take point, text_range or image_region selections, and refuse page.
json artifact_comment(json selection) {
  return {{"id", "c2"},
          {"comment", "fix"},
          {"target", {{"type", "artifact"}, {"id", "art-1"}, {"title", "report.md"}}},
          {"selection", std::move(selection)}};
}

// Members are json so that the cases can pass fractional or negative numbers.
json text_range(json start, json end, json start_line, json end_line, json excerpt) {
  return {{"type", "text_range"},    {"start", start},      {"end", end},
          {"startLine", start_line}, {"endLine", end_line}, {"excerpt", excerpt}};
}

// Coordinates are fractions of the image; per the cases the region must have a positive width and
// fit within the unit square, with a small tolerance.
json region(double x, double y, double width, double height) {
  return {{"type", "image_region"}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// On success parse_comment_contexts returns the dump of the comments unchanged, so trimming and
// checks affect only validation; " browser " passes but is kept with its spaces.
TEST(TurnContext, CommentContextsAreCheckedMemberByMember) {
  // Every failed member check yields this one message, so the caller cannot tell which member was
  // wrong.
  constexpr std::string_view kInvalid = "批注结构无效或内容超出限制，请检查选区和修改要求。";
  auto with = [](json comment, std::function<void(json&)> change) {
    change(comment);
    return comment;
  };
  // Browser cases: only an exact, lowercase https uri passes; a blank id fails; the id limit is
  // 128 characters, so 128 "字" (384 bytes) pass and 129 fail; the comment is limited to 2000
  // characters and the title to 512.
  const std::pair<json, bool> cases[] = {
      {browser_comment(), true},
      {with(browser_comment(), [](json& c) { c["target"]["uri"] = "ftp://a.test/x"; }), false},
      {with(browser_comment(), [](json& c) { c["target"]["uri"] = "HTTPS://a.test/x"; }), false},
      {with(browser_comment(), [](json& c) { c["selection"]["url"] = "https://a.test/x/"; }),
       false},
      {with(browser_comment(), [](json& c) { c["target"].erase("uri"); }), false},
      {with(browser_comment(), [](json& c) { c["target"]["type"] = " browser "; }), true},
      {with(browser_comment(), [](json& c) { c["target"]["type"] = "file"; }), false},
      {with(browser_comment(), [](json& c) { c["id"] = "   "; }), false},
      // Limits count characters: 128 three-byte characters are within the id's limit.
      {with(browser_comment(), [](json& c) { c["id"] = repeat("字", 128); }), true},
      {with(browser_comment(), [](json& c) { c["id"] = repeat("字", 129); }), false},
      {with(browser_comment(), [](json& c) { c["id"] = std::string(129, 'x'); }), false},
      {with(browser_comment(), [](json& c) { c["comment"] = std::string(2001, 'x'); }), false},
      {with(browser_comment(), [](json& c) { c["target"]["title"] = std::string(513, 't'); }),
       false},
      {with(browser_comment(), [](json& c) { c["selection"]["type"] = "area"; }), false},
      {with(browser_comment(), [](json& c) { c.erase("selection"); }), false},
      {with(browser_comment(),
            [](json& c) {
              // An unknown member is accepted and kept, as the valid branch compares against the
              // unchanged comment.
              c["extra"] = {{"kept", true}};
            }),
       true},
      {artifact_comment({{"type", "page"}, {"url", "https://a.test/x"}}), false},
      {artifact_comment({{"type", "point"}, {"x", 0}, {"y", 1}}), true},
      {artifact_comment({{"type", "point"}, {"x", 0.5}, {"y", 1.5}}), false},
      {artifact_comment({{"type", "point"}, {"x", "0.5"}, {"y", 0.5}}), false},
      {artifact_comment(text_range(0, 10, 1, 2, "")), true},
      {artifact_comment(text_range(0, 10, 0, 2, "a")), false},
      {artifact_comment(text_range(0, 10, 3, 2, "a")), false},
      {artifact_comment(text_range(5, 4, 1, 1, "a")), false},
      {artifact_comment(text_range(-1, 4, 1, 1, "a")), false},
      {artifact_comment(text_range(1.5, 4, 1, 1, "a")), false},
      {artifact_comment(text_range(0, 1, 1, 1, std::string(501, 'e'))), false},
      {artifact_comment(region(0.5, 0.0, 0.5000005, 0.25)), true},
      {artifact_comment(region(0.5, 0.0, 0.6, 0.25)), false},
      {artifact_comment(region(0.5, 0.0, 0.0, 0.25)), false},
      {artifact_comment(region(0.0, 0.9, 0.2, 0.2)), false},
      {json("not an object"), false},
  };
  // Artifact cases: point coordinates must be numbers in range, integers included; text ranges
  // need whole non-negative offsets with start not after end, 1-based lines with startLine not
  // after endLine, and an excerpt of at most 500 characters, empty allowed; 0.5 plus 0.5000005
  // passes while 0.5 plus 0.6 does not.
  for (const auto& [comment, valid] : cases) {
    auto parsed = parse_comment_contexts(std::vector<json>{comment});
    if (valid) {
      ASSERT_TRUE(parsed) << comment << parsed.error();
      EXPECT_EQ(*parsed, json::array({comment}).dump()) << comment;
    } else {
      EXPECT_EQ(parsed, std::unexpected(std::string(kInvalid))) << comment;
    }
  }
}

// Absent and empty lists both give nullopt rather than an empty array. Twenty comments pass and 21
// fail with the count message; ten comments of 1900 characters each stay under the per-comment
// limit but fail together with the length message.
TEST(TurnContext, CommentContextCountAndSizeLimits) {
  using Parsed = std::expected<std::optional<std::string>, std::string>;
  EXPECT_EQ(parse_comment_contexts(std::nullopt), Parsed(std::nullopt));
  EXPECT_EQ(parse_comment_contexts(std::vector<json>{}), Parsed(std::nullopt));

  std::vector<json> twenty(20, browser_comment());
  EXPECT_TRUE(parse_comment_contexts(twenty));
  std::vector<json> twenty_one(21, browser_comment());
  EXPECT_EQ(parse_comment_contexts(twenty_one),
            std::unexpected(std::string("单轮最多添加 20 条批注。")));

  json long_comment = browser_comment();
  long_comment["comment"] = std::string(1900, 'x');
  std::vector<json> long_ones(10, long_comment);
  EXPECT_EQ(parse_comment_contexts(long_ones),
            std::unexpected(std::string("批注内容过长，请精简后重试。")));
}

// build_turn_context_json traced through the cases: one text alone is returned as given; user
// context and notes together become an object with userContext and annotations; attachments add an
// attachments array of mediaType, name and path; a user object is merged at the top level, its own
// members kept; a notes text that does not parse, or a user context of 5, makes the whole result
// nullopt, while "not json" as user context is left out.
TEST(TurnContext, StoredContextCombinesTextsAndAttachments) {
  const std::vector<ExecAttachment> one = {
      {"/w/.tormalind/attachments/s/a.png", "a.png", "image/png"}};
  const std::string attachment =
      R"({"mediaType":"image/png","name":"a.png","path":"/w/.tormalind/attachments/s/a.png"})";
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> notes;
    std::vector<ExecAttachment> attachments;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}, std::nullopt},
      {R"({"b":1})", std::nullopt, {}, R"({"b":1})"},
      {std::nullopt, R"([{"id":"c"}])", {}, R"([{"id":"c"}])"},
      {R"([{"u":1}])",
       R"([{"id":"c"}])",
       {},
       R"({"annotations":[{"id":"c"}],"userContext":[{"u":1}]})"},
      {R"([{"u":1}])", "[", {}, std::nullopt},
      {std::nullopt, std::nullopt, one, R"({"attachments":[)" + attachment + "]}"},
      {std::nullopt, R"([{"id":"c"}])", one,
       R"({"annotations":[{"id":"c"}],"attachments":[)" + attachment + "]}"},
      {R"({"z":true,"annotations":[]})", std::nullopt, one,
       R"({"annotations":[],"attachments":[)" + attachment + R"(],"z":true})"},
      {R"([{"u":1}])", R"([{"id":"c"}])", one,
       R"({"annotations":[{"id":"c"}],"attachments":[)" + attachment +
           R"(],"userContext":[{"u":1}]})"},
      {"5", std::nullopt, one, std::nullopt},
      {"not json", std::nullopt, one, R"({"attachments":[)" + attachment + "]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_turn_context_json(c.user, c.notes, c.attachments), c.expected)
        << c.user.value_or("-") << " / " << c.notes.value_or("-");
  }
}

// Blocks come in this order, each followed by an empty line: user context, annotations, explicit
// skills one per line, attachments as "- name: path", then the content.
TEST(TurnContext, TurnTextPutsTaggedBlocksBeforeTheContent) {
  const std::vector<ExecAttachment> files = {{"/w/a.txt", "a.txt", "text/plain"},
                                             {"/w/b.png", "b.png", "image/png"}};
  EXPECT_EQ(
      compose_turn_text("do it", std::vector<std::string>{"pdf", "xlsx"}, R"([{"a":1}])",
                        R"([{"id":"c"}])", files),
      "<tormalind_user_context>\n[{\"a\":1}]\n</tormalind_user_context>\n\n"
      "<tormalind_artifact_annotations>\n[{\"id\":\"c\"}]\n</tormalind_artifact_annotations>"
      "\n\n<tormalind_explicit_skills>\npdf\nxlsx\n</tormalind_explicit_skills>\n\n"
      "<tormalind_attachments>\n用户已明确附加以下文件。请直接读取这些文件完成任务，不要要求用户"
      "再次提供路径。\n- a.txt: /w/a.txt\n- b.png: /w/b.png\n</tormalind_attachments>\n\n"
      "do it");
  // Empty skill lists and blank or absent contexts add no block, so only the content remains.
  EXPECT_EQ(compose_turn_text("", std::vector<std::string>{}, "  ", std::nullopt, {}), "");
  EXPECT_EQ(compose_turn_text("x", std::nullopt, std::nullopt, " \n", {}), "x");
  // A user context that its checks refused never reaches the prompt.
  const std::string refused = "[1]";
  EXPECT_EQ(compose_turn_text("x", std::nullopt, context_annotations(refused), std::nullopt, {}),
            "x");
}

// home is declared before conn, and members are initialised in declaration order, so the temporary
// folder exists when the database is opened.
struct StoredContextTest : ::testing::Test {
  store::testing::TempHome home;
  store::Connection conn = store::testing::migrated_db(home.db_folder());

  // Creating session s1 first lets message inserts pass the foreign key on the session.
  void SetUp() override { ASSERT_TRUE(store::db_ensure_session(conn, "s1", "t", "chat")); }
  // On a store error the failure is recorded and an empty list returned, so size assertions fail
  // instead of the test crashing; the assertions treat index 0 as the first inserted message.
  std::vector<store::ChatMessage> messages() {
    auto all = store::db_recent_messages(conn, "s1", 10);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<store::ChatMessage>{};
  }
};

// With the last argument false a new user message is inserted, and an absent context is stored as
// null.
TEST_F(StoredContextTest, NewMessageCarriesItsContext) {
  ASSERT_TRUE(store_user_message_context(conn, "s1", "hello", R"({"a":1})", false));
  ASSERT_TRUE(store_user_message_context(conn, "s1", "plain", std::nullopt, false));
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[0].content, "hello");
  EXPECT_EQ(stored[0].context_json, R"({"a":1})");
  EXPECT_EQ(stored[1].context_json, std::nullopt);
  // A session that does not exist refuses the insert with the database's text.
  auto missing = store_user_message_context(conn, "nope", "x", std::nullopt, false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("FOREIGN KEY"), std::string::npos) << missing.error();
}

// With the last argument true, the context is written onto the newest message of the session, only
// when that message is a user message with the same text; otherwise the not-found message is
// returned and no row is written.
TEST_F(StoredContextTest, UpdateGoesOnlyToTheSameNewestUserMessage) {
  const std::string kNotFound = "找不到待补全附件上下文的用户消息";
  // No context to add: nothing is written and nothing is looked up.
  EXPECT_TRUE(store_user_message_context(conn, "s1", "from phone", std::nullopt, true));
  EXPECT_EQ(store_user_message_context(conn, "s1", "from phone", "{}", true),
            std::unexpected(kNotFound));

  // A user message saved without any context, which the update may then complete.
  ASSERT_TRUE(store::db_append_message(conn, "s1", "user", "from phone", std::nullopt, std::nullopt,
                                       std::nullopt));
  EXPECT_EQ(store_user_message_context(conn, "s1", "other text", "{}", true),
            std::unexpected(kNotFound));
  ASSERT_TRUE(store_user_message_context(conn, "s1", "from phone", R"({"attachments":[]})", true));
  auto stored = messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].context_json, R"({"attachments":[]})");

  // The newest message is now an assistant message with the same text, so the update is refused
  // and the count stays at 2.
  ASSERT_TRUE(store::db_append_message(conn, "s1", "assistant", "from phone", std::nullopt,
                                       std::nullopt, std::nullopt));
  EXPECT_EQ(store_user_message_context(conn, "s1", "from phone", "{}", true),
            std::unexpected(kNotFound));
  EXPECT_EQ(messages().size(), 2u);
}

}  // namespace
}  // namespace vv::codex_runtime
