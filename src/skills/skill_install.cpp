/*
 * Carries out the installation protocol on disk: staging folders under <root>/.skill-installs, the
 * cross-process flock on install.lock, the crash-recovery sweep and the two-rename swap with
 * roll-back. create_install_staging makes a folder whose owner.lock stays flock-held by the
 * StagingDir. commit_staged_skill then locks the database connection, checks the destination,
 * takes install.lock, runs recover_with_lock_held and calls swap_and_register. The held owner lock
 * is what lets the sweep tell a living installation from a leftover, and the "target" file written
 * before the first rename is what lets it restore a backup after a crash.
 */
#include "skills/skill_install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_zip.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::skills {
namespace {

using Err = SkillsError;

constexpr std::string_view kInstallTarget = "ondrelle_tormalind_lib::commands::config::skills";

std::string os_error(int err) {
  return std::strerror(err);
}

std::string rename_error(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  // An empty result means the rename succeeded; callers test it with empty().
  return ec ? ec.message() : std::string();
}

// Whether someone holds the staging folder's owner lock (a living installation).
bool staging_in_use(const fs::path& dir) {
  platform::UniqueFd fd(::open((dir / "owner.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  // flock locks belong to the open file description, so this fresh open conflicts even with a
  // StagingDir held by this same process. Only EWOULDBLOCK counts as held; a missing lock file or
  // any other failure treats the folder as abandoned. A lock taken here is released when fd closes
  // on return.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

std::expected<void, SkillsError> ensure_real_skill_dir(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  // symlink_status does not follow links, so a link to a folder reaches the rejection below
  // instead of being accepted. A status error is treated like a missing path and left for
  // create_directories to report.
  if (ec || st.type() == fs::file_type::not_found) {
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(Err{ec.message()});
    return {};
  }
  if (st.type() != fs::file_type::directory) {
    return std::unexpected(Err{"Skill directory is a link or not a directory: " + path.string()});
  }
  return {};
}

StagingDir::StagingDir(StagingDir&& other) noexcept
    : dir(std::move(other.dir)),
      payload(std::move(other.payload)),
      manifest_text(std::move(other.manifest_text)),
      owner_fd_(std::move(other.owner_fd_)) {
  // Clearing the source's dir keeps its destructor from removing the folder this object now owns.
  other.dir.clear();
}

StagingDir& StagingDir::operator=(StagingDir&& other) noexcept {
  if (this != &other) {
    // The current folder is discarded first, so assigning over a live staging does not leave its
    // folder behind.
    discard();
    dir = std::move(other.dir);
    payload = std::move(other.payload);
    manifest_text = std::move(other.manifest_text);
    owner_fd_ = std::move(other.owner_fd_);
    other.dir.clear();
  }
  return *this;
}

StagingDir::~StagingDir() {
  discard();
}

void StagingDir::discard() {
  if (!dir.empty()) {
    std::error_code ec;
    // A folder that holds a backup is kept for recover_with_lock_held to restore. Otherwise the
    // whole staging tree, payload included, is removed and errors are ignored.
    if (!fs::exists(dir / "backup", ec)) fs::remove_all(dir, ec);
    dir.clear();
  }
  // Closing the owner lock marks the folder as no longer in use, so a later sweep may remove or
  // restore it.
  owner_fd_.reset();
}

std::expected<InstallLock, SkillsError> take_install_lock(const fs::path& installs_dir) {
  const fs::path lock = installs_dir / "install.lock";
  std::error_code ec;
  const auto st = fs::symlink_status(lock, ec);
  // A folder or link at the lock path is refused; O_NOFOLLOW below also refuses a link that
  // appears between this check and the open.
  if (!ec && (st.type() == fs::file_type::directory || st.type() == fs::file_type::symlink)) {
    return std::unexpected(Err{"Unsafe skill install lock"});
  }
  platform::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(Err{os_error(errno)});
  // Blocks until every other holder closes the file; EINTR is retried rather than reported.
  if (platform::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
    return std::unexpected(Err{os_error(errno)});
  }
  return InstallLock(std::move(fd));
}

std::expected<StagingDir, SkillsError> create_install_staging(const fs::path& root) {
  if (auto real = ensure_real_skill_dir(root); !real) return std::unexpected(real.error());
  auto canon = canonical_path(root);
  if (!canon) return std::unexpected(canon.error());
  const fs::path installs = *canon / ".skill-installs";
  if (auto real = ensure_real_skill_dir(installs); !real) return std::unexpected(real.error());
  // The install lock is held only while the folder and its owner lock are created, so a sweep
  // never sees the folder without a held owner.lock. Because it is declared before staging, an
  // error return removes the half-made folder while the lock is still held.
  auto lock = take_install_lock(installs);
  if (!lock) return std::unexpected(lock.error());
  StagingDir staging;
  const fs::path dir = installs / new_uuid_v4();
  std::error_code ec;
  // create_directory returns false without an error when the folder already exists, which here
  // means a UUID collision.
  if (!fs::create_directory(dir, ec) || ec) {
    return std::unexpected(Err{ec ? ec.message() : "staging folder exists: " + dir.string()});
  }
  ::chmod(dir.c_str(), 0700);
  staging.dir = dir;
  // O_EXCL together with the non-blocking flock makes this installation the folder's only owner.
  // On failure, the error return drops staging and its destructor removes the folder.
  staging.owner_fd_.reset(::open((dir / "owner.lock").c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!staging.owner_fd_ || ::flock(staging.owner_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(Err{os_error(errno)});
  }
  staging.payload = dir / "payload";
  fs::create_directory(staging.payload, ec);
  if (ec) return std::unexpected(Err{ec.message()});
  return staging;
}

void recover_with_lock_held(const fs::path& installs_dir) {
  std::error_code ec;
  fs::directory_iterator it(installs_dir, ec);
  if (ec) return;
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    // Folders are collected before any is removed, so removal does not disturb the iteration.
    // Links and files in the installs folder are ignored.
    if (it->symlink_status(e).type() == fs::file_type::directory) folders.push_back(it->path());
  }
  for (const auto& dir : folders) {
    // A folder whose owner lock is held belongs to a running installation and is left alone.
    if (staging_in_use(dir)) continue;
    const fs::path backup = dir / "backup";
    if (fs::symlink_status(backup, ec).type() == fs::file_type::directory) {
      // A path: anything longer than a path can be is no destination either.
      const std::string target = platform::read_file(dir / "target", PATH_MAX).value_or("");
      const fs::path dest = target;
      const fs::path root = installs_dir.parent_path();
      // Example: with installs_dir /r/.skill-installs, a target of /r/installed/foo or /r/foo is
      // accepted. A relative path, /tmp/foo, or a name failing safe_zip_path leaves the backup in
      // place.
      const bool known = !target.empty() && dest.is_absolute() &&
                         (dest.parent_path() == root || dest.parent_path() == root / "installed") &&
                         safe_zip_path(dest.filename().string()).has_value();
      if (!known) {
        log::warn(kInstallTarget,
                  "Interrupted skill install left a backup without a known "
                  "destination; kept at " +
                      backup.string());
        continue;
      }
      // The backup goes back only when the destination is missing. If the new skill already
      // reached the destination, the backup is simply deleted with the folder below.
      if (fs::symlink_status(dest, ec).type() == fs::file_type::not_found) {
        if (auto err = rename_error(backup, dest); !err.empty()) {
          log::warn(kInstallTarget, "Cannot restore interrupted skill install from " +
                                        backup.string() + ": " + err);
          continue;
        }
        log::warn(kInstallTarget,
                  "Restored skill " + dest.string() + " from an interrupted installation");
      }
    }
    // Reached for folders without a backup, or once the backup has been restored or superseded. A
    // failed removal is ignored; the folder stays and the next sweep meets it again.
    fs::remove_all(dir, ec);
  }
}

void recover_interrupted_installs(const fs::path& root) {
  std::error_code ec;
  // A missing root or installs folder means nothing was staged, so the function returns without
  // creating either.
  const fs::path installs = fs::canonical(root, ec) / ".skill-installs";
  if (ec || fs::symlink_status(installs, ec).type() != fs::file_type::directory) return;
  auto lock = take_install_lock(installs);
  if (!lock) return;
  recover_with_lock_held(installs);
}

std::expected<void, SkillsError> check_destination(const fs::path& dest,
                                                   const StagingDir& staging) {
  if (!dest.has_parent_path()) return std::unexpected(Err{"Missing skill parent"});
  const fs::path parent = dest.parent_path();
  // Creates a missing parent, so installed/ may first appear here; a link or file in its place is
  // refused.
  if (auto real = ensure_real_skill_dir(parent); !real) return real;
  if (!staging.dir.has_parent_path()) return std::unexpected(Err{"Missing staging parent"});
  const fs::path staging_parent = staging.dir.parent_path();
  if (!staging_parent.has_parent_path()) return std::unexpected(Err{"Missing skills root"});
  // staging.dir is <canonical root>/.skill-installs/<uuid>, so two parent steps give the canonical
  // root without canonicalising again.
  const fs::path canon_root = staging_parent.parent_path();
  auto canon_parent = canonical_path(parent);
  if (!canon_parent) return std::unexpected(canon_parent.error());
  // Comparing canonical paths catches a parent that resolves elsewhere through links or dot
  // components. Only the root itself or root/installed may hold a skill.
  if (*canon_parent != canon_root && *canon_parent != canon_root / "installed") {
    return std::unexpected(Err{"Skill destination escaped the skills directory"});
  }
  const std::string last = dest.filename().string();
  if (last.empty() || !utf8::is_valid(last)) {
    return std::unexpected(Err{"Invalid skill destination"});
  }
  if (auto safe = safe_zip_path(last); !safe) return std::unexpected(safe.error());
  // Reserved names matter only directly under the root; inside installed/ any safe name is
  // allowed.
  if (*canon_parent == canon_root && is_reserved_skill_folder(last)) {
    return std::unexpected(Err{"Cannot replace a reserved skill directory"});
  }
  return {};
}

std::expected<void, SkillsError> swap_and_register(StagingDir& staging, const fs::path& dest,
                                                   store::Connection& conn,
                                                   const Registration& reg) {
  const fs::path backup = staging.dir / "backup";
  bool backed_up = false;
  std::error_code ec;
  const auto st = fs::symlink_status(dest, ec);
  // A missing destination is the only acceptable status error; anything else aborts before a file
  // is touched.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(Err{ec.message()});
  if (st.type() != fs::file_type::not_found) {
    if (auto real = ensure_real_skill_dir(dest); !real) return real;
    // Where the backup belongs, for a start after a crash between the two renames.
    const fs::path target = fs::canonical(dest.parent_path(), ec) / dest.filename();
    if (ec) return std::unexpected(Err{ec.message()});
    // Written before the rename, so a crash right after it still tells recovery where the backup
    // belongs. A failure here aborts with dest untouched.
    if (auto w = write_private_file(staging.dir / "target", target.string()); !w) return w;
    if (auto err = rename_error(dest, backup); !err.empty()) return std::unexpected(Err{err});
    backed_up = true;
  }
  // From here on, failure holds the first error's text; registration runs only once the new folder
  // is in place.
  std::string failure = rename_error(staging.payload, dest);
  if (failure.empty()) {
    if (auto done = reg(conn); !done) failure = done.error().text();
  }
  if (failure.empty()) {
    if (backed_up) {
      fs::remove_all(backup, ec);
      // A leftover backup does not fail the installation. The staging folder then keeps the
      // backup, and the next sweep deletes it because the destination exists.
      if (ec) {
        log::warn(kInstallTarget, "Skill installed; old backup retained at " + backup.string() +
                                      ": " + ec.message());
      }
    }
    return {};
  }
  // The new folder is withdrawn only if it reached dest. When the payload rename itself failed,
  // dest is missing and this step is skipped.
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
    if (auto err = rename_error(dest, staging.payload); !err.empty()) {
      // Returning here leaves the backup in the staging folder, which discard keeps; the message
      // names where it is.
      return std::unexpected(Err{failure + "; cannot withdraw new skill: " + err +
                                 "; old skill retained at " + backup.string()});
    }
  }
  if (backed_up) {
    // Example: a replacement whose registration fails renames dest back to payload, then backup
    // back to dest, and returns just the registration's text.
    if (auto err = rename_error(backup, dest); !err.empty()) {
      return std::unexpected(Err{failure + "; rollback failed: " + err +
                                 "; old skill retained at " + backup.string()});
    }
  }
  return std::unexpected(Err{std::move(failure)});
}

async::Task<std::expected<void, SkillsError>> commit_staged_skill(state::AppState state,
                                                                  StagingDir& staging,
                                                                  fs::path dest, Registration reg) {
  // The database connection is locked before install.lock, matching the documented lock order.
  // Both are released when the coroutine returns.
  auto conn = co_await state.db->lock();
  if (auto checked = check_destination(dest, staging); !checked) co_return checked;
  const fs::path installs = staging.dir.parent_path();
  // flock blocks, so the lock is awaited on the blocking pool rather than on the calling thread.
  auto lock = co_await async::run_blocking([&] { return take_install_lock(installs); });
  if (!lock) co_return std::unexpected(lock.error());
  // Sweeping under the lock restores what a crashed installation left before this one touches the
  // same destination.
  recover_with_lock_held(installs);
  co_return swap_and_register(staging, dest, *conn, reg);
}

void emit_skills_changed(host::AppHandle* app) {
  // A null handle emits nothing; the emit result is discarded.
  if (!app) return;
  (void)app->events().emit("skills_changed", nlohmann::json());
}

}  // namespace vv::skills
