/*
 * Exercises the process layer: spawning commands with captured or piped streams, their session,
 * environment and umask, the line reader over a child's output, waiting and killing, ending a
 * whole process tree or a selected part of it, reaping orphans, and the runtime-tool helpers that
 * build PATH and run short version queries. Tests drive coroutines to completion with
 * async::block_on on a small runtime and learn the pids of grandchildren by having shell scripts
 * echo them. Several tests change PATH, the umask or other environment in this process, because
 * children and the look-up functions read them.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "async/runtime.hpp"
#include "platform/clock.hpp"
#include "platform/process_tree.hpp"
#include "platform/runtime_tools.hpp"
#include "platform/unique_fd.hpp"
#include "support/process_probe.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a script through /bin/sh -c, so each test can state its child's behaviour in one string.
ProcessCommand shell(std::string script) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Runs the command to completion on the runtime, passing in as standard input when set; a failure
// to start or collect becomes an exception so tests can use the result directly.
CapturedOutput run(async::Runtime& rt, ProcessCommand c, std::optional<std::string> in = {}) {
  auto out = async::block_on(rt, run_to_completion(rt, std::move(c), std::move(in)));
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

using test_support::process_gone;

TEST(Process, CapturesOutputErrorAndExitCodeWithInputClosed) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  // `cat` on a closed input ends at once; the outputs stay apart.
  auto out = run(rt, shell("cat; printf out; printf err >&2; exit 3"));
  EXPECT_EQ(out.stdout_text, "out");
  EXPECT_EQ(out.stderr_text, "err");
  EXPECT_EQ(out.status.code, 3);
  EXPECT_FALSE(out.status.success());
}

TEST(Process, WritesStandardInputWhenAsked) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  auto c = shell("tr a-z A-Z");
  auto out = run(rt, c, std::string("hello\n"));
  EXPECT_EQ(out.stdout_text, "HELLO\n");
  EXPECT_TRUE(out.status.success());
}

TEST(Process, ChildHasItsOwnSessionAndGroupAndNoTerminal) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  auto out = run(rt, shell("cat /proc/self/stat; echo $$"));
  std::istringstream lines(out.stdout_text);
  std::string stat, pid_line;
  std::getline(lines, stat);
  std::getline(lines, pid_line);
  // The second field of /proc/self/stat is the command name in parentheses and may contain spaces,
  // so parsing starts two characters past the last ')'; the fields after it are state, parent pid,
  // process group, session and controlling terminal.
  auto rest = stat.substr(stat.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string state, ppid, pgrp, session, tty;
  fields >> state >> ppid >> pgrp >> session >> tty;
  // A shell's $$ is its own pid, so equal group and session ids mean the child leads both, and a
  // tty field of 0 means it has no controlling terminal.
  EXPECT_EQ(pgrp, pid_line);
  EXPECT_EQ(session, pid_line);
  EXPECT_EQ(tty, "0");
}

TEST(Process, EnvironmentChangesAndProgramLookUp) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  ::setenv("VV_TEST_REMOVED", "x", 1);
  ProcessCommand c = shell("echo \"$VV_TEST_SET|${VV_TEST_REMOVED-unset}\"");
  c.program = "sh";  // found on PATH
  c.env["VV_TEST_SET"] = "yes";
  // A nullopt value removes the variable from the inherited environment; ${VAR-unset} prints unset
  // only when the variable is absent, not when it is merely empty.
  c.env["VV_TEST_REMOVED"] = std::nullopt;
  EXPECT_EQ(run(rt, c).stdout_text, "yes|unset\n");
  ::unsetenv("VV_TEST_REMOVED");

  ProcessCommand missing;
  missing.program = "vv-no-such-program";
  auto started = spawn_process(rt, missing);
  ASSERT_FALSE(started);
  // A program that cannot be found fails at spawn with ENOENT, so no child exists at all.
  EXPECT_EQ(started.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, AChildTakesTheFileModeMaskItIsGivenAndKeepsTheProgramsOtherwise) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  // umask returns the previous mask, kept to restore at the end; 022 is what the child should
  // inherit when the command sets no umask.
  const mode_t program_mask = ::umask(022);
  ProcessCommand c = shell("umask");
  EXPECT_EQ(run(rt, c).stdout_text, "0022\n");
  c.umask = 077;
  EXPECT_EQ(run(rt, c).stdout_text, "0077\n");
  ::umask(program_mask);
}

TEST(Process, FindProgramOnPathSkipsEmptyElementsAndFilesThatCannotRun) {
  test_support::TempProfile profile;
  fs::path a = profile.root / "a", b = profile.root / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a / "tool") << "#!/bin/sh\n";  // not executable
  std::ofstream(b / "tool") << "#!/bin/sh\n";
  fs::permissions(b / "tool", fs::perms::owner_all);
  // The two leading colons make empty PATH entries, which are skipped rather than taken as the
  // current folder; a's tool is not executable, so b's is found.
  EXPECT_EQ(find_program_on_path("tool", "::" + a.string() + ":" + b.string()), b / "tool");
  EXPECT_EQ(find_program_on_path("tool", a.string()), std::nullopt);
  // Only the exact name is searched for; a file of a similar name does not match.
  EXPECT_EQ(find_program_on_path("tool.exe", b.string()), std::nullopt);
}

TEST(Process, LineReaderSplitsLinesAndDropsOneCarriageReturn) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  // Output is one\r\n, two\r\r\n, an empty line and an unterminated last; only the single carriage
  // return before each newline is dropped, so two keeps one \r and last is still returned.
  ProcessCommand c = shell("printf 'one\\r\\ntwo\\r\\r\\n\\nlast'");
  c.pipe_stdout = true;
  auto child = spawn_process(rt, c);
  ASSERT_TRUE(child);
  auto lines = async::block_on(rt, [](ChildProcess& ch) -> async::Task<std::vector<std::string>> {
    LineReader reader(ch.take_stdout());
    std::vector<std::string> out;
    for (;;) {
      auto line = co_await reader.next();
      // Anything other than a full line ends the loop here.
      if (line.kind != LineReader::Line::kLine) break;
      out.push_back(line.text);
    }
    (void)co_await ch.wait();
    co_return out;
  }(*child));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\r", "", "last"}));
}

// Lines past the cap are answered as too long and skipped, never held; the ones after them
// still come through. The long one here is far larger than the reader's buffer.
TEST(Process, LineReaderAnswersLinesPastItsCapAsTooLong) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  // With a cap of 4, four fits once its \r is dropped, five5 is too long, the 100000 x characters
  // form one line far over the cap, ok fits, and the unterminated last-x is too long as well.
  ProcessCommand c = shell(
      "printf 'four\r\nfive5\n'; head -c 100000 /dev/zero | tr '\\0' x; "
      "printf '\nok\nlast-x'");
  c.pipe_stdout = true;
  auto child = spawn_process(rt, c);
  ASSERT_TRUE(child);
  auto lines = async::block_on(rt, [](ChildProcess& ch) -> async::Task<std::vector<std::string>> {
    LineReader reader(ch.take_stdout(), 4);
    std::vector<std::string> out;
    for (;;) {
      auto line = co_await reader.next();
      if (line.kind == LineReader::Line::kTooLong) {
        out.push_back("<too long>");
        // A too-long line is only reported; reading carries on with the next line.
        continue;
      }
      if (line.kind != LineReader::Line::kLine) break;
      out.push_back(line.text);
    }
    (void)co_await ch.wait();
    co_return out;
  }(*child));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"four", "<too long>", "<too long>", "ok", "<too long>"}));
}

TEST(Process, TryWaitAndKill) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  // exec replaces the shell with sleep, so the child's pid is sleep itself and the kill reaches it
  // directly.
  ProcessCommand c = shell("exec sleep 1000");
  auto child = spawn_process(rt, c);
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  // The outer value says the check worked; an empty inner value means the child is still running.
  EXPECT_FALSE(running->has_value());
  // kill reports no error here, and again below once the child has already exited.
  EXPECT_FALSE(child->kill());
  auto status = async::block_on(rt, child->wait());
  ASSERT_TRUE(status);
  // A killed child's status records the signal rather than an exit code.
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(child->kill());  // exited already
}

// A tree of: the root shell, a child shell, a grandchild that started its own session, and a
// daemon whose parent exited before the stop (re-parented to the program).
async::Task<std::string> first_line(ChildProcess& child) {
  // Reads one line of the child's standard output, where the scripts echo a pid.
  LineReader lines(child.take_stdout());
  co_return (co_await lines.next()).text;
}

TEST(Process, DroppingAChildEndsItsProcessGroupToo) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  // The shell starts sleep in the background, prints its pid and waits, so the sleep stays in the
  // shell's process group.
  ProcessCommand c = shell("/bin/sleep 600 & echo $!; wait");
  c.pipe_stdout = true;
  // kill_on_drop makes destroying the ChildProcess at the end of the block signal the child's
  // group.
  c.kill_on_drop = true;
  UniqueFd helper_exit;
  {
    auto child = spawn_process(rt, c);
    ASSERT_TRUE(child);
    const pid_t helper = std::stoi(async::block_on(rt, first_line(*child)));
    // A pidfd becomes readable when its process exits, so the helper's end can be polled without
    // racing pid reuse.
    helper_exit.reset(int(::syscall(SYS_pidfd_open, helper, 0)));
    ASSERT_TRUE(helper_exit);
  }
  // The signal is delivered at once; the helper's end is awaited as an event (the limit only
  // bounds a failure).
  pollfd ended{helper_exit.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 10000), 1);
}

TEST(ProcessTree, EndsEveryMemberIncludingNewSessionsAndOrphans) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  // Three pids and a ready line come out, the pids in any order: a nested shell's background
  // sleep, a shell in its own session that becomes sleep, and a setsid sleep whose shell exits at
  // once; the root then becomes sleep through exec.
  ProcessCommand c = shell(
      "sh -c 'sleep 1000 & echo $!; wait' & "
      "setsid sh -c 'echo $$; exec sleep 1000' & "
      "sh -c 'setsid sleep 1000 & echo $!' ; "
      "echo ready; exec sleep 1000");
  c.pipe_stdout = true;
  auto child = spawn_process(rt, c);
  ASSERT_TRUE(child);
  std::vector<pid_t> pids{child->pid()};
  auto ec = async::block_on(
      rt, [](ChildProcess& ch, std::vector<pid_t>& pids) -> async::Task<std::error_code> {
        LineReader reader(ch.take_stdout());
        int numbers = 0;
        bool ready = false;
        // Reading stops once three pids and ready have arrived, in whatever order the background
        // shells print them.
        while (numbers < 3 || !ready) {
          auto line = co_await reader.next();
          if (line.kind != LineReader::Line::kLine) break;
          if (line.text == "ready") {
            ready = true;
          } else {
            pids.push_back(std::stoi(line.text));
            ++numbers;
          }
        }
        // end_process_tree starts only after every pid is known, so each member already exists
        // when it runs.
        co_return co_await end_process_tree(ch);
      }(*child, pids));
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(pids.size(), 4u);
  for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
  auto status = child->try_wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  // The root, being sleep after exec, was ended with SIGKILL and its status is there for try_wait.
  EXPECT_EQ((*status)->signal, SIGKILL);
}

// Part of a tree ends while the rest runs on: the members started with the chosen environment
// entry within the time window go, with what they started (in a session of its own, with a
// cleared environment); the root, a member with another entry and one started before the
// window keep running.
TEST(ProcessTree, EndsOnlyTheSelectedMembersAndWhatTheyStarted) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  // The early member starts before read go blocks the script, so the window opened before the test
  // writes go separates it from later members; picked runs in a new session and its sleep runs
  // under env -i, so only the picked shell carries TURN=a.
  ProcessCommand c = shell(
      "TURN=a sh -c 'sleep 1000 & echo early $$ $!; wait' & "
      "read go; "
      "TURN=a setsid sh -c 'env -i sleep 1000 & echo picked $$ $!; wait' & "
      "TURN=b sh -c 'echo other $$; exec sleep 1000' & "
      "echo ready; exec sleep 1000");
  c.pipe_stdout = true;
  c.pipe_stdin = true;
  auto child = spawn_process(rt, c);
  ASSERT_TRUE(child);
  std::map<std::string, std::vector<pid_t>> pids;
  // Selection by the TURN=a entry; both time bounds are set below once the window is known.
  MemberSelection which{"TURN=a", 0, 0};
  async::block_on(rt,
                  [](ChildProcess& ch, std::map<std::string, std::vector<pid_t>>& pids,
                     MemberSelection& which) -> async::Task<void> {
                    LineReader reader(ch.take_stdout());
                    auto in = ch.take_stdin();
                    auto take = [&](const std::string& text) {
                      std::istringstream words(text);
                      std::string name;
                      words >> name;
                      for (pid_t pid = 0; words >> pid;) pids[name].push_back(pid);
                    };
                    auto early = co_await reader.next();
                    take(early.text);
                    // The window opens clock ticks after the early member started.
                    std::this_thread::sleep_for(50ms);
                    // started_from is taken before go is written, so everything the script starts
                    // after the read falls inside the window.
                    which.started_from = process_clock_now();
                    (void)co_await in->write_all("go\n");
                    // Loops until ready has come and all three names are in the map; early is
                    // already there, so this waits for picked and other.
                    for (bool ready = false; !ready || pids.size() < 3;) {
                      auto line = co_await reader.next();
                      if (line.kind != LineReader::Line::kLine) break;
                      ready = ready || line.text == "ready";
                      take(line.text);
                    }
                    // started_until is read after every member has printed, so the window covers
                    // them all.
                    which.started_until = process_clock_now();
                  }(*child, pids, which));
  ASSERT_EQ(pids["early"].size(), 2u);
  ASSERT_EQ(pids["picked"].size(), 2u);
  ASSERT_EQ(pids["other"].size(), 1u);
  // The picked sleep cleared its environment: only its parent carries the entry.
  ASSERT_TRUE(test_support::wait_until([&] {
    std::ifstream in("/proc/" + std::to_string(pids["picked"][1]) + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    return first == "sleep";
  }));
  // True while a selected member runs; the same call must give false once they are ended.
  EXPECT_TRUE(selected_members_run(child->pid(), child->tree_marker(), which));

  // Ends the picked shell and the sleep it started, though that sleep no longer carries TURN=a;
  // the early member, started before the window, and the TURN=b member stay.
  auto ended = async::block_on(rt, end_selected_members(child->pid(), child->tree_marker(), which));
  EXPECT_FALSE(ended) << ended.message();
  for (pid_t pid : pids["picked"]) EXPECT_TRUE(process_gone(pid)) << pid;
  for (const char* kept : {"early", "other"}) {
    for (pid_t pid : pids[kept]) EXPECT_FALSE(process_gone(pid)) << kept << " " << pid;
  }
  EXPECT_FALSE(process_gone(child->pid()));
  EXPECT_FALSE(selected_members_run(child->pid(), child->tree_marker(), which));

  // Ending the whole tree afterwards takes the early and other members that were spared.
  auto rest = async::block_on(rt, end_process_tree(*child));
  EXPECT_FALSE(rest) << rest.message();
  for (const char* kept : {"early", "other"}) {
    for (pid_t pid : pids[kept]) EXPECT_TRUE(process_gone(pid)) << kept << " " << pid;
  }
}

TEST(RuntimeTools, ShippedFilesAndAugmentedPath) {
  test_support::TempProfile profile;
  const fs::path root = profile.state / "Velmora" / "Tormalind" / "runtime";
  // The runtime root lies under the profile's state folder; with no shipped tool present, the
  // augmented PATH is just the inherited one.
  EXPECT_EQ(managed_runtime_root(), root);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_EQ(runtime_augmented_path(), "/usr/bin:/bin");

  fs::create_directories(root / "node" / "bin");
  fs::create_directories(root / "wecom");
  std::ofstream(root / "node" / "bin" / "node") << "";
  // Once shipped tool folders exist they are placed ahead of the inherited entries.
  EXPECT_EQ(runtime_augmented_path(),
            (root / "node" / "bin").string() + ":" + (root / "wecom").string() + ":/usr/bin:/bin");
  EXPECT_EQ(bundled_runtime_executable("node"), root / "node" / "bin" / "node");
  // Look-up is by exact, case-sensitive name and needs the file to be present; git has no shipped
  // copy here.
  EXPECT_EQ(bundled_runtime_executable("Node"), std::nullopt);
  EXPECT_EQ(bundled_runtime_executable("ruby"), std::nullopt);
  EXPECT_EQ(bundled_runtime_executable("git"), std::nullopt);
  // Helper commands carry the augmented PATH explicitly in their environment.
  EXPECT_EQ(helper_command("git").env.at("PATH"), runtime_augmented_path());
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(RuntimeTools, AFolderThatCannotBeWrittenIntoPathLeavesItInherited) {
  test_support::TempProfile profile;
  // A colon in the state folder would split a PATH entry, so no augmented PATH is made and helpers
  // inherit the program's.
  const fs::path odd = profile.root / "st:ate";
  fs::create_directories(odd / "Velmora" / "Tormalind" / "runtime" / "git" / "bin");
  ::setenv("XDG_STATE_HOME", odd.c_str(), 1);
  EXPECT_EQ(runtime_augmented_path(), std::nullopt);
  EXPECT_FALSE(helper_command("git").env.contains("PATH"));
}

TEST(RuntimeTools, HelperCaptureCases) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  auto clock = system_clock();
  struct Case {
    std::string script;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"echo '  1.2.3  '", "1.2.3"},      {"echo 'only err' >&2", "only err"},    {"true", ""},
      {"echo 1.0; exit 1", std::nullopt}, {"printf '\\377ok'", "\xEF\xBF\xBDok"},
  };
  for (const auto& c : cases) {
    auto got = async::block_on(rt, run_helper_capture(rt, *clock, "sh", {"-c", c.script}));
    EXPECT_EQ(got, c.expected) << c.script;
  }
  // A tool that cannot be started gives nullopt rather than an error.
  EXPECT_EQ(async::block_on(rt, run_helper_capture(rt, *clock, "vv-no-such-tool", {})),
            std::nullopt);
}

// Waits (bounded) until the process behind the pidfd has exited; closes the pidfd.
bool await_exit(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  // poll returns 1 once the process has exited and 0 if the 10 second bound passes first.
  const bool exited = ::poll(&ended, 1, 10000) == 1;
  ::close(pidfd);
  return exited;
}
int pidfd_of(pid_t pid) {
  // Gives -1 when no pidfd can be opened for the pid.
  return int(::syscall(SYS_pidfd_open, pid, 0));
}

TEST(ChildReaper, AdoptedOrphansAreReapedAndOwnChildrenKeepTheirStatus) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  const pid_t self = ::getpid();

  // A helper killed with its group leaves its own child to the program: a zombie orphan.
  pid_t orphan = -1;
  int orphan_watch = -1;
  {
    // The background sleep's pid is echoed so its exit can be watched through a pidfd.
    ProcessCommand c = shell("/bin/sleep 600 & echo $!; wait");
    c.pipe_stdout = true;
    c.kill_on_drop = true;
    auto helper = spawn_process(rt, c);
    ASSERT_TRUE(helper);
    orphan = std::stoi(async::block_on(rt, first_line(*helper)));
    orphan_watch = pidfd_of(orphan);
    ASSERT_GE(orphan_watch, 0);
  }
  // Its exit is awaited first so the sweep below meets it as a zombie, not as a running process.
  ASSERT_TRUE(await_exit(orphan_watch));
  // A child dropped without being killed: nobody waits for it any more.
  pid_t dropped = -1;
  int dropped_watch = -1;
  {
    auto child = spawn_process(rt, shell("exit 3"));
    ASSERT_TRUE(child);
    dropped = child->pid();
    dropped_watch = pidfd_of(dropped);
    ASSERT_GE(dropped_watch, 0);
  }
  ASSERT_TRUE(await_exit(dropped_watch));
  // Children whose owners wait for them by pid, each exited and not yet reaped: one of
  // `spawn_process`, one forked here in the program's session, and one through
  // `fork_own_child` that left the session (as a terminal's shell does).
  auto own = spawn_process(rt, shell("exit 7"));
  ASSERT_TRUE(own);
  // Forked directly and never registered; the sweep must leave it for the waitpid below.
  const pid_t plain = ::fork();
  if (plain == 0) ::_exit(5);
  // A child forked through fork_own_child must be left by the sweep even after setsid takes it out
  // of the program's session.
  const pid_t claimed = fork_own_child([] { return ::fork(); });
  if (claimed == 0) {
    ::setsid();
    ::_exit(9);
  }
  ASSERT_GT(plain, 0);
  ASSERT_GT(claimed, 0);
  for (pid_t pid : {own->pid(), plain, claimed}) ASSERT_TRUE(await_exit(pidfd_of(pid))) << pid;

  // The sweep that the spawner thread runs every few seconds may have come first.
  (void)reap_adopted_orphans();
  const auto after = test_support::zombie_children(self);
  EXPECT_FALSE(after.contains(orphan));
  EXPECT_FALSE(after.contains(dropped));
  // All three owned children stay as zombies for their owners.
  for (pid_t pid : {own->pid(), plain, claimed}) EXPECT_TRUE(after.contains(pid)) << pid;

  // The owners still get their statuses.
  auto status = async::block_on(rt, own->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  int plain_status = 0;
  ASSERT_EQ(::waitpid(plain, &plain_status, 0), plain);
  EXPECT_TRUE(WIFEXITED(plain_status) && WEXITSTATUS(plain_status) == 5);
  const auto claimed_status = reap_own_child(claimed);
  ASSERT_TRUE(claimed_status);
  EXPECT_TRUE(WIFEXITED(*claimed_status) && WEXITSTATUS(*claimed_status) == 9);
  // Every zombie has now been collected by its owner.
  EXPECT_EQ(test_support::zombie_children(self), std::set<pid_t>{});
}

// Runs sleep 1000 as a helper with a 5 second limit and hands the result to the test thread
// through the promise.
async::Task<void> capture_into(async::Runtime& rt, Clock& clock,
                               std::promise<std::optional<std::string>>& out) {
  std::vector<std::string> args{"1000"};
  auto got = co_await run_helper_capture(rt, clock, std::string("sleep"), std::move(args), 5s);
  out.set_value(std::move(got));
}

TEST(RuntimeTools, AHelperThatHangsIsKilledAtTheLimit) {
  // A manual clock lets the test move time itself, so the helper's limit fires only when the clock
  // is advanced.
  ManualClock clock(utc_now());
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  std::promise<std::optional<std::string>> result;
  async::spawn_detached(rt, capture_into(rt, clock, result));
  // Waits until the capture is sleeping on the clock, so its timer sees the advance below.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  // Reaching the limit gives nullopt.
  EXPECT_EQ(result.get_future().get(), std::nullopt);
}

TEST(RuntimeTools, ToolLookUpTriesTheShippedCopyThenThePathThenPython3) {
  test_support::TempProfile profile;
  const fs::path root = profile.state / "Velmora" / "Tormalind" / "runtime";
  const fs::path bin = profile.root / "bin";
  fs::create_directories(bin);
  auto script = [](const fs::path& file, std::string_view body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  };
  // The fake python3 prints a version line that includes its first argument, showing which file
  // ran and with which arguments.
  script(bin / "python3", "echo \"Python 3.99 $1\"");
  script(bin / "mytool", "echo \"mytool $1\"");
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  auto clock = system_clock();
  auto find = [&](RuntimeToolSpec spec) {
    return async::block_on(rt, find_cli_tool(rt, *clock, std::move(spec)));
  };

  // With the named program absent, python falls back to python3 on PATH, while node has no such
  // fallback and gives nullopt.
  EXPECT_EQ(find({"python", "vv-no-such-python", {"--version"}}), "Python 3.99 --version");
  EXPECT_EQ(find({"git", "mytool", {"-v"}}), "mytool -v");
  EXPECT_EQ(find({"node", "vv-no-such-node", {"--version"}}), std::nullopt);
  // The shipped copy wins over the system one.
  script(root / "python" / "bin" / "python3", "echo shipped");
  EXPECT_EQ(find({"python", "mytool", {"--version"}}), "shipped");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace vv::platform
