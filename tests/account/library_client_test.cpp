/*
 * Tests the library client under a portal sign-in: the login with the portal token and the cached
 * library cookie. It also covers errors on answers it cannot use, refusal of a session taken under
 * an older portal login, and checks on media addresses. Each test starts from LibraryFixture,
 * signed in and with the token allowed on the library.
 */
#include "account/library_client.hpp"

#include <gtest/gtest.h>

#include <future>

#include "account_fixture.hpp"
#include "net/service_urls.hpp"
#include "support/fake_asset_library.hpp"

namespace vv::account {
namespace {

using test_support::FakeRequest;
using test_support::FakeResponse;

class LibraryClient : public LibraryFixture {
 protected:
  // A plain GET with an empty query and no body. Every argument is built as a named local before
  // the co_await.
  async::Task<std::expected<nlohmann::json, AccountError>> get(std::string path) {
    std::map<std::string, std::string> query;
    std::optional<nlohmann::json> body;
    std::string method = "GET";
    co_return co_await library_json_request(*account, std::move(method), std::move(path),
                                            std::move(query), std::move(body));
  }
};

// The first call logs in once at /api/auth/desktop with the portal token as a Bearer header, then
// sends the library cookie it got back. A second call reuses it, so the login count stays 1.
TEST_F(LibraryClient, LogsInOnceWithThePortalTokenAndSendsTheLibraryCookie) {
  auto me = run(get("/api/auth/me"));
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ((*me)["username"], "ana");
  auto logins = library.requests_to("/api/auth/desktop");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(library.requests_to("/api/auth/me").back().header("Cookie"), "watch_session=ws1");
  // The cached login serves the next request.
  ASSERT_TRUE(run(get("/api/auth/me")));
  EXPECT_EQ(library.requests_to("/api/auth/desktop").size(), 1u);
}

// After the library forgets its sessions, the 401 drops the cached login. The following call logs
// in again, making two logins.
TEST_F(LibraryClient, ARefusedSessionIsDroppedAndTheNextCallLogsInAgain) {
  ASSERT_TRUE(run(get("/api/auth/me")));
  library.drop_sessions();
  auto refused = run(get("/api/auth/me"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "资料库登录已失效或没有权限（401 Unauthorized）");
  ASSERT_TRUE(run(get("/api/auth/me")));
  EXPECT_EQ(library.requests_to("/api/auth/desktop").size(), 2u);
}

// A 302 is reported rather than followed, and an empty 200 body is an invalid format. A body cut
// after 5 bytes reads as a broken connection.
TEST_F(LibraryClient, AnswersThatAreNotUsable) {
  auto& s = library.server();
  s.route("GET", "/moved", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::text(302, "");
    r.headers.emplace_back("Location", "/api/auth/me");
    return r;
  });
  s.route("GET", "/empty", [](const FakeRequest&) { return FakeResponse::json(200, ""); });
  s.route("GET", "/cut", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::json(200, R"({"a":"0123456789"})");
    r.cut_after = 5;
    return r;
  });
  const std::pair<std::string, std::string> cases[] = {
      {"/moved", "资料库请求失败（302 Found）"},
      {"/empty", "资料库返回格式无效"},
      {"/cut", "资料库连接中断，请稍后重试"},
  };
  for (const auto& [path, message] : cases) {
    auto r = run(get(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), message) << path;
  }
}

// A watch_session value of non-ASCII bytes beside an unrelated cookie counts as no login, and a
// 403 is reported with its status. After portal sign-out the call refuses with the sign-in
// message.
TEST_F(LibraryClient, LoginRefusals) {
  library.server().route("POST", "/api/auth/desktop", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::json(200, "{}");
    r.headers.emplace_back("Set-Cookie", "watch_session=\xC3\xA9");
    r.headers.emplace_back("Set-Cookie", "other=1");
    return r;
  });
  auto none = run(get("/api/auth/me"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "资料库未返回有效登录状态");
  library.server().route("POST", "/api/auth/desktop",
                         [](const FakeRequest&) { return FakeResponse::json(403, "{}"); });
  auto refused = run(get("/api/auth/me"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "资料库登录失败（403 Forbidden），请检查账号权限或重试");
  run(account->session.sign_out()).value();
  auto signed_out = run(get("/api/auth/me"));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text(), "请先登录 Velmora Vido 营销用户账号");
}

// The library session was taken under the first portal login. Logging in again changes the portal
// session, so the old session is refused and no request reaches the library.
TEST_F(LibraryClient, ARequestUnderAnOldPortalSessionSendsNothing) {
  auto session = run(library_login(*account));
  ASSERT_TRUE(session) << session.error().text();
  run(marketing_login_for_tests("ana@example.com", "pw-1")).value();
  const size_t before = library.server().requests().size();
  auto stale = run(library_request(*account, "GET", "/api/auth/me", {}, std::nullopt, *session));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "账户会话已变更，请重试。");
  EXPECT_EQ(library.server().requests().size(), before);
}

// A relative /api/desktop/media/<id> address is joined to kLibraryBaseUrl. A path without an id, a
// .. segment, another path with a query and another host are all refused as untrusted.
TEST_F(LibraryClient, MediaAddressesAreMadeAbsoluteOnlyWhenTrusted) {
  auto media = run(resolve_library_media(*account, 42, "play"));
  ASSERT_TRUE(media) << media.error().text();
  EXPECT_EQ((*media)["url"], std::string(net::kLibraryBaseUrl) + "/api/desktop/media/42");
  EXPECT_EQ((*media)["kind"], "play");
  for (const std::string url :
       {"/api/desktop/media", "/api/desktop/media/../x", "/api/desktop/hls/a?x",
        "https://evil.example/api/desktop/media/1"}) {
    library.server().route("POST", "/api/desktop/media", [url](const FakeRequest&) {
      return FakeResponse::json(200, nlohmann::json{{"url", url}}.dump());
    });
    auto r = run(resolve_library_media(*account, 1, "cover"));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text(), "媒体地址不受信任") << url;
  }
  // Id 0 and the unknown kind thumb are both refused as invalid requests.
  EXPECT_EQ(run(resolve_library_media(*account, 0, "cover")).error().text(), "媒体请求无效");
  EXPECT_EQ(run(resolve_library_media(*account, 1, "thumb")).error().text(), "媒体请求无效");
}

// Only a single path component passes. Empty, . and .., either slash, and a drive-style colon are
// refused.
TEST(BareFileName, OneComponentOnly) {
  EXPECT_TRUE(is_bare_file_name("my clip.mp4"));
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "C:x"})
    EXPECT_FALSE(is_bare_file_name(name)) << name;
}

}  // namespace
}  // namespace vv::account
