/*
 * Resolves the program's per-user folders at each call from XDG variables, $HOME or the password
 * database, and finds files shipped beside the executable. It also creates folders, or tightens
 * existing ones and files, so they are private to the current user. The optional lookups return
 * nullopt when their base is missing, while app_data_dir and temp_dir always yield a path.
 * ensure_private_dir recurses up to the first existing ancestor, then creates each level downward
 * through make_private_folder.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace vv::platform {
namespace fs = std::filesystem;
namespace {

// An unset variable and an empty one are both treated as absent.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> xdg_dir(const char* var, const char* fallback_under_home) {
  // A relative XDG value is ignored. Example: XDG_STATE_HOME=state gives
  // ~/.local/state/<identifier>.
  if (auto p = env_path(var); p && p->is_absolute()) return *p / kAppIdentifier;
  auto home = profile_dir();
  if (!home) return std::nullopt;
  return *home / fallback_under_home / kAppIdentifier;
}

}  // namespace

fs::path app_data_dir() {
  if (auto local = local_data_dir()) return *local;
  if (auto roaming = roaming_data_dir()) return *roaming;
  return fs::path(".") / kAppIdentifier;
}

fs::path app_log_dir() {
  return app_data_dir() / "logs";
}

std::optional<fs::path> profile_dir() {
  if (auto home = env_path("HOME")) return home;
  struct passwd pwd {};
  struct passwd* result = nullptr;
  // getpwuid_r keeps the entry's strings in buf; an entry that does not fit makes the call fail,
  // which gives nullopt.
  char buf[4096];
  if (getpwuid_r(getuid(), &pwd, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> roaming_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> local_data_dir() {
  return xdg_dir("XDG_STATE_HOME", ".local/state");
}

std::optional<fs::path> local_data_base() {
  auto local = local_data_dir();
  if (!local) return std::nullopt;
  return local->parent_path();
}

std::optional<fs::path> desktop_dir() {
  if (auto p = env_path("XDG_DESKTOP_DIR")) return p;
  auto home = profile_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(*home / "Desktop", ec)) return *home / "Desktop";
  return std::nullopt;
}

fs::path temp_dir() {
  return env_path("TMPDIR").value_or(fs::path("/tmp"));
}

std::optional<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<fs::path> find_shipped_resource(const fs::path& program, const fs::path& relative) {
  const fs::path dir = program.has_parent_path() ? program.parent_path() : fs::path(".");
  std::vector<fs::path> folders{dir / "resources", dir};
  // Example: a program at X.app/Contents/MacOS/prog has dir X.app/Contents/MacOS, whose parent is
  // Contents, so X.app/Contents/Resources is searched as well.
  if (dir.parent_path().filename() == "Contents") {
    folders.push_back(dir.parent_path() / "Resources" / "resources");
    folders.push_back(dir.parent_path() / "Resources");
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    if (fs::is_regular_file(folder / relative, ec)) return folder / relative;
  }
  return std::nullopt;
}

bool make_private_folder(const fs::path& dir) {
  // Any mkdir failure, EEXIST included, falls through to checking for a folder already there.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  // A folder of ours that an earlier version or the user left open to others is closed
  // again; someone else's folder (or a link) is left as it is.
  struct stat st {};
  // Only the group and other bits are tested, so 0750 becomes 0700 and 0700 is left untouched.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(dir.c_str(), 0700);
  }
  return true;
}

void narrow_private_file(const fs::path& file) {
  struct stat st {};
  // Example: a file of ours at 0644 becomes 0600; one at 0600, one owned by another user, or a
  // link is untouched.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(file.c_str(), 0600);
  }
}

bool ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // The parent_path() != dir test stops the recursion at the root, whose parent is itself. If a
  // parent cannot be created, mkdir below fails too and false comes back.
  if (!fs::is_directory(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir) {
    ensure_private_dir(dir.parent_path());
  }
  return make_private_folder(dir);
}

}  // namespace vv::platform
