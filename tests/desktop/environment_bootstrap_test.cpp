// The environment bootstrap against fake tools, fake package managers and fake installer
// files beside a program folder of the temporary profile (real children).
#include "desktop/environment_bootstrap.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "desktop/desktop_fixture.hpp"
#include "platform/runtime_tools.hpp"
#include "support/process_probe.hpp"
#include "support/test_files.hpp"
#include "util/sha256.hpp"

namespace vv::desktop::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::read_file;

// Runs the bootstrap with only the fake tools on PATH, so real system tools never answer a probe.
// The program path and its `installers` folder both sit inside the temporary profile.
class EnvironmentBootstrap : public FakeToolsFixture {
 protected:
  // Installer scripts that need outside programs must call them by absolute path, as the
  // time-limit test does with `/bin/sleep`.
  EnvironmentBootstrap() { only_fake_tools(); }

  // An installer script in the "installers" folder beside the program, listed in its
  // checksum list with `listed_body`'s digest (its own when not given).
  fs::path installer(const std::string& name, const std::string& body,
                     std::optional<std::string> listed_body = {}) {
    // `script` writes the shebang line, the body and a newline. The decoy digest below rebuilds
    // exactly that content, so a listed body produces a digest the file on disk cannot match.
    const fs::path p = script(installers_ / name, body);
    Sha256 hash;
    hash.update(read_file(p));
    std::string digest = hash.hex();
    // A listed body different from the real one makes the list disagree with the file, which is
    // how the tampered-installer case is set up.
    if (listed_body) {
      Sha256 other;
      other.update("#!/bin/sh\n" + *listed_body + "\n");
      digest = other.hex();
    }
    // Appending lets several installers share one list, each line being the digest, two spaces and
    // the file name.
    std::ofstream(installers_ / "SHA256SUMS", std::ios::app) << digest << "  " << name << "\n";
    return p;
  }
  // Unknown keys throw, so a mistyped key fails the test instead of installing nothing.
  const BootstrapTarget& target(const std::string& key) {
    for (const auto& t : bootstrap_targets()) {
      if (t.key == key) return t;
    }
    throw std::logic_error("no target " + key);
  }
  // The install runs to completion on the fixture's runtime, and the logs it appended are
  // returned.
  std::vector<std::string> install(const std::string& key) {
    std::vector<std::string> logs;
    async::block_on(runtime_, install_bootstrap_target(*shell_, program_, target(key), logs));
    return logs;
  }
  EnvironmentBootstrapReport report(std::string workspace_root) {
    return async::block_on(
        runtime_, build_environment_bootstrap_report(*shell_, program_, workspace_root, {}));
  }
  // A package manager that records its arguments and answers by them.
  void recording(const std::string& name, const std::string& body) {
    // The fake writes each argument on its own line to `<root>/<name>.args` outside `bin_` before
    // running `body`, so later calls append to the same file.
    tool(name, "for a in \"$@\"; do echo \"$a\"; done >> '" + (profile_.root / name).string() +
                   ".args'\n" + body);
  }
  std::string args_of(const std::string& name) {
    return read_file(profile_.root / (name + ".args"));
  }

  // `offline_dirs` is expected to derive from this path's parent, `app`.
  fs::path program_ = profile_.root / "app" / "velmora-work";
  fs::path installers_ = profile_.root / "app" / "installers";
};

// Git is on PATH and also has a listed installer, so it reports `system` and `ready` but still
// shows the installer path. The shipped node exits 1, so it is `missing`. The python file is not
// listed, so python falls back to online. The listed tgz makes the last item `local`.
TEST_F(EnvironmentBootstrap, TheReportSaysWhereEachToolComesFrom) {
  tool("git", "echo 'git version 2.39.2'");
  const auto git_setup = installer("Git-Setup.run", "exit 0");
  // A bundled runtime that fails its probe still counts as missing, not ready.
  script(platform::managed_runtime_root() / "node" / "bin" / "node", "exit 1");  // shipped, broken
  script(installers_ / "python-3.12.deb", "exit 0");  // not in the checksum list: never taken
  const auto wecom = installer("wecom-cli-1.0.3.tgz", "");
  // A blank workspace root falls back to `velmora` under the profile home.
  const auto r = report("   ");

  // Items come in the order git, node, python and the CLI package, and later tests index by that
  // order.
  ASSERT_EQ(r.items.size(), 4u);
  EXPECT_EQ(r.items[0],
            (EnvironmentBootstrapItem{"git", "Git", true, "git version 2.39.2", git_setup.string(),
                                      "system", "ready", "Installed and ready."}));
  EXPECT_EQ(r.items[1],
            (EnvironmentBootstrapItem{"node", "Node.js LTS", false, std::nullopt, std::nullopt,
                                      "bundled", "missing",
                                      "Installed by the Tormalind full offline installer and "
                                      "isolated from the system environment."}));
  EXPECT_EQ(r.items[2].source, "online");
  EXPECT_EQ(r.items[2].local_installer, std::nullopt);
  EXPECT_EQ(r.items[2].details,
            "No local installer found; online fallback will try apt-get install.");
  EXPECT_EQ(r.items[3].source, "local");
  EXPECT_EQ(r.items[3].status, "missing");
  EXPECT_EQ(r.items[3].details, "Local installer found: " + wecom.string());
  EXPECT_EQ(r.logs, std::vector<std::string>{});
  EXPECT_EQ(r.workspace_root, (profile_.home / "velmora").string());
  const fs::path app = program_.parent_path();
  EXPECT_EQ(r.offline_dirs,
            (std::vector<std::string>{(app / "installers").string(),
                                      (app / "offline-installers").string(),
                                      (app / "resources" / "offline-installers").string()}));
  EXPECT_FALSE(fs::exists(profile_.home / "velmora"));  // a report creates nothing

  // With the tgz gone, the last item switches to its online-fallback message.
  fs::remove(installers_ / "wecom-cli-1.0.3.tgz");
  EXPECT_EQ(report("").items[3].details,
            "No local @wecom/cli tgz package found; online fallback will try npm install -g "
            "@wecom/cli.");
}

TEST_F(EnvironmentBootstrap, LocalInstallersRunOnlyWhenTheirChecksumMatches) {
  recording("apt-get", "echo 'Setting up nodejs'");
  installer("NODE-LTS-X64.DEB", "exit 0");
  installer("Git-Setup.run", "echo out; echo err >&2; exit 3");
  const fs::path marker = profile_.root / "tampered-ran";
  // The file on disk would touch the marker, but the list holds another body's digest. The marker
  // staying absent at the end proves the installer never ran.
  installer("python-setup.run", "touch '" + marker.string() + "'", "echo the listed one");
  // The fake npm succeeds only for `install`, and any other first argument exits 1.
  recording("npm", "case \"$1\" in install) echo 'added 1 package' ;; *) exit 1 ;; esac");
  const auto wecom = installer("wecom-cli.tgz", "");

  auto logs = install("node");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "Installing Node.js LTS from local package: " +
                         (installers_ / "NODE-LTS-X64.DEB").string());
  EXPECT_EQ(logs[1], "Node.js LTS local installer completed.");
  // apt-get got the verified private copy as one argument; the copy is gone afterwards.
  std::istringstream args(args_of("apt-get"));
  // The args file holds `install`, `-y` and then the installer path, each on its own line.
  std::string word, copy;
  std::getline(args, word);
  EXPECT_EQ(word, "install");
  std::getline(args, word);
  EXPECT_EQ(word, "-y");
  std::getline(args, copy);
  EXPECT_EQ(fs::path(copy).filename(), "NODE-LTS-X64.DEB");
  // The installer was copied elsewhere before running, and that copy's folder was removed
  // afterwards.
  EXPECT_NE(fs::path(copy).parent_path(), installers_);
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));

  // A nonzero exit is logged with its code and the installer's stdout and stderr.
  EXPECT_EQ(install("git").back(),
            "Git local install failed: installer exit=Some(3); "
            "stdout=out\n; stderr=err\n");
  EXPECT_EQ(install("python").back(),
            "Python local install failed: installer checksum does not match SHA256SUMS");
  EXPECT_FALSE(fs::exists(marker));

  logs = install("wecom_cli");
  EXPECT_EQ(logs.back(),
            "Command completed: npm install -g \"" + wecom.string() + "\"\nadded 1 package");
}

TEST_F(EnvironmentBootstrap, OnlineFallbacksAndToolsAlreadyThere) {
  tool("git", "echo 'git version 2.39.2'");
  // The fake apt-get echoes its third argument and exits 100 unless that argument is `python3`.
  // That makes the python fallback succeed and the node fallback fail.
  recording("apt-get", "echo \"Unpacking $3\"; [ \"$3\" = python3 ] || exit 100");
  // A tool already on PATH ends the install before any package manager runs.
  EXPECT_EQ(install("git"), std::vector<std::string>{"Git already available."});
  EXPECT_FALSE(fs::exists(profile_.root / "apt-get.args"));  // nothing ran

  EXPECT_EQ(install("python"),
            (std::vector<std::string>{"No local installer for Python; trying: apt-get install -y "
                                      "python3",
                                      "Command completed: apt-get install -y python3\nUnpacking "
                                      "python3"}));
  EXPECT_EQ(install("node").back(),
            "Node.js LTS online install failed: command exit=Some(100); stdout=Unpacking "
            "nodejs\n; stderr=");
  EXPECT_EQ(install("wecom_cli"),
            std::vector<std::string>{
                "No local installer and no assisted online installer for WeCom CLI."});
  // Without apt-get on PATH there is no online route, so python only logs that.
  fs::remove(bin_ / "apt-get");
  EXPECT_EQ(install("python"),
            std::vector<std::string>{"No local installer and no assisted online installer for "
                                     "Python."});
}

// Runs the first target, git, and hands its logs back through the promise. The test thread stays
// free to drive the manual clock while the install waits.
async::Task<void> install_into(host::AppHandle& app, fs::path program,
                               std::promise<std::vector<std::string>>* out) {
  std::vector<std::string> logs;
  co_await install_bootstrap_target(app, std::move(program), bootstrap_targets()[0], logs);
  out->set_value(std::move(logs));
}

TEST_F(EnvironmentBootstrap, AnInstallerPastItsLimitIsEndedWithItsChildren) {
  // The FIFO makes the test wait until the installer has recorded both pids, since opening it for
  // reading blocks until the script writes.
  const fs::path fifo = profile_.root / "started.fifo";
  const fs::path pids = profile_.root / "pids";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The installer backgrounds a long sleep, records that child's pid and then its own, signals on
  // the FIFO and waits. Only being ended can stop it early.
  installer("git-setup.run", "/bin/sleep 600 & echo $! > '" + pids.string() + "'\necho $$ >> '" +
                                 pids.string() + "'\necho started > '" + fifo.string() + "'\nwait");
  // One extra sleeper on the manual clock means the install's timer is registered. Advancing
  // before that could leave the timer unfired.
  const auto idle = clock_->sleepers();
  std::promise<std::vector<std::string>> done;
  auto logs = done.get_future();
  async::spawn_detached(runtime_, install_into(*shell_, program_, &done));
  std::ifstream(fifo).get();  // the installer runs
  ASSERT_TRUE(clock_->wait_for_sleepers(idle + 1));
  // Advancing by exactly the limit is enough to end the installer.
  clock_->advance(kBootstrapInstallLimit);
  EXPECT_EQ(logs.get().back(),
            "Git local install failed: installer ran past its time limit and "
            "was ended");
  std::ifstream in(pids);
  // Each recorded pid, the shell and its backgrounded sleep, must be gone, so the child was ended
  // too.
  for (pid_t pid; in >> pid;) EXPECT_TRUE(test_support::process_gone(pid)) << pid;
}

TEST_F(EnvironmentBootstrap, TheCommandsCopyTheSettingsAndRefuseUnknownKeys) {
  const fs::path ws = profile_.root / "ws" / "deep";
  {
    // The settings guard is dropped at the closing brace, before any command runs.
    auto settings = async::block_on(runtime_, state_->settings->lock());
    settings->workspace_root = ws.string();
  }
  // The check command reports on the configured root without creating it.
  auto r = ok("check_environment_bootstrap");
  EXPECT_EQ(r["items"].size(), 4u);
  EXPECT_EQ(r["logs"], json::array());
  EXPECT_EQ(r["workspace_root"], ws.string());
  EXPECT_FALSE(fs::exists(ws));

  // Keys match exactly, so `Git` is rejected even though `git` exists.
  EXPECT_EQ(err("install_environment_bootstrap_item", {{"key", "Git"}}),
            "Unknown environment bootstrap target: Git");
  EXPECT_TRUE(fs::is_directory(ws));  // made before the key was looked at

  tool("git", "echo 'git version 2.39.2'");
  // After the workspace line, a git already on PATH gives a single log line and a `ready` item.
  r = ok("install_environment_bootstrap_item", {{"key", "git"}});
  EXPECT_EQ(r["logs"], (json{"Workspace ready: " + ws.string(), "Git already available."}));
  EXPECT_EQ(r["items"][0]["status"], "ready");

  // A regular file in the path makes creating the workspace fail. The command still succeeds, with
  // the failure and its reason in parentheses as the first log line.
  const fs::path blocker = profile_.root / "file";
  std::ofstream(blocker) << "x";
  {
    auto settings = async::block_on(runtime_, state_->settings->lock());
    settings->workspace_root = (blocker / "ws").string();
  }
  r = ok("install_environment_bootstrap_item", {{"key", "git"}});
  EXPECT_TRUE(r["logs"][0].get<std::string>().starts_with(
      "Workspace create failed: " + (blocker / "ws").string() + " ("))
      << r["logs"][0];
}

}  // namespace
}  // namespace vv::desktop::testing
