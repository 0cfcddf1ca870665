// Child processes: one way to start a program, talk to it through pipes and wait for it.
//
// Every child starts in a session and process group of its own, without a terminal, with the
// parent-death signal set to SIGKILL (so no child outlives the program; the one exception is
// `outlive_program`, the update installer) and with standard
// input on /dev/null unless the command asks to write to it. Children are forked from one
// long-lived spawner thread, because the parent-death signal follows the thread that forked.
// The program ignores SIGPIPE from the first spawn on: a write to a child that went away is an
// error value (broken pipe), never the end of the program.
//
// `spawn_process` is synchronous and thread-safe; the pipes and waits are awaited inside tasks
// running on the given runtime and may be cancelled like any other wait (a time limit through
// `platform::with_time_limit`). A `ChildProcess` is owned by one task at a time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "async/task.hpp"

namespace vv::platform {

struct ProcessCommand {
  // A path (holds "/") or a name looked up on the child's PATH.
  std::string program;
  std::vector<std::string> args;
  // Changes over the inherited environment: a value sets the variable, nothing removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // When set, dropping the `ChildProcess` kills the child and its process group (SIGKILL) if
  // the child still runs.
  bool kill_on_drop = false;
  // Only for the update installer, which replaces the program's files after it has exited:
  // the child gets no parent-death signal and lives on when the program ends.
  bool outlive_program = false;
  // The file-mode creation mask of the child (and what it starts); the program's when unset.
  std::optional<mode_t> umask = std::nullopt;
};

struct ExitStatus {
  // The exit code, or nothing when a signal ended the child.
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code == 0; }
};

// The read end of a child's output pipe.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // Reads what is there (at least one byte); 0 at the end of the stream.
  [[nodiscard]] virtual async::Task<std::expected<std::size_t, std::error_code>> read_some(
      std::span<char> buffer) = 0;
};

// The write end of a child's standard input.
class PipeWriter {
 public:
  virtual ~PipeWriter() = default;
  // Writes every byte or fails (broken pipe when the child closed its end).
  [[nodiscard]] virtual async::Task<std::error_code> write_all(std::string_view bytes) = 0;
  // Closes the pipe so that the child reads the end of its input.
  virtual void close() = 0;
};

// Splits a pipe into lines through a buffer of 8192 bytes: a line ends at a line feed, one
// carriage return before it is removed, a last line without a line feed is still a line.
// A line longer than `max_line` bytes is never held: `next` answers kTooLong as soon as the
// cap is passed (no text), and a later `next` skips the rest of that line unread.
class LineReader {
 public:
  struct Line {
    enum Kind { kLine, kEnd, kError, kTooLong } kind = kEnd;
    std::string text;
    std::error_code error;
  };

  explicit LineReader(std::unique_ptr<PipeReader> pipe,
                      std::size_t max_line = std::numeric_limits<std::size_t>::max());
  [[nodiscard]] async::Task<Line> next();

 private:
  std::unique_ptr<PipeReader> pipe_;
  std::size_t max_line_;
  std::string pending_;
  bool ended_ = false;
  bool skipping_ = false;  // within a line that was answered kTooLong
};

class ChildProcess {
 public:
  struct State;
  explicit ChildProcess(std::shared_ptr<State> state);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const;
  // The environment entry every descendant inherits unless it clears its environment; it
  // lets the tree stop find descendants whose parents died before it ran.
  const std::string& tree_marker() const;

  // Each pipe can be taken once; nothing when it was not asked for or was taken already.
  std::unique_ptr<PipeWriter> take_stdin();
  std::unique_ptr<PipeReader> take_stdout();
  std::unique_ptr<PipeReader> take_stderr();

  // Without waiting: the status once the child has exited, nothing while it runs.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Waits for the child to exit (cancellable).
  [[nodiscard]] async::Task<std::expected<ExitStatus, std::error_code>> wait();
  // Sends SIGKILL to the child alone; succeeds when it has exited already.
  std::error_code kill();

 private:
  std::shared_ptr<State> state_;
};

// Starts the command. Fails with the operating system's error (ENOENT for a program that is
// not found, EACCES for one that cannot be run).
[[nodiscard]] std::expected<ChildProcess, std::error_code> spawn_process(
    async::Runtime& runtime, const ProcessCommand& command);

// The program is the child subreaper of what its children start, so a grandchild whose parent
// died (a helper killed at its time limit takes its children along) becomes the program's
// child. Such adopted orphans are reaped by one sweep, which runs on the spawner thread every
// 10 s (one waitid call when no child has exited; only then is /proc walked): it reaps exactly
// the zombies whose parent is the program, that live in a session other than the program's
// own and that are not the program's own children. Own children are
// those made through `spawn_process` or `fork_own_child` and not yet reaped by their owner;
// children forked any other way keep the program's session unless they leave it, so their
// owners' waits are never robbed either.
//
// Runs one sweep on the calling thread; answers how many orphans it reaped.
std::size_t reap_adopted_orphans();

// For a child forked outside `spawn_process` that its owner waits for by pid (the terminal's
// shell): calls `fork_child` (which answers what fork answers) so that the child counts as
// the program's own before it can exit. In the child it returns 0 having done nothing else
// (no allocation, no lock released). `reap_own_child` then waits for it by pid (blocking,
// EINTR retried) and forgets it; it answers the wait status, or nothing when the wait failed.
[[nodiscard]] pid_t fork_own_child(const std::function<pid_t()>& fork_child);
std::optional<int> reap_own_child(pid_t pid);

// The first file named `name` in the folders of `path_value` (":"-separated) that is a regular
// file the program may execute; empty elements are skipped.
std::optional<std::filesystem::path> find_program_on_path(const std::string& name,
                                                          const std::string& path_value);

// What a finished helper printed.
struct CapturedOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// Starts the command with standard output and error captured, writes `input` to its standard
// input when given (then closes it), and waits for it to exit. The caller bounds it with a time
// limit; cancelling it kills the child.
[[nodiscard]] async::Task<std::expected<CapturedOutput, std::error_code>> run_to_completion(
    async::Runtime& runtime, ProcessCommand command, std::optional<std::string> input = {});

}  // namespace vv::platform
