// ClawHub search and install against a fake HTTPS registry, its retries on the manual clock.
#include "skills/clawhub.hpp"

#include <gtest/gtest.h>

#include "skills/remote_fixture.hpp"
#include "skills/skill_fetch.hpp"
#include "util/json/record.hpp"
#include "util/percent_encoding.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeRequest;
using testing::read_file;
using testing::reply;

TEST(ClawHubRetry, DelaysFollowRetryAfterOrDouble) {
  struct Case {
    std::optional<std::string> header;
    uint32_t attempt;
    int64_t ms;
  };
  // A whole, positive number of seconds in Retry-After wins over the attempt and is capped at 30
  // s: "120" gives 30000 and "+3" gives 3000. A zero, a date, a fraction or no header falls back
  // to 1000 ms doubled per attempt, capped at 16 s: attempt 7 would be 128000 and gives 16000. An
  // overflowing number is capped like "120".
  for (const auto& c : std::vector<Case>{{"120", 0, 30000},
                                         {"2", 0, 2000},
                                         {"+3", 2, 3000},
                                         {"0", 1, 2000},
                                         {"Wed, 21 Oct 2026 07:28:00 GMT", 0, 1000},
                                         {"Wed, 21 Oct 2026 07:28:00 GMT", 2, 4000},
                                         {"1.5", 0, 1000},
                                         {"99999999999999999999999", 0, 30000},
                                         {std::nullopt, 1, 2000},
                                         {std::nullopt, 7, 16000}}) {
    net::HttpResponse r;
    r.status = 429;
    if (c.header) r.headers.emplace_back("Retry-After", *c.header);
    EXPECT_EQ(retry_delay(r, c.attempt).count(), c.ms) << c.header.value_or("-") << c.attempt;
  }
  // Each UTF-8 byte outside the unreserved set is encoded, including the slash, while letters,
  // digits and "-._~" pass through.
  EXPECT_EQ(percent_encode("pdf tools/数"), "pdf%20tools%2F%E6%95%B0");
  EXPECT_EQ(percent_encode("a-b.c_d~e"), "a-b.c_d~e");
}

class ClawHub : public testing::RemoteSkillsTest {
 protected:
  // Both helpers start the task after taking the clock's sleeper baseline and drive it to a
  // result, like call in the catalogue tests.
  std::expected<MarketSearchReply, SkillsError> search(std::string query,
                                                       std::optional<uint32_t> limit) {
    const auto baseline = clock_->sleepers();
    auto f = start(clawhub_search(state_, http_, std::move(query), limit));
    return drive(f, std::chrono::seconds(1), baseline);
  }
  std::expected<SkillInfo, SkillsError> install(std::string slug,
                                                std::optional<std::string> version = {}) {
    const auto baseline = clock_->sleepers();
    auto f = start(clawhub_install(state_, http_, std::move(slug), std::move(version)));
    return drive(f, std::chrono::seconds(1), baseline);
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    // Targets are collected across the whole test in request order, so later checks include
    // earlier calls.
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
};

TEST_F(ClawHub, SearchAddressesAndListingEntries) {
  server_.route("GET", "/api/v1/search", [](const FakeRequest&) {
    // Results with an empty or missing slug are dropped. Missing fields default to empty or zero,
    // and the skill and download addresses are built from the slug.
    return reply(
        200, R"({"results":[{"slug":"a","displayName":"","version":"1"},{"slug":""},{"x":1}]})");
  });
  server_.route("GET", "/api/v1/skills", [](const FakeRequest&) {
    return reply(200, R"({"items":[{"slug":"b","tags":{"latest":"1","beta":"2"},
      "stats":{"installsAllTime":12,"downloads":40,"stars":-1},"metadata":{"os":["linux",3,"darwin"]}},
      {"slug":"c","latestVersion":{"version":"2.0"},"stats":{"downloads":40,"stars":1.5}}]})");
  });
  auto found = search("pdf tools", 500);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(
      vv::json::to_text(*found),
      R"({"items":[{"slug":"a","name":"","description":"","version":"1","author":"","downloads":0,"stars":0,"tags":[],"skill_url":"https://clawhub.ai/api/v1/skills/a/file?path=SKILL.md","zip_url":"https://clawhub.ai/api/v1/download?slug=a","platform":[],"dependencies":[],"compatible":null,"compat_issues":[]}],"total":1,"query":"pdf tools"})");
  // A blank query switches to the listing endpoint sorted by stars with 20 items, and the query is
  // echoed untrimmed.
  auto listed = search("   ", std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items.size(), 2u);
  EXPECT_EQ(listed->query, "   ");
  // Tags are the sorted keys of the tags object, and the version shown is the "latest" key name.
  // Downloads prefer installsAllTime (12) over downloads (40), and a negative or fractional star
  // count becomes 0. Non-string platform entries are dropped.
  EXPECT_EQ(listed->items[0].tags, (std::vector<std::string>{"beta", "latest"}));
  EXPECT_EQ(listed->items[0].downloads, 12u);
  EXPECT_EQ(listed->items[0].stars, 0u);
  EXPECT_EQ(listed->items[0].version, "latest");
  EXPECT_EQ(listed->items[0].platform, (std::vector<std::string>{"linux", "darwin"}));
  EXPECT_EQ(listed->items[1].version, "2.0");
  EXPECT_EQ(listed->items[1].downloads, 40u);
  EXPECT_EQ(listed->items[1].stars, 0u);
  ASSERT_TRUE(search("x", 0));
  // The limit of 500 is capped at 50, while a limit of 0 is passed through unchanged.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/v1/search?q=pdf%20tools&limit=50",
                                                 "/api/v1/skills?sort=stars&limit=20",
                                                 "/api/v1/search?q=x&limit=0"}));
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("User-Agent"), "Velmora-Vido/1.0");
}

TEST_F(ClawHub, OverloadIsRetriedThreeTimesOnTheClock) {
  const std::string body(400, 'x');
  server_.route("GET", "/api/v1/search", [&](const FakeRequest&) {
    // Each answer asks for a 2-second wait, so three retries add up to the 6 seconds checked
    // below.
    return reply(429, body, {{"Retry-After", "2"}});
  });
  const auto before = clock_->now();
  auto r = search("q", std::nullopt);
  // The 400-character body is cut to its first 300 characters in the error.
  EXPECT_EQ(r.error().text(),
            "ClawHub 返回错误 HTTP 429 Too Many Requests（请求过于频繁，请稍后再试）：" +
                std::string(300, 'x'));
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_EQ(clock_->now() - before, std::chrono::seconds(6));

  server_.route("GET", "/api/v1/search", [](const FakeRequest&) { return reply(404, "no"); });
  // A 404 is not retried and adds only one request.
  EXPECT_EQ(search("q", std::nullopt).error().text(), "ClawHub 返回错误 HTTP 404 Not Found：no");
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(ClawHub, InstallPrefersTheSkillFileAfterServerErrors) {
  std::mutex m;
  std::vector<UtcTime> seen;  // the clock at each request
  server_.route_prefix("GET", "/api/v1/skills/", [&](const FakeRequest&) {
    std::lock_guard lock(m);
    seen.push_back(clock_->now());
    if (seen.size() <= 3) return reply(503, "busy");
    return reply(200, "---\nname: Note Taker\ndescription: notes\n---\nbody\n");
  });
  // The version is trimmed, and "latest" adds no version parameter, as the last target shows. The
  // folder name comes from the front-matter name.
  auto r = install("note-taker", " latest ");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1] - seen[0], std::chrono::seconds(1));
  EXPECT_EQ(seen[2] - seen[1], std::chrono::seconds(2));
  EXPECT_EQ(seen[3] - seen[2], std::chrono::seconds(4));
  EXPECT_EQ(read_file(root_ / "installed" / "note_taker" / "SKILL.md"),
            "---\nname: Note Taker\ndescription: notes\n---\nbody\n");
  EXPECT_EQ(targets().back(), "/api/v1/skills/note-taker/file?path=SKILL.md");
  EXPECT_NE(
      rows("SELECT config FROM skills WHERE id = 'note_taker'")
          .at(0)
          .find("\"source\":\"clawhub\",\"source_url\":\"https://clawhub.ai/skills/note-taker\""),
      std::string::npos);
}

TEST_F(ClawHub, InstallFallsBackToTheZipWithEncodedAddresses) {
  const std::string archive = zip("add('SKILL.md', '---\\nname: 数据分析\\n---\\nbody')\n");
  // The skill file answers 404 for every slug, so the download endpoint is used next with the same
  // encoded slug and version.
  server_.route_prefix("GET", "/api/v1/skills/",
                       [](const FakeRequest&) { return reply(404, "no file"); });
  server_.route("GET", "/api/v1/download", [&](const FakeRequest&) { return reply(200, archive); });
  auto r = install("数据分析", "1.0 beta");
  ASSERT_TRUE(r) << r.error().text();
  // The CJK name is used unchanged as the install folder.
  EXPECT_TRUE(fs::exists(root_ / "installed" / "数据分析" / "SKILL.md"));
  const std::string slug = "%E6%95%B0%E6%8D%AE%E5%88%86%E6%9E%90";
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/api/v1/skills/" + slug + "/file?path=SKILL.md&version=1.0%20beta",
                           "/api/v1/download?slug=" + slug + "&version=1.0%20beta"}));

  server_.route("GET", "/api/v1/download", [](const FakeRequest&) { return reply(429, ""); });
  // A rate-limit answer and other HTTP failures are reported in different forms, the latter with
  // the status text.
  EXPECT_EQ(install("other").error().text(),
            "ClawHub：技能 'other' 安装失败（请求过于频繁，请稍后再试）");
  server_.route("GET", "/api/v1/download", [](const FakeRequest&) { return reply(410, ""); });
  EXPECT_EQ(install("other").error().text(), "ClawHub：技能 'other' 安装失败（HTTP 410 Gone）");
  // A slug with a space or equal to ".." is rejected as invalid.
  EXPECT_EQ(install("a b").error().text(), "无效的技能 slug：'a b'");
  EXPECT_EQ(install("..").error().text(), "无效的技能 slug：'..'");
}

}  // namespace
}  // namespace vv::skills
