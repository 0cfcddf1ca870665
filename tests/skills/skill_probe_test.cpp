/*
 * Tests the runtime probe of a skill. probed_program maps a dependency entry to the program it
 * looks for, or to none. probe_skill_runtime checks the skill's platform list, looks up each
 * mapped dependency on PATH, and turns permissions into warnings. The fixture makes PATH hold only
 * chosen executables.
 */
#include "skills/skill_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_profile.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;

// A PATH holding only executables of these names.
class SkillProbe : public ::testing::Test {
 protected:
  test_support::TempProfile profile_;
  fs::path bin_ = profile_.root / "bin";
  // Each named program becomes an executable shell script. A non-executable file is added that
  // must not be found, and PATH is set to this folder alone.
  void only_programs(std::initializer_list<std::string> names) {
    fs::create_directories(bin_);
    for (const auto& n : names) {
      std::ofstream(bin_ / n) << "#!/bin/sh\n";
      ::chmod((bin_ / n).c_str(), 0755);
    }
    std::ofstream(bin_ / "not-executable") << "x";
    profile_.set_env("PATH", bin_.string());
  }
};

TEST(SkillProbeNames, DependencyEntriesNameTheirProgram) {
  // Version constraints after the name are dropped and case is ignored. "nodejs" maps to "node",
  // "dotnet-*" to "dotnet" and "python3" to "python". "pip3" maps to itself. Unmapped entries such
  // as "docker", "python3.11", "node.js", a bare constraint or a leading space give none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Python>=3.10", "python"},   {"nodejs", "node"},          {"NodeJS 18", "node"},
      {"dotnet-runtime", "dotnet"}, {"dotnet-sdk>=8", "dotnet"}, {"python3", "python"},
      {"python3.11", std::nullopt}, {"docker", std::nullopt},    {"node.js", std::nullopt},
      {">=1.0", std::nullopt},      {" git", std::nullopt},      {"pip3", "pip3"},
  };
  for (const auto& [entry, program] : cases) EXPECT_EQ(probed_program(entry), program) << entry;
}

// With only node and python3 on PATH, Python and nodejs raise no issue and docker is not looked
// up. A platform mismatch and each missing program are issues that make the skill incompatible,
// while permissions only add one joined warning.
TEST_F(SkillProbe, ReportsPlatformDependencyAndPermissionFindings) {
  only_programs({"node", "python3"});
  Skill s;
  s.platform = {"macOS", "windows"};
  s.dependencies = {"Python>=3.10", "nodejs", "ruby", "docker", "git"};
  s.permissions = {"shell", "network"};
  auto r = probe_skill_runtime(s);
  EXPECT_FALSE(r.compatible);
  EXPECT_EQ(r.issues,
            (std::vector<std::string>{"此技能仅支持 macOS / windows 平台，当前系统为 linux",
                                      "缺少依赖 `ruby`：请先安装后再使用此技能",
                                      "缺少依赖 `git`：请先安装后再使用此技能"}));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"此技能申请了高权限：shell, network"}));

  Skill ok;
  // The platform matches "Linux" regardless of case. Any permission still warns without making the
  // skill incompatible, and an empty Skill is compatible.
  ok.platform = {"Linux"};
  ok.permissions = {"x"};
  auto r2 = probe_skill_runtime(ok);
  EXPECT_TRUE(r2.compatible);
  EXPECT_EQ(r2.warnings.size(), 1u);
  EXPECT_TRUE(probe_skill_runtime(Skill{}).compatible);
}

}  // namespace
}  // namespace vv::skills
