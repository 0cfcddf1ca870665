/*
 * Drives install_skill_md_content through the app-state fixture and checks every place an install
 * leaves a trace: the installed folder, the hub lock list, log lines, the skills and skill_usage
 * rows, the staging folder and the count of skills_changed events. A successful reinstall must
 * replace the folder whole while keeping the user's enabled switch and the first creator. A
 * refused install must leave the database, the disk and the event count as they were.
 */
#include <gtest/gtest.h>

#include "skills/skill_installers.hpp"
#include "skills/skill_test_fixture.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// install passes a fixed source URL with the given source, which defaults to "manual". It blocks
// on the returned task through run.
class SkillMdInstall : public testing::SkillsTest {
 protected:
  std::expected<SkillInfo, SkillsError> install(std::string text, std::string source = "manual") {
    return run(install_skill_md_content(*state_, std::move(text), "https://hub.example.com/s",
                                        std::move(source)));
  }
};

TEST_F(SkillMdInstall, InstallsReplacesAndKeepsTheUsersSwitch) {
  // The folder name "writer" comes from the name "Writer". The reported source is "installed" even
  // though "clawhub" was passed.
  auto first =
      install("---\nname: Writer\ndescription: d\npermissions: [shell]\n---\nbody", "clawhub");
  ASSERT_TRUE(first) << first.error().text();
  const fs::path dest = root_ / "installed" / "writer";
  EXPECT_EQ(first->path, dest.string());
  EXPECT_EQ(first->source, "installed");
  EXPECT_EQ(read_file(root_ / ".hub" / "lock.json"), "[\n  \"writer\"\n]");
  // Each expected line only has to appear somewhere in the log, so its order and any other lines
  // do not matter.
  const auto lines = logged("ondrelle_tormalind_lib::commands::config::skills");
  for (const std::string& line :
       std::vector<std::string>{"Skill 'Writer' compatibility warning: 此技能申请了高权限：shell",
                                "Installing skill 'Writer' with permissions: [\"shell\"]",
                                "Installed skill 'Writer' to " + dest.string()}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  // Switching the skill off before the second install shows that the reinstall keeps enabled = 0.
  exec("UPDATE skills SET enabled = 0");
  // A stray file in the old folder has to disappear, which proves the folder is replaced and not
  // merged.
  write_file(dest / "old-extra.txt", "x");
  ASSERT_TRUE(install("---\nname: Writer\ndescription: d2\n---\nnew body"));
  EXPECT_FALSE(fs::exists(dest / "old-extra.txt"));
  EXPECT_EQ(read_file(dest / "SKILL.md"), "---\nname: Writer\ndescription: d2\n---\nnew body");
  // The description, source and source_url follow the second call, while created_by in skill_usage
  // keeps the first call's "clawhub".
  EXPECT_EQ(rows("SELECT enabled, description, json_extract(config, '$.source'), "
                 "json_extract(config, '$.source_url') FROM skills"),
            (std::vector<std::string>{"0|d2|manual|https://hub.example.com/s"}));
  EXPECT_EQ(rows("SELECT created_by FROM skill_usage"), (std::vector<std::string>{"clawhub"}));
  // Only the lock file is left in the staging area, so no staging folder was left behind.
  EXPECT_EQ(names_in(root_ / ".skill-installs"), (std::vector<std::string>{"install.lock"}));
  // One skills_changed event is raised per successful install.
  EXPECT_EQ(changed_, 2);
}

TEST_F(SkillMdInstall, RefusalsLeaveNothingBehind) {
  fs::create_directories(root_ / "installed");
  fs::create_directories(profile_.root / "elsewhere");
  // A symlink points outside the installed tree, so installing "Linked" must refuse rather than
  // write through the link.
  fs::create_directory_symlink(profile_.root / "elsewhere", root_ / "installed" / "linked");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\ndescription: x\n---\n", "SKILL.md must declare a 'name' field in frontmatter"},
      {"---\nname: unnamed\n---\n", "SKILL.md must declare a 'name' field in frontmatter"},
      {"---\nname: [\n---\n", "Failed to parse SKILL.md: Failed to parse YAML frontmatter"},
      {"---\nname: Mac\nplatform: [macOS, win32]\n---\n",
       "技能 'Mac' 与当前系统不兼容：\n此技能仅支持 macOS / win32 平台，当前系统为 linux"},
      {"---\nname: Linked\n---\n", "Skill directory is a link or not a directory: " +
                                       (root_ / "installed" / "linked").string()},
  };
  for (const auto& [text, error] : cases) {
    auto r = install(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
  // Every refusal left no skill row, no staging folder, nothing written through the link and no
  // event.
  EXPECT_EQ(rows("SELECT count(*) FROM skills"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(names_in(root_ / ".skill-installs"), (std::vector<std::string>{"install.lock"}));
  EXPECT_TRUE(names_in(profile_.root / "elsewhere").empty());
  EXPECT_EQ(changed_, 0);
}

}  // namespace
}  // namespace vv::skills
