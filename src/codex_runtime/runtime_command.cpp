#include "codex_runtime/runtime_command.hpp"

#include <algorithm>
#include <cstdlib>

#include "codex_runtime/toml_editor.hpp"
#include "platform/folders.hpp"
#include "platform/runtime_tools.hpp"
#include "util/utf8.hpp"

namespace vv::codex_runtime {

namespace fs = std::filesystem;

namespace {

// Without "." and ".." steps and without a trailing separator.
fs::path plain(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool lies_within(const fs::path& path, const fs::path& folder) {
  const fs::path p = plain(path);
  const fs::path f = plain(folder);
  return std::mismatch(p.begin(), p.end(), f.begin(), f.end()).second == f.end();
}

// The runtime compares its home with links resolved; both forms are checked here.
bool home_within(const fs::path& home, const fs::path& folder) {
  if (lies_within(home, folder)) return true;
  std::error_code home_ec;
  std::error_code folder_ec;
  const fs::path real_home = fs::weakly_canonical(home, home_ec);
  const fs::path real_folder = fs::weakly_canonical(folder, folder_ec);
  if (home_ec) return false;
  return lies_within(real_home, folder) || (!folder_ec && lies_within(real_home, real_folder));
}

}  // namespace

std::optional<fs::path> runtime_temp_override(const fs::path& codex_home,
                                              const std::optional<std::string>& inherited) {
  std::error_code ec;
  const fs::path home = plain(fs::absolute(codex_home, ec));
  const fs::path own = home.parent_path() / kRuntimeTempFolderName;
  if (inherited && (inherited->empty() || !fs::path(*inherited).is_absolute())) return own;
  const fs::path temp = inherited ? fs::path(*inherited) : fs::path("/tmp");
  if (!fs::is_directory(temp, ec) || home_within(home, temp)) return own;
  return std::nullopt;
}

std::expected<platform::ProcessCommand, std::string> runtime_command(const fs::path& executable,
                                                                     const fs::path& codex_home) {
  platform::ProcessCommand command = platform::helper_command(executable.string());
  command.env["CODEX_HOME"] = codex_home.string();
  // The runtime reads the same filter variable as this program: a detailed level set for us
  // would make it log every second. It gets its own, quiet one.
  command.env["RUST_LOG"] = std::string(kRuntimeLogFilter);
  command.umask = kRuntimeUmask;
  const char* tmpdir = std::getenv("TMPDIR");
  const auto temp =
      runtime_temp_override(codex_home, tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt);
  if (temp) {
    if (!platform::ensure_private_dir(*temp)) {
      return std::unexpected("cannot create the runtime's temporary folder '" +
                             utf8::to_valid(temp->string()) + "'");
    }
    command.env["TMPDIR"] = temp->string();
  }
  return command;
}

std::vector<std::string> shell_environment_args(const std::map<std::string, std::string>& env) {
  std::vector<std::string> patterns = {"*_API_KEY", "TORMALIND_MOBILE_TASK_CAPABILITY"};
  for (const auto& entry : env) {
    if (std::ranges::find(patterns, entry.first) == patterns.end()) patterns.push_back(entry.first);
  }
  std::string list;
  for (const auto& p : patterns) {
    if (!list.empty()) list += ", ";
    list += toml_string_literal(p);
  }
  // The runtime's shell snapshot is taken from its own environment and sourced before each
  // command: it would bring the excluded variables back (and keep them in a file).
  return {"-c", "shell_environment_policy.exclude=[" + list + "]", "-c",
          "features.shell_snapshot=false"};
}

std::vector<std::string> runtime_switch_args() {
  return {"-c", "features.plugins=false"};
}

void narrow_runtime_files(const fs::path& codex_home) {
  platform::narrow_private_file(codex_home / "installation_id");
}

}  // namespace vv::codex_runtime
