// Artifact previews and copies on real files: the classification, the bounded reads, the
// workspace guard (links included) and the grants of HTML pages; the two commands through the
// dispatcher with the session's context from a real database.
#include "chat/preview_artifact.hpp"

#include <fstream>

#include "chat/chat_fixture.hpp"
#include "chat/preview_scheme.hpp"
#include "support/test_files.hpp"
#include "util/json/record.hpp"

namespace vv::chat::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The refusal text that every way out of the workspace must produce. The guard test and both
// command tests share it, so a change to the message is caught in all of them.
constexpr std::string_view kOutsideText =
    "该成果位于工作区之外。请将文件移入工作区，或在设置中明确启用“允许访问工作区以外的文件”。";

using test_support::write_file;

// Builds a workspace and a sibling folder outside it under one temporary profile, so each route
// from inside to outside can be tried against real files.
class PreviewArtifact : public ::testing::Test {
 protected:
  PreviewArtifact() {
    write_file(ws_ / "notes.txt", "hello");
    write_file(ws_ / "a b.md", "blank name");
    write_file(ws_ / "report.xlsx", "PK....");
    write_file(ws_ / "pic.PNG", "png");
    write_file(ws_ / "page.html", "<h1>page</h1>");
    write_file(out_ / "secret.txt", "secret");
    write_file(out_ / "o.html", "<p>o</p>");
    fs::create_directories(ws_ / "folder");
    // The symbolic link resolves to the outside file. The hard link lies inside the workspace by
    // path but is the same file as out/secret.txt. The guard test expects both to be refused just
    // like the outside file itself.
    fs::create_symlink(out_ / "secret.txt", ws_ / "link.txt");
    fs::create_hard_link(out_ / "secret.txt", ws_ / "hard.txt");
  }

  // Calls resolve_artifact_preview with the fixture's store, and network access is always off. The
  // workspace defaults to ws_; an empty string stands for a session with no workspace configured,
  // which the guard tests rely on.
  ChatResult<ArtifactPreview> resolve(const std::string& uri, bool allow_outside = false,
                                      std::optional<std::string> workspace = std::nullopt,
                                      bool allow_directory = false) {
    return resolve_artifact_preview(store_, uri,
                                    ArtifactAccess{.workspace = workspace.value_or(ws_.string()),
                                                   .allow_outside = allow_outside,
                                                   .allow_directory = allow_directory,
                                                   .allow_network = false});
  }
  // Collapses a result to its error text, or to "ok" on success, so refusal cases compare as plain
  // strings.
  std::string error(const std::string& uri, bool allow_outside = false,
                    std::optional<std::string> workspace = std::nullopt) {
    auto r = resolve(uri, allow_outside, workspace);
    return r ? "ok" : r.error().text();
  }

  // Declared before ws_ and out_ because their initialisers read profile_.root. Members are built
  // in declaration order, so moving this below them would read a profile not yet built.
  test_support::TempProfile profile_;
  // Canonical so that expected paths match the canonical ones the resolver reports in uri and in
  // grant roots, even when the temporary root sits behind a symbolic link.
  fs::path ws_ = fs::canonical(profile_.root) / "ws";
  fs::path out_ = fs::canonical(profile_.root) / "out";
  // The manual clock starts at the current time and is never advanced in this file, so every grant
  // made here stays valid.
  PreviewGrantStore store_{std::make_shared<platform::ManualClock>(utc_now())};
};

TEST_F(PreviewArtifact, ClassifiesByExtensionAndReadsOnlyText) {
  struct Case {
    std::string uri;
    std::string kind;
    std::optional<std::string> media_type;
    std::optional<std::string> content;
    std::string canonical_uri;
  };
  // Each case pairs an input form with the canonical path it must resolve to. The forms are a
  // plain path, the same path wrapped in spaces and a newline (which are trimmed), a file URI
  // whose %20 decodes to a space, and a folder/.. path that is normalised. The .xlsx file is
  // external, with no media type or content. The upper-case .PNG still classifies as an image, so
  // extension matching ignores case, but images carry no inline content.
  const std::vector<Case> cases = {
      {(ws_ / "notes.txt").string(), "text", "text/plain", "hello", (ws_ / "notes.txt").string()},
      {"  " + (ws_ / "notes.txt").string() + "\n", "text", "text/plain", "hello",
       (ws_ / "notes.txt").string()},
      {"file://" + ws_.string() + "/a%20b.md", "text", "text/plain", "blank name",
       (ws_ / "a b.md").string()},
      {(ws_ / "folder" / ".." / "notes.txt").string(), "text", "text/plain", "hello",
       (ws_ / "notes.txt").string()},
      {(ws_ / "report.xlsx").string(), "external", std::nullopt, std::nullopt,
       (ws_ / "report.xlsx").string()},
      {(ws_ / "pic.PNG").string(), "image", "image/png", std::nullopt, (ws_ / "pic.PNG").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = resolve(c.uri);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->media_type, c.media_type);
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->uri, c.canonical_uri);
    // size_bytes is the full size of the file on disk, taken from the canonical path.
    EXPECT_EQ(r->size_bytes, fs::file_size(c.canonical_uri));
    EXPECT_FALSE(r->truncated);
    EXPECT_FALSE(r->is_outside_workspace);
    // None of these get a preview_url, because only HTML pages receive a grant.
    EXPECT_FALSE(r->preview_url);
  }

  // A remote URI is neither trimmed nor fetched. It comes back verbatim, spaces included, as
  // external with size zero and every optional field null.
  const std::string remote = " https://example.invalid/a.html ";
  auto r = resolve(remote);
  ASSERT_TRUE(r);
  // Comparing parsed JSON ignores key order; the two checks after it pin the order separately.
  EXPECT_EQ(json::parse(vv::json::to_text(*r)),
            json::parse(R"({"kind":"external","uri":" https://example.invalid/a.html ",)"
                        R"("content":null,"media_type":null,"truncated":false,"size_bytes":0,)"
                        R"("preview_url":null,"preview_base_url":null,)"
                        R"("is_outside_workspace":false})"));
  // Keys go out in the record's order.
  EXPECT_TRUE(vv::json::to_text(*r).starts_with(R"({"kind":"external","uri":)"));
  EXPECT_TRUE(
      vv::json::to_text(*r).ends_with(R"("preview_base_url":null,"is_outside_workspace":false})"));
}

TEST_F(PreviewArtifact, TextIsCutAt1MiBAndBinaryFilesAreExternal) {
  // NUL bytes at offsets 8 and 8500 bracket the binary check. A NUL at byte 8 makes the file
  // external with no content, while a NUL at byte 8500 leaves it text, returned whole at 9000
  // bytes. So only a leading window shorter than 8500 bytes is inspected.
  std::string late_zero(9000, 'x');
  late_zero[8500] = '\0';
  write_file(ws_ / "late.txt", late_zero);
  std::string early_zero(100, 'x');
  early_zero[8] = '\0';
  write_file(ws_ / "early.txt", early_zero);
  // For 3 MiB of text, the content is cut to exactly 1 MiB (1048576 bytes) and truncated is set,
  // while size_bytes still reports the full 3145728.
  write_file(ws_ / "big.log", std::string(3u << 20, 'l'));

  auto late = resolve((ws_ / "late.txt").string());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind, "text");
  EXPECT_EQ(late->content->size(), 9000u);

  auto early = resolve((ws_ / "early.txt").string());
  ASSERT_TRUE(early);
  EXPECT_EQ(early->kind, "external");
  EXPECT_FALSE(early->media_type);
  EXPECT_FALSE(early->content);

  auto big = resolve((ws_ / "big.log").string());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->content->size(), 1u << 20);
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->size_bytes, 3u << 20);
}

TEST_F(PreviewArtifact, APageCutAt1MiBEndsOnAWholeCharacter) {
  // "é" is two bytes: the 1 MiB limit falls inside the last one.
  std::string page = std::string((1u << 20) - 1, 'a') + "é" + "tail";
  write_file(ws_ / "long.html", page);
  // The first 1048575 bytes are 'a', and byte 1048575 is the lead byte of é. Keeping it would
  // leave a broken UTF-8 sequence, so the content ends one byte short of the limit.
  auto r = resolve((ws_ / "long.html").string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(*r->content, std::string((1u << 20) - 1, 'a'));

  // A file of exactly 1 MiB fits whole: truncation starts only above the limit, not at it.
  write_file(ws_ / "exact.html", std::string(1u << 20, 'b'));
  auto exact = resolve((ws_ / "exact.html").string());
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->content->size(), 1u << 20);
}

TEST_F(PreviewArtifact, TheWorkspaceGuardRefusesEveryWayOut) {
  // These routes all return the same outside text: a direct outside path, the symbolic link, the
  // hard link, a .. path, and a file URI whose %2E%2E decodes to .. before the check. A directory
  // and a missing file each get their own text, which names the path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(out_ / "secret.txt").string(), std::string(kOutsideText)},
      {(ws_ / "link.txt").string(), std::string(kOutsideText)},
      {(ws_ / "hard.txt").string(), std::string(kOutsideText)},
      {(ws_ / ".." / "out" / "secret.txt").string(), std::string(kOutsideText)},
      {"file://" + ws_.string() + "/%2E%2E/out/secret.txt", std::string(kOutsideText)},
      {(ws_ / "folder").string(), "成果路径不是文件：" + (ws_ / "folder").string()},
      {(ws_ / "none.txt").string(), "成果文件不存在：" + (ws_ / "none.txt").string()},
  };
  for (const auto& [uri, text] : cases) EXPECT_EQ(error(uri), text) << uri;

  // %FF decodes to a byte that is not valid UTF-8, so the URI is refused with an encoding error.
  // Only the prefix of the text is fixed, because the rest varies with the input.
  EXPECT_TRUE(error("file://%FF").starts_with("成果路径编码无效：")) << error("file://%FF");
  // With outside access off, an empty workspace refuses even a file that exists. A workspace
  // folder that does not exist gives a separate error with its own fixed prefix.
  EXPECT_EQ(error((ws_ / "notes.txt").string(), false, ""),
            "尚未配置工作区，无法安全预览成果文件。");
  EXPECT_TRUE(error((ws_ / "notes.txt").string(), false, (ws_ / "gone").string())
                  .starts_with("工作区路径不可用："));

  // With outside access allowed the same files are previewed and marked.
  for (const auto& path : {out_ / "secret.txt", ws_ / "link.txt", ws_ / "hard.txt"}) {
    auto r = resolve(path.string(), true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->content, "secret");
    EXPECT_TRUE(r->is_outside_workspace);
  }
  // With outside access on, an empty workspace lets the file through, but nothing counts as
  // inside, so even a file under ws_ is marked outside.
  auto no_workspace = resolve((ws_ / "notes.txt").string(), true, "");
  ASSERT_TRUE(no_workspace);
  EXPECT_TRUE(no_workspace->is_outside_workspace);
}

TEST_F(PreviewArtifact, APageGetsAGrantForItsWorkspaceOrForItselfAlone) {
  auto inside = resolve((ws_ / "page.html").string());
  ASSERT_TRUE(inside) << inside.error().text();
  EXPECT_EQ(inside->kind, "html");
  EXPECT_EQ(inside->media_type, "text/html");
  EXPECT_EQ(inside->content, "<h1>page</h1>");
  // The origin plus its slash is 33 characters and the grant id is the next 32. The base URL is
  // those 65 characters plus a closing slash, 66 in all, and the page path follows it.
  ASSERT_TRUE(inside->preview_url);
  EXPECT_TRUE(inside->preview_url->starts_with("http://velmora-preview.localhost/"));
  EXPECT_TRUE(inside->preview_url->ends_with("/page.html"));
  EXPECT_EQ(*inside->preview_base_url, inside->preview_url->substr(0, 66));
  // Looks the id up in the store to see the grant's scope. A page inside the workspace grants the
  // whole workspace root, with no single-file restriction.
  auto grant = store_.find(inside->preview_url->substr(33, 32));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->root, ws_);
  EXPECT_FALSE(grant->file);

  // An outside page, let through by allow_outside, gets its own folder as root. It is pinned to
  // itself through grant->file, so its neighbours are not served.
  auto outside = resolve((out_ / "o.html").string(), true);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->is_outside_workspace);
  grant = store_.find(outside->preview_url->substr(33, 32));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->root, out_);
  EXPECT_EQ(grant->file, out_ / "o.html");

  // With allow_directory set, the same outside page grants its whole folder, and file is left
  // empty.
  auto folder = resolve((out_ / "o.html").string(), true, std::nullopt, true);
  ASSERT_TRUE(folder);
  grant = store_.find(folder->preview_url->substr(33, 32));
  ASSERT_TRUE(grant);
  EXPECT_FALSE(grant->file);
}

// The commands, with the session's context read from the database.
class PreviewCommands : public ChatTest {
 protected:
  // Lays out a session workspace separate from the base fixture's default workspace. Then creates
  // one session that starts with no workspace of its own.
  PreviewCommands() {
    write_file(ws_ / "notes.txt", "hello");
    write_file(ws_ / "index.html", "<link rel=stylesheet href=style.css>");
    write_file(ws_ / "style.css", "p{}");
    write_file(default_ws_ / "other.txt", "default");
    session_ = ok("create_session", {{"title", "t"}})["id"].get<std::string>();
  }
  // Points the session at ws_. The tests call this only after checking how previews behave under
  // the default workspace.
  void use_workspace() {
    auto placed =
        call("set_session_workspace", {{"sessionId", session_}, {"workspaceRoot", ws_.string()}});
    ASSERT_TRUE(placed) << placed.error();
  }

  fs::path ws_ = fs::canonical(profile_.root) / "session-ws";
  std::string session_;
};

TEST_F(PreviewCommands, ThePreviewFollowsTheSessionsWorkspaceAndServesTheGrantedPage) {
  // An unknown session id is refused by name.
  EXPECT_EQ(err("get_artifact_preview", {{"sessionId", "nope"}, {"uri", "x"}}), "会话不存在：nope");
  // Without a workspace of its own the session works in the settings' one.
  EXPECT_EQ(ok("get_artifact_preview",
               {{"sessionId", session_}, {"uri", (default_ws_ / "other.txt").string()}})["content"],
            "default");
  // ws_ is not the session's workspace yet, so its file counts as outside.
  EXPECT_EQ(
      err("get_artifact_preview", {{"sessionId", session_}, {"uri", (ws_ / "notes.txt").string()}}),
      kOutsideText);

  use_workspace();
  // After the switch the roles invert: the default workspace's file is now the outside one.
  EXPECT_EQ(err("get_artifact_preview",
                {{"sessionId", session_}, {"uri", (default_ws_ / "other.txt").string()}}),
            kOutsideText);
  // allowNetwork makes this a network grant. The style sheet is then fetched through
  // handle_preview_request, using the base URL's path after the origin, and it must carry the
  // network policy.
  const std::string text = ok_text(
      "get_artifact_preview",
      {{"sessionId", session_}, {"uri", (ws_ / "index.html").string()}, {"allowNetwork", true}});
  EXPECT_TRUE(text.starts_with(R"({"kind":"html","uri":)")) << text;
  const auto page = json::parse(text);
  const std::string base = page["preview_base_url"];
  const std::string origin = preview_grants().origin();
  ASSERT_TRUE(base.starts_with(origin + "/")) << base;
  auto css = handle_preview_request(
      preview_grants(), {"GET", base.substr(origin.size()) + "style.css", std::nullopt});
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "p{}");
  EXPECT_EQ(css.header("Content-Security-Policy"), std::string(kNetworkPreviewPolicy));

  // Outside access allowed in the settings.
  state_->settings->lock_blocking()->allow_outside_workspace = true;
  // The changed setting takes effect on the next call. The outside file is previewed and marked as
  // outside.
  auto outside = ok("get_artifact_preview",
                    {{"sessionId", session_}, {"uri", (default_ws_ / "other.txt").string()}});
  EXPECT_EQ(outside["is_outside_workspace"], true);
}

TEST_F(PreviewCommands, ACopyPassesTheSameChecksFirst) {
  use_workspace();
  const auto dest = profile_.root / "copy.txt";
  // The destination already holds a longer file. Reading back exactly "hello" shows the copy
  // replaces the whole content rather than overwriting only its start.
  write_file(dest, "an older and longer file");
  // The outside check wins over the destination check: even with a blank destination, the outside
  // text comes back.
  EXPECT_EQ(err("save_artifact_copy", {{"sessionId", session_},
                                       {"uri", (default_ws_ / "other.txt").string()},
                                       {"destination", "  "}}),
            kOutsideText);
  // A remote URI is refused even though the destination is set.
  EXPECT_EQ(err("save_artifact_copy",
                {{"sessionId", session_}, {"uri", "https://a.invalid/x"}, {"destination", "d"}}),
            "远程成果不能直接另存为本地文件。");
  // A destination made only of whitespace counts as none.
  EXPECT_EQ(
      err("save_artifact_copy",
          {{"sessionId", session_}, {"uri", (ws_ / "notes.txt").string()}, {"destination", " \t"}}),
      "请选择另存为位置。");
  // A destination in a folder that does not exist makes the write fail. The error text starts with
  // a fixed prefix, and only that prefix is checked.
  EXPECT_TRUE(err("save_artifact_copy", {{"sessionId", session_},
                                         {"uri", (ws_ / "notes.txt").string()},
                                         {"destination", (ws_ / "no" / "dir.txt").string()}})
                  .starts_with("另存成果失败："));
  // On success the command answers with the number of bytes copied: 5 for "hello".
  EXPECT_EQ(ok("save_artifact_copy", {{"sessionId", session_},
                                      {"uri", (ws_ / "notes.txt").string()},
                                      {"destination", dest.string()}}),
            5);
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
}

}  // namespace
}  // namespace vv::chat::testing
