// The one installation path every skill installer ends in: a private staging folder under
// the skills root, the install lock, the swap of the new folder into place with the old one
// kept as a backup, registration, and roll-back.
//
// Layout: <canonical root>/.skill-installs/install.lock (the cross-process lock, never
// removed) and one <uuid> staging folder per installation holding "payload" (the new skill),
// "backup" (the old one during a replacement), "owner.lock" (held while the installation
// lives) and "target" (where the backup belongs, written before the first rename). An
// installation that dies between the two renames leaves its backup and target behind; the
// next installation or start (`recover_interrupted_installs`) puts the backup back when the
// destination is missing and removes every staging folder nobody holds.
//
// Order of locks: the main database connection, then install.lock. The lock file is waited
// for on the blocking pool; everything else here is blocking file work on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "async/task.hpp"
#include "platform/unique_fd.hpp"
#include "skills/skills_error.hpp"
#include "state/app_state.hpp"
#include "store/sqlite.hpp"

namespace vv::skills {

namespace fs = std::filesystem;

// An existing path must be a real folder (no link, no file); a missing one is created with its
// parents. "Skill directory is a link or not a directory: " + path, or the system's text.
[[nodiscard]] std::expected<void, SkillsError> ensure_real_skill_dir(const fs::path& path);

// One installation's staging folder; discarding it removes the folder unless it holds a
// backup. Move-only.
class StagingDir {
 public:
  StagingDir() = default;
  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&& other) noexcept;
  ~StagingDir();

  fs::path dir;
  fs::path payload;
  std::string manifest_text;

 private:
  friend std::expected<StagingDir, SkillsError> create_install_staging(const fs::path& root);
  void discard();
  platform::UniqueFd owner_fd_;
};

// The canonical root's ".skill-installs/<uuid>" with an empty "payload". Takes the install
// lock for the moment of creation (so recovery never mistakes it for a leftover); blocks.
[[nodiscard]] std::expected<StagingDir, SkillsError> create_install_staging(const fs::path& root);

// The exclusive lock on install.lock, held until destroyed. Blocks until granted.
class InstallLock {
 public:
  InstallLock() = default;
  explicit InstallLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  InstallLock(InstallLock&& other) noexcept = default;
  InstallLock& operator=(InstallLock&&) = delete;

 private:
  platform::UniqueFd fd_;
};
// "Unsafe skill install lock" when a folder or link sits there; else the system's text.
[[nodiscard]] std::expected<InstallLock, SkillsError> take_install_lock(
    const fs::path& installs_dir);

// Puts back every backup whose destination is missing and removes the staging folders that no
// living installation holds. The caller holds the install lock.
void recover_with_lock_held(const fs::path& installs_dir);
// The same for a start: takes the install lock itself (blocks); silent when there is nothing.
void recover_interrupted_installs(const fs::path& root);

// Registration on the held connection; its error text is the installation's result.
using Registration = std::function<std::expected<void, SkillsError>(store::Connection&)>;

// The checks of the destination against the staging folder's canonical root (parent, escape,
// last component, reserved names).
[[nodiscard]] std::expected<void, SkillsError> check_destination(const fs::path& dest,
                                                                 const StagingDir& staging);

// The swap: old dest to backup, payload to dest, registration; backup removed on success;
// on failure the new folder is withdrawn and the old one put back.
[[nodiscard]] std::expected<void, SkillsError> swap_and_register(StagingDir& staging,
                                                                 const fs::path& dest,
                                                                 store::Connection& conn,
                                                                 const Registration& reg);

// Waits for the main connection, checks the destination, takes the install lock, recovers
// what an earlier installation left, swaps and registers; releases both locks.
[[nodiscard]] async::Task<std::expected<void, SkillsError>> commit_staged_skill(
    state::AppState state, StagingDir& staging, fs::path dest, Registration reg);

// Emits "skills_changed" (payload null) to every window; a failure is ignored.
void emit_skills_changed(host::AppHandle* app);

}  // namespace vv::skills
