/*
 * Judges whether a Skill can run on this machine. Its platform list is compared with the values
 * that mean this system, and each dependency is mapped by probed_program to a known runtime, which
 * program_present then looks up. Requested permissions only add a warning. The report is
 * compatible exactly when no issue was recorded; dependencies that name no probed program are
 * neither checked nor reported.
 */
#include "skills/skill_probe.hpp"

#include <algorithm>
#include <array>

#include "platform/runtime_tools.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

constexpr std::array<std::string_view, 13> kProbedPrograms = {
    "python", "node", "npm",    "npx",   "ruby", "go",  "java",
    "dotnet", "git",  "ffmpeg", "cargo", "pip",  "pip3"};

// Platform values that mean this system.
constexpr std::array<std::string_view, 3> kThisPlatformValues = {"linux", "unix", "posix"};

}  // namespace

std::optional<std::string> probed_program(std::string_view entry) {
  const std::string lower = utf8::to_lower(entry);
  std::string name;
  // Invalid UTF-8 yields no characters, so no program is named. Reading stops at the first
  // character outside the allowed set: "python>=3.10" gives "python", while "python3.10" is kept
  // whole and is not probed.
  for (char32_t c : utf8::scalars_of(lower).value_or(std::u32string())) {
    if (!(utf8::is_alphanumeric(c) || c == '-' || c == '.' || c == '_')) break;
    utf8::append_scalar(name, c);
  }
  if (name == "nodejs") name = "node";
  if (name == "python3") name = "python";
  if (name == "dotnet-sdk" || name == "dotnet-runtime") name = "dotnet";
  if (std::ranges::find(kProbedPrograms, name) == kProbedPrograms.end()) return std::nullopt;
  return name;
}

bool program_present(const std::string& program) {
  // The name as given is tried first on the helper PATH.
  if (platform::find_on_helper_path(program)) return true;
  if (program == "python" || program == "pip") {
    return platform::find_on_helper_path(program + "3").has_value();
  }
  return false;
}

SkillCompatReport probe_skill_runtime(const Skill& skill) {
  SkillCompatReport report;
  if (!skill.platform.empty()) {
    // One matching entry is enough, compared case-insensitively: ["Linux"] passes, while
    // ["darwin", "windows"] records an issue.
    const bool ours = std::ranges::any_of(skill.platform, [](const std::string& p) {
      return std::ranges::find(kThisPlatformValues, utf8::to_lower(p)) != kThisPlatformValues.end();
    });
    if (!ours) {
      report.issues.push_back("此技能仅支持 " + util::join(skill.platform, " / ") +
                              " 平台，当前系统为 " + std::string(kThisPlatform));
    }
  }
  for (const auto& dep : skill.dependencies) {
    auto program = probed_program(dep);
    // Dependencies that are not probed are skipped, as are those whose program was found.
    if (!program || program_present(*program)) continue;
    report.issues.push_back("缺少依赖 `" + dep + "`：请先安装后再使用此技能");
  }
  if (!skill.permissions.empty()) {
    report.warnings.push_back("此技能申请了高权限：" + util::join(skill.permissions, ", "));
  }
  report.compatible = report.issues.empty();
  return report;
}

}  // namespace vv::skills
