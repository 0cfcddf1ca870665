/*
 * Exercises the marketing account commands against a fake portal server provided by
 * AccountFixture. The tests cover sign-in and the sealed session file, restart and tamper cases,
 * legacy plain cookie files, sign-out with the portal up or down, refused logins, answers that
 * arrive after a new login, the account overview and its partial failures, and malformed or
 * redirected API answers. Each fixture test drives coroutine commands through run and inspects the
 * requests the fake recorded. Two plain tests check cookie extraction from response headers and
 * form encoding.
 */
#include "account/account_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "account/portal_client.hpp"
#include "account_fixture.hpp"
#include "util/json/record.hpp"

namespace vv::account {
namespace {

using test_support::FakeRequest;
using test_support::FakeResponse;

class AccountCommands : public AccountFixture {
 protected:
  // The session is kept in this file in the fixture's data directory, and the tests read,
  // overwrite and delete it directly.
  std::filesystem::path session_file() const { return data_dir() / "marketing.session.cookie"; }
  std::optional<std::string> last_cookie(std::string_view path) const {
    auto seen = portal.requests_to(path);
    EXPECT_FALSE(seen.empty());
    // Gives the Cookie header of the latest request to path; it is absent, and the test fails,
    // when path was never requested.
    return seen.empty() ? std::nullopt : seen.back().header("Cookie");
  }
};

TEST_F(AccountCommands, SignInKeepsTheCookiesSealedAndTheAccountIsReadWithThem) {
  sign_in();
  auto me = run(marketing_me(account));
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ((*me)["user"]["id"], "u-1");
  auto cookie = last_cookie("/api/auth/me");
  ASSERT_TRUE(cookie);
  // Cookies are sent as name=value pairs joined with "; ", without their attributes.
  EXPECT_TRUE(cookie->starts_with("portal_token=tok")) << *cookie;
  EXPECT_NE(cookie->find("; portal_sid=s"), std::string::npos) << *cookie;
  EXPECT_EQ(cookie->find("HttpOnly"), std::string::npos);
  // The login sent no cookie and carried the portal's User-Agent.
  auto login = portal.requests_to("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_FALSE(login[0].header("Cookie"));
  EXPECT_EQ(login[0].header("User-Agent"), "Velmora-Vido/0.7 Marketing");

  // Sealed: lowercase hex only, no line break, never the cookie itself, mode 0600.
  const std::string sealed = read_file(session_file());
  EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sealed.find("portal_token"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountCommands, TheSessionSurvivesARestartAndIsRefusedWhenItsBytesChange) {
  sign_in();
  restart();
  auto me = run(marketing_me(account));
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_TRUE(last_cookie("/api/auth/me"));

  // One changed digit: the seal does not open, so there is no session at all.
  std::string sealed = read_file(session_file());
  // A middle digit is swapped for 'a', or for 'b' if it already was 'a', so the text stays
  // lowercase hex but always differs.
  sealed[sealed.size() / 2] = sealed[sealed.size() / 2] == 'a' ? 'b' : 'a';
  write_file(session_file(), sealed);
  restart();
  auto refused = run(marketing_me(account));
  ASSERT_FALSE(refused);
  // A broken seal leaves no session, so the request goes out without a Cookie and the portal
  // answers 401.
  EXPECT_TRUE(refused.error().text().starts_with("Marketing me returned HTTP 401 Unauthorized: "))
      << refused.error().text();
  EXPECT_FALSE(last_cookie("/api/auth/me"));
}

TEST_F(AccountCommands, SessionFileFormsThatAreNotASession) {
  // Empty text, blank text, text that is not a cookie, and hex that is not a seal must each give
  // no session.
  for (std::string text : {"", "   \n", "not a cookie", "deadbeef"}) {
    write_file(session_file(), text);
    restart();
    auto me = run(marketing_me(account));
    EXPECT_FALSE(me);
    EXPECT_FALSE(last_cookie("/api/auth/me")) << text;
  }
}

TEST_F(AccountCommands, ALegacyPlainCookieFileIsTakenOnceAndSealedAtOnce) {
  portal.add_user("ana@example.com", "pw-1", "u-1");
  const std::string token = portal.issue_token("u-1");
  // Surrounding blanks and the line break are trimmed, so the cookie sent is exactly
  // portal_token=<token>.
  write_file(session_file(), "  portal_token=" + token + "\n");
  auto me = run(marketing_me(account));
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(last_cookie("/api/auth/me"), "portal_token=" + token);
  const std::string sealed = read_file(session_file());
  EXPECT_EQ(sealed.find("portal_token"), std::string::npos);
  EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(AccountCommands, SignOutClearsLocallyAlsoWhenThePortalIsDown) {
  sign_in();
  portal.server().stop();
  auto out = run(marketing_logout(account));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out,
            (nlohmann::json{{"ok", true}, {"localSessionCleared", true}, {"remoteLogout", false}}));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  auto snapshot = run(account->session.ensure());
  EXPECT_FALSE(snapshot.cookie);
}

TEST_F(AccountCommands, SignOutSendsTheCookieFromTheFileAndEndsTheRemoteSession) {
  sign_in();
  restart();
  auto out = run(marketing_logout(account));
  ASSERT_TRUE(out) << out.error().text();
  // A logout that also succeeds remotely answers only ok.
  EXPECT_EQ(*out, nlohmann::json({{"ok", true}}));
  EXPECT_TRUE(last_cookie("/api/auth/logout"));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  // Signed out: later answers install nothing and the file is not read again.
  auto again = run(marketing_logout(account));
  ASSERT_TRUE(again);
  // The second logout finds no session and sends no Cookie.
  EXPECT_FALSE(portal.requests_to("/api/auth/logout").back().header("Cookie"));
  auto me = run(marketing_me(account));
  EXPECT_FALSE(me);
  EXPECT_FALSE(last_cookie("/api/auth/me"));
}

TEST_F(AccountCommands, ARefusedLoginReportsTheStatusAndKeepsTheEarlierCookie) {
  sign_in();
  auto refused = run(marketing_login_for_tests("ana@example.com", "wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Marketing login returned HTTP 401 Unauthorized: {\"error\":\"invalid credentials\"}");
  EXPECT_NE(refused.error().text().find("invalid"), std::string::npos);
  EXPECT_EQ(refused.error().text().find("wrong"), std::string::npos);
  auto me = run(marketing_me(account));
  EXPECT_TRUE(me) << me.error().text();
}

TEST_F(AccountCommands, AnAnswerThatArrivesAfterANewLoginIsRefused) {
  sign_in();
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler blocks until released, holding the first marketing_me request open while a new
  // login happens.
  portal.server().route("GET", "/api/auth/me", [released](const FakeRequest&) {
    released.wait();
    return FakeResponse::json(200, R"({"user":{"id":"u-1"}})");
  });
  std::promise<std::expected<nlohmann::json, AccountError>> result;
  async::spawn_detached(
      runtime,
      [](std::shared_ptr<AccountState> a,
         std::promise<std::expected<nlohmann::json, AccountError>>& out) -> async::Task<void> {
        out.set_value(co_await marketing_me(a));
      }(account, result));
  // Waits until the fake has seen two requests, so the blocked request is in flight before the new
  // login.
  ASSERT_TRUE(portal.server().wait_for_requests(2));
  auto relogin = run(marketing_login_for_tests("ana@example.com", "pw-1"));
  ASSERT_TRUE(relogin);
  release.set_value();
  auto late = result.get_future().get();
  ASSERT_FALSE(late);
  // The answer belongs to the session that the new login replaced, so it is refused with the fixed
  // retry message.
  EXPECT_EQ(late.error().text(), "账户会话已变更，请重试。");
}

TEST_F(AccountCommands, OverviewGathersUserBalanceUsageAndKey) {
  sign_in();
  auto overview = run(marketing_account_overview(account));
  ASSERT_TRUE(overview) << overview.error().text();
  // Compares exact text: members come in the order user, balance, usage, gatewayApiKey, and the
  // balance is printed as 100.0.
  EXPECT_EQ(vv::json::to_text(*overview),
            R"({"user":{"email":"ana@example.com","id":"u-1"},"balance":100.0,)"
            R"("usage":{"requests":7,"tokens":1234},"gatewayApiKey":"gk-live-5521"})");
}

TEST_F(AccountCommands, OverviewLeavesFailedGatewayMembersEmpty) {
  sign_in();
  portal.server().route("GET", "/api/gateway/balance", [](const FakeRequest&) {
    // A balance given as a string is not accepted, so that member stays empty.
    return FakeResponse::json(200, R"({"balance":"9"})");
  });
  portal.server().route("GET", "/api/gateway/usage",
                        [](const FakeRequest&) { return FakeResponse::json(401, "{}"); });
  portal.server().route("GET", "/api/gateway/credentials",
                        [](const FakeRequest&) { return FakeResponse::json(200, "not json"); });
  auto overview = run(marketing_account_overview(account));
  ASSERT_TRUE(overview) << overview.error().text();
  EXPECT_FALSE(overview->balance);
  EXPECT_TRUE(overview->usage.is_null());
  EXPECT_FALSE(overview->gateway_api_key);
  // A 401 of a gateway endpoint does not touch the session.
  EXPECT_TRUE(std::filesystem::exists(session_file()));
}

TEST_F(AccountCommands, ARefusedSessionExpiresOnlyThroughTheOverview) {
  struct Case {
    int status;
    bool expires;
  };
  // 401 and 403 end the session through the overview; 500 keeps the session and quotes the body.
  for (const Case c : {Case{401, true}, Case{403, true}, Case{500, false}}) {
    sign_in();
    portal.server().route("GET", "/api/auth/me", [c](const FakeRequest&) {
      return FakeResponse::json(c.status, std::string(1000, 'x'));
    });
    // marketing_me reports the status and keeps the session.
    auto me = run(marketing_me(account));
    ASSERT_FALSE(me);
    EXPECT_TRUE(std::filesystem::exists(session_file()));
    auto overview = run(marketing_account_overview(account));
    ASSERT_FALSE(overview);
    const std::string status = net::status_text(c.status);
    if (c.expires) {
      EXPECT_EQ(overview.error().text(), "登录已过期（HTTP " + status + "），请重新登录");
      EXPECT_FALSE(std::filesystem::exists(session_file()));
      EXPECT_FALSE(run(account->session.ensure()).cookie);
    } else {
      // The body is quoted up to 800 characters.
      EXPECT_EQ(overview.error().text(),
                "账户信息获取失败（HTTP " + status + "）：" + std::string(800, 'x'));
      EXPECT_TRUE(std::filesystem::exists(session_file()));
    }
    // Restores a usable /api/auth/me answer before the next case signs in again.
    portal.server().route("GET", "/api/auth/me", [](const FakeRequest&) {
      return FakeResponse::json(200, R"({"user":1})");
    });
  }
}

TEST_F(AccountCommands, PortalAnswersThatAreNotUsable) {
  sign_in();
  auto& s = portal.server();
  s.route("GET", "/api/assets/summary",
          [](const FakeRequest&) { return FakeResponse::text(204, ""); });
  s.route("GET", "/api/assets/folders",
          [](const FakeRequest&) { return FakeResponse::text(404, "gone"); });
  s.route("GET", "/api/assets/formats", [](const FakeRequest&) {
    // The fake cuts the body after 100 of its 4002 bytes, so the client sees a failed transfer
    // rather than bad JSON.
    FakeResponse cut = FakeResponse::json(200, std::string(4000, ' ') + "[]");
    cut.cut_after = 100;
    return cut;
  });
  s.route("GET", "/api/douyin/accounts", [](const FakeRequest&) {
    FakeResponse moved = FakeResponse::text(302, "");
    moved.headers.emplace_back("Location", "/api/campaign/summary");
    return moved;
  });
  // A 204 with an empty body is reported as invalid JSON rather than as a status error.
  auto empty = run(marketing_api_get_json(*account, "/api/assets/summary", QueryPairs()));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("Marketing API response is not valid JSON: "));
  auto missing = run(marketing_api_get_json(*account, "/api/assets/folders", QueryPairs()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Marketing API returned HTTP 404 Not Found: gone");
  auto truncated = run(marketing_api_get_json(*account, "/api/assets/formats", QueryPairs()));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().text().starts_with("Marketing request failed: "))
      << truncated.error().text();
  auto redirected = run(marketing_api_get_json(*account, "/api/douyin/accounts", QueryPairs()));
  ASSERT_TRUE(redirected) << redirected.error().text();
  // The 302 is followed, and the result is what the fake answers at /api/campaign/summary.
  EXPECT_EQ(*redirected, nlohmann::json({{"views", 10}}));
}

TEST(ResponseCookies, PairsInHeaderOrderWithoutAttributes) {
  const net::Headers headers{{"Set-Cookie", "a=1; Path=/; HttpOnly"},
                             {"Content-Type", "text/plain"},
                             {"set-cookie", "b=2"},
                             {"Set-Cookie", "c=\xC3\xA9"},
                             {"Set-Cookie", " ; "},
                             {"Set-Cookie", "  d=4  ;x"}};
  // Header names match in any case and attributes after ";" are dropped. c=é is left out, the
  // empty " ; " gives nothing, and d=4 is trimmed.
  EXPECT_EQ(response_cookie_pairs(headers), (std::vector<std::string>{"a=1", "b=2", "d=4"}));
}

TEST(FormEncoding, PairsInOrderWithPlusForBlanks) {
  // Blanks become "+", and "/", "&", "=" and "~" are percent-encoded; pairs are joined with "&" in
  // the given order.
  EXPECT_EQ(form_urlencode({{"q", "  cat "}, {"a/b", "x&y=z~"}}), "q=++cat+&a%2Fb=x%26y%3Dz%7E");
  EXPECT_EQ(form_urlencode({}), "");
}

}  // namespace
}  // namespace vv::account
