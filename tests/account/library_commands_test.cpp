/*
 * Tests the watch-library commands: the proxy for allow-listed library resources, media
 * resolution, image queries, and preparing a library video as a file in the configured workspace.
 * The fixture adds app state whose settings name a workspace folder with a space in it. The
 * helpers run each command to completion on the fixture runtime. Refusals are checked by message
 * and, where they must come before any traffic, by the library's unchanged request count.
 */
#include "account/library_commands.hpp"

#include <gtest/gtest.h>

#include "account/service_urls.hpp"
#include "account_fixture.hpp"
#include "state/app_state.hpp"

namespace vv::account {
namespace {

using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::FakeVideo;
namespace fs = std::filesystem;

class LibraryCommands : public LibraryFixture {
 protected:
  // The space in the workspace name is kept in every local path the commands return.
  LibraryCommands() {
    app = std::make_shared<state::AppState>();
    app->settings = std::make_shared<state::SettingsState>();
    workspace = profile.root / "work space";
    fs::create_directories(workspace);
    app->settings->lock_blocking()->workspace_root = workspace.string();
  }

  std::expected<nlohmann::json, AccountError> request(LibraryRequest r) {
    return run(watch_library_request(account, std::move(r)));
  }
  std::expected<nlohmann::json, AccountError> image(const fs::path& path) {
    return run(watch_library_image_query(account, path.string()));
  }
  std::expected<nlohmann::json, AccountError> prepare(uint64_t id,
                                                      std::optional<std::string> root = {}) {
    return run(watch_library_prepare_asset(account, app, id, std::move(root)));
  }
  // Lists files under workspace/watch-library, or none when that folder does not exist.
  std::vector<fs::path> stored_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(workspace / "watch-library")) return out;
    for (const auto& e : fs::directory_iterator(workspace / "watch-library"))
      out.push_back(e.path());
    return out;
  }

  std::shared_ptr<state::AppState> app;
  fs::path workspace;
};

TEST_F(LibraryCommands, TheProxyKeepsToItsAllowList) {
  // The route echoes the request target and answers 401 without a live library session.
  library.server().route("GET", "/api/video/v_9-x", [this](const FakeRequest& r) {
    if (!library.live_session(r)) return FakeResponse::json(401, "{}");
    return FakeResponse::json(200, R"({"id":"v_9-x","target":")" + r.target + "\"}");
  });
  // Query pairs given as b then a come out sorted and form-encoded: /api/video/v_9-x?a=x+y&b=2.
  LibraryRequest video{"video", "v_9-x", {{"b", "2"}, {"a", "x y"}}, std::nullopt};
  auto answer = request(video);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["target"], "/api/video/v_9-x?a=x+y&b=2");

  // Refused before anything is sent.
  const size_t sent = library.server().requests().size();
  struct Case {
    LibraryRequest request;
    std::string message;
  };
  // Resource names are matched case-sensitively against an allow-list. A missing id, a
  // 129-character id, a slash, non-ASCII bytes and an empty id are all refused.
  const Case refused[] = {
      {{"Video", "1", {}, std::nullopt}, "不支持的资料库操作"},
      {{"delete", "1", {}, std::nullopt}, "不支持的资料库操作"},
      {{"video", std::nullopt, {}, std::nullopt}, "资料标识无效"},
      {{"video", std::string(129, 'a'), {}, std::nullopt}, "资料标识无效"},
      {{"task", "a/b", {}, std::nullopt}, "资料标识无效"},
      {{"profile", "\xC3\xA9t\xC3\xA9", {}, std::nullopt}, "资料标识无效"},
      {{"edit", "", {}, std::nullopt}, "资料标识无效"},
  };
  for (const auto& c : refused) {
    auto r = request(c.request);
    ASSERT_FALSE(r) << c.request.resource;
    EXPECT_EQ(r.error().text(), c.message) << c.request.resource;
  }
  // None of the refused cases reached the library.
  EXPECT_EQ(library.server().requests().size(), sent);

  // Bodies go with every method; an id is ignored where the path takes none.
  for (const auto& [resource, method, path] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"scan", "POST", "/api/scan"}, {"stats", "GET", "/api/stats"}}) {
    library.server().route(method, path, [](const FakeRequest& r) {
      return FakeResponse::json(
          200,
          nlohmann::json{{"body", r.body}, {"type", r.header("Content-Type").value_or("")}}.dump());
    });
    // The echo shows the body arrived as the JSON text with Content-Type application/json on the
    // bare path, for POST and GET alike.
    auto r = request({resource, "ignored", {}, nlohmann::json{{"deep", true}}});
    ASSERT_TRUE(r) << resource << ": " << r.error().text();
    EXPECT_EQ((*r)["body"], R"({"deep":true})") << resource;
    EXPECT_EQ((*r)["type"], "application/json") << resource;
    EXPECT_EQ(library.requests_to(path).back().target, path);
  }
}

// Media is resolved as in the client: the relative address is made absolute on kLibraryBaseUrl,
// and id 0 is refused.
TEST_F(LibraryCommands, MediaIsResolvedThroughTheClient) {
  auto media = run(watch_library_media(account, 7, "download"));
  ASSERT_TRUE(media) << media.error().text();
  EXPECT_EQ((*media)["url"], std::string(kLibraryBaseUrl) + "/api/desktop/media/7");
  EXPECT_EQ(run(watch_library_media(account, 0, "cover")).error().text(), "媒体请求无效");
}

TEST_F(LibraryCommands, ImageQueries) {
  const fs::path dir = profile.root / "pictures";
  // Exactly kImageQueryMaxBytes (8388608) is accepted. The upload is a part named file with
  // filename query.jpeg, typed image/jpeg from the .JPEG extension, and it carries the library
  // cookie.
  write_file(dir / "exact.JPEG", random_bytes(kImageQueryMaxBytes, 3));
  auto sent = image(dir / "exact.JPEG");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ((*sent)["matches"], nlohmann::json({17, 23}));
  EXPECT_EQ((*sent)["received"], nlohmann::json::parse(R"([{"name":"file","filename":"query.jpeg",
      "contentType":"image/jpeg","size":8388608}])"));
  EXPECT_EQ(library.requests_to("/api/match/image").back().header("Cookie"), "watch_session=ws1");

  // One byte over the limit is refused, as is a folder named like an image, both under the size
  // message. A GIF and a name that is only .png fail the type check, and a missing file cannot be
  // read.
  write_file(dir / "big.png", random_bytes(kImageQueryMaxBytes + 1, 4));
  write_file(dir / "anim.gif", "GIF89a");
  write_file(dir / ".png", "x");
  fs::create_directories(dir / "folder.png");
  const std::pair<fs::path, std::string> refused[] = {
      {dir / "big.png", "图片不能超过 8 MB"},      {dir / "folder.png", "图片不能超过 8 MB"},
      {dir / "anim.gif", "仅支持 JPG、PNG、WebP"}, {dir / ".png", "仅支持 JPG、PNG、WebP"},
      {dir / "missing.png", "无法读取图片"},
  };
  for (const auto& [path, message] : refused) {
    auto r = image(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), message) << path;
  }

  // A 403 drops the cached library login, so the 500 that follows logs in again: two logins in
  // total.
  library.server().route("POST", "/api/match/image",
                         [](const FakeRequest&) { return FakeResponse::json(403, "{}"); });
  EXPECT_EQ(image(dir / "exact.JPEG").error().text(), "资料库登录已失效或没有权限，请重试");
  // The refused login was dropped: the next query logs in again.
  library.server().route("POST", "/api/match/image",
                         [](const FakeRequest&) { return FakeResponse::json(500, "{}"); });
  EXPECT_EQ(image(dir / "exact.JPEG").error().text(), "图片检索失败（500 Internal Server Error）");
  EXPECT_EQ(library.requests_to("/api/auth/desktop").size(), 2u);

  // Without a portal login nothing about the file is looked at.
  run(account->session.sign_out()).value();
  EXPECT_EQ(image(dir / "missing.png").error().text(), "请先登录 Velmora Vido 营销用户账号");
}

TEST_F(LibraryCommands, PreparedAssetsAreDownloadedWholeIntoTheWorkspace) {
  // 5 MiB plus 3 bytes, compared whole after the download.
  const std::string bytes = random_bytes(5 * 1024 * 1024 + 3, 11);
  library.add_video(31, FakeVideo{"clip one.mp4", bytes, "video/mp4"});
  library.add_video(32, FakeVideo{"raw.bin", "abc", std::nullopt});

  auto first = prepare(31);
  ASSERT_TRUE(first) << first.error().text();
  auto second = prepare(31, workspace.string());
  ASSERT_TRUE(second) << second.error().text();
  // Each stored name is a 36-character prefix, a dash and the video's name. Two prepares of one
  // video therefore land in different files under the canonical workspace path.
  for (const auto& r : {*first, *second}) {
    const std::string name = r["fileName"];
    EXPECT_EQ(name.size(), 36u + 1 + std::string("clip one.mp4").size());
    EXPECT_TRUE(name.ends_with("-clip one.mp4"));
    EXPECT_EQ(r["localPath"], (fs::canonical(workspace) / "watch-library" / name).string());
    EXPECT_EQ(r["mediaType"], "video/mp4");
    EXPECT_EQ(read_file(r["localPath"].get<std::string>()), bytes);
  }
  EXPECT_NE((*first)["fileName"], (*second)["fileName"]);
  // The media address is fetched without the library cookie.
  EXPECT_FALSE(library.requests_to("/api/desktop/media/31").back().header("Cookie"));

  // With no media type from the library, the result falls back to application/octet-stream.
  auto plain = prepare(32);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ((*plain)["mediaType"], "application/octet-stream");

  // A given workspace that resolves to the configured one passes.
  fs::create_directory_symlink(workspace, profile.root / "link");
  EXPECT_TRUE(prepare(32, (profile.root / "link").string()));
  EXPECT_EQ(stored_files().size(), 4u);
}

TEST_F(LibraryCommands, PrepareRefusals) {
  library.add_video(40, FakeVideo{"ok.mp4", "data", "video/mp4"});
  // Names holding .., a backslash or a drive colon, and the empty name, are all refused.
  for (const std::string name : {"../up.mp4", "a\\b.mp4", "C:x.mp4", ""}) {
    library.add_video(41, FakeVideo{name, "data", std::nullopt});
    auto r = prepare(41);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "素材文件名无效") << name;
  }
  fs::create_directories(profile.root / "elsewhere");
  // An existing folder other than the workspace and a path that does not exist get different
  // messages.
  const std::pair<std::optional<std::string>, std::string> roots[] = {
      {(profile.root / "elsewhere").string(), "请使用当前已配置的工作区"},
      {(profile.root / "missing").string(), "工作区路径无效"},
  };
  for (const auto& [root, message] : roots) {
    EXPECT_EQ(prepare(40, root).error().text(), message);
  }

  // A 410 from the media route and a body cut after 1000 of 4096 bytes both fail, and neither
  // leaves a file in watch-library.
  library.server().route_prefix("GET", "/api/desktop/media/",
                                [](const FakeRequest&) { return FakeResponse::text(410, "gone"); });
  EXPECT_EQ(prepare(40).error().text(), "下载失败（410 Gone）");
  library.server().route_prefix("GET", "/api/desktop/media/", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::text(200, std::string(4096, 'x'));
    r.cut_after = 1000;
    return r;
  });
  EXPECT_EQ(prepare(40).error().text(), "下载连接中断");
  EXPECT_TRUE(stored_files().empty());

  // "watch-library" leading out of the workspace (the folder made above stays).
  fs::remove(workspace / "watch-library");
  // With watch-library a link to a folder outside the workspace, the prepare is refused and
  // nothing is written through the link.
  fs::create_directory_symlink(profile.root / "elsewhere", workspace / "watch-library");
  EXPECT_EQ(prepare(40).error().text(), "素材目录不能指向工作区外部");
  EXPECT_TRUE(fs::is_empty(profile.root / "elsewhere"));

  // A configured workspace that no longer exists is refused before any library request.
  const size_t sent = library.server().requests().size();
  app->settings->lock_blocking()->workspace_root = (profile.root / "gone").string();
  EXPECT_EQ(prepare(40).error().text(), "工作区不存在，请先在设置中选择有效工作区");
  EXPECT_EQ(library.server().requests().size(), sent);
}

}  // namespace
}  // namespace vv::account
