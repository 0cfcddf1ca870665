// The fish catalogue: the built-in fish, one fish generated from each skill of the skill
// catalogue, and the fish the user defined as FISH.toml files, one per sub-folder of the fish
// folder. Built afresh from disk on every call; nothing is cached and no fish file is written.
//
// Blocking file work on the calling thread; problems reach only the log (target
// ondrelle_tormalind_lib::fish). Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "fish/fish_definition.hpp"

namespace vv::skills {
struct Skill;
}

namespace vv::fish {

// "file-assistant", always first in the catalogue.
FishDefinition builtin_fish();

// The id part of a skill's name: lower-cased, every run of characters that are neither letters
// nor digits of any script made one "-", with "-" stripped from both ends.
std::string fish_slug(std::string_view skill_name);

// The icon for a skill name: the first row of the keyword table whose keyword the lower-cased
// name contains, else the puffer fish.
std::string_view fish_icon_for(std::string_view skill_name);

FishDefinition fish_from_skill(const skills::Skill& skill);

// The catalogue in order: the built-in fish, then (with a data folder) the fish of its skills
// root, then the fish of its fish folder with their source set to user.
std::vector<FishDefinition> load_all_fish(const std::optional<std::filesystem::path>& data_folder);

// The data folder's "fish".
std::filesystem::path fish_dir(const std::filesystem::path& data_folder);

// The catalogue of the roaming data folder (only the built-in fish when it cannot be
// resolved). Never fails.
[[nodiscard]] async::Task<std::expected<std::vector<FishDefinition>, FishError>> list_fish();

// The fish folder's path as text (not created); fails with "unknown path" when the roaming
// data folder cannot be resolved.
[[nodiscard]] async::Task<std::expected<std::string, FishError>> get_fish_dir();

}  // namespace vv::fish
