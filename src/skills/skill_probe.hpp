// What a skill needs of this machine: its platform list, the runtime programs of its
// dependencies and the high permissions it asks for, judged into a short report in Chinese.
//
// Programs are looked for on the helper PATH (the shipped runtimes first) as executable files;
// no child is started. Blocking file-system look-ups only; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill_md.hpp"
#include "skills/skill_replies.hpp"

namespace vv::skills {

// This system's name in the compatibility report ("当前系统为 linux").
inline constexpr std::string_view kThisPlatform = "linux";

// The probed program a dependency entry names: the entry lower-cased, cut to its leading
// name (letters, digits, "-", "." and "_"), aliased (nodejs -> node, python3 -> python,
// dotnet-sdk/-runtime -> dotnet); none unless it is one of the thirteen probed programs.
std::optional<std::string> probed_program(std::string_view entry);

// Whether the program is an executable file on the helper PATH ("python" and "pip" are also
// found as "python3" and "pip3", their usual names here).
bool program_present(const std::string& program);

SkillCompatReport probe_skill_runtime(const Skill& skill);

}  // namespace vv::skills
