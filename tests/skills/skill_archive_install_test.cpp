/*
 * Exercises installing a skill from a ZIP archive into the skills root. Hostile or oversized
 * archives are refused with exact texts. An existing skill is replaced whole, its enabled flag
 * kept and a provenance file written when a market id is given. A database failure or an
 * interruption between renames puts the old skill back. Staging work lives under .skill-installs
 * beside a lock file that serialises installs, and every outcome is checked to leave only that
 * lock behind.
 */
#include <gtest/gtest.h>

#include "skills/skill_install.hpp"
#include "skills/skill_installers.hpp"
#include "skills/skill_test_fixture.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;

using testing::names_in;
using testing::read_file;
using testing::write_file;

// Every install here names the same source and source URL; the market id, version and limits vary
// per test.
class ArchiveInstall : public testing::SkillsTest {
 protected:
  std::expected<SkillInfo, SkillsError> install(std::string archive,
                                                std::optional<std::string> market_id = {},
                                                std::string version = "", ZipLimits limits = {}) {
    return run(install_skill_archive(
        *state_,
        skills::ArchiveInstall{std::move(archive), "velmora-market",
                               "https://market.example.com/x.zip", market_id, version, limits}));
  }
  // Builds the script line that adds a SKILL.md with the given name and version 1.2. Extra
  // front-matter lines are inserted before the closing marker.
  std::string md(const std::string& name, const std::string& extra = "") {
    return "add('SKILL.md', '---\\nname: " + name + "\\nversion: \"1.2\"\\n" + extra +
           "---\\nbody')\n";
  }
};

TEST_F(ArchiveInstall, HostileArchivesFailWithTheirTextAndLeaveOnlyTheLock) {
  // Each archive script is paired with the exact text it must fail with. The cases cover path
  // escapes, a Unix symlink marked in the external attributes, names that collide only in case,
  // declared entry and size counts over the caps, two SKILL.md files, missing or placeholder
  // names, a platform mismatch, and a declared size smaller than the real one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {md("A") + "add('../x', 'y')", "Unsafe ZIP path component: ../x"},
      {md("A") + "add('/x', 'y')", "Absolute ZIP path: /x"},
      {md("A") + "add('l', 't', attr=0o120777 << 16, system=3)",
       "ZIP links, special files and encrypted entries are not allowed: l"},
      {md("A") + "add('D/A.md', 'a')\nadd('d/a.md', 'b')",
       "Duplicate/case-colliding ZIP path: d/a.md"},
      // The product's caps, as the archive declares them: nothing that large is built.
      {md("A") + "lie_count(4097)", "Skill ZIP exceeds entry count limit"},
      {md("A") + "lie_size('SKILL.md', 1048577)", "Skill ZIP exceeds expanded size limit"},
      {md("A") + "add('b/SKILL.md', 'y')",
       "Skill ZIP must contain exactly one root or one-directory-deep SKILL.md"},
      {"add('SKILL.md', '---\\ndescription: none\\n---\\n')", "SKILL.md must declare a name"},
      {"add('SKILL.md', '---\\nname: unnamed\\n---\\n')", "SKILL.md must declare a name"},
      {md("A", "platform: [macOS]\\n"),
       "Incompatible skill: 此技能仅支持 macOS 平台，当前系统为 linux"},
      {md("A") + "add('bomb', b'\\\\0' * (4 << 20))\nlie_size('bomb', 100)",
       "ZIP expanded size does not match declared size"},
      {md("A") + "add('huge', 'h')\nlie_size('huge', 200 << 20)",
       "Skill ZIP exceeds expanded size limit"},
  };
  // The good archive sits first, so case i uses zips[i + 1].
  std::vector<std::string> scripts = {md("Good")};
  for (const auto& c : cases) scripts.push_back(c.first);
  const auto zips = testing::build_zips(profile_.root / "zips", scripts);
  ASSERT_TRUE(install(zips[0]));
  // The good install runs first and its row is then removed. A final count of zero thus shows that
  // no hostile archive registered anything.
  exec("DELETE FROM skills");
  // Change-notification baseline: a failed install must not raise one.
  const int events = changed_;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [script, text] = cases[i];
    auto r = install(zips[i + 1]);
    ASSERT_FALSE(r) << script;
    EXPECT_EQ(r.error().text(), text) << script;
    // After each failure the staging directory holds only the lock, so no partial payload or
    // backup is left.
    EXPECT_EQ(names_in(root_ / ".skill-installs"), (std::vector<std::string>{"install.lock"}))
        << script;
  }
  EXPECT_EQ(rows("SELECT count(*) FROM skills"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(changed_, events);
}

TEST_F(ArchiveInstall, TheLimitsInstall) {
  // The caps lowered for the test: 8 entries, the SKILL.md exactly 64 bytes.
  ZipLimits limits;
  limits.entries = 8;
  limits.manifest_bytes = 64;
  // The manifest is padded to exactly 64 bytes and sits beside seven files, for 8 entries in all.
  // That meets both caps, so the limits are inclusive.
  auto info = install(zip("head = '---\\nname: Big Skill\\n---\\n'\n"
                          "add('big/SKILL.md', head + 'x' * (64 - len(head)))\n"
                          "for i in range(7): add('big/f%d' % i, '')"),
                      {}, "", limits);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->path, (root_ / "installed" / "big_skill").string());
  EXPECT_EQ(fs::file_size(root_ / "installed" / "big_skill" / "SKILL.md"), 64u);
  // f6 lands at the destination root, so the single wrapping folder "big/" is stripped.
  EXPECT_TRUE(fs::exists(root_ / "installed" / "big_skill" / "f6"));
  EXPECT_EQ(names_in(root_ / ".skill-installs"), (std::vector<std::string>{"install.lock"}));
  // One entry more is refused under the same caps.
  auto refused = install(zip("add('SKILL.md', '---\\nname: B\\n---\\n')\n"
                             "for i in range(8): add('f%d' % i, '')"),
                         {}, "", limits);
  // One SKILL.md plus eight files makes 9 entries, one over the cap of 8.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Skill ZIP exceeds entry count limit");
}

TEST_F(ArchiveInstall, InstallsRegistersAndReplacesWithABackup) {
  // A directory entry and a byte-order mark before the front matter are both accepted.
  auto first =
      install(zip("add('my-skill/', '')\nadd('my-skill/SKILL.md', '\\ufeff---\\nname: "
                  "PDF Tools\\ndescription: d1\\ntools: [pdf]\\n---\\nb')\n"
                  "add('my-skill/scripts/run.py', 'print(1)')"));
  ASSERT_TRUE(first) << first.error().text();
  const fs::path dest = root_ / "installed" / "pdf_tools";
  EXPECT_EQ(first->name, "PDF Tools");
  EXPECT_EQ(first->source, "installed");
  EXPECT_EQ(first->tools, (std::vector<std::string>{"pdf"}));
  EXPECT_EQ(first->market_id, std::nullopt);
  EXPECT_EQ(first->market_version, std::nullopt);
  EXPECT_TRUE(fs::exists(dest / "scripts" / "run.py"));
  // Without a market id no provenance file is written, and both market fields stay empty.
  EXPECT_FALSE(fs::exists(dest / ".velmora-market.json"));
  EXPECT_EQ(rows("SELECT id, name, description, enabled, icon, config FROM skills"),
            (std::vector<std::string>{
                "pdf_tools|PDF Tools|d1|1|📦|{\"lifecycle\":\"installed\",\"locked\":true,"
                "\"pinned\":false,\"source\":\"velmora-market\",\"source_url\":"
                "\"https://market.example.com/x.zip\",\"installed_from_session_id\":null,"
                "\"promoted_at\":null}"}));
  EXPECT_EQ(rows("SELECT skill_id, created_by FROM skill_usage"),
            (std::vector<std::string>{"pdf_tools|velmora-market"}));
  // Disabled here to show that a replacement keeps the user's setting.
  exec("UPDATE skills SET enabled = 0");

  // An empty version with a market id records the front matter's "1.2".
  auto second = install(zip(md("PDF Tools")), "mk-1", "");
  ASSERT_TRUE(second) << second.error().text();
  // The old directory is replaced, not merged: the first install's scripts folder is gone.
  EXPECT_FALSE(fs::exists(dest / "scripts"));
  EXPECT_EQ(read_file(dest / ".velmora-market.json"), R"({"id":"mk-1","version":"1.2"})");
  EXPECT_EQ(second->market_version, "1.2");
  EXPECT_EQ(rows("SELECT enabled FROM skills"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(names_in(root_ / ".skill-installs"), (std::vector<std::string>{"install.lock"}));
  // One change notification per successful install.
  EXPECT_EQ(changed_, 2);
}

// A folder directly under the root whose name matches the derived id is updated in place. The
// reserved names office-automation and installed always go under installed/ and leave any root
// folder as it was.
TEST_F(ArchiveInstall, LegacyRootFoldersUpdateInPlaceButReservedNamesNever) {
  write_file(root_ / "pdf_tools" / "SKILL.md", "---\nname: old\n---\n");
  write_file(root_ / "office-automation" / "SKILL.md", "---\nname: builtin\n---\n");
  // Creates the installed directory with content, so a skill named "installed" meets an existing
  // folder of that name.
  write_file(root_ / "installed" / ".keep", "");
  ASSERT_TRUE(install(zip(md("PDF Tools"))));
  EXPECT_TRUE(read_file(root_ / "pdf_tools" / "SKILL.md").starts_with("---\nname: PDF Tools"));
  EXPECT_FALSE(fs::exists(root_ / "installed" / "pdf_tools"));
  for (std::string name : {"office-automation", "installed"}) {
    auto r = install(zip(md(name)));
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    EXPECT_EQ(r->path, (root_ / "installed" / name).string());
  }
  EXPECT_EQ(read_file(root_ / "office-automation" / "SKILL.md"), "---\nname: builtin\n---\n");
}

TEST_F(ArchiveInstall, ALinkOrFileAtTheDestinationIsRefusedUntouched) {
  fs::create_directories(root_ / "installed");
  fs::create_directories(profile_.root / "elsewhere");
  write_file(profile_.root / "elsewhere" / "keep", "k");
  // The destination is a directory symlink pointing outside the skills root.
  fs::create_directory_symlink(profile_.root / "elsewhere", root_ / "installed" / "pdf_tools");
  auto r = install(zip(md("PDF Tools")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Skill directory is a link or not a directory: " +
                                  (root_ / "installed" / "pdf_tools").string());
  // The link target's files are untouched and nothing was added there.
  EXPECT_EQ(read_file(profile_.root / "elsewhere" / "keep"), "k");
  EXPECT_EQ(testing::names_in(profile_.root / "elsewhere"), (std::vector<std::string>{"keep"}));
}

TEST_F(ArchiveInstall, ADatabaseFailurePutsTheOldSkillBack) {
  ASSERT_TRUE(install(zip(md("PDF Tools") + "add('old.txt', 'old')")));
  // The first install inserted its row; only the replacing install updates it, so only that one
  // meets the trigger.
  exec("CREATE TRIGGER no_more BEFORE UPDATE ON skills BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = install(zip(md("PDF Tools") + "add('new.txt', 'new')"));
  ASSERT_FALSE(r);
  // The SQLite abort message is returned as the error text as it stands.
  EXPECT_EQ(r.error().text(), "refused");
  // The old files are back and the new payload is gone, so the swap was undone after the database
  // refused.
  EXPECT_TRUE(fs::exists(root_ / "installed" / "pdf_tools" / "old.txt"));
  EXPECT_FALSE(fs::exists(root_ / "installed" / "pdf_tools" / "new.txt"));
  EXPECT_EQ(names_in(root_ / ".skill-installs"), (std::vector<std::string>{"install.lock"}));
}

TEST_F(ArchiveInstall, AnUnsafeLockFailsEveryInstallation) {
  // A directory where the lock file belongs makes every install fail before extraction.
  fs::create_directories(root_ / ".skill-installs" / "install.lock");
  auto r = install(zip(md("A")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Unsafe skill install lock");
}

TEST_F(ArchiveInstall, TwoInstallationsTogetherFinishOneAfterTheOther) {
  const std::string a = zip(md("Same") + "add('a', 'a')");
  const std::string b = zip(md("Same") + "add('b', 'b')");
  // Both install tasks are created before either is awaited. Both succeed, and the result holds
  // only the second archive's file, so the second replaced the first whole instead of mixing with
  // it.
  auto both = run([](state::AppState s, std::string a, std::string b) -> async::Task<int> {
    auto one = install_skill_archive(s, {a, "manual", std::nullopt, std::nullopt, "", {}});
    auto two = install_skill_archive(s, {b, "manual", std::nullopt, std::nullopt, "", {}});
    auto r1 = co_await std::move(one);
    auto r2 = co_await std::move(two);
    co_return int(r1.has_value()) + int(r2.has_value());
  }(*state_, a, b));
  EXPECT_EQ(both, 2);
  const auto names = names_in(root_ / "installed" / "same");
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "b"}));
}

TEST_F(ArchiveInstall, AStartPutsBackTheBackupOfAnInterruptedSwap) {
  // What a kill between the two renames leaves: the old skill in a staging backup, no dest.
  const fs::path installs = fs::canonical(profile_.roaming_dir()) / "skills" / ".skill-installs";
  const fs::path staging = installs / "3f0c8a56-0000-4000-8000-000000000001";
  write_file(staging / "backup" / "SKILL.md", "---\nname: Old\n---\n");
  // The staging directory's target file holds the destination path that its backup belongs to.
  write_file(staging / "target",
             (fs::canonical(profile_.roaming_dir()) / "skills" / "installed" / "old").string());
  // A staging directory without a backup and target is simply removed.
  write_file(installs / "leftover" / "payload" / "SKILL.md", "x");
  fs::create_directories(root_ / "installed");
  recover_interrupted_installs(root_);
  EXPECT_EQ(read_file(root_ / "installed" / "old" / "SKILL.md"), "---\nname: Old\n---\n");
  // The backup went to its target and the leftover was cleared, leaving only the lock.
  EXPECT_EQ(names_in(installs), (std::vector<std::string>{"install.lock"}));
}

}  // namespace
}  // namespace vv::skills
