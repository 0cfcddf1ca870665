// Operations on one skill at a time: its folder, its SKILL.md and its rows, guarded by its
// lifecycle, its locked and pinned flags and the hub lock list. The curator, the lifecycle
// commands and the runtime verification are built from them.
//
// Every id is checked as one plain path component before it names a folder ("Invalid skill
// id: " + id otherwise). Functions taking a `Connection` run on the main connection that the
// caller holds locked for the whole call; they take no lock themselves. File work is blocking
// and done on the calling thread. Failures are values with a display text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "skills/skills_error.hpp"
#include "store/sqlite.hpp"

namespace vv::skills {

namespace fs = std::filesystem;

// Copies a tree: folders (not links to folders) recursively, everything else with the
// system's copy (a link is copied as the file it names; existing files are replaced). Files of
// the target that the source lacks stay. The first failure ends the copy and is returned.
[[nodiscard]] std::expected<void, SkillsError> copy_dir_recursive(const fs::path& source,
                                                                  const fs::path& target);

// "agent" or "background_review", exactly.
bool is_agent_created(std::string_view created_by);

// Whether ".hub/lock.json" lists the id; a missing or damaged list lists nothing.
bool is_hub_locked(const fs::path& root, std::string_view id);

// Unlocked, unpinned, not hub-locked, and lifecycle "learned" or "draft".
bool is_curatable(const fs::path& root, store::Connection& conn, std::string_view id);

// The first SKILL.md of the id among .draft, learned, installed, the root itself and
// .archive; none for an id that is not a plain component or a file that leads out of the
// root.
std::optional<fs::path> find_skill_md(const fs::path& root, std::string_view id);

// Moves the skill's lifecycle folder to .archive/<id> and records lifecycle and usage state
// "archived". An already archived skill is left exactly as it is (success).
[[nodiscard]] std::expected<void, SkillsError> archive_skill(store::Connection& conn,
                                                             const fs::path& root,
                                                             std::string_view id);

// Replaces the SKILL.md of a curatable skill (written whole beside it, then moved over it),
// then adds a "curator" revision row and counts the patch in `skill_usage`.
[[nodiscard]] std::expected<void, SkillsError> write_skill_md_with_revision(
    store::Connection& conn, const fs::path& root, std::string_view id, std::string_view text,
    std::string_view summary);

// Removes an unpinned draft: its folder (first moved into a private staging folder, so that a
// crash never leaves half a skill where the loader looks) and its `skills` row; usage and
// revision rows stay. A folder that is missing or cannot be removed does not stop the delete.
[[nodiscard]] std::expected<void, SkillsError> delete_draft_skill(store::Connection& conn,
                                                                  const fs::path& root,
                                                                  std::string_view id);

// SipHash-1-3 with a zero key over the UTF-8 bytes and one 0xFF byte: 16 lower-case hex digits.
std::string skill_content_hash(std::string_view text);

// Moves `from` to `to` with one rename; the system's error text on failure.
[[nodiscard]] std::expected<void, SkillsError> move_folder(const fs::path& from,
                                                           const fs::path& to);

}  // namespace vv::skills
