/*
 * Tests the checks and extraction of skill ZIP archives: safe_zip_path on single entry names,
 * validate_skill_zip on whole archives, and unpack_skill_zip on what validation accepted. Archives
 * come from scripts run by an independent Python writer, often with lying headers. Validation
 * returns either a plan (the entries and the manifest's index) or an error whose exact text is
 * compared. Unpacking needs that plan and a destination folder, so every unpack here runs after a
 * successful validation.
 */
#include "skills/skill_zip.hpp"

#include <gtest/gtest.h>

#include "skills/zip_builder.hpp"
#include "support/temp_profile.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;

// Each refused name must fail with its exact message. Absolute paths get their own message.
// Traversal, drive prefixes, reserved device names (any case, with an extension or a trailing
// space), trailing dots or spaces, forbidden characters, an empty name and an empty component all
// report an unsafe component.
TEST(SkillZipPath, NamesMustBePlainOnEveryPlatform) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../x", "Unsafe ZIP path component: ../x"},
      {"a/./b", "Unsafe ZIP path component: a/./b"},
      {"C:/x", "Unsafe ZIP path component: C:/x"},
      {"/etc/x", "Absolute ZIP path: /etc/x"},
      {"\\x", "Absolute ZIP path: \\x"},
      {"a\\..\\b", "Unsafe ZIP path component: a\\..\\b"},
      {"con.txt", "Unsafe ZIP path component: con.txt"},
      {"Lpt1", "Unsafe ZIP path component: Lpt1"},
      {"aux .md", "Unsafe ZIP path component: aux .md"},
      {" com\xC2\xB9 .x", "Unsafe ZIP path component:  com\xC2\xB9 .x"},
      {"name.", "Unsafe ZIP path component: name."},
      {"name ", "Unsafe ZIP path component: name "},
      {"a|b", "Unsafe ZIP path component: a|b"},
      {"a\xC2\x85"
       "b",
       "Unsafe ZIP path component: a\xC2\x85"
       "b"},
      {"", "Unsafe ZIP path component: "},
      {"a//b", "Unsafe ZIP path component: a//b"},
  };
  for (const auto& [name, text] : refused) {
    auto p = safe_zip_path(name);
    // ASSERT stops at the first accepted name, so error() is only read on a failed result.
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().text(), text);
  }
  // Accepted names are normalised: a trailing slash is dropped and backslashes become "/". "com10"
  // passes where "Lpt1" does not, and non-ASCII names pass unchanged. value_or("?") turns a
  // refusal into a visible mismatch.
  EXPECT_EQ(safe_zip_path("dir/").value_or("?"), "dir");
  EXPECT_EQ(safe_zip_path("a\\b.md").value_or("?"), "a/b.md");
  EXPECT_EQ(safe_zip_path("com10").value_or("?"), "com10");
  EXPECT_EQ(safe_zip_path("数据/说明.md").value_or("?"), "数据/说明.md");
}

// Each test gets a fresh temporary profile, and zip() builds one archive from a script under its
// "zips" folder.
class SkillZip : public ::testing::Test {
 protected:
  test_support::TempProfile profile_;
  std::string zip(const std::string& script) {
    return testing::build_zip(profile_.root / "zips", script);
  }
};

TEST_F(SkillZip, HostileArchivesAreRefusedWithTheirText) {
  // Every archive carries a valid SKILL.md except the manifest cases, so each one is refused only
  // for the flaw it adds. The directory cases differ: a name ending in "/" that holds data trips
  // the expanded size limit, while a name without the slash whose attributes mark a directory is
  // refused as a special file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"add('SKILL.md', 'x')\nadd('../x', 'y')", "Unsafe ZIP path component: ../x"},
      {"add('SKILL.md', 'x')\nadd('/x', 'y')", "Absolute ZIP path: /x"},
      {"add('SKILL.md', 'x')\nadd('link', 'target', attr=0o120777 << 16, system=3)",
       "ZIP links, special files and encrypted entries are not allowed: link"},
      {"add('SKILL.md', 'x')\nadd('fifo', '', attr=0o010644 << 16, system=3)",
       "ZIP links, special files and encrypted entries are not allowed: fifo"},
      {"add('SKILL.md', 'x')\nadd('secret', 'y')\nset_flags('secret', 1)",
       "ZIP links, special files and encrypted entries are not allowed: secret"},
      {"add('SKILL.md', 'x')\nadd('Docs/A.md', 'a')\nadd('docs/a.md', 'b')",
       "Duplicate/case-colliding ZIP path: docs/a.md"},
      {"add('SKILL.md', 'x')\nadd('skill.md', 'y')", "Duplicate/case-colliding ZIP path: skill.md"},
      // The product's caps, as the archive's directories declare them: nothing that large is
      // built.
      {"add('SKILL.md', 'x')\nadd('f', '')\nlie_count(4097)",
       "Skill ZIP exceeds entry count limit"},
      {"add('SKILL.md', 'x')\nlie_size('SKILL.md', 1048577)",
       "Skill ZIP exceeds expanded size limit"},
      {"add('a/SKILL.md', 'x')\nadd('b/SKILL.md', 'y')",
       "Skill ZIP must contain exactly one root or one-directory-deep SKILL.md"},
      {"add('a/b/SKILL.md', 'x')",
       "Skill ZIP must contain exactly one root or one-directory-deep SKILL.md"},
      {"add('SKILL.md', 'x')\nadd('tools', 'f')\nadd('tools/run.sh', 'g')",
       "ZIP file/directory path collision"},
      {"add('SKILL.md', 'x')\nadd('e', 'y', extra=struct.pack('<HH', 0x756e, 2) + b'ab')",
       "Unsupported ZIP link metadata"},
      {"add('SKILL.md', 'x')\nadd('e', 'y', extra=struct.pack('<HH', 0x000d, 0))",
       "Unsupported ZIP link metadata"},
      {"add('SKILL.md', 'x')\nadd('d/', 'x', attr=(0o40755 << 16) | 0x10, system=3)",
       "Skill ZIP exceeds expanded size limit"},
      {"add('SKILL.md', 'x')\nadd('big', 'b')\nlie_size('big', 65 << 20)",
       "Skill ZIP exceeds expanded size limit"},
      // Within every size cap but packed past any honest ratio: a bomb.
      {"add('SKILL.md', 'x')\nadd('packed', 'x' * 1000)\nlie_size('packed', 2 << 20)",
       "Skill ZIP exceeds expanded size limit"},
      {"add('SKILL.md', 'x')\nadd('dir', 'file', attr=(0o40755 << 16), system=3)",
       "ZIP links, special files and encrypted entries are not allowed: dir"},
  };
  std::vector<std::string> scripts;
  for (const auto& c : cases) scripts.push_back(c.first);
  // All archives come from one Python run, and zips[i] belongs to cases[i] because the scripts
  // keep the cases' order.
  const auto zips = testing::build_zips(profile_.root / "zips", scripts);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto plan = validate_skill_zip(zips[i]);
    ASSERT_FALSE(plan) << cases[i].first;
    EXPECT_EQ(plan.error().text(), cases[i].second) << cases[i].first;
  }
}

TEST_F(SkillZip, TheLimitsThemselvesAreAccepted) {
  // Every cap lowered for the test, at its value and one past it.
  ZipLimits low;
  // Worked numbers for the lowered caps. The entry count includes SKILL.md: 1 + 7 = 8 passes and 1
  // + 8 = 9 is refused. Totals: 36 + 32 + 32 = 100 passes, and 37 + 32 + 32 = 101 is refused.
  low.entries = 8;
  low.manifest_bytes = 64;
  low.entry_bytes = 32;
  low.expanded_bytes = 100;
  // A manifest over its cap, an entry over its cap and a total over its cap all report this same
  // text.
  const std::string over = "Skill ZIP exceeds expanded size limit";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"add('SKILL.md', 'x' * 64)\nfor i in range(7): add('f%d' % i, '')", ""},
      {"add('SKILL.md', 'x')\nfor i in range(8): add('f%d' % i, '')",
       "Skill ZIP exceeds entry count limit"},
      {"add('SKILL.md', 'x' * 65)", over},
      {"add('SKILL.md', 'x')\nadd('a', 'y' * 32)", ""},
      {"add('SKILL.md', 'x')\nadd('a', 'y' * 33)", over},
      {"add('SKILL.md', 'x' * 36)\nadd('a', 'y' * 32)\nadd('b', 'z' * 32)", ""},
      {"add('SKILL.md', 'x' * 37)\nadd('a', 'y' * 32)\nadd('b', 'z' * 32)", over},
  };
  // The product's caps, as declared: a SKILL.md of exactly 1 MiB passes, and an end record that
  // counts 4,096 entries is not refused for its count (only for not matching the directory).
  std::vector<std::string> scripts = {
      "add('s/Skill.MD', 'x')\nlie_size('s/Skill.MD', 1048576)\nadd('s/', '')",
      "add('SKILL.md', 'x')\nadd('f', '')\nlie_count(4096)"};
  for (const auto& c : cases) scripts.push_back(c.first);
  const auto zips = testing::build_zips(profile_.root / "zips", scripts);

  // zips[0] puts the manifest in folder "s" under the spelling "Skill.MD" with a declared size of
  // exactly 1 MiB, and it is still found. The "s/" added after it is entries[1] and is marked a
  // directory.
  auto big = validate_skill_zip(zips[0]);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->entries[big->manifest_index].size, 1048576u);
  EXPECT_TRUE(big->entries[1].is_dir);
  // zips[1] declares 4,096 entries but holds 2. It must fail, but not with the count message.
  auto counted = validate_skill_zip(zips[1]);
  ASSERT_FALSE(counted);
  EXPECT_NE(counted.error().text(), "Skill ZIP exceeds entry count limit");
  for (size_t i = 0; i < cases.size(); ++i) {
    // The lowered-cap cases start at zips[2] because the two product-cap scripts were put first.
    // An empty expected text means the plan was accepted.
    auto plan = validate_skill_zip(zips[i + 2], kSkillZipRule, low);
    EXPECT_EQ(plan ? "" : plan.error().text(), cases[i].second) << cases[i].first;
  }
}

// Only the manifest's folder "s" is written, with that prefix stripped, so "s/scripts/run.py"
// lands at "scripts/run.py". "other/x.txt" is left out, and the manifest's text is returned.
TEST_F(SkillZip, UnpacksOnlyTheManifestFolder) {
  const std::string archive =
      zip("add('s/', '')\nadd('s/SKILL.md', '---\\nname: S\\n---\\n')\n"
          "add('s/scripts/run.py', 'print(1)')\nadd('other/x.txt', 'not written')");
  auto plan = validate_skill_zip(archive);
  ASSERT_TRUE(plan) << plan.error().text();
  const fs::path payload = profile_.root / "payload";
  fs::create_directories(payload);
  auto manifest = unpack_skill_zip(archive, *plan, payload);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(*manifest, "---\nname: S\n---\n");
  EXPECT_TRUE(fs::is_regular_file(payload / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(payload / "scripts" / "run.py"));
  EXPECT_FALSE(fs::exists(payload / "other"));
  EXPECT_FALSE(fs::exists(payload / "s"));
}

TEST_F(SkillZip, AnEntryLongerThanDeclaredStopsAfterOneByteMore) {
  // 10 MiB of zeros that claim to be 1,000 bytes: reading ends at 1,001.
  const std::string archive =
      zip("add('SKILL.md', 'x')\nadd('bomb', b'\\0' * (10 << 20))\nlie_size('bomb', 1000)");
  // Validation trusts the declared 1,000 bytes, so the lie is caught only while inflating during
  // the unpack.
  auto plan = validate_skill_zip(archive);
  ASSERT_TRUE(plan) << plan.error().text();
  const fs::path payload = profile_.root / "payload";
  fs::create_directories(payload);
  auto unpacked = unpack_skill_zip(archive, *plan, payload);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().text(), "ZIP expanded size does not match declared size");
  // The partly written file may remain, but inflating stops at the first byte past the declared
  // size, so it holds at most 1,001 bytes and never the full 10 MiB.
  EXPECT_LE(fs::file_size(payload / "bomb"), 1001u);
}

}  // namespace
}  // namespace vv::skills
