// The input of a chat turn on real folders and files: attachment names and placement, Base64
// payloads, the turn text and context JSON, the developer instructions and the request.
#include "chat/turn_input.hpp"

#include <fstream>

#include "chat/chat_fixture.hpp"
#include "codex_runtime/thread_params.hpp"
#include "skills/skill_rows.hpp"
#include "support/test_files.hpp"

namespace vv::chat::testing {
namespace {

using codex_runtime::PermissionLevel;
using nlohmann::json;

using test_support::read_file;
using test_support::write_file;
// Builds an attachment from its four fields in declaration order: media type, path, inline data,
// display filename. It is the only helper that can leave both path and data empty, which the
// refusal cases need.
LegacyChatAttachment attachment(std::string media_type, std::optional<std::string> path,
                                std::optional<std::string> data,
                                std::optional<std::string> filename) {
  return {std::move(media_type), std::move(path), std::move(data), std::move(filename)};
}
// An inline-payload attachment with no path. The media type defaults to text/plain, which has no
// extension of its own, so a missing filename falls back to attachment.bin.
LegacyChatAttachment data_attachment(std::string data, std::optional<std::string> filename,
                                     std::string media_type = "text/plain") {
  return {.media_type = std::move(media_type),
          .path = std::nullopt,
          .data = std::move(data),
          .filename = std::move(filename)};
}
// Always text/plain with no data, so only the path on disk decides whether the file is used in
// place or copied.
LegacyChatAttachment path_attachment(const fs::path& path, std::optional<std::string> filename) {
  return {.media_type = "text/plain",
          .path = path.string(),
          .data = std::nullopt,
          .filename = std::move(filename)};
}

// Wraps the two preparation entry points over workspace ws_ and default session "s-1", so expected
// folders and names can be rebuilt from the same values.
class TurnInput : public ChatTest {
 protected:
  ChatResult<std::vector<TurnAttachment>> prepare(std::vector<LegacyChatAttachment> list,
                                                  std::string session = "s-1") {
    // The workspace is passed as given, not canonical; expectations canonicalise it through
    // folder().
    return prepare_turn_attachments(list, ws_, session);
  }
  // When preparation unexpectedly succeeds, this returns an empty string instead of touching
  // r.error(), so the caller's comparison fails instead of crashing.
  std::string error_of(std::vector<LegacyChatAttachment> list) {
    auto r = prepare(std::move(list));
    EXPECT_FALSE(r);
    return r ? "" : r.error().text();
  }
  // Copies and decoded payloads land in a per-session folder under the hidden attachments folder
  // of the canonical workspace; the part is the sanitised session id.
  fs::path folder(std::string part = "s-1") const {
    return fs::canonical(ws_) / ".tormalind" / "attachments" / part;
  }
  ChatResult<PreparedTurn> prepare_turn(TurnInputs inputs) {
    // Runs the asynchronous preparation to completion on the fixture's runtime, so each case sees
    // the database state set just before it.
    return async::block_on(runtime_, prepare_turn_request(*state_, std::move(inputs)));
  }
  // Provider and model match the ids later passed to base_developer_instructions, so expected
  // instructions are rebuilt with the same values.
  TurnInputs inputs(std::string content) {
    TurnInputs in;
    in.session_id = "s-1";
    in.content = std::move(content);
    in.workspace = ws_.string();
    in.provider_id = "velmora";
    in.model = "m-1";
    return in;
  }

  fs::path ws_ = profile_.root / "ws";
  // A sibling of ws_ under the profile root, so no path under it resolves into the workspace.
  fs::path outside_ = profile_.root / "outside";
};

// The name is the last non-blank component split on '/' only; backslashes stay in the name. A
// blank result falls back to attachment plus an extension picked by an exact lowercase media type,
// otherwise .bin. A final "." or "..", a bare "/", or an embedded NUL is refused, and the message
// quotes the raw filename.
TEST_F(TurnInput, AttachmentNames) {
  struct Case {
    std::optional<std::string> filename;
    std::string media_type;
    std::string name_or_error;
  };
  // The last row builds both strings with explicit byte counts so the embedded NUL survives; a
  // plain literal would end at it.
  const Case cases[] = {
      {"/home/u/Report 1.pdf", "application/pdf", "Report 1.pdf"},
      {"a/b/", "text/plain", "b"},
      {std::nullopt, "image/png", "attachment.png"},
      {std::nullopt, "image/jpeg", "attachment.jpg"},
      {std::nullopt, "application/pdf", "attachment.pdf"},
      {std::nullopt, "IMAGE/PNG", "attachment.bin"},
      {"  \t", "image/png", "attachment.png"},
      {"dir/  ", "application/pdf", "attachment.pdf"},
      {"../../etc/passwd", "text/plain", "passwd"},
      {"..\\..\\x.txt", "text/plain", "..\\..\\x.txt"},
      {"..", "text/plain", "附件名称无效：“..”"},
      {"a/..", "text/plain", "附件名称无效：“a/..”"},
      {".", "text/plain", "附件名称无效：“.”"},
      {"/", "text/plain", "附件名称无效：“/”"},
      {std::string("a\0b", 3), "text/plain", std::string("附件名称无效：“a\0b”", 30)},
  };
  for (const auto& c : cases) {
    auto r = attachment_name(attachment(c.media_type, std::nullopt, std::nullopt, c.filename));
    // value_or labels the rows with no filename in the failure output.
    EXPECT_EQ(r ? *r : r.error().text(), c.name_or_error) << c.filename.value_or("(none)");
  }
}

// Paths that resolve into the workspace, here through a symlink and a "..", are used in place as
// canonical paths. Files outside are copied into the session folder on every send.
TEST_F(TurnInput, FilesInsideTheWorkspaceAreUsedInPlaceOthersAreCopied) {
  write_file(ws_ / "docs/in.txt", "inside");
  fs::create_directories(profile_.root / "alias");
  // alias/docs sits outside ws_ but points into it, so the first path counts as inside only once
  // links are resolved.
  fs::create_symlink(ws_ / "docs", profile_.root / "alias/docs");
  write_file(outside_ / "out.txt", "outside");

  auto r = prepare({path_attachment(profile_.root / "alias/docs/../docs/in.txt", std::nullopt),
                    path_attachment(outside_ / "out.txt", "shown.txt"),
                    path_attachment(outside_ / "out.txt", "shown.txt")});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (TurnAttachment{fs::canonical(ws_ / "docs/in.txt").string(), "attachment.bin",
                                     "text/plain"}));
  for (int i : {1, 2}) {
    const fs::path copy((*r)[i].path);
    EXPECT_EQ(copy.parent_path(), folder());
    // A copy is named as a 36-character prefix, a hyphen, then the display name: 36 + 1 + 9 for
    // "shown.txt".
    EXPECT_EQ(copy.filename().string().size(), 36u + 1 + 9);
    EXPECT_TRUE(copy.filename().string().ends_with("-shown.txt"));
    EXPECT_EQ(read_file(copy), "outside");
    EXPECT_EQ((*r)[i].name, "shown.txt");
  }
  // The prefix differs per copy, so two sends of the same file with the same name do not overwrite
  // each other.
  EXPECT_NE((*r)[1].path, (*r)[2].path);  // two sends, two copies
  // The source is read, never moved or changed.
  EXPECT_EQ(read_file(outside_ / "out.txt"), "outside");
}

// A "data:" prefix is dropped through its comma before decoding. The session id becomes a folder
// name with '.', '/' and ':' replaced by '_', and a filename with "../" parts keeps only its last
// component.
TEST_F(TurnInput, DataIsDecodedStrictlyAndWrittenInTheSessionFolder) {
  auto r = prepare({data_attachment("data:text/plain;base64,aGk=", "a.txt"),
                    data_attachment("aGk=", "../../../escape.txt")},
                   "odd.id/with:parts");
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& a : *r) {
    EXPECT_EQ(fs::path(a.path).parent_path(), folder("odd_id_with_parts"));
    EXPECT_EQ(read_file(a.path), "hi");
  }
  EXPECT_EQ((*r)[1].name, "escape.txt");
  // The traversal name wrote nothing outside the session folder.
  EXPECT_FALSE(fs::exists(profile_.root / "escape.txt"));

  struct Case {
    std::string data;
    std::string error;
  };
  // Strict decoding refuses a length that is not a multiple of four, non-zero trailing bits,
  // spaces and characters outside the alphabet. The decoder's own message is appended. With
  // "data:,aG!=" the offset 2 counts from after the comma.
  const Case cases[] = {
      {"aGk", "附件 Base64 解码失败：Invalid input length: 3"},
      {"aGl=", "附件 Base64 解码失败：Invalid last symbol 108, offset 2."},
      {"aG k=", "附件 Base64 解码失败：Invalid symbol 32, offset 2."},
      {"data:,aG!=", "附件 Base64 解码失败：Invalid symbol 33, offset 2."},
      // "data:" without a comma at position 5 or later is decoded whole.
      {"data:aGk=", "附件 Base64 解码失败：Invalid symbol 58, offset 4."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of({data_attachment(c.data, "x.txt")}), c.error) << c.data;
  }
}

// A path that is blank after trimming counts as no path. A missing file reports the system's text,
// and a directory is refused. Each message names the attachment by its display name.
TEST_F(TurnInput, RefusalsNameTheAttachment) {
  write_file(outside_ / "a.txt", "a");
  fs::create_directories(outside_ / "dir");
  const std::string missing = (outside_ / "missing.txt").string();
  struct Case {
    LegacyChatAttachment in;
    std::string error;
  };
  const Case cases[] = {
      {attachment("text/x", std::nullopt, std::nullopt, std::nullopt),
       "附件“attachment.bin”缺少本地路径或文件数据"},
      {attachment("text/x", "  ", std::nullopt, std::nullopt),
       "附件“attachment.bin”缺少本地路径或文件数据"},
      {path_attachment(missing, "m.txt"), "无法读取已拖入的附件“m.txt”：No such file or directory"},
      {path_attachment(outside_ / "dir", "d"), "已拖入的附件“d”不是可读取的文件"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of({c.in}), c.error);

  // The first failure ends the preparation; what was placed before stays.
  EXPECT_EQ(error_of({path_attachment(outside_ / "a.txt", "a.txt"),
                      attachment("x", std::nullopt, std::nullopt, std::nullopt)}),
            "附件“attachment.bin”缺少本地路径或文件数据");
  // The one entry left is the copy of a.txt made before the second attachment failed; earlier
  // refused cases placed nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

  // A workspace that cannot be made is reported with the system's text.
  write_file(profile_.root / "blocker", "");
  // The workspace path runs through a regular file, so creating it fails and the bare system text
  // comes back with no prefix.
  auto r =
      prepare_turn_attachments({data_attachment("aGk=", "x")}, profile_.root / "blocker/ws", "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Not a directory");
}

// The session folder is a symlink resolving outside the workspace. It is refused before anything
// is written, and the message shows the link's own path under the canonical workspace.
TEST_F(TurnInput, AnAttachmentsFolderLeadingOutOfTheWorkspaceIsRefused) {
  fs::create_directories(ws_ / ".tormalind/attachments");
  fs::create_directories(outside_);
  fs::create_symlink(outside_, ws_ / ".tormalind/attachments/s-1");
  EXPECT_EQ(
      error_of({data_attachment("aGk=", "x.txt")}),
      "附件目录不在工作区内：" + (fs::canonical(ws_) / ".tormalind/attachments/s-1").string());
  EXPECT_TRUE(fs::is_empty(outside_));
}

// Skills, user context and attachments each put a tagged block and a blank line before the
// content. User context is trimmed, parsed and dumped again with sorted keys. A context over the
// size limit (16,390 bytes here) or with 51 annotations is dropped without error, and context_json
// stays empty. An empty skill list adds nothing.
TEST_F(TurnInput, TurnTextAndContextJson) {
  struct Case {
    std::string name;
    std::function<void(TurnInputs&)> set;
    std::string text;
    std::optional<std::string> context_json;
  };
  const std::string content = "请总结";
  const Case cases[] = {
      {"no side inputs", [](TurnInputs&) {}, content, std::nullopt},
      {"skills",
       [](TurnInputs& in) {
         in.explicit_skills = std::vector<std::string>{"a", "b"};
       },
       "<tormalind_explicit_skills>\na\nb\n</tormalind_explicit_skills>\n\n" + content,
       std::nullopt},
      {"empty skill list", [](TurnInputs& in) { in.explicit_skills = std::vector<std::string>{}; },
       content, std::nullopt},
      {"user context", [](TurnInputs& in) { in.user_context = R"(  [{"b":1,"a":"x"}] )"; },
       "<tormalind_user_context>\n[{\"a\":\"x\",\"b\":1}]\n</tormalind_user_context>\n\n" + content,
       R"([{"a":"x","b":1}])"},
      {"user context over the size limit",
       [](TurnInputs& in) { in.user_context = "[{\"a\":\"" + std::string(16380, 'x') + "\"}]"; },
       content, std::nullopt},
      {"user context with 51 annotations",
       [](TurnInputs& in) {
         json list = json::array();
         for (int i = 0; i < 51; ++i) list.push_back({{"i", i}});
         in.user_context = list.dump();
       },
       content, std::nullopt},
      {"attachment",
       [](TurnInputs& in) {
         in.attachments = {data_attachment("aGk=", "n.txt"), data_attachment("aGk=", "m.txt")};
       },
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto in = inputs(content);
    c.set(in);
    auto r = prepare_turn(std::move(in));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    // The attachment case is checked apart from the table because its copy paths are only known
    // after preparation.
    if (c.name != "attachment") {
      EXPECT_EQ(r->request.text, c.text) << c.name;
      EXPECT_EQ(r->context_json, c.context_json) << c.name;
      continue;
    }
    const auto& files = r->request.attachments;
    ASSERT_EQ(files.size(), 2u);
    // Attachments list "name: path" in input order; context_json holds mediaType, name and path
    // for each, keys sorted by the dump.
    EXPECT_EQ(r->request.text,
              "<tormalind_attachments>\n用户已明确附加以下文件。请直接读取这些文件完成任务，不要"
              "要求用户再次提供路径。\n- n.txt: " +
                  files[0].path + "\n- m.txt: " + files[1].path + "\n</tormalind_attachments>\n\n" +
                  content);
    EXPECT_EQ(r->context_json,
              json({{"attachments",
                     {{{"mediaType", "text/plain"}, {"name", "n.txt"}, {"path", files[0].path}},
                      {{"mediaType", "text/plain"}, {"name", "m.txt"}, {"path", files[1].path}}}}})
                  .dump());
  }

  auto in = inputs(content);
  // Unlike the user-context limits, which only drop the block, more than 20 comment contexts
  // refuse the whole turn.
  in.comment_contexts = std::vector<json>(21, json::object());
  auto refused = prepare_turn(std::move(in));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "单轮最多添加 20 条批注。");
}

// The instructions are the base text, then the self-improvement note only while that skill row
// exists and is enabled, then the persona line for a non-blank persona id. The id is inserted
// untrimmed, hence the two spaces before "z-7".
TEST_F(TurnInput, DeveloperInstructionsAndTheRequest) {
  const std::string base = codex_runtime::base_developer_instructions("velmora", "m-1");
  const std::string self =
      "\n已启用 self-improvement-codex：用户纠正了长期偏好，或非显而易见的问题已修复并验证时，"
      "先调用 Tormalind MCP memory_search 去重；仅在确有新且持久的教训时调用 memory_append。"
      "不要建立 .learnings 等第二记忆库，不要保存密钥或一次性任务进度。"
      "只有工具确认写入后才向用户报告已记住。";
  const std::string persona =
      "\n当前用户选择的人员/角色 ID 是  z-7。在 Tormalind MCP "
      "人员能力可用时读取其职责并按该角色执行。";
  struct Case {
    const char* skill_sql;  // applied before the case
    std::optional<std::string> persona;
    std::string expected;
  };
  const Case cases[] = {
      {"", std::nullopt, base},
      {"", " \t", base},
      {"", " z-7", base + persona},
      {"UPDATE skills SET enabled = 0", std::nullopt, base},
      {"UPDATE skills SET enabled = 1", " z-7", base + self + persona},
      {"DROP TABLE skills", std::nullopt, base},  // a failed look-up counts as absent
  };
  // The skill starts disabled, so the first cases check that a present but disabled skill adds
  // nothing.
  with_db([](store::Connection& conn) {
    ASSERT_TRUE(skills::upsert_skill(conn, "self-improvement-codex", "s", "d", "", std::nullopt));
    store::testing::exec(conn, "UPDATE skills SET enabled = 0");
  });
  for (const auto& c : cases) {
    // The SQL steps accumulate: an empty step keeps the table as the previous case left it, so the
    // order of the rows matters.
    if (*c.skill_sql) exec(c.skill_sql);
    auto in = inputs("x");
    in.persona_zir_id = c.persona;
    auto r = prepare_turn(std::move(in));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->request.developer_instructions, c.expected) << c.skill_sql;
  }

  // The sandbox depends on both fields: restricted gives 0 even with outside access allowed,
  // default gives 1 or 2 by the outside flag, and full access without it gives 1.
  struct Level {
    PermissionLevel permission;
    bool outside;
    uint8_t sandbox;
  };
  const Level levels[] = {{PermissionLevel::kRestricted, true, 0},
                          {PermissionLevel::kDefault, false, 1},
                          {PermissionLevel::kDefault, true, 2},
                          {PermissionLevel::kFullAccess, false, 1}};
  for (const auto& l : levels) {
    auto in = inputs("x");
    in.permission = l.permission;
    in.allow_outside_workspace = l.outside;
    // Confirmation of tool calls is copied as given; shell confirmation is never set here, so it
    // stays false.
    in.confirm_mcp_tool_calls = true;
    auto r = prepare_turn(std::move(in));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request.sandbox, l.sandbox);
    EXPECT_EQ(r->request.permission, l.permission);
    EXPECT_EQ(r->request.workspace, ws_.string());
    EXPECT_EQ(r->request.provider_id, "velmora");
    EXPECT_EQ(r->request.model, "m-1");
    EXPECT_TRUE(r->request.confirm_mcp_tool_calls);
    EXPECT_FALSE(r->request.confirm_shell_commands);
  }
}

}  // namespace
}  // namespace vv::chat::testing
