/*
 * Locates the skills root and the folders inside it, maps a lifecycle to a skill's folder, and
 * supplies the path checks and private-file writers used by the other skill files. skills_root
 * prefers the roaming data folder and otherwise applies the caller's fallback.
 * migrate_skills_to_quadrants creates the folders through ensure_skill_dirs before it scans the
 * root. check_plain_component and stays_under_root guard names and resolved paths, and nothing
 * here keeps state.
 */
#include "skills/skill_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "platform/atomic_file.hpp"
#include "platform/fd_io.hpp"
#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"
#include "util/uuid.hpp"

namespace vv::skills {

bool is_builtin_skill_id(std::string_view id) {
  return std::ranges::find(kBuiltinSkillIds, id) != kBuiltinSkillIds.end();
}

bool is_reserved_skill_folder(std::string_view name) {
  return name == "installed" || name == "learned" || is_builtin_skill_id(name);
}

std::expected<fs::path, SkillsError> skills_root(RootFallback fallback) {
  // The roaming folder wins whatever the fallback; the fallback applies only when that folder is
  // unknown, and its paths are relative to the working directory.
  if (auto roaming = platform::roaming_data_dir()) return *roaming / "skills";
  switch (fallback) {
    case RootFallback::kTormalind:
      return fs::path(".tormalind") / "skills";
    case RootFallback::kOndrelle:
      return fs::path(".ondrelle") / "skills";
    case RootFallback::kNone:
      break;
  }
  return std::unexpected(SkillsError{"Failed to resolve the roaming application data folder"});
}

fs::path command_skills_root() {
  // With kOndrelle every path through skills_root returns a value, so the dereference always has
  // one.
  return *skills_root(RootFallback::kOndrelle);
}

std::expected<void, SkillsError> ensure_skill_dirs(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(SkillsError{ec.message()});
  // The first six names leave out ".skill-installs", the last entry.
  for (std::string_view sub : std::span(kSkillRootFolders).first(6)) {
    fs::create_directories(root / sub, ec);
    if (ec) return std::unexpected(SkillsError{ec.message()});
  }
  return {};
}

std::expected<uint32_t, SkillsError> migrate_skills_to_quadrants(const fs::path& root) {
  if (auto made = ensure_skill_dirs(root); !made) return std::unexpected(made.error());
  std::error_code ec;
  const fs::path marker = root / ".migrated_to_quadrants";
  // Once the marker exists, the scan never runs again and 0 moved is reported.
  if (fs::exists(marker, ec)) return 0;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(SkillsError{ec.message()});
  uint32_t moved = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().string();
    // Hidden entries such as .draft and .archive, the lifecycle folders and the built-in skills
    // stay where they are.
    if (name.starts_with('.') || name == "learned" || name == "installed" ||
        is_builtin_skill_id(name)) {
      continue;
    }
    if (!fs::exists(it->path() / "SKILL.md", entry_ec)) continue;
    const fs::path target = root / "installed" / name;
    // Any entry already at the target, a dangling link included, leaves the flat folder in place
    // rather than overwrite it.
    if (fs::symlink_status(target, entry_ec).type() != fs::file_type::not_found) continue;
    fs::rename(it->path(), target, entry_ec);
    if (entry_ec) return std::unexpected(SkillsError{entry_ec.message()});
    ++moved;
  }
  if (auto w = write_private_file(marker, "migrated " + std::to_string(moved) + " skills\n"); !w) {
    return std::unexpected(w.error());
  }
  return moved;
}

fs::path skill_dir_for_lifecycle(const fs::path& root, std::string_view id,
                                 std::string_view lifecycle) {
  if (lifecycle == "draft") return root / ".draft" / id;
  if (lifecycle == "archived") return root / ".archive" / id;
  if (lifecycle == "learned") return root / "learned" / id;
  if (lifecycle == "installed") return root / "installed" / id;
  // An unknown lifecycle, such as an empty one, puts a built-in id directly in the root
  // ("file-management" gives root/file-management) and anything else under installed.
  if (is_builtin_skill_id(id)) return root / id;
  return root / "installed" / id;
}

std::expected<void, SkillsError> check_plain_component(std::string_view name) {
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad) return std::unexpected(SkillsError{"Invalid skill id: " + std::string(name)});
  return {};
}

bool stays_under_root(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path canon_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path canon = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto r = canon_root.begin();
  auto p = canon.begin();
  // Whole components are compared, so with root /a/skills the path /a/skills/x is accepted,
  // /a/skills2 is refused, and /a/skills itself is refused because the path must have one
  // component more.
  for (; r != canon_root.end(); ++r, ++p) {
    if (p == canon.end() || *p != *r) return false;
  }
  return p != canon.end();
}

std::expected<void, SkillsError> replace_private_file(const fs::path& file, std::string_view text) {
  std::string name = ".";
  name += file.filename().string();
  name += ".tmp-";
  // The temporary file sits beside the target, hidden and unique (SKILL.md gives ".SKILL.md.tmp-"
  // plus a UUID), so the final move stays within one directory.
  name += new_uuid_v4();
  auto replaced = platform::replace_via_temp(file.parent_path() / name, text, file, 0600);
  if (!replaced) return std::unexpected(SkillsError{std::strerror(replaced.error().error_number)});
  return {};
}

std::expected<void, SkillsError> write_private_file(const fs::path& file, std::string_view text) {
  // O_NONBLOCK: a pipe in the file's place fails at once instead of waiting for a reader.
  platform::UniqueFd fd(::open(
      file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(SkillsError{std::strerror(errno)});
  struct stat st {};
  // An existing FIFO or device opened at the path is refused here because of its type.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(SkillsError{"Not a regular file"});
  }
  if (int error = platform::write_fd_all(fd.get(), text); error != 0) {
    return std::unexpected(SkillsError{std::strerror(error)});
  }
  // The close result is checked because close can report a write error.
  if (int error = fd.close(); error != 0) return std::unexpected(SkillsError{std::strerror(error)});
  return {};
}

bool path_present(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  // A dangling link counts as present; a failed status query counts as absent.
  return !ec && st.type() != fs::file_type::not_found;
}

std::expected<fs::path, SkillsError> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::unexpected(SkillsError{ec.message()});
  return out;
}

}  // namespace vv::skills
