/*
 * Runs a helper under a time limit measured on the clock. start_piped opens its pipes. The pipes
 * are read, and for run_with_limit the input is written, concurrently with the wait, all raced
 * against the deadline. Any ending other than a clean wait kills the helper's process group.
 * run_with_limit keeps stdout and stderr whole, while run_lines_with_limit passes stdout line by
 * line to a callback that may stop the run.
 */
#include "ide/child_run.hpp"

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vv::ide {

namespace {

// Appends the pipe's bytes in 8 KiB reads until end of file; a read error ends it the same way.
async::Task<void> drain(platform::PipeReader* pipe, std::string& into) {
  if (pipe == nullptr) co_return;
  char buffer[8192];
  for (;;) {
    auto n = co_await pipe->read_some(std::span<char>(buffer, sizeof buffer));
    if (!n || *n == 0) co_return;
    into.append(buffer, *n);
  }
}

// Reads the pipe to its end and keeps nothing, so the helper is not left blocked on a full stderr
// pipe.
async::Task<void> discard(platform::PipeReader* pipe) {
  if (pipe == nullptr) co_return;
  char buffer[8192];
  for (;;) {
    auto n = co_await pipe->read_some(std::span<char>(buffer, sizeof buffer));
    if (!n || *n == 0) co_return;
  }
}

// The input pipe is only asked for when `input` has a value, which `*text` relies on. Closing it
// gives the helper end of file.
async::Task<void> feed(platform::PipeWriter* pipe, const std::optional<std::string>& text) {
  if (pipe == nullptr) co_return;
  // A helper that does not read its input is not an error of the run.
  (void)co_await pipe->write_all(*text);
  pipe->close();
}

// Starts `command` with its output piped, killed with its handle; a failed start is recorded
// in `run`.
std::optional<platform::ChildProcess> start_piped(async::Runtime& runtime,
                                                  platform::ProcessCommand command, bool with_input,
                                                  LimitedRun& run) {
  command.pipe_stdin = with_input;
  command.pipe_stdout = true;
  command.pipe_stderr = true;
  command.kill_on_drop = true;
  auto child = platform::spawn_process(runtime, command);
  if (!child) {
    run.outcome = LimitedRun::kStartFailed;
    run.start_error = child.error();
    return std::nullopt;
  }
  return std::move(*child);
}

}  // namespace

async::Task<LimitedRun> run_with_limit(async::Runtime& runtime, platform::Clock& clock,
                                       platform::ProcessCommand command,
                                       std::optional<std::string> input, async::Duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  LimitedRun run;
  auto child = start_piped(runtime, std::move(command), input.has_value(), run);
  if (!child) co_return run;
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::optional<std::expected<platform::ExitStatus, std::error_code>> status;
  // The readers and the writer run together and all must finish, so a helper that fills its output
  // before reading all its input cannot stall the write. The exit status is awaited only after the
  // pipes close.
  auto whole = [&]() -> async::Task<void> {
    co_await (drain(out.get(), run.output.stdout_text) &&
              drain(err.get(), run.output.stderr_text) && feed(in.get(), input));
    status = co_await child->wait();
  };
  const bool done = co_await platform::with_time_limit(clock, limit, whole());
  // Not done means the limit passed, giving kTimedOut. Done with a failed wait gives kStartFailed
  // carrying the wait's error.
  if (!done || !status || !*status) {
    // Its own process group holds the helper and whatever it started.
    ::kill(-child->pid(), SIGKILL);
    run.outcome = done ? LimitedRun::kStartFailed : LimitedRun::kTimedOut;
    if (done && status && !*status) run.start_error = status->error();
    co_return run;
  }
  run.output.status = **status;
  co_return run;
}

async::Task<LimitedRun> run_lines_with_limit(async::Runtime& runtime, platform::Clock& clock,
                                             platform::ProcessCommand command,
                                             async::Duration limit, std::size_t max_line,
                                             std::function<bool(std::string_view)> on_line) {
  using namespace boost::asio::experimental::awaitable_operators;
  LimitedRun run;
  auto child = start_piped(runtime, std::move(command), false, run);
  if (!child) co_return run;
  platform::LineReader lines(child->take_stdout(), max_line);
  auto err = child->take_stderr();
  const pid_t group = child->pid();
  bool stopped = false;
  auto read_lines = [&]() -> async::Task<void> {
    for (;;) {
      auto line = co_await lines.next();
      // An over-long line is dropped and reading goes on; any other non-line result ends the
      // reader.
      if (line.kind == platform::LineReader::Line::kTooLong) continue;
      if (line.kind != platform::LineReader::Line::kLine) co_return;
      if (!on_line(line.text)) {
        stopped = true;
        // Its standard error ends with it, which ends the other reader.
        ::kill(-group, SIGKILL);
        co_return;
      }
    }
  };
  std::optional<std::expected<platform::ExitStatus, std::error_code>> status;
  auto whole = [&]() -> async::Task<void> {
    co_await (read_lines() && discard(err.get()));
    status = co_await child->wait();
  };
  const bool done = co_await platform::with_time_limit(clock, limit, whole());
  // A stop counts only when the run also ended within the limit; a stop overtaken by the deadline
  // reports kTimedOut.
  if (done && stopped) {
    run.outcome = LimitedRun::kStopped;
    co_return run;
  }
  if (!done || !status || !*status) {
    ::kill(-group, SIGKILL);
    run.outcome = done ? LimitedRun::kStartFailed : LimitedRun::kTimedOut;
    if (done && status && !*status) run.start_error = status->error();
    co_return run;
  }
  run.output.status = **status;
  co_return run;
}

}  // namespace vv::ide
