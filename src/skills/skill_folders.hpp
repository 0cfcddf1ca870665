// The skills root and its folders: where it is, the lifecycle and bookkeeping folders inside
// it, the one-time move of flat skills into "installed", the folder of a lifecycle, and the
// checks that keep every path built from an outside name inside the root.
//
// The root is computed on each use (the environment decides it) and never cached. Functions
// do blocking file work on the calling thread; none holds state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "skills/skills_error.hpp"

namespace vv::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view kLoaderTarget = "ondrelle_tormalind_lib::skills::loader";

// The five built-in quadrant skills, in table order.
inline constexpr std::array<std::string_view, 5> kBuiltinSkillIds = {
    "office-automation", "file-management", "web-automation", "system-admin", "desktop-control"};
inline constexpr std::string_view kCreativeSkillId = "melvik-creative";

// The lifecycle and bookkeeping folders directly in the root: they hold skills or the root's
// own records and are never a skill's folder. `ensure_skill_dirs` creates all but the last.
inline constexpr std::array<std::string_view, 7> kSkillRootFolders = {
    "installed", ".draft", "learned", ".archive", ".curator_backups", ".hub", ".skill-installs"};

bool is_builtin_skill_id(std::string_view id);
// "installed", "learned" and the five built-in ids: never replaced directly in the root.
bool is_reserved_skill_folder(std::string_view name);

// What a caller falls back to when the roaming application folder is unknown.
enum class RootFallback {
  kTormalind,  // ".tormalind/skills": the curator's root
  kOndrelle,   // ".ondrelle/skills": the skill commands, the listing and the start-up sync
  kNone,       // the archive installation: an error
};

// "skills" in the roaming application folder, else the fallback.
[[nodiscard]] std::expected<fs::path, SkillsError> skills_root(RootFallback fallback);
// The skill commands' root (never fails).
fs::path command_skills_root();

// Creates the root, "installed", ".draft", "learned", ".archive", ".curator_backups", ".hub";
// stops at the first folder it cannot create with the system's error text.
[[nodiscard]] std::expected<void, SkillsError> ensure_skill_dirs(const fs::path& root);

// Moves every flat skill folder of the root into "installed" once (the marker
// ".migrated_to_quadrants" records it); the number moved, or the first file-system error.
[[nodiscard]] std::expected<uint32_t, SkillsError> migrate_skills_to_quadrants(
    const fs::path& root);

// The folder of a skill of this lifecycle. The id must be a plain component
// (`check_plain_component`); callers with an outside id check it first.
fs::path skill_dir_for_lifecycle(const fs::path& root, std::string_view id,
                                 std::string_view lifecycle);

// An id, folder name or slug that may name exactly one folder: not empty, not "." or "..",
// no "/" or "\" and no NUL. Fails with "Invalid skill id: " + the name.
[[nodiscard]] std::expected<void, SkillsError> check_plain_component(std::string_view name);

// Whether `path` resolves (links followed, missing tail allowed) to a place strictly below
// the canonical root.
bool stays_under_root(const fs::path& root, const fs::path& path);

// Writes the whole file, replacing it, created private (0600) like every file the program
// keeps; a link at the path is not followed. The system's error text on failure.
[[nodiscard]] std::expected<void, SkillsError> write_private_file(const fs::path& file,
                                                                  std::string_view text);

// The same, written to a private sibling first, synced, then moved over the file, so that a
// crash leaves the old or the new text, never a part.
[[nodiscard]] std::expected<void, SkillsError> replace_private_file(const fs::path& file,
                                                                    std::string_view text);

// Whether something (a link included, not followed) is at the path.
bool path_present(const fs::path& path);

// The canonical form of an existing path (links resolved); the system's error text on failure.
[[nodiscard]] std::expected<fs::path, SkillsError> canonical_path(const fs::path& path);

}  // namespace vv::skills
