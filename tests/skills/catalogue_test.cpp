// The public catalogues: the repository archive reader with its caps, the curated OpenAI skills
// and the Claude plugin marketplace against a fake HTTPS code-hosting service.
#include <gtest/gtest.h>
#include <zlib.h>

#include "skills/catalogue_commands.hpp"
#include "skills/remote_fixture.hpp"
#include "skills/tar_builder.hpp"
#include "util/json/record.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using test_support::FakeRequest;
using testing::names_in;
using testing::read_file;
using testing::reply;
using testing::TarEntries;

// Builds a SKILL.md with front matter naming the skill, a description that defaults to "d" and a
// quoted version of "2.0". The version shows up in previews, but a search for "2.0" finds nothing.
std::string md(const std::string& name, const std::string& description = "d") {
  return "---\nname: " + name + "\ndescription: " + description + "\nversion: \"2.0\"\n---\nbody\n";
}

class CatalogueArchiveTest : public ::testing::Test {
 protected:
  // Each archive is built under its own numbered path (t0, t1, ...), so later builds do not
  // overwrite earlier ones.
  std::string tgz(const TarEntries& entries) {
    return testing::build_targz(profile_.root / ("t" + std::to_string(n_++)), entries);
  }
  test_support::TempProfile profile_;
  int n_ = 0;
};

TEST_F(CatalogueArchiveTest, ReadsFilesUnderTheRootPrefix) {
  // The root prefix "r/" is found even though a flat file comes first. A backslash in a path
  // becomes a slash, the link entry is kept with empty content, the later duplicate "r/dup" wins,
  // and the directory entry itself is not listed. Files come back ordered by path.
  auto a = read_repo_archive(tgz({{"top.txt", "first"},
                                  {"r/", ""},
                                  {"r/skills/.curated/pdf/SKILL.md", "x"},
                                  {"r\\win.txt", "w"},
                                  {"r/link", "->/etc/passwd"},
                                  {"r/dup", "1"},
                                  {"r/dup", "2"}}));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->root_prefix, "r/");
  std::vector<std::string> paths;
  for (const auto& [p, c] : a->files) paths.push_back(p + "=" + c);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"r/dup=2", "r/link=", "r/skills/.curated/pdf/SKILL.md=x",
                                      "r/win.txt=w", "top.txt=first"}));
  // An archive with no directory component has no root prefix and is rejected.
  EXPECT_EQ(read_repo_archive(tgz({{"flat.txt", "x"}})).error().text(), "tarball 根目录前缀未知");
  // Bytes that are not a valid archive fail while entries are read, with the tar entry error
  // prefix.
  EXPECT_TRUE(read_repo_archive("\x1f\x8b garbage").error().text().starts_with("tar entry 失败："));
}

TEST_F(CatalogueArchiveTest, CapsOnEntriesSizesAndRatio) {
  const auto archives = testing::build_targzs(
      profile_.root / "caps",
      {{{"r/a", "1"}, {"r/b", "2"}, {"r/c", "3"}, {"r/d", "4"}},
       {{"r/a", std::string(11, 'x')}},
       {{"r/a", std::string(9, 'x')}, {"r/b", std::string(9, 'x')}, {"r/c", std::string(9, 'x')}},
       {{"r/zeros", std::string(64 * 1024, '0')}},
       {{"r/big", "#declared 67108865"}}});
  const std::string& many = archives[0];
  const std::string& big = archives[1];
  const std::string& wide = archives[2];
  const std::string& bomb = archives[3];
  // Case holds a reference to archive bytes, which is valid because archives outlives the loop.
  struct Case {
    const std::string& bytes;
    CatalogueArchiveLimits limits;
    std::string error;
  };
  CatalogueArchiveLimits three_entries;
  three_entries.max_entries = 3;
  CatalogueArchiveLimits ten_bytes;
  ten_bytes.max_entry_bytes = 10;
  CatalogueArchiveLimits twenty_total;
  twenty_total.max_total_bytes = 20;
  // The ratio is judged from 16 KiB on here, so that a small bomb shows it.
  CatalogueArchiveLimits ratio;
  ratio.ratio_floor_bytes = 16 * 1024;
  ratio.max_ratio = 100;
  CatalogueArchiveLimits honest;
  honest.ratio_floor_bytes = 16 * 1024;
  // Each limit set changes one field and leaves the rest at their defaults, so only that cap
  // trips. Worked cases: four entries exceed 3; 11 bytes exceed 10; three 9-byte files total 27,
  // over 20 although each fits alone. An entry-count failure uses the tar entry prefix, while size
  // and ratio failures use the read prefix.
  for (const auto& c : std::vector<Case>{
           {many, three_entries, "tar entry 失败：more than 3 entries"},
           {big, ten_bytes, "读取 tar 文件失败：r/a exceeds 10 bytes"},
           {wide, twenty_total, "读取 tar 文件失败：archive expands beyond 20 bytes"},
           {bomb, ratio, "读取 tar 文件失败：archive compression ratio exceeds 100"},
       }) {
    auto r = read_repo_archive(c.bytes, c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The same 64 KiB of zeros fails at a ratio of 100 but passes at the default ratio. With fully
  // default limits it also passes, since the default floor and ratio are not reached.
  EXPECT_TRUE(read_repo_archive(bomb, honest));  // the product's ratio passes honest zeros
  EXPECT_TRUE(read_repo_archive(bomb));
  // The text names the product's cap; the header alone declares one byte more.
  auto declared = read_repo_archive(archives[4]);
  ASSERT_FALSE(declared);
  // 67108864 is 64 × 1024 × 1024, so a header declaring 67108865 is refused from the declared size
  // alone.
  EXPECT_EQ(declared.error().text(), "读取 tar 文件失败：r/big exceeds 67108864 bytes");
}

TEST(CatalogueFolders, SkillFoldersByTheirEnding) {
  const std::string p = "r/skills/.curated/";
  for (auto [path, dir] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"r/skills/.curated/pdf/SKILL.md", "pdf"},
           {"r/skills/.curated/pdf/docs/SKILL.md", std::nullopt},
           {"r/skills/.curated/SKILL.md", std::nullopt},
           {"r/skills/.curated/pdf/skill.md", std::nullopt},
           {"r/skills/.curated/notesSKILL.md", "notes"},
           {"other/skills/.curated/pdf/SKILL.md", std::nullopt}}) {
    // A SKILL.md counts only when the path starts with the prefix, ends exactly in upper-case
    // "SKILL.md", and leaves a single non-empty folder segment. Because the ending is matched as a
    // suffix, "notesSKILL.md" yields "notes". A nested path, a lower-case name or another root
    // yields nothing.
    EXPECT_EQ(skill_dir_of_skill_md_path(p, path), dir) << path;
  }
  // Ids are trimmed and blank ones dropped, but order and duplicates are kept.
  EXPECT_EQ(normalize_skill_ids({" a ", "", "  ", "b", "a"}),
            (std::vector<std::string>{"a", "b", "a"}));
}

class Catalogue : public testing::RemoteSkillsTest {
 protected:
  std::string tgz(const TarEntries& entries) {
    return testing::build_targz(profile_.root / ("t" + std::to_string(n_++)), entries);
  }
  // The archive is kept in a member that the route reads on each request. Calling this again swaps
  // the bytes served.
  void serve_openai(std::string archive) {
    openai_ = std::move(archive);
    server_.route("GET", "/openai/skills/tar.gz/main",
                  [this](const FakeRequest&) { return reply(200, openai_); });
  }
  template <class T>
  T call(async::Task<T> task) {
    const auto baseline = clock_->sleepers();
    auto f = start(std::move(task));
    return drive(f, std::chrono::seconds(1), baseline);
  }
  std::string openai_;
  int n_ = 0;
};

TEST_F(Catalogue, CuratedListAndDetail) {
  // Only folders directly under .curated count: "deep/x" is nested and "other" is outside it. That
  // leaves pdf, broken and the 64 generated folders, 66 in all.
  TarEntries entries = {{"skills-main/skills/.curated/pdf/SKILL.md", md("PDF Tools", "Edit PDFs")},
                        {"skills-main/skills/.curated/broken/SKILL.md", "---\n: [\n---\n"},
                        {"skills-main/skills/.curated/deep/x/SKILL.md", md("Deep")},
                        {"skills-main/skills/other/SKILL.md", md("Other")}};
  for (int i = 0; i < 64; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%02d", i);
    entries.push_back({std::string("skills-main/skills/.curated/") + name + "/SKILL.md", md(name)});
  }
  serve_openai(tgz(entries));
  auto all = call(openai_skills_list(state_, http_, "", std::nullopt));
  ASSERT_TRUE(all) << all.error().text();
  // With no limit, 60 items come back and total reports 60. Total therefore counts the returned
  // list, which reaches 66 only with a larger limit and 0 with a limit of 0.
  EXPECT_EQ(all->total, 60u);
  // Items are ordered by id, so "broken" sorts before "pdf" and "s00". Its unreadable front matter
  // falls back to the folder name and an empty description.
  EXPECT_EQ(all->items.front().id, "broken");
  EXPECT_EQ(all->items.front().name, "broken");
  EXPECT_EQ(all->items.front().description, "");
  EXPECT_EQ(call(openai_skills_list(state_, http_, "", 500))->total, 66u);
  EXPECT_EQ(call(openai_skills_list(state_, http_, "", 0))->total, 0u);
  // The query is trimmed and matched without regard to case, here against the description. The
  // trimmed query is echoed in the reply.
  auto pdf = call(openai_skills_list(state_, http_, "  edit PDFS ", std::nullopt));
  ASSERT_TRUE(pdf);
  EXPECT_EQ(
      vv::json::to_text(*pdf),
      R"({"items":[{"id":"pdf","name":"PDF Tools","description":"Edit PDFs","dir_name":"pdf"}],"total":1,"query":"edit PDFS"})");
  EXPECT_EQ(call(openai_skills_list(state_, http_, "2.0", std::nullopt))->total, 0u);

  // The id is trimmed before lookup, and the preview carries the front-matter version. The
  // not-found text quotes the id exactly as given.
  auto detail = call(openai_skills_detail(state_, http_, " pdf "));
  ASSERT_TRUE(detail);
  EXPECT_EQ(
      vv::json::to_text(*detail),
      R"({"skill":{"id":"pdf","name":"PDF Tools","description":"Edit PDFs","dir_name":"pdf"},"preview":{"dir_name":"pdf","name":"PDF Tools","description":"Edit PDFs","version":"2.0"}})");
  EXPECT_EQ(call(openai_skills_detail(state_, http_, " nope ")).error().text(),
            "未找到 OpenAI curated 技能 ' nope '");
  // Every request made during the test carried both headers.
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Velmora-Vido/1.0");
  }
}

TEST_F(Catalogue, CuratedInstallAfterThreeOverloadedAnswers) {
  const std::string archive =
      tgz({{"skills-main/skills/.curated/pdf/SKILL.md", md("PDF Tools")},
           {"skills-main/skills/.curated/pdf/scripts/run.py", "print(1)"},
           {"skills-main/skills/.curated/pdf/a..b.md", "skipped"},
           {"skills-main/skills/.curated/pdf/link", "->/etc/passwd"},
           {"skills-main/skills/.curated/noname/SKILL.md", "---\ndescription: x\n---\n"},
           {"skills-main/skills/.curated/bom/SKILL.md", "\xEF\xBB\xBF" + md("Bom")}});
  // The route handler runs off the test thread, so the mutex guards the request times and count.
  std::mutex m;
  std::vector<UtcTime> seen;
  server_.route("GET", "/openai/skills/tar.gz/main", [&](const FakeRequest&) {
    std::lock_guard lock(m);
    seen.push_back(clock_->now());
    return seen.size() <= 3 ? reply(503, "busy") : reply(200, archive);
  });
  // The id " pdf " is trimmed, "nope" is not in the catalogue and is skipped, and "noname" has no
  // name. The byte-order mark before the front matter of "bom" stops its name being read. The
  // repeated "pdf" is kept by normalisation, which is how installed reaches two entries while only
  // one row and one lock entry exist.
  auto r = call(openai_skills_install(
      state_, http_, std::vector<std::string>{" pdf ", "nope", "noname", "bom", "pdf"}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(seen.size(), 4u);
  // The three refusals are retried after 1, 2 and 4 seconds on the manual clock, doubling each
  // time.
  EXPECT_EQ(seen[1] - seen[0], std::chrono::seconds(1));
  EXPECT_EQ(seen[2] - seen[1], std::chrono::seconds(2));
  EXPECT_EQ(seen[3] - seen[2], std::chrono::seconds(4));
  ASSERT_EQ(r->installed.size(), 2u);
  EXPECT_EQ(
      vv::json::to_text(r->installed[0]),
      R"({"name":"PDF Tools","description":"d","version":"2.0","source":"installed","path":"","market_id":null,"market_version":null,"tools":[],"dependencies":[],"permissions":[],"platform":[]})");
  EXPECT_EQ(r->skipped, std::vector<std::string>{"nope（不在 curated 列表中）"});
  EXPECT_EQ(r->errors, (std::vector<std::string>{"noname (unnamed): SKILL.md must declare a name",
                                                 "bom (unnamed): SKILL.md must declare a name"}));
  // The install folder name comes from the skill name: "PDF Tools" becomes "pdf_tools".
  const fs::path dir = root_ / "installed" / "pdf_tools";
  EXPECT_EQ(read_file(dir / "scripts" / "run.py"), "print(1)");
  // A file name containing ".." is dropped. The link entry is written as an empty regular file and
  // not as a symlink.
  EXPECT_FALSE(fs::exists(dir / "a..b.md"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "link")));
  EXPECT_EQ(read_file(dir / "link"), "");
  EXPECT_EQ(read_file(root_ / ".hub" / "lock.json"), "[\n  \"pdf_tools\"\n]");
  EXPECT_EQ(rows("SELECT id || '|' || config FROM skills"),
            std::vector<std::string>{
                "pdf_tools|{\"lifecycle\":\"installed\",\"locked\":true,\"pinned\":false,"
                "\"source\":\"openai-curated\",\"source_url\":\"https://github.com/openai/skills/"
                "tree/main/skills/.curated/pdf\",\"installed_from_session_id\":null,"
                "\"promoted_at\":null}"});
  EXPECT_EQ(rows("SELECT created_by FROM skill_usage"), std::vector<std::string>{"openai-curated"});
  // Only the lock file remains in the staging folder after installing.
  EXPECT_EQ(names_in(fs::canonical(root_) / ".skill-installs"),
            std::vector<std::string>{"install.lock"});
}

TEST_F(Catalogue, CuratedInstallEdges) {
  serve_openai(tgz({{"r/skills/.curated/pdf/SKILL.md", md("PDF Tools")}}));
  // Blank ids normalise to nothing and give an empty result without an error.
  auto none = call(openai_skills_install(state_, http_, std::vector<std::string>{" ", ""}));
  ASSERT_TRUE(none);
  EXPECT_EQ(vv::json::to_text(*none), R"({"installed":[],"skipped":[],"errors":[]})");
  // An id that names no folder installs nothing, returns an error, and leaves the skills table
  // empty.
  EXPECT_EQ(
      call(openai_skills_install(state_, http_, std::vector<std::string>{"x"})).error().text(),
      "未安装任何技能：所选技能目录无效");
  EXPECT_EQ(rows("SELECT count(*) FROM skills"), std::vector<std::string>{"0"});
  server_.route("GET", "/openai/skills/tar.gz/main",
                [](const FakeRequest&) { return reply(404, "gone"); });
  // With no ids, all curated skills are asked for, so the download is needed and its HTTP status
  // appears in the error.
  EXPECT_EQ(call(openai_skills_install(state_, http_, std::nullopt)).error().text(),
            "无法下载 OpenAI skills 仓库（HTTP 404）");
  serve_openai(tgz({{"r/skills/readme.md", "x"}}));
  EXPECT_EQ(call(openai_skills_install(state_, http_, std::nullopt)).error().text(),
            "OpenAI curated 目录为空");
}

// The plugins cover the cases the list filters out: an object source, a source leaving the root, a
// source without the "./" start, missing or empty names, and a non-object entry. Only alpha, deep,
// mcp-only and pdf remain, and "././plugins/deep" is reduced to "plugins/deep".
constexpr std::string_view kMarketplace = R"({"plugins":[
  {"name":"pdf","source":"./plugins/pdf","description":"PDF kit","category":"office","author":{"name":"Ann"},"homepage":"https://x.example"},
  {"name":"alpha","source":"./plugins/alpha","author":"Bob"},
  {"name":"obj","source":{"url":"x"}},
  {"name":"up","source":"../x"},
  {"name":"rel","source":"plugins/x"},
  {"source":"./plugins/noname"},
  {"name":"","source":"./plugins/empty"},
  {"name":"mcp-only","source":"./plugins/mcp"},
  {"name":"deep","source":"././plugins/deep"},
  3
]})";

class ClaudeCatalogue : public Catalogue {
 protected:
  ClaudeCatalogue() {
    server_.route("GET", "/anthropics/claude-plugins-official/main/.claude-plugin/marketplace.json",
                  [](const FakeRequest&) { return reply(200, std::string(kMarketplace)); });
    // The pdf plugin holds two skills one level under skills/. The mcp plugin holds only an
    // .mcp.json file, and the deep plugin's SKILL.md sits two levels down.
    archive_ = tgz({{"repo-main/plugins/pdf/skills/fill/SKILL.md", md("Form Fill")},
                    {"repo-main/plugins/pdf/skills/sign/SKILL.md", md("Sign Docs")},
                    {"repo-main/plugins/mcp/.mcp.json", "{}"},
                    {"repo-main/plugins/deep/skills/a/b/SKILL.md", md("Too Deep")}});
    server_.route("GET", "/anthropics/claude-plugins-official/tar.gz/main",
                  [this](const FakeRequest&) { return reply(200, archive_); });
  }
  std::string archive_;
};

TEST_F(ClaudeCatalogue, ListAndDetail) {
  auto list = call(claude_plugins_list(state_, http_, "", std::nullopt));
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> names;
  for (const auto& p : list->items) names.push_back(p.name + "/" + p.author + "/" + p.source_path);
  // Plugins come back ordered by name. The author is read from an object's name or from a plain
  // string, and a plugin without one gets a fixed default.
  EXPECT_EQ(names,
            (std::vector<std::string>{"alpha/Bob/plugins/alpha", "deep/Anthropic/plugins/deep",
                                      "mcp-only/Anthropic/plugins/mcp", "pdf/Ann/plugins/pdf"}));
  // The trimmed, case-insensitive query matches pdf's category. The alpha plugin's author string
  // does not match, so authors are not searched.
  EXPECT_EQ(call(claude_plugins_list(state_, http_, " OFFICE ", std::nullopt))->items.size(), 1u);
  EXPECT_EQ(call(claude_plugins_list(state_, http_, "bob", std::nullopt))->items.size(), 0u);

  // "df" resolves to the pdf plugin, so the lookup accepts part of a name rather than only an
  // exact id. skill_count counts the two skills one level deep.
  auto detail = call(claude_plugins_detail(state_, http_, "df"));
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(
      vv::json::to_text(*detail),
      R"({"plugin":{"id":"pdf","name":"pdf","description":"PDF kit","category":"office","author":"Ann","source_path":"plugins/pdf","homepage":"https://x.example","skill_count":2},"skills":[{"dir_name":"fill","name":"Form Fill","description":"d","version":"2.0"},{"dir_name":"sign","name":"Sign Docs","description":"d","version":"2.0"}]})");
  // The nested SKILL.md in deep is not counted, and the filtered-out "obj" cannot be found.
  EXPECT_EQ(call(claude_plugins_detail(state_, http_, "deep"))->plugin.skill_count, 0u);
  EXPECT_EQ(call(claude_plugins_detail(state_, http_, "  ")).error().text(), "未找到官方插件 '  '");
  EXPECT_EQ(call(claude_plugins_detail(state_, http_, "obj")).error().text(),
            "未找到官方插件 'obj'");
}

TEST_F(ClaudeCatalogue, InstallThePluginsSkills) {
  // The plugin is named here by its source path, while later calls use its name. Skills are chosen
  // by folder name, and one not in the plugin is skipped.
  auto r = call(claude_plugins_install(state_, http_, "plugins/pdf",
                                       std::vector<std::string>{"sign", "nope", "fill"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->plugin_id, "pdf");
  EXPECT_EQ(r->installed.size(), 2u);
  EXPECT_EQ(r->skipped, std::vector<std::string>{"nope（不在插件中）"});
  EXPECT_EQ(rows("SELECT id FROM skills ORDER BY id"),
            (std::vector<std::string>{"form_fill", "sign_docs"}));
  for (const auto& config : rows("SELECT config FROM skills")) {
    EXPECT_NE(config.find("\"source\":\"claude-plugins-official\",\"source_url\":\"https://"
                          "github.com/anthropics/claude-plugins-official/tree/main/plugins/pdf\""),
              std::string::npos);
  }
  // The lock file keeps the requested order, sign then fill, while the query above sorts by id.
  EXPECT_EQ(read_file(root_ / ".hub" / "lock.json"), "[\n  \"sign_docs\",\n  \"form_fill\"\n]");
  // deep has no skill at an installable depth, so the install is refused with a message that it
  // may hold only other plugin kinds.
  EXPECT_EQ(call(claude_plugins_install(state_, http_, "deep", std::nullopt)).error().text(),
            "插件 'deep' 不包含可安装的 SKILL（可能仅为 MCP/LSP 插件）");
  EXPECT_EQ(call(claude_plugins_install(state_, http_, "pdf", std::vector<std::string>{"x"}))
                .error()
                .text(),
            "未安装任何技能：所选技能目录无效");
  EXPECT_EQ(call(claude_plugins_install(state_, http_, "", std::nullopt)).error().text(),
            "未找到官方插件 ''");
}

}  // namespace
}  // namespace vv::skills
