// The IDE pane as the front end reaches it: the built program on a fresh profile, its
// command-line client and its event stream, over a real repository and a real shell.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/unique_fd.hpp"
#include "shell/support/child_process.hpp"
#include "shell/support/other_user.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::ide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::Child;

// Fixture that runs the built program on a temporary profile and drives it through its "call"
// subcommand. Each call is a separate process, and its exit code and stdout carry the answer.
class IdeProgram : public ::testing::Test {
 protected:
  // The repository and the children's working folders are created before the instance starts.
  // bridge.json is removed first so the instance starts without one in the profile.
  IdeProgram() {
    fs::create_directories(repo_);
    fs::create_directories(profile_.root / "instance");
    fs::create_directories(profile_.root / "events");
    fs::remove(profile_.local_dir() / "bridge.json");
    instance_ = std::make_unique<Child>(std::vector<std::string>{shell_test::program_path()},
                                        profile_.env(), profile_.root / "instance");
    // Polls get_default_workspace for up to 20 s until a call exits 0, which shows the instance is
    // answering; on time-out the instance's stderr is printed.
    EXPECT_TRUE(
        test_support::wait_until([&] { return call("get_default_workspace").code == 0; }, 20s))
        << instance_->err();
  }
  ~IdeProgram() override {
    // Skipped when a test has already reset instance_ after shutting it down itself.
    if (instance_) {
      instance_->signal(SIGTERM);
      instance_->wait_for(10s);
    }
  }
  // Runs "program call <command> <json>" to completion in the profile root with the profile's
  // environment; args default to an empty object.
  shell_test::RunResult call(const std::string& command, const json& args = json::object()) {
    return shell_test::run_to_end({shell_test::program_path(), "call", command, args.dump()},
                                  profile_.env(), profile_.root);
  }
  json ok(const std::string& command, const json& args) {
    auto r = call(command, args);
    EXPECT_EQ(r.code, 0) << command << ": " << r.out << r.err;
    // Parsed without exceptions, so unparsable output becomes a discarded value that fails the
    // caller's comparisons instead of throwing.
    return json::parse(r.out, nullptr, false);
  }
  std::string refused(const std::string& command, const json& args) {
    auto r = call(command, args);
    EXPECT_EQ(r.code, 1) << command << ": " << r.out;
    // stdout and stderr are joined and trailing newlines are trimmed, so tests can compare the
    // exact message.
    std::string text = r.out + r.err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void git(const std::string& line) {
    // Output is silenced and only the exit status is checked, as a fatal assertion.
    const std::string full = "cd '" + repo_.string() + "' && git " + line + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << line;
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((repo_ / rel).parent_path());
    std::ofstream(repo_ / rel) << text;
  }

  test_support::TempProfile profile_;
  // Declared after profile_ because members initialise in declaration order and this initialiser
  // reads profile_.root.
  fs::path repo_ = profile_.root / "repo";
  std::unique_ptr<Child> instance_;
};

TEST_F(IdeProgram, GitThroughTheClient) {
  const std::string dir = repo_.string();
  // A local user identity is set so the commit below can succeed.
  git("init -q -b main . && git config user.email t@example.com && git config user.name T");
  put("a.txt", "one\n");
  ASSERT_TRUE(ok("ide_git_add_all", {{"projectDir", dir}}).is_null());
  // Double and single quotes plus a body check that the message reaches git intact; the branch
  // listing later shows only its subject line.
  const std::string message = "Quote \"this\" and 'that'\n\nbody line";
  auto out = ok("ide_git_commit", {{"projectDir", dir}, {"message", message}});
  EXPECT_TRUE(out.is_string());
  put("a.txt", "one\ntwo\n");
  put("new.txt", "n\n");
  EXPECT_EQ(
      ok("ide_git_status", {{"projectDir", dir}}),
      json::parse(
          R"([{"path":"a.txt","status":"modified","staged":false},{"path":"new.txt","status":"untracked","staged":false}])"));
  ASSERT_TRUE(ok("ide_git_add", {{"projectDir", dir}, {"path", "a.txt"}}).is_null());
  // Entry 0 is a.txt, following the order of the status answer above.
  EXPECT_EQ(ok("ide_git_status", {{"projectDir", dir}})[0]["staged"], true);
  // a.txt is unstaged again, so the diff below compares the working copy: " one" is context and
  // "+two" is the added line.
  ASSERT_TRUE(ok("ide_git_reset", {{"projectDir", dir}, {"path", "a.txt"}}).is_null());
  auto diff = ok("ide_git_diff", {{"projectDir", dir}, {"path", "a.txt"}});
  EXPECT_EQ(diff["hunks"][0]["content"], " one\n+two\n");
  const fs::path victim = profile_.root / "x";
  // A base that begins with "--output=" is refused as an invalid revision, and no file appears at
  // that path, so the value never acted as a git option.
  EXPECT_EQ(
      refused("ide_git_diff",
              {{"projectDir", dir}, {"path", "a.txt"}, {"base", "--output=" + victim.string()}}),
      "git diff failed: git error: invalid revision '--output=" + victim.string() + "'");
  EXPECT_FALSE(fs::exists(victim));
  ASSERT_TRUE(
      ok("ide_git_create_branch", {{"projectDir", dir}, {"branch", "zir/work"}}).is_string());
  auto branches = ok("ide_git_branches", {{"projectDir", dir}});
  // The new branch is listed first and main second; last_commit carries the subject line only.
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[0]["name"], "zir/work");
  EXPECT_EQ(branches[1]["last_commit"], "Quote \"this\" and 'that'");
  auto at_ref =
      ok("ide_git_file_at_ref", {{"projectDir", dir}, {"path", "a.txt"}, {"gitRef", "main"}});
  // The content is the committed "one\n", not the working copy's two lines.
  EXPECT_EQ(at_ref["content"], "one\n");
  EXPECT_EQ(at_ref["path"], "a.txt@main");
}

TEST_F(IdeProgram, TerminalOutputArrivesAsEventsAndShutdownEndsTheShell) {
  // A second child follows the event stream; each line of its stdout is an event name, a tab, then
  // the JSON payload.
  Child events({shell_test::program_path(), "events"}, profile_.env(), profile_.root / "events");
  // The terminal's output so far, every event's text joined (reads split output anywhere).
  auto output = [&] {
    // Reparses all stdout on each call and joins only "term" output events, so a needle split
    // across events still matches.
    std::string all;
    std::istringstream lines(events.out());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("ide-terminal-output\t")) continue;
      auto payload = json::parse(line.substr(line.find('\t') + 1), nullptr, false);
      if (payload.is_object() && payload["id"] == "term") all += payload["data"].get<std::string>();
    }
    return all;
  };
  auto seen = [&](const std::string& needle) {
    return test_support::wait_until([&] { return output().find(needle) != std::string::npos; },
                                    20s);
  };
  // The event stream is connected once it has relayed an event of ours.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        (void)call("plugin:event|emit", {{"event", "ide-probe"}, {"payload", 1}});
        return events.out().find("ide-probe") != std::string::npos;
      },
      20s));
  ASSERT_TRUE(ok("ide_terminal_create", {{"terminalId", "term"}, {"projectDir", repo_.string()}})
                  .is_null());
  // The empty quotes in MA""SK and PI""D keep the echoed command line from containing "MASK=" or
  // "PID="; only the shell's output does.
  ASSERT_TRUE(ok("ide_terminal_write",
                 {{"terminalId", "term"},
                  {"data", "echo hi; echo \"MA\"\"SK=$(umask)\"; echo \"PI\"\"D=$$;\"\n"}})
                  .is_null());
  // The leading newline separates the output line "hi" from "hi;" in the echoed input.
  ASSERT_TRUE(seen("\nhi\r\n"));
  // Only the PID output line ends in ";\r\n", so this waits for the whole number to arrive.
  ASSERT_TRUE(seen(";\r\n"));
  // The program creates its own files private; the user's shell keeps the user's mask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  char expected[16];
  // A mask of 022, for example, gives "MASK=0022\r\n", the four-digit octal form the shell prints.
  std::snprintf(expected, sizeof expected, "MASK=%04o\r\n", static_cast<unsigned>(mask));
  EXPECT_NE(output().find(expected), std::string::npos) << output();
  const std::string out = output();
  const pid_t shell = std::stoi(out.substr(out.find("PID=") + 4));
  ASSERT_GT(shell, 0);
  // A pidfd becomes readable when the process exits, even though the shell is not this test's
  // child.
  const platform::UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, shell, 0)));
  ASSERT_TRUE(pid_fd);

  instance_->signal(SIGTERM);
  EXPECT_EQ(instance_->wait_for(10s), 0);
  // Reset so the fixture's destructor does not signal the program again.
  instance_.reset();
  pollfd p{pid_fd.get(), POLLIN, 0};
  // poll returns 1 once the shell has ended, within 20 s of the program exiting.
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the shell outlived the program";
}

TEST_F(IdeProgram, LanguageServerSessionsThroughTheClient) {
  auto languages = ok("ide_lsp_list_languages", json::object());
  ASSERT_EQ(languages.size(), 4u);
  EXPECT_EQ(languages[3]["server_command"], "clangd");
  const json args = {{"projectDir", repo_.string()}, {"language", "cpp"}};
  auto port = ok("ide_lsp_start", args);
  ASSERT_TRUE(port.is_number_unsigned());
  // Starting the same project and language again returns the same port.
  EXPECT_EQ(ok("ide_lsp_start", args), port);
  EXPECT_TRUE(ok("ide_lsp_stop", args).is_null());
  // A second stop is refused and names the session as project folder plus "/cpp".
  EXPECT_EQ(refused("ide_lsp_stop", args), "No active LSP session for " + repo_.string() + "/cpp");
  EXPECT_EQ(refused("ide_lsp_start", {{"projectDir", repo_.string()}, {"language", "Rust"}}),
            "No available LSP server for language: Rust");
}

// Another local user opening connection after connection to the language-server bridge grows
// the owner's log by a bounded amount: the first refusal is logged, the rest of the minute
// only counted.
TEST_F(IdeProgram, AnotherUsersFloodOfConnectionsGrowsTheLogByABoundedAmount) {
  const json args = {{"projectDir", repo_.string()}, {"language", "cpp"}};
  auto port = ok("ide_lsp_start", args);
  ASSERT_TRUE(port.is_number_unsigned());
  // Returns no command when running as another user is not possible, and the test is skipped then.
  auto argv = shell_test::reopening_flood_as_nobody(port.get<std::uint16_t>(), 1, 60);
  if (!argv) GTEST_SKIP() << "needs root, setpriv and perl";
  const fs::path logs = profile_.local_dir() / "logs";
  // Sums every file in the logs folder, so growth that lands in other log files also counts.
  const auto log_bytes = [&] {
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(logs)) total += e.file_size();
    return total;
  };
  const auto latest_log = [&] {
    std::ifstream in(logs / "tormalind.latest.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string refused = "LSP bridge: refused a connection of another local user";
  const auto before = log_bytes();
  ::chmod(profile_.root.c_str(), 0755);
  {
    Child flood(*argv, {}, profile_.root);
    // The flood runs until it reports its 2000th reopening, then it is killed.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return flood.out().find("reopened 2000\n") != std::string::npos; }, 60s))
        << flood.out() << flood.err();
    flood.signal(SIGKILL);
    // The first refusal is logged at once.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return latest_log().find(refused) != std::string::npos; }, 10s))
        << flood.out() << flood.err();
  }
  // The sleep lets writes that are still queued reach the files before the growth is measured.
  std::this_thread::sleep_for(500ms);  // what the writers still had queued
  const auto grown = log_bytes() - before;
  // Recorded in the test report for inspection.
  RecordProperty("log_growth_bytes", static_cast<int>(grown));
  EXPECT_LT(grown, 16u * 1024) << "2000 refused connections";
  const std::string text = latest_log();
  // Searching from just past the first refusal line must find no second one.
  EXPECT_EQ(text.find(refused, text.find(refused) + 1), std::string::npos) << "a second line";
  EXPECT_TRUE(ok("ide_lsp_stop", args).is_null());
}

}  // namespace
}  // namespace vv::ide
