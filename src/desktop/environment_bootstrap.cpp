/*
 * Reports on and installs the four bootstrap tools that bootstrap_targets lists.
 * build_environment_bootstrap_report probes each tool's version, checks for a bundled runtime and
 * looks for a local installer in the offline folders beside the running program, then labels where
 * the tool comes from. install_bootstrap_target stops when the tool already answers. Otherwise it
 * runs a local installer listed in that folder's SHA256SUMS, copied and re-hashed in a private
 * temporary folder first, and failing that it falls back to npm or apt-get. Both commands copy
 * workspace_root under the settings lock, and all log lines collect in one vector that ends up in
 * the returned report.
 */
#include "desktop/environment_bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "desktop/runtime_probes.hpp"
#include "desktop/system_dependencies.hpp"
#include "host/app_handle.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "platform/runtime_tools.hpp"
#include "platform/unique_fd.hpp"
#include "util/json/record.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace vv::desktop {
namespace fs = std::filesystem;

// clang-format off
VV_JSON_SCHEMA(EnvironmentBootstrapItem, "EnvironmentBootstrapItem",
    json::field("key", &EnvironmentBootstrapItem::key),
    json::field("name", &EnvironmentBootstrapItem::name),
    json::field("available", &EnvironmentBootstrapItem::available),
    json::field("version", &EnvironmentBootstrapItem::version),
    json::field("local_installer", &EnvironmentBootstrapItem::local_installer),
    json::field("source", &EnvironmentBootstrapItem::source),
    json::field("status", &EnvironmentBootstrapItem::status),
    json::field("details", &EnvironmentBootstrapItem::details))

VV_JSON_SCHEMA(EnvironmentBootstrapReport, "EnvironmentBootstrapReport",
    json::field("items", &EnvironmentBootstrapReport::items),
    json::field("logs", &EnvironmentBootstrapReport::logs),
    json::field("workspace_root", &EnvironmentBootstrapReport::workspace_root),
    json::field("offline_dirs", &EnvironmentBootstrapReport::offline_dirs))
// clang-format on

namespace {

// Bytes read and hashed per step while copying an installer.
constexpr std::size_t kCopyUnit = 65536;
// Each offline folder must hold this list; an installer that is missing from it is never chosen or
// run.
constexpr const char* kChecksumList = "SHA256SUMS";

// The wecom_cli target differs throughout: it takes npm archives instead of system packages, and
// npm install -g instead of apt-get.
bool is_wecom(const BootstrapTarget& t) {
  return t.key == "wecom_cli";
}

// Installer kinds by extension: Debian packages and self-contained ".run" installers for the
// system tools, npm package archives for the WeCom CLI.
bool installer_extension(const BootstrapTarget& t, const fs::path& file) {
  // Lower-cased, so Git.DEB still counts. Only the last extension is seen, so x.tar.gz gives .gz
  // and is not accepted.
  const std::string ext = utf8::ascii_lower(file.extension().string());
  if (is_wecom(t)) return ext == ".tgz" || ext == ".tar";
  return ext == ".deb" || ext == ".run";
}

// The digest the folder's checksum list gives for `name` (sha256sum format: the digest, a
// space, a space or "*", the name), lower case; none when the list or the line is missing.
std::optional<std::string> listed_digest(const fs::path& folder, const std::string& name) {
  // A folder without a readable list yields none for every name.
  auto list = platform::read_file(folder / kChecksumList);
  if (!list) return std::nullopt;
  std::istringstream in(std::move(*list));
  std::string line;
  while (std::getline(in, line)) {
    // Without this, lists written with CRLF line ends would carry a trailing CR into the name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Example layout: 64 digest characters, a space at index 64, a space or * at index 65, and the
    // name from index 66 on. The 67-character minimum requires a name of at least one character.
    if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) continue;
    // The name must match exactly, case included; the digest is lower-cased before copy_verified
    // compares it with the computed hash.
    if (line.substr(66) == name) return utf8::ascii_lower(line.substr(0, 64));
  }
  return std::nullopt;
}

struct VerifiedCopy {
  fs::path folder;  // private temporary folder, removed after the run
  fs::path file;
};

// Copies the installer (never through a link) into a private temporary folder while hashing
// it; the copy is kept only when its digest is the listed one, so what runs is what was checked.
std::expected<VerifiedCopy, std::string> copy_verified(const fs::path& installer) {
  // The digest is looked up first, so an unlisted installer is refused before it is even opened.
  auto digest = listed_digest(installer.parent_path(), installer.filename().string());
  if (!digest) return std::unexpected(std::string("installer is not listed in SHA256SUMS"));
  // O_NOFOLLOW makes the open fail on a link in the last component. fstat on the open descriptor
  // then checks that the very file being read is a regular file.
  platform::UniqueFd in(::open(installer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("cannot read installer: " + platform::os_error_text(errno));
  }
  // mkdtemp replaces the X characters in place, hence the writable string, and creates a fresh
  // folder that only the current user can enter.
  std::string folder = (platform::temp_dir() / "velmora-installer-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    return std::unexpected("cannot copy installer: " + platform::os_error_text(errno));
  }
  VerifiedCopy copy{folder, fs::path(folder) / installer.filename()};
  // Every failure after this point removes the whole temporary folder, so no partial or unverified
  // copy is left behind.
  auto fail = [&](std::string text) {
    std::error_code ec;
    fs::remove_all(copy.folder, ec);
    return std::unexpected(std::move(text));
  };
  // O_EXCL requires a new file, and mode 0700 lets a .run installer be started straight from the
  // copy.
  platform::UniqueFd out(
      ::open(copy.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) return fail("cannot copy installer: " + platform::os_error_text(errno));
  Sha256 hash;
  std::vector<char> buffer(kCopyUnit);
  for (;;) {
    auto n = platform::read_fd(in.get(), buffer);
    if (!n) return fail("cannot read installer: " + platform::os_error_text(n.error()));
    if (*n == 0) break;
    const std::string_view piece(buffer.data(), *n);
    // The bytes are hashed as they are written, so the digest checked below describes exactly the
    // copy that will run, not the original file.
    hash.update(piece);
    if (int e = platform::write_fd_all(out.get(), piece)) {
      return fail("cannot copy installer: " + platform::os_error_text(e));
    }
  }
  // A write error may first be reported at close, so the close result is checked before the digest
  // comparison.
  if (int e = out.close()) return fail("cannot copy installer: " + platform::os_error_text(e));
  // A mismatch discards the copy, so callers only ever receive a file that matched the list.
  if (hash.hex() != *digest) return fail("installer checksum does not match SHA256SUMS");
  return copy;
}

// Child output is made valid UTF-8 before it goes into log lines and the JSON report.
std::string raw_text(const std::string& bytes) {
  return utf8::to_valid(bytes);
}

// One child to its end under the install limit: its standard output, or the error text in
// the caller's words ("Failed to start local installer: ", "installer").
async::Task<std::expected<std::string, std::string>> run_to_exit(host::AppHandle& app,
                                                                 fs::path program,
                                                                 std::vector<std::string> args,
                                                                 std::string not_started,
                                                                 std::string what) {
  using Kind = CapturedRun::Kind;
  ProbeRequest request;
  // Every child run here, installer or package manager alike, gets the same
  // kBootstrapInstallLimit.
  request.time_limit = kBootstrapInstallLimit;
  request.program = std::move(program);
  request.args = std::move(args);
  auto run = co_await run_captured(app.runtime(), app.clock(), std::move(request));
  switch (run.kind) {
    // A child that never started, or whose streams failed, is reported with the caller's prefix
    // followed by the error message.
    case Kind::kNotStarted:
    case Kind::kStreamFailed:
      co_return std::unexpected(not_started + run.error.message());
    case Kind::kTimedOut:
      co_return std::unexpected(what + " ran past its time limit and was ended");
    case Kind::kExited:
      break;
  }
  // A non-zero exit reports both streams, as in installer exit=<code>; stdout=...; stderr=..., and
  // the caller adds its own target prefix.
  if (run.exit_code != 0) {
    co_return std::unexpected(what + " exit=" + exit_code_text(run.exit_code) +
                              "; stdout=" + raw_text(run.out) + "; stderr=" + raw_text(run.err));
  }
  co_return raw_text(run.out);
}

// A package manager run: "Command completed: " + its text + a line feed + its trimmed output.
async::Task<std::expected<std::string, std::string>> run_command(host::AppHandle& app,
                                                                 std::string program,
                                                                 std::vector<std::string> args,
                                                                 std::string text) {
  auto out =
      co_await run_to_exit(app, program, std::move(args), "Failed to run command: ", "command");
  if (!out) co_return std::unexpected(std::move(out.error()));
  // Only success is reworded: the log shows the command text followed by the child's trimmed
  // standard output.
  co_return "Command completed: " + text + "\n" + std::string(utf8::trim_white_space(*out));
}

std::vector<std::string> words(std::string a, std::string b, std::string c) {
  std::vector<std::string> w;
  w.push_back(std::move(a));
  w.push_back(std::move(b));
  w.push_back(std::move(c));
  return w;
}

platform::RuntimeToolSpec tool_spec(const BootstrapTarget& t) {
  return platform::RuntimeToolSpec{t.key, t.command, t.version_args};
}

// Hands the target's key, command and version arguments to find_cli_tool. install_bootstrap_target
// takes any value as the tool being present, and the report stores it as the version.
async::Task<std::optional<std::string>> detect_tool_version(host::AppHandle& app,
                                                            const BootstrapTarget& t) {
  return platform::find_cli_tool(app.runtime(), app.clock(), tool_spec(t));
}

// Installs from a local installer that was found; appends the outcome.
async::Task<void> install_local(host::AppHandle& app, const BootstrapTarget& target,
                                fs::path installer, std::vector<std::string>& logs) {
  logs.push_back("Installing " + target.name + " from local package: " + path_text(installer));
  // Copying and hashing are file work, so they run on the blocking pool.
  auto copy = co_await async::run_blocking([&] { return copy_verified(installer); });
  if (!copy) {
    logs.push_back(target.name + " local install failed: " + copy.error());
    co_return;
  }
  if (is_wecom(target)) {
    // npm gets the verified copy's path, while the logged command quotes the original installer
    // path.
    auto done = co_await run_command(app, "npm", words("install", "-g", copy->file.string()),
                                     "npm install -g \"" + path_text(installer) + "\"");
    logs.push_back(done ? *done : target.name + " local install failed: " + done.error());
  } else {
    // A Debian package goes to apt-get; a ".run" installer is started itself.
    fs::path program = copy->file;
    std::vector<std::string> args;
    if (utf8::ascii_lower(installer.extension().string()) == ".deb") {
      program = "apt-get";
      args = words("install", "-y", copy->file.string());
    }
    auto done = co_await run_to_exit(app, std::move(program), std::move(args),
                                     "Failed to start local installer: ", "installer");
    logs.push_back(done ? target.name + " local installer completed."
                        : target.name + " local install failed: " + done.error());
  }
  std::error_code ec;
  // The temporary folder is removed whatever the outcome; a removal error is ignored.
  fs::remove_all(copy->folder, ec);
}

}  // namespace

const std::vector<BootstrapTarget>& bootstrap_targets() {
  // Each entry gives the key, the display name, the command, the version arguments, lower-case
  // filename hints and the apt package. wecom_cli has no package, so its online path is npm only.
  static const std::vector<BootstrapTarget> kTargets = {
      {"git", "Git", "git", {"--version"}, {"git"}, "git"},
      {"node", "Node.js LTS", "node", {"--version"}, {"node"}, "nodejs"},
      {"python", "Python", "python", {"--version"}, {"python"}, "python3"},
      {"wecom_cli", "WeCom CLI", "wecom-cli", {"--version"}, {"wecom", "@wecom", "cli"}, {}},
  };
  return kTargets;
}

std::vector<fs::path> find_offline_installer_dirs(const fs::path& program) {
  std::vector<fs::path> dirs;
  // A program path without a parent yields no folders, so no local installer can be found.
  if (program.has_parent_path()) {
    const fs::path folder = program.parent_path();
    dirs.push_back(folder / "installers");
    dirs.push_back(folder / "offline-installers");
    dirs.push_back(folder / "resources" / "offline-installers");
  }
  // The sorted order is also the order in which find_local_installer searches the folders.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

std::optional<fs::path> find_local_installer(const BootstrapTarget& target,
                                             const fs::path& program) {
  for (const fs::path& dir : find_offline_installer_dirs(program)) {
    std::error_code ec;
    // A missing or unreadable folder sets ec, and the loop skips it without an error.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // Links and anything that is not a regular file are skipped, in line with the O_NOFOLLOW
      // open in copy_verified.
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      const fs::path file = it->path();
      if (!installer_extension(target, file)) continue;
      // Hints are matched against the lower-cased name: Git-2.43-amd64.deb contains git, so it is
      // taken for the git target.
      const std::string name = utf8::ascii_lower(file.filename().string());
      const bool hinted = std::any_of(
          target.installer_hints.begin(), target.installer_hints.end(),
          [&](const std::string& hint) { return name.find(hint) != std::string::npos; });
      // The first file that is both hinted and listed wins. Directory iteration order is
      // unspecified, so with several candidates in one folder, either may be chosen.
      if (hinted && listed_digest(dir, file.filename().string())) return file;
    }
  }
  return std::nullopt;
}

fs::path effective_workspace_folder(const std::string& workspace_root) {
  // A blank or all-space setting falls back to the profile folder plus velmora, or to ./velmora
  // when no profile folder is known. A non-blank value is used untrimmed.
  if (!utf8::trim_white_space(workspace_root).empty()) return fs::path(workspace_root);
  return platform::profile_dir().value_or(fs::path(".")) / "velmora";
}

void ensure_workspace_folder(const std::string& workspace_root, std::vector<std::string>& logs) {
  const fs::path folder = effective_workspace_folder(workspace_root);
  std::error_code ec;
  // A folder that already exists is not an error; the outcome becomes the first log line.
  fs::create_directories(folder, ec);
  if (ec) {
    logs.push_back("Workspace create failed: " + path_text(folder) + " (" + ec.message() + ")");
  } else {
    logs.push_back("Workspace ready: " + path_text(folder));
  }
}

async::Task<EnvironmentBootstrapReport> build_environment_bootstrap_report(
    host::AppHandle& app, fs::path program, std::string workspace_root,
    std::vector<std::string> logs) {
  EnvironmentBootstrapReport report;
  for (const BootstrapTarget& target : bootstrap_targets()) {
    const auto shipped = platform::bundled_runtime_executable(target.key);
    auto version = co_await detect_tool_version(app, target);
    const auto local = find_local_installer(target, program);
    EnvironmentBootstrapItem item;
    item.key = target.key;
    item.name = target.name;
    // Source precedence: bundled first, then system when a version was detected, then online when
    // no local installer exists, else local. A bundled tool whose version is not detected is still
    // labelled bundled but reported as missing.
    if (shipped) {
      item.source = "bundled";
      item.details =
          "Installed by the Tormalind full offline installer and isolated from the system "
          "environment.";
    } else if (version) {
      item.source = "system";
      item.details = "Installed and ready.";
    } else if (!local) {
      item.source = "online";
      item.details = is_wecom(target) ? "No local @wecom/cli tgz package found; online fallback "
                                        "will try npm install -g @wecom/cli."
                                      : "No local installer found; online fallback will try "
                                        "apt-get install.";
    } else {
      item.source = "local";
      item.details = "Local installer found: " + path_text(*local);
    }
    // Availability comes only from the version probe, not from the source label.
    item.available = version.has_value();
    item.status = item.available ? "ready" : "missing";
    item.version = std::move(version);
    // The local installer is recorded even when the tool is already present.
    if (local) item.local_installer = path_text(*local);
    report.items.push_back(std::move(item));
  }
  report.logs = std::move(logs);
  report.workspace_root = path_text(effective_workspace_folder(workspace_root));
  for (const fs::path& dir : find_offline_installer_dirs(program)) {
    report.offline_dirs.push_back(path_text(dir));
  }
  co_return report;
}

async::Task<void> install_bootstrap_target(host::AppHandle& app, fs::path program,
                                           BootstrapTarget target, std::vector<std::string>& logs) {
  // A tool that already answers is left alone, even when an installer is on disk.
  if (co_await detect_tool_version(app, target)) {
    logs.push_back(target.name + " already available.");
    co_return;
  }
  // A listed local installer takes precedence over any online install.
  if (auto local = find_local_installer(target, program)) {
    co_await install_local(app, target, *local, logs);
    co_return;
  }
  std::string program_name;
  std::vector<std::string> args;
  // wecom_cli needs npm to be present; the other targets need both an apt package and apt-get.
  if (is_wecom(target)) {
    if (command_exists("npm")) {
      program_name = "npm";
      args = words("install", "-g", "@wecom/cli");
    }
  } else if (target.package && command_exists("apt-get")) {
    program_name = "apt-get";
    args = words("install", "-y", *target.package);
  }
  if (program_name.empty()) {
    logs.push_back("No local installer and no assisted online installer for " + target.name + ".");
    co_return;
  }
  // Builds the displayed command, for example apt-get install -y git.
  std::string text = program_name;
  for (const auto& a : args) text += " " + a;
  logs.push_back("No local installer for " + target.name + "; trying: " + text);
  auto done = co_await run_command(app, program_name, std::move(args), text);
  logs.push_back(done ? *done : target.name + " online install failed: " + done.error());
}

async::Task<std::expected<EnvironmentBootstrapReport, DesktopError>> check_environment_bootstrap(
    host::AppHandle& app, std::shared_ptr<state::AppState> state) {
  std::string workspace_root;
  {
    // Only the workspace root is copied, and the lock is released before the probes run.
    auto settings = co_await state->settings->lock();
    workspace_root = settings->workspace_root;
  }
  co_return co_await build_environment_bootstrap_report(
      app, platform::running_program().value_or(fs::path()), std::move(workspace_root), {});
}

async::Task<std::expected<EnvironmentBootstrapReport, DesktopError>>
install_environment_bootstrap_item(host::AppHandle& app, std::shared_ptr<state::AppState> state,
                                   std::string key) {
  std::string workspace_root;
  {
    auto settings = co_await state->settings->lock();
    workspace_root = settings->workspace_root;
  }
  std::vector<std::string> logs;
  // The workspace folder is prepared before the key is even checked, so its log line comes first.
  ensure_workspace_folder(workspace_root, logs);
  const auto& targets = bootstrap_targets();
  auto target = std::find_if(targets.begin(), targets.end(),
                             [&](const BootstrapTarget& t) { return t.key == key; });
  // An unknown key returns kFailed naming the key, and the logs collected so far are dropped.
  if (target == targets.end()) {
    co_return std::unexpected(
        DesktopError(DesktopErrorCode::kFailed, "Unknown environment bootstrap target: " + key));
  }
  const fs::path program = platform::running_program().value_or(fs::path());
  co_await install_bootstrap_target(app, program, *target, logs);
  // The report is rebuilt after the install, so it shows the new state together with every log
  // line of this run.
  co_return co_await build_environment_bootstrap_report(app, program, std::move(workspace_root),
                                                        std::move(logs));
}

}  // namespace vv::desktop
