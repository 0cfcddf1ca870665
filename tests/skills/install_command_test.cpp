/*
 * Drives skill installation and the compatibility check against a fake HTTP server, checking the
 * installed folders and rows, the refusal of private and loopback addresses (including after a
 * redirect or a name lookup), the time and size limits of the check, and the exact texts of
 * failures. Each helper call builds a new client from `options_`, so any `connect_to` or `resolve`
 * entry a test adds applies to every call it makes afterwards. Local paths go through the same two
 * entry points as addresses.
 */
#include "skills/install_command.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/clock.hpp"
#include "skills/compat_command.hpp"
#include "skills/skill_download.hpp"
#include "skills/skill_test_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;

using test_support::FakeHttpServer;
using test_support::FakeResponse;
using testing::read_file;
using testing::write_file;

// Builds a response from a status, headers and body.
FakeResponse reply(int status, std::vector<std::pair<std::string, std::string>> headers,
                   std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

class InstallCommand : public testing::SkillsTest {
 protected:
  // Both public test host names connect to the local fake server, so its routes answer while the
  // URL keeps its public name.
  InstallCommand() {
    options_.connect_to["skills.example.com:80"] = server_.port();
    options_.connect_to["mirror.example.com:80"] = server_.port();
  }
  // A new client is built on each call, so option changes made earlier in a test apply.
  std::expected<SkillInfo, SkillsError> install(std::string source) {
    return run(install_skill(state_, net::make_http_client(options_), std::move(source)));
  }
  std::expected<SkillCompatReport, SkillsError> compat(std::string source) {
    return run(check_skill_compat(net::make_http_client(options_), std::move(source)));
  }
  FakeHttpServer server_;
  net::HttpClientOptions options_;
};

TEST_F(InstallCommand, InstallsAZipAndASkillMdFromAnAddress) {
  const std::string archive = zip("add('SKILL.md', '---\\nname: Zip Skill\\n---\\nbody')");
  server_.route("GET", "/pkg/skill.zip", [&](const auto& req) {
    // Every download sends the fixed User-Agent text.
    EXPECT_EQ(req.header("User-Agent"), "Velmora-Vido/1.0");
    return reply(200, {}, archive);
  });
  server_.route("GET", "/x/SKILL.md", [](const auto&) {
    return FakeResponse::text(200, "---\nname: Md Skill\ndescription: d\n---\nbody");
  });
  // The source carries extra non-ASCII bytes before and after it plus a trailing space, and still
  // installs, so those characters are trimmed off.
  auto z = install("\xE2\x80\x8Bhttp://skills.example.com/pkg/skill.zip\xC2\xA0 ");
  ASSERT_TRUE(z) << z.error().text();
  // The folder name comes from the frontmatter name: "Zip Skill" becomes zip_skill.
  EXPECT_EQ(z->path, (root_ / "installed" / "zip_skill").string());
  auto m = install("http://skills.example.com/x/SKILL.md");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(read_file(root_ / "installed" / "md_skill" / "SKILL.md"),
            "---\nname: Md Skill\ndescription: d\n---\nbody");
  // Both installs record source "manual", no source_url, and a creator of "manual".
  EXPECT_EQ(rows("SELECT id, json_extract(config, '$.source'), json_extract(config, "
                 "'$.source_url'), created_by FROM skills JOIN skill_usage ON skill_id = id "
                 "ORDER BY id"),
            (std::vector<std::string>{"md_skill|manual|<NULL>|manual",
                                      "zip_skill|manual|<NULL>|manual"}));
}

TEST_F(InstallCommand, PrivateAddressesAndRedirectsToThemAreRefusedUnfetched) {
  // Literal loopback addresses in several spellings are refused before any request is sent.
  for (std::string url :
       {"http://127.0.0.1:8000/t.zip", "http://2130706433/", "http://[::1]/", "http://0x7f.1/"}) {
    auto r = install(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text(), "Blocked URL: '" + url + "' points to a private/local address");
  }
  // A redirect into a loopback address is refused too. Only the redirecting request reaches the
  // server.
  const std::string local = "http://127.0.0.1:" + std::to_string(server_.port()) + "/t.zip";
  server_.route("GET", "/r.zip", [&](const auto&) {
    return reply(302, {{"Location", local}}, "");
  });
  server_.route("GET", "/t.zip", [](const auto&) { return FakeResponse::text(200, "zip"); });
  auto r = install("http://skills.example.com/r.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Blocked URL: '" + local + "' points to a private/local address");
  EXPECT_EQ(server_.requests().size(), 1u);

  // The compatibility check's blocked-URL error carries no reason suffix.
  auto c = compat("http://localhost/SKILL.md");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "Blocked URL: 'http://localhost/SKILL.md'");
}

TEST_F(InstallCommand, NamesThatResolveToLocalAddressesAreRefusedAlsoBehindARedirect) {
  // A local service that would hand out a valid skill to anyone who reached it.
  FakeHttpServer local;
  const std::string archive = zip("add('SKILL.md', '---\\nname: Local\\n---\\n')");
  local.route("GET", "/t.zip", [&](const auto&) { return reply(200, {}, archive); });
  local.route("GET", "/SKILL.md",
              [](const auto&) { return FakeResponse::text(200, "---\nname: Local Md\n---\n"); });
  const std::string port = std::to_string(local.port());
  // The name maps to loopback only through `resolve`, so the refusal must rest on the resolved
  // address and not on the name's text.
  options_.resolve["rebound.example.com:" + port] = "127.0.0.1";
  const std::string zip_url = "http://rebound.example.com:" + port + "/t.zip";
  const std::string md_url = "http://rebound.example.com:" + port + "/SKILL.md";
  server_.route("GET", "/hop.zip", [&](const auto&) {
    return reply(302, {{"Location", zip_url}}, "");
  });
  server_.route("GET", "/hop/SKILL.md", [&](const auto&) {
    return reply(307, {{"Location", md_url}}, "");
  });
  // Each source is paired with the URL its error names; for the redirects, that is the hop's
  // target.
  const std::pair<std::string, std::string> installs[] = {
      {zip_url, zip_url},
      {md_url, md_url},
      {"http://skills.example.com/hop.zip", zip_url},
      {"http://skills.example.com/hop/SKILL.md", md_url},
  };
  for (const auto& [source, blocked] : installs) {
    auto r = install(source);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().text(), "Blocked URL: '" + blocked + "' points to a private/local address");
  }
  for (const std::string& source :
       {md_url, std::string("http://skills.example.com/hop/SKILL.md")}) {
    auto c = compat(source);
    ASSERT_FALSE(c) << source;
    EXPECT_EQ(c.error().text(), "Blocked URL: '" + md_url + "'");
  }
  // The local service never received a request, and no skill row was written.
  EXPECT_TRUE(local.requests().empty());
  EXPECT_EQ(rows("SELECT count(*) FROM skills"), (std::vector<std::string>{"0"}));
}

TEST_F(InstallCommand, CompatCheckHasOneLimitForTheWholeRequestAndACappedBody) {
  // One byte over the 1048576-byte cap, and the check reports the cap itself.
  server_.route("GET", "/big/SKILL.md",
                [](const auto&) { return FakeResponse::text(200, std::string(1048577, 'x')); });
  auto big = compat("http://skills.example.com/big/SKILL.md");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "SKILL.md exceeds 1048576 bytes");

  // 10 s pass before the first answer redirects, 6 s more on the next hop: 16 s in all.
  auto clock = std::make_shared<platform::ManualClock>(utc_now());
  // The manual clock drives the client's timeouts, so advancing it expires them without real
  // waiting.
  options_.clock = clock;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The first hop holds its redirect until released. The hop it points to never answers.
  server_.route("GET", "/slow/SKILL.md", [released](const auto&) {
    released.wait();
    return reply(302, {{"Location", "/hang/SKILL.md"}}, "");
  });
  server_.route("GET", "/hang/SKILL.md", [](const auto&) { return FakeResponse::never_answer(); });
  auto checking = std::async(std::launch::async,
                             [&] { return compat("http://skills.example.com/slow/SKILL.md"); });
  // Two requests means the earlier oversized one plus the first hop. Three means the client has
  // reached the hanging hop.
  ASSERT_TRUE(server_.wait_for_requests(2));
  clock->advance(std::chrono::seconds(10));
  release.set_value();
  ASSERT_TRUE(server_.wait_for_requests(3));
  // Neither hop alone took 15 seconds, but together they took 16, so the timeout covers the whole
  // request, redirects included.
  clock->advance(std::chrono::seconds(6));
  const bool ended = checking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) server_.stop();  // the hanging hop lets go
  ASSERT_TRUE(ended);
  auto slow = checking.get();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(),
            "Download failed: error sending request: operation timed out after 15000 ms");
}

TEST_F(InstallCommand, RedirectsToPublicNamesAreFollowed) {
  const std::string archive = zip("add('SKILL.md', '---\\nname: Moved\\n---\\n')");
  server_.route("GET", "/old.zip", [](const auto&) {
    return reply(301, {{"Location", "http://mirror.example.com/new.zip"}}, "");
  });
  server_.route("GET", "/new.zip", [&](const auto&) { return reply(200, {}, archive); });
  auto r = install("http://skills.example.com/old.zip");
  ASSERT_TRUE(r) << r.error().text();
  // The name is read from the archive served at the redirect's target.
  EXPECT_EQ(r->name, "Moved");
}

TEST_F(InstallCommand, FailuresKeepTheirTexts) {
  server_.route("GET", "/missing.zip", [](const auto&) { return FakeResponse::text(404, "no"); });
  server_.route("GET", "/missing/SKILL.md",
                [](const auto&) { return FakeResponse::text(404, "no"); });
  server_.route("GET", "/big/SKILL.md",
                [](const auto&) { return FakeResponse::text(200, std::string(1048577, 'x')); });
  server_.route("GET", "/bad/SKILL.md",
                [](const auto&) { return FakeResponse::text(200, "---\nname: [\n---\n"); });
  server_.route("GET", "/macos/SKILL.md", [](const auto&) {
    return FakeResponse::text(200,
                              "---\nname: Mac\nplatform: [macOS]\ndependencies: [ruby>=3]\n---\n");
  });
  // PATH points at an empty folder, so the dependency check finds none of the listed tools.
  profile_.set_env("PATH", (profile_.root / "empty-bin").string());
  const fs::path folder = profile_.root / "a-folder";
  fs::create_directories(folder);
  // An uppercase "HTTPS" source is treated as a local path. A missing .zip path gives only the
  // system's message. The unnamed route is not served, so it gets a 404. The platform failure and
  // the missing dependency are reported together in one text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://skills.example.com/missing.zip",
       "HTTP 404 Not Found when downloading zip: http://skills.example.com/missing.zip"},
      {"http://skills.example.com/missing/SKILL.md",
       "HTTP 404 Not Found when downloading: http://skills.example.com/missing/SKILL.md"},
      {"http://skills.example.com/big/SKILL.md",
       "Failed to read response: SKILL.md exceeds 1048576 bytes"},
      {"http://skills.example.com/bad/SKILL.md",
       "Failed to parse SKILL.md: Failed to parse YAML frontmatter"},
      {"http://skills.example.com/macos/SKILL.md",
       "技能 'Mac' 与当前系统不兼容：\n此技能仅支持 macOS 平台，当前系统为 linux\n"
       "缺少依赖 `ruby>=3`：请先安装后再使用此技能"},
      {folder.string(), "Failed to read local file '" + folder.string() + "': Is a directory"},
      {"HTTPS://skills.example.com/x/SKILL.md",
       "Failed to read local file 'HTTPS://skills.example.com/x/SKILL.md': No such file or "
       "directory"},
      {(profile_.root / "none.zip").string(), "No such file or directory"},
      {"http://skills.example.com/unnamed/SKILL.md",
       "HTTP 404 Not Found when downloading: http://skills.example.com/unnamed/SKILL.md"},
  };
  for (const auto& [source, text] : cases) {
    auto r = install(source);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().text(), text) << source;
  }
  // No failed install leaves a skill row behind.
  EXPECT_EQ(rows("SELECT count(*) FROM skills"), (std::vector<std::string>{"0"}));
}

TEST_F(InstallCommand, LocalFilesInstall) {
  write_file(profile_.root / "drop" / "SKILL.md", "---\nname: Local Md\n---\n");
  const std::string archive = zip("add('SKILL.md', '---\\nname: Local Zip\\n---\\n')");
  write_file(profile_.root / "drop" / "Skill.ZIP", archive);
  ASSERT_TRUE(install((profile_.root / "drop" / "SKILL.md").string()));
  // The uppercase .ZIP extension is still taken as an archive.
  ASSERT_TRUE(install((profile_.root / "drop" / "Skill.ZIP").string()));
  EXPECT_TRUE(fs::exists(root_ / "installed" / "local_md" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(root_ / "installed" / "local_zip" / "SKILL.md"));
}

TEST_F(InstallCommand, CompatCheckReadsFilesAndAddresses) {
  write_file(profile_.root / "c" / "SKILL.md",
             "---\nname: C\npermissions: [shell]\nplatform: [linux]\n---\n");
  // The file has extra leading bytes before its frontmatter and an unknown platform value, yet it
  // parses and is reported compatible.
  write_file(profile_.root / "bom" / "SKILL.md", "\xEF\xBB\xBF---\nname: B\nplatform: [x]\n---\n");
  auto c = compat((profile_.root / "c" / "SKILL.md").string());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->compatible);
  // Requesting the shell permission yields one warning but does not make the skill incompatible.
  EXPECT_EQ(c->warnings, (std::vector<std::string>{"此技能申请了高权限：shell"}));
  auto bom = compat((profile_.root / "bom" / "SKILL.md").string());
  ASSERT_TRUE(bom);
  EXPECT_TRUE(bom->compatible);
  server_.route("GET", "/gone/SKILL.md", [](const auto&) { return FakeResponse::text(404, ""); });
  auto gone = compat("http://skills.example.com/gone/SKILL.md");
  ASSERT_FALSE(gone);
  // A 404 from the check says "fetching", where the install path says "downloading".
  EXPECT_EQ(gone.error().text(),
            "HTTP 404 Not Found when fetching: http://skills.example.com/gone/SKILL.md");
  auto dir = compat((profile_.root / "c").string());
  ASSERT_FALSE(dir);
  // A folder given to the check fails with the system's error text.
  EXPECT_EQ(dir.error().text(),
            "Failed to read '" + (profile_.root / "c").string() + "': Is a directory");
}

}  // namespace
}  // namespace vv::skills
