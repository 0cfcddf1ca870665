/*
 * Tests of shells on pseudo-terminals: create_terminal starts a shell in a folder and pumps its
 * output as events into a RecordingSink, while write, resize and destroy reach each shell by id
 * through a TerminalRegistry. Tests wait on the sink for text to appear rather than sleeping. A
 * shell is identified by the PID it prints itself, and a pidfd then confirms that it ended.
 */
#include "ide/terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ide/ide_fixture.hpp"
#include "ide/recording_sink.hpp"
#include "platform/unique_fd.hpp"

namespace vv::ide {
namespace {

using testing::IdeFixture;
using testing::RecordingSink;

class Terminal : public IdeFixture {
 protected:
  ~Terminal() override {
    // Every shell a test left open ends before the runtime stops.
    {
      // Each shell is ended under the registry's lock before the runtime stops.
      auto terminals = registry_.terminals.lock_blocking();
      for (auto& [id, t] : *terminals) end_ide_terminal(t);
    }
    // The output pumps write to this fixture's sink: they stop before it goes.
    runtime_.stop();
  }
  std::expected<void, IdeError> create(const std::string& id,
                                       std::optional<std::uint16_t> cols = {},
                                       std::optional<std::uint16_t> rows = {}) {
    // Without cols and rows the terminal is 80 by 24, as the resize test shows.
    return run(create_terminal(runtime_, sink_, registry_, id, dir(), cols, rows));
  }
  void type(const std::string& id, const std::string& line) {
    auto r = run(write_terminal(registry_, id, line + "\n"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // The text of every output event of the terminal among `events`.
  static std::string text_of(const std::vector<RecordingSink::Event>& events,
                             const std::string& id) {
    std::string all;
    for (const auto& e : events) {
      // Output is joined across events because one line can arrive split.
      if (e.name == kTerminalOutputEvent && e.payload["id"] == id) all += e.payload["data"];
    }
    return all;
  }
  bool wait_output(const std::string& id, const std::string& needle) {
    return sink_.wait_for(
        [&](const auto& events) { return text_of(events, id).find(needle) != std::string::npos; });
  }
  // The shell's process id, as the shell itself prints it (the typed line shows quotes).
  pid_t shell_pid(const std::string& id) {
    // The empty quotes keep the echoed command from containing "PID=".
    type(id, "echo \"PI\"\"D=$$;\"");
    pid_t pid = -1;
    EXPECT_TRUE(sink_.wait_for([&](const auto& events) {
      const std::string out = text_of(events, id);
      auto at = out.find("PID=");
      // Waits for the ';' so the whole number has arrived before it is parsed.
      if (at == std::string::npos || out.find(';', at) == std::string::npos) return false;
      pid = std::stoi(out.substr(at + 4));
      return true;
    }));
    return pid;
  }
  // Waits (on the process's own descriptor, not by polling) until the process has ended.
  static bool ends(pid_t pid) {
    const platform::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // ESRCH from pidfd_open means the process is already gone, which counts as ended.
    if (!fd) return errno == ESRCH;
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
  }

  RecordingSink sink_;
  TerminalRegistry registry_;
};

TEST_F(Terminal, RunsTypedCommandsAndEmitsTheirOutput) {
  ASSERT_TRUE(create("t1").has_value());
  type("t1", "echo $((40+2))");
  EXPECT_TRUE(wait_output("t1", "42"));
  type("t1", "echo \"$TERM $COLORTERM\"; pwd");
  EXPECT_TRUE(wait_output("t1", "xterm-256color truecolor"));
  EXPECT_TRUE(wait_output("t1", dir()));
  // An empty write succeeds.
  auto empty = run(write_terminal(registry_, "t1", ""));
  EXPECT_TRUE(empty.has_value());
}

TEST_F(Terminal, SizeDefaultsAndResizeReachTheTerminal) {
  ASSERT_TRUE(create("t2").has_value());
  type("t2", "stty size");
  // stty prints rows then cols. resize_terminal(…, 100, 30) yields "30 100", so its arguments are
  // cols then rows.
  EXPECT_TRUE(wait_output("t2", "24 80"));
  ASSERT_TRUE(run(resize_terminal(registry_, "t2", 100, 30)).has_value());
  type("t2", "stty size");
  EXPECT_TRUE(wait_output("t2", "30 100"));
  // Resizing an unknown id still succeeds, unlike write and destroy.
  EXPECT_TRUE(run(resize_terminal(registry_, "never", 1, 1)).has_value());
}

TEST_F(Terminal, DestroyEndsTheShellAndForgetsTheId) {
  ASSERT_TRUE(create("t3").has_value());
  const pid_t pid = shell_pid("t3");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(run(destroy_terminal(registry_, "t3")).has_value());
  EXPECT_TRUE(ends(pid));
  // After destroy the id is forgotten, so both calls are refused.
  for (auto r :
       {run(destroy_terminal(registry_, "t3")), run(write_terminal(registry_, "t3", "x"))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Terminal 't3' not found");
  }
}

TEST_F(Terminal, CreatingAgainUnderAnIdEndsTheOldShell) {
  ASSERT_TRUE(create("same").has_value());
  const pid_t first = shell_pid("same");
  // Creating under a used id ends the first shell, and the new one answers.
  ASSERT_TRUE(create("same").has_value());
  EXPECT_TRUE(ends(first));
  type("same", "echo again-$((1+1))");
  EXPECT_TRUE(wait_output("same", "again-2"));
}

TEST_F(Terminal, FoldersThatAreMissingOrFilesAreRefused) {
  // A missing folder fails before spawning with "Directory not found".
  auto missing = run(create_terminal(runtime_, sink_, registry_, "x", dir() + "/none", {}, {}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Directory not found: " + dir() + "/none");
  put("file.txt", "x");
  // A file passes the folder check but fails at spawn, and no entry is left in the registry.
  auto file = run(create_terminal(runtime_, sink_, registry_, "x", dir() + "/file.txt", {}, {}));
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().text().starts_with("Failed to spawn shell: ")) << file.error().text();
  EXPECT_TRUE(registry_.terminals.lock_blocking()->empty());
}

}  // namespace
}  // namespace vv::ide
