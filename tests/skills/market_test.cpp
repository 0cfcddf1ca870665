// The maker's skill market (catalogue, search, install) against a fake HTTPS market.
#include "skills/market.hpp"

#include <gtest/gtest.h>

#include "skills/remote_fixture.hpp"
#include "skills/skill_download.hpp"
#include "skills/skill_fetch.hpp"
#include "util/base64.hpp"
#include "util/json/record.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeRequest;
using testing::read_file;
using testing::reply;
using testing::ScopedEnv;

// Catalogue served by the fake market. Only entries that are objects with a non-empty id survive,
// so the five kept are pdf-tools, blank-name, no-name, upper and absolute, in this order; the
// others exercise missing names, relative and absolute download paths and a scheme in capitals.
constexpr std::string_view kCatalogue = R"({"skills":[
  {"id":"pdf-tools","name":"PDF Tools","description":"Edit PDF files","category":"office","version":"1.2.0","download_url":"/files/a.zip"},
  {"id":"blank-name","name":"","download_url":"files/a.zip"},
  {"id":"no-name","author":"Someone","download_url":""},
  {"id":"","name":"skipped"},
  {"name":"no id"},
  {"id":"upper","download_url":"HTTPS://cdn.example.com/a.zip"},
  {"id":"absolute","download_url":"https://cdn.example.com/b.zip"},
  "not an object"
]})";

// Wraps the market calls with the fixture's HTTP client and state, and blocks on each coroutine
// through run, so tests read plain results.
class Market : public testing::RemoteSkillsTest {
 protected:
  std::expected<MarketSearchReply, SkillsError> search(std::string query,
                                                       std::optional<uint32_t> limit) {
    // The query and limit go to the search as given; every case below checks what it filters
    // locally.
    return run(velmora_market_search(http_, std::move(query), limit));
  }
  // Reduces a reply to its slugs in catalogue order, so each case compares against one vector.
  std::vector<std::string> slugs(const MarketSearchReply& r) {
    std::vector<std::string> out;
    for (const auto& i : r.items) out.push_back(i.slug);
    return out;
  }
  std::expected<SkillInfo, SkillsError> install(std::string slug) {
    // The install also uses the fixture's state, so its rows, files and progress events can be
    // inspected afterwards.
    return run(velmora_market_install(state_, http_, std::move(slug)));
  }
};

// The same catalogue answers every case. A limit of 0 returns nothing, 2 keeps the first two in
// catalogue order, and 500 just returns all five. The query is trimmed and matched without regard
// to case against the name and also the category, which is how "OFFICE" finds pdf-tools.
TEST_F(Market, SearchReadsAndFiltersTheCatalogue) {
  server_.route("GET", "/api/v1/skills",
                [](const FakeRequest&) { return reply(200, std::string(kCatalogue)); });
  struct Case {
    std::string query;
    std::optional<uint32_t> limit;
    std::vector<std::string> slugs;
  };
  // These are the five entries with a non-empty id, in the order the catalogue lists them.
  const std::vector<std::string> all = {"pdf-tools", "blank-name", "no-name", "upper", "absolute"};
  for (const auto& c : std::vector<Case>{{"", std::nullopt, all},
                                         {"", 0, {}},
                                         {"", 2, {"pdf-tools", "blank-name"}},
                                         {"", 500, all},
                                         {" PDF ", std::nullopt, {"pdf-tools"}},
                                         {"OFFICE", std::nullopt, {"pdf-tools"}},
                                         {"nothing", std::nullopt, {}}}) {
    auto r = search(c.query, c.limit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(slugs(*r), c.slugs) << c.query;
    // total counts the items after the limit, not the catalogue's size: with limit 2 it is 2.
    EXPECT_EQ(r->total, c.slugs.size());
    // The reply echoes the query untrimmed, so " PDF " comes back with its spaces.
    EXPECT_EQ(r->query, c.query);
  }
  auto r = search("", std::nullopt);
  ASSERT_TRUE(r);
  // The default market address, since the fixture unsets VELMORA_MARKET_URL.
  const std::string base = "https://market.velmora.ai";
  // Missing fields get defaults: a fixed author, zero downloads and stars, and empty lists. The
  // tags are a fixed tag followed by the category. The relative download path is joined onto the
  // base.
  EXPECT_EQ(
      vv::json::to_text(r->items[0]),
      R"({"slug":"pdf-tools","name":"PDF Tools","description":"Edit PDF files","version":"1.2.0","author":"Velmora","downloads":0,"stars":0,"tags":["velmora","office"],"skill_url":null,"zip_url":"https://market.velmora.ai/files/a.zip","platform":[],"dependencies":[],"compatible":null,"compat_issues":[]})");
  EXPECT_EQ(r->items[1].name, "");
  // A path without a leading slash gets one before being joined to the base.
  EXPECT_EQ(r->items[1].zip_url, base + "/files/a.zip");
  // Without a category only the fixed tag remains, and a missing version reads as "latest".
  EXPECT_EQ(r->items[1].tags, std::vector<std::string>{"velmora"});
  EXPECT_EQ(r->items[1].version, "latest");
  // A missing name falls back to the id, while an empty name stays empty.
  EXPECT_EQ(r->items[2].name, "no-name");
  EXPECT_EQ(r->items[2].author, "Someone");
  // An empty download path still yields the base followed by a single slash.
  EXPECT_EQ(r->items[2].zip_url, base + "/");
  EXPECT_EQ(r->items[3].zip_url, base + "/HTTPS://cdn.example.com/a.zip");
  EXPECT_EQ(r->items[4].zip_url, "https://cdn.example.com/b.zip");
  // Every search fetched the bare catalogue path with no query string, so filtering and limiting
  // happen on the client.
  for (const auto& req : server_.requests()) {
    EXPECT_EQ(req.header("User-Agent"), "Velmora-Tormalind/0.7");
    EXPECT_EQ(req.target, "/api/v1/skills");
  }
}

// A non-success status becomes one text holding the status code, the reason phrase and the body. A
// body that is not JSON becomes a fixed prefix followed by the parser's message.
TEST_F(Market, SearchFailuresAreOneText) {
  server_.route("GET", "/api/v1/skills", [](const FakeRequest&) { return reply(503, "down"); });
  EXPECT_EQ(search("", std::nullopt).error().text(),
            "Velmora market returned HTTP 503 Service Unavailable: down");
  server_.route("GET", "/api/v1/skills", [](const FakeRequest&) { return reply(200, "{nope"); });
  EXPECT_TRUE(search("", std::nullopt)
                  .error()
                  .text()
                  .starts_with("Velmora market response is not valid JSON: "));
  // Valid JSON without a skills array is read as an empty catalogue rather than an error.
  server_.route("GET", "/api/v1/skills", [](const FakeRequest&) { return reply(200, "[1]"); });
  EXPECT_EQ(search("", std::nullopt)->total, 0u);
}

// The base address from the environment is trimmed of spaces and trailing slashes. A value that
// trims to nothing, such as "/" or only spaces, falls back to the default.
TEST_F(Market, BaseAddressAndCredentialsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::string base;
  };
  for (const auto& c :
       std::vector<Case>{{std::nullopt, "https://market.velmora.ai"},
                         {"  https://skills.example.com///  ", "https://skills.example.com"},
                         {"/", "https://market.velmora.ai"},
                         {"   ", "https://market.velmora.ai"}}) {
    ScopedEnv env("VELMORA_MARKET_URL", c.env);
    EXPECT_EQ(market_base_url(), c.base) << c.env.value_or("<unset>");
  }
  // Returns the value of the first header apply_market_auth added, or an empty string when it
  // added none.
  auto auth = [](std::string url) {
    net::Headers h;
    apply_market_auth(h, url);
    return h.empty() ? std::string() : h.front().second;
  };
  // The password keeps its spaces: user, colon and " pw " are encoded exactly as set.
  const std::string expected = "Basic " + base64::encode_standard("ann: pw ");
  {
    ScopedEnv user("VELMORA_MARKET_BASIC_USER", "ann");
    // A user without a password adds no header.
    EXPECT_EQ(auth("https://market.velmora.ai/api/v1/skills"), "");  // no password
    ScopedEnv password("VELMORA_MARKET_BASIC_PASSWORD", " pw ");
    EXPECT_EQ(auth("https://market.velmora.ai/api/v1/skills"), expected);
    EXPECT_EQ(auth("http://127.0.0.1:8787/api/v1/skills"), expected);
    EXPECT_EQ(auth("http://[::1]:8787/x"), expected);
    EXPECT_EQ(auth("http://localhost/x"), expected);
    EXPECT_EQ(auth("http://market.example.com/api/v1/skills"), "");
    EXPECT_EQ(auth("http://10.0.0.1/x"), "");
  }
  // The block above has restored both variables. A user of only spaces counts as unset, so a
  // password alone adds nothing.
  ScopedEnv user("VELMORA_MARKET_BASIC_USER", "   ");
  ScopedEnv password("VELMORA_MARKET_BASIC_PASSWORD", "pw");
  EXPECT_EQ(auth("https://market.velmora.ai/x"), "");
}

TEST_F(Market, SlugsAreOnePlainName) {
  // A slug is one path-free name: hyphens, underscores, dots and non-ASCII letters pass.
  for (std::string_view ok : {"pdf-tools", "pdf_tools.v2", "数据分析"}) {
    EXPECT_TRUE(is_valid_market_slug(ok)) << ok;
  }
  // Separators, spaces, backslashes, the empty string, the dot names and control characters are
  // refused. install reports them quoted, with the text exactly as given.
  for (std::string bad : {"a/b", "a b", "..\\x", "", ".", "..", "a\nb"}) {
    EXPECT_FALSE(is_valid_market_slug(bad)) << bad;
    EXPECT_EQ(install(bad).error().text(), "Invalid Velmora skill id: '" + bad + "'");
  }
  // Validation runs before any network use: neither the catalogue nor a download was requested.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Market, InstallDownloadsOnceAndRecordsProvenance) {
  ScopedEnv user("VELMORA_MARKET_BASIC_USER", "ann");
  ScopedEnv password("VELMORA_MARKET_BASIC_PASSWORD", "secret");
  // The archive's SKILL.md declares version 0.9, while the catalogue offers 1.2.0 for the same id.
  const std::string archive =
      zip("add('SKILL.md', '---\\nname: PDF Tools\\nversion: \"0.9\"\\n---\\nbody')\n"
          "add('scripts/run.py', 'print(1)')\n");
  server_.route("GET", "/api/v1/skills",
                [](const FakeRequest&) { return reply(200, std::string(kCatalogue)); });
  server_.route("GET", "/api/v1/skills/pdf-tools/download",
                [&](const FakeRequest&) { return reply(200, archive); });
  auto first = install("pdf-tools");
  ASSERT_TRUE(first) << first.error().text();
  // The directory name comes from the SKILL.md name "PDF Tools", giving pdf_tools, not from the
  // slug pdf-tools.
  const fs::path dir = root_ / "installed" / "pdf_tools";
  EXPECT_EQ(first->path, dir.string());
  EXPECT_EQ(first->market_id, "pdf-tools");
  // The catalogue's version wins over the front matter's 0.9 and is written to the provenance
  // file.
  EXPECT_EQ(first->market_version, "1.2.0");
  EXPECT_EQ(read_file(dir / ".velmora-market.json"), R"({"id":"pdf-tools","version":"1.2.0"})");
  EXPECT_EQ(read_file(dir / "scripts" / "run.py"), "print(1)");
  // The source_url stored in config is the download endpoint built from the base and the slug, not
  // the catalogue's download_url.
  EXPECT_EQ(rows("SELECT id || '|' || name || '|' || icon || '|' || config FROM skills"),
            std::vector<std::string>{
                "pdf_tools|PDF Tools|📦|{\"lifecycle\":\"installed\",\"locked\":true,\"pinned\":"
                "false,\"source\":\"velmora-market\",\"source_url\":\"https://market.velmora.ai/"
                "api/v1/skills/pdf-tools/download\",\"installed_from_session_id\":null,"
                "\"promoted_at\":null}"});
  EXPECT_EQ(rows("SELECT skill_id || '|' || created_by || '|' || state FROM skill_usage"),
            std::vector<std::string>{"pdf_tools|velmora-market|active"});
  // Progress runs: "downloading 0", then only download steps, then "installing 90" and "complete
  // 100".
  const auto events = progress();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "downloading 0");
  EXPECT_EQ(events[events.size() - 2], "installing 90");
  EXPECT_EQ(events.back(), "complete 100");
  int last = 0;
  // Walks the events between the first one and the last two. These must all be download steps that
  // never go down and never pass 85.
  for (size_t i = 1; i + 2 < events.size(); ++i) {
    ASSERT_TRUE(events[i].starts_with("downloading ")) << events[i];
    // Drops the 12 characters of "downloading " to read the percentage.
    const int p = std::stoi(events[i].substr(12));
    EXPECT_GE(p, last);
    EXPECT_LE(p, 85);
    last = p;
  }
  EXPECT_EQ(last, 85);
  // Both the catalogue request and the download carry the Basic credentials and the client's
  // User-Agent.
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Basic " + base64::encode_standard("ann:secret"));
    EXPECT_EQ(r.header("User-Agent"), "Velmora-Tormalind/0.7");
  }
  // One successful install raises exactly one change notification.
  EXPECT_EQ(changed_.load(), 1);

  {
    // Clears under the same mutex the bus listener takes, so no event is lost or raced.
    std::lock_guard lock(mutex_);
    progress_.clear();
  }
  // The catalogue still offers 1.2.0, which matches the recorded provenance. The second install
  // therefore skips the download and only reports completion.
  auto second = install("pdf-tools");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->path, dir.string());
  EXPECT_EQ(progress(), std::vector<std::string>{"complete 100"});
  EXPECT_EQ(requests_to("/api/v1/skills/pdf-tools/download"), 1u);
}

// With the catalogue down there is no offered version to compare, so each install downloads again.
// The version recorded then comes from SKILL.md.
TEST_F(Market, AnUnknownOrChangedVersionIsDownloadedAgain) {
  const std::string archive =
      zip("add('SKILL.md', '---\\nname: Other\\nversion: \"3.1\"\\n---\\nb')\n");
  // A failing catalogue does not fail the install; only the download route decides it.
  server_.route("GET", "/api/v1/skills", [](const FakeRequest&) { return reply(503, "down"); });
  server_.route("GET", "/api/v1/skills/other/download",
                [&](const FakeRequest&) { return reply(200, archive); });
  ASSERT_TRUE(install("other"));
  ASSERT_TRUE(install("other"));
  EXPECT_EQ(requests_to("/api/v1/skills/other/download"), 2u);
  // Without an offered version the front matter's is recorded.
  EXPECT_EQ(read_file(root_ / "installed" / "other" / ".velmora-market.json"),
            R"({"id":"other","version":"3.1"})");
}

TEST_F(Market, DownloadFailuresAreOneTextAndChangeNothing) {
  server_.route("GET", "/api/v1/skills", [](const FakeRequest&) { return reply(503, "down"); });
  server_.route("GET", "/api/v1/skills/gone/download",
                [](const FakeRequest&) { return reply(404, ""); });
  // A 404 with an empty body still yields the full status text, ending in ": ".
  EXPECT_EQ(install("gone").error().text(), "Velmora skill download returned HTTP 404 Not Found: ");
  server_.route("GET", "/api/v1/skills/cut/download", [](const FakeRequest&) {
    // The body announces 5000 bytes, but the connection is cut after 100, so the read fails
    // partway.
    auto r = reply(200, std::string(5000, 'z'));
    r.cut_after = 100;
    return r;
  });
  EXPECT_TRUE(install("cut").error().text().starts_with("Failed to read Velmora skill package: "));
  server_.route("GET", "/api/v1/skills/junk/download",
                [](const FakeRequest&) { return reply(200, "not a zip"); });
  // A body that is not a ZIP fails too; only the absence of a result is checked here.
  EXPECT_FALSE(install("junk"));
  // None of the three failures registered a row or left the cut skill's directory behind.
  EXPECT_EQ(rows("SELECT count(*) FROM skills"), std::vector<std::string>{"0"});
  EXPECT_FALSE(fs::exists(root_ / "installed" / "cut"));
}

TEST_F(Market, AnErrorAnswerReportsItsStatusWithoutProgressWhateverItsSize) {
  server_.route("GET", "/api/v1/skills", [](const FakeRequest&) { return reply(503, "down"); });
  server_.route("GET", "/api/v1/skills/broken/download",
                [](const FakeRequest&) { return reply(500, "boom"); });
  // Declares more than an archive may have; only its status counts.
  server_.route("GET", "/api/v1/skills/huge-error/download", [](const FakeRequest&) {
    auto r = reply(500, "boom");
    // The announced length is one byte over kMaxSkillZipBytes. The text then ends at ": " with no
    // body, because the error body is never read.
    r.announced_length = kMaxSkillZipBytes + 1;
    return r;
  });
  const std::pair<std::string, std::string> cases[] = {
      {"broken", "Velmora skill download returned HTTP 500 Internal Server Error: boom"},
      {"huge-error", "Velmora skill download returned HTTP 500 Internal Server Error: "},
  };
  for (const auto& [slug, text] : cases) {
    {
      std::lock_guard lock(mutex_);
      progress_.clear();
    }
    auto r = install(slug);
    ASSERT_FALSE(r) << slug;
    EXPECT_EQ(r.error().text(), text);
    // An error status ends the install after the initial event, before any download progress.
    EXPECT_EQ(progress(), std::vector<std::string>{"downloading 0"}) << slug;
  }
}

// The server sends two bytes, then stalls until it is stopped. Only the manual clock's total
// time-out can end the download.
TEST_F(Market, ASlowBodyEndsAtTheTimeLimitOfTheClock) {
  server_.route("GET", "/api/v1/skills", [](const FakeRequest&) { return reply(503, "down"); });
  std::promise<void> first_piece;
  server_.route_stream("GET", "/api/v1/skills/slow/download",
                       [&](const FakeRequest&, test_support::ResponseStream& s) {
                         s.begin(200, {});
                         s.write("PK");
                         first_piece.set_value();
                         s.wait_until_stopped();
                       });
  // start runs the install on the runtime and returns a future, leaving this thread free to move
  // the clock.
  auto result = start(velmora_market_install(state_, http_, "slow"));
  // Waits until the body has begun, so the time limit cuts the read mid-body rather than before
  // the answer.
  first_piece.get_future().wait();
  using namespace std::chrono_literals;
  while (result.wait_for(50ms) != std::future_status::ready) clock_->advance(30s);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Failed to read Velmora skill package: "))
      << r.error().text();
  // Releases the stream handler still blocked in wait_until_stopped.
  server_.stop();
}

// One cap of 10 bytes applies whether the length is announced or only discovered while streaming.
// A body of exactly 10 passes, so the cap is inclusive.
TEST_F(Market, BodiesStopAtTheCapAnnouncedOrNot) {
  server_.route("GET", "/announced", [](const FakeRequest&) { return reply(200, "12345678901"); });
  server_.route("GET", "/exact", [](const FakeRequest&) { return reply(200, "1234567890"); });
  server_.route_stream("GET", "/streamed", [](const FakeRequest&, test_support::ResponseStream& s) {
    s.begin(200, {});
    s.write("123456");
    s.write("123456");
    s.end();
  });
  auto get = [&](std::string path) {
    // The 10 is the byte cap that the three bodies below are measured against.
    FetchRequest req{"https://market.velmora.ai" + path, {}, std::chrono::seconds(20), 10, {}};
    return run(fetch_capped(*http_, std::move(req)));
  };
  EXPECT_EQ(get("/announced").error().kind, FetchFailure::Kind::kTooLarge);
  // No length is announced; the two 6-byte writes total 12, and the read is refused once it passes
  // 10.
  EXPECT_EQ(get("/streamed").error().kind, FetchFailure::Kind::kTooLarge);
  EXPECT_EQ(get("/exact")->body, "1234567890");
}

}  // namespace
}  // namespace vv::skills
