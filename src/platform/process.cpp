/*
 * Starts child programs and talks to them through asio pipes. spawn_process builds argv, the
 * environment, the PATH lookup and the three standard streams before forking, then hands the fork
 * to the single Spawner thread. That thread also reaps the orphans the process adopts as
 * subreaper. The child reports a failed setup or exec through a close-on-exec pipe, so an empty
 * read in the parent means exec succeeded. ChildProcess shares a State holding the pid, a pidfd
 * for waiting and signalling, and the pipe ends until they are taken; LineReader and
 * run_to_completion build line reading and whole-output capture on top.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/fd_io.hpp"
#include "platform/file_mode.hpp"
#include "platform/process_internal.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace vv::platform {
namespace asio = boost::asio;

namespace detail {

// Raw syscalls for pidfds; like other syscalls they return -1 with errno set on failure.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Suspends until fd is readable; for a pidfd that means the process has exited. Cancellation is
// rethrown as operation_aborted so the coroutine unwinds instead of returning an error code.
async::Task<std::error_code> wait_readable(asio::io_context& context, int fd) {
  // The descriptor is a duplicate so that closing the watcher leaves the caller's fd open.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return std::error_code(errno, std::system_category());
  asio::posix::stream_descriptor watcher(context, copy);
  boost::system::error_code ec;
  co_await watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec ? std::error_code(ec.value(), std::system_category()) : std::error_code{};
}

}  // namespace detail

namespace {

// Interval between sweeps of adopted orphans in the spawner loop.
constexpr auto kOrphanSweepInterval = std::chrono::seconds(10);

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// Sets code for a normal exit and signal for a child ended by a signal; any other status sets
// neither.
ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

// Children are forked from this one thread, which lives as long as the process: the
// parent-death signal fires when the forking thread ends, not only when the process does.
// Between forks it sweeps the orphans the program adopted.
class Spawner {
 public:
  // Created on first use, so ignoring SIGPIPE and becoming subreaper happen the first time a child
  // is spawned.
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread runs to the end
    return *spawner;
  }

  // Queues work for the spawner thread and blocks the caller until the work has run, returning its
  // value. out, done and work live on the caller's stack and the job captures them by reference;
  // the caller does not return before done is set under the mutex.
  template <class F>
  auto run(F work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::optional<R> out;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        auto value = work();
        // Setting done and notifying while holding the mutex keeps the waiting caller from missing
        // the wakeup.
        std::lock_guard inner(mutex_);
        out.emplace(std::move(value));
        done = true;
        finished_.notify_all();
      });
      wake_.notify_one();
    }
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done; });
    return std::move(*out);
  }

 private:
  // With SIGPIPE ignored process-wide, a write to a closed child pipe fails with EPIPE instead of
  // ending the program. As child subreaper, this process adopts orphaned descendants, which the
  // sweep then reaps.
  Spawner() {
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::thread([this] {
      pthread_setname_np(pthread_self(), "vv-spawner");
      loop();
    }).detach();
  }

  void loop() {
    ::pthread_setname_np(::pthread_self(), "vv-spawner");
    // Due by time, not by a quiet spell: a program that forks often still sweeps.
    auto next_sweep = std::chrono::steady_clock::now() + kOrphanSweepInterval;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // wait_until returns false on timeout with no job queued, so the loop falls through to the
        // sweep check.
        if (wake_.wait_until(lock, next_sweep, [&] { return !jobs_.empty(); })) {
          job = std::move(jobs_.front());
          jobs_.erase(jobs_.begin());
        }
      }
      if (job) job();
      if (std::chrono::steady_clock::now() >= next_sweep) {
        (void)reap_adopted_orphans();
        next_sweep = std::chrono::steady_clock::now() + kOrphanSweepInterval;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  // Jobs run one at a time, in arrival order.
  std::vector<std::function<void()>> jobs_;
};

using Fd = UniqueFd;

class AsioPipeReader final : public PipeReader {
 public:
  // Takes ownership of fd; the stream closes it when destroyed.
  AsioPipeReader(asio::io_context& context, int fd) : stream_(context, fd) {}
  async::Task<std::expected<std::size_t, std::error_code>> read_some(
      std::span<char> buffer) override {
    boost::system::error_code ec;
    std::size_t n = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // End of file comes back as 0 bytes read, which callers treat as the end of the stream.
    if (ec == asio::error::eof) co_return 0;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    co_return n;
  }

 private:
  asio::posix::stream_descriptor stream_;
};

class AsioPipeWriter final : public PipeWriter {
 public:
  AsioPipeWriter(asio::io_context& context, int fd) : stream_(context, fd) {}
  async::Task<std::error_code> write_all(std::string_view bytes) override {
    // After close(), a write reports broken_pipe instead of touching the closed stream.
    if (!stream_.is_open()) co_return std::make_error_code(std::errc::broken_pipe);
    boost::system::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::error_code(ec.value(), std::system_category());
    co_return std::error_code{};
  }
  void close() override {
    boost::system::error_code ignored;
    stream_.close(ignored);
  }

 private:
  asio::posix::stream_descriptor stream_;
};

// Copies the program's environment into a sorted map, then applies command.env: a value sets or
// replaces a variable, and nullopt removes it. Example: {PATH, "/x"} replaces the inherited PATH,
// and {HOME, nullopt} drops HOME.
std::vector<std::string> child_environment(const ProcessCommand& command) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : command.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Returns the value of the first NAME=value entry, or an empty string when there is none; the size
// test rules out a bare NAME without '='.
std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

struct Pipes {
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
};

std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Both ends close on exec; the child reaches its ends as 0-2 through dup2, whose copies do not
  // carry close-on-exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return {};
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(pid_t parent, const char* program, char* const* argv,
                             char* const* envp, const char* cwd, int in_fd, int out_fd, int err_fd,
                             int report_fd, bool death_signal, int mask) {
  // Writes errno into the report pipe, where the parent's read picks it up, then exits with 127.
  auto fail = [report_fd]() {
    int code = errno;
    (void)!::write(report_fd, &code, sizeof code);
    ::_exit(127);
  };
  ::setsid();
  if (death_signal && ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail();
  // If the parent died before PR_SET_PDEATHSIG took effect, the signal will never come, so a
  // changed parent id ends the child here.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Fork inherits handlers and the blocked mask, and ignored signals such as SIGPIPE would survive
  // exec. Resetting every signal to its default gives the new program the standard state.
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail();
  // Leaves only 0-2 and the close-on-exec report pipe open across exec.
  if (report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
  if (cwd != nullptr && ::chdir(cwd) != 0) fail();
  // A negative mask (none recorded yet) keeps the inherited one.
  if (mask >= 0) ::umask(static_cast<mode_t>(mask));
  ::execve(program, argv, envp);
  // Reached only when execve has failed.
  fail();
  ::_exit(127);
}

}  // namespace

// Shared so that ChildProcess moves cheaply. Its destructor decides what happens to a child whose
// status was never collected.
struct ChildProcess::State {
  async::Runtime* runtime = nullptr;
  pid_t pid = -1;
  Fd pidfd;
  std::optional<ExitStatus> status;
  bool kill_on_drop = false;
  std::string marker;
  std::unique_ptr<PipeWriter> in;
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;

  ~State() {
    // Nothing to do when spawning failed (pid -1) or the exit status was already collected.
    if (pid <= 0 || status) return;
    if (kill_on_drop) {
      detail::pidfd_send_signal(pidfd.get(), SIGKILL);
      // The child leads its own group; what it started there goes with it. Until it is reaped
      // below, its id (and so the group's) cannot be reused.
      ::kill(-pid, SIGKILL);
      // A killed child is gone at once; reaping it here keeps no zombie behind.
      (void)reap_own_child(pid);
    } else {
      // Left to the orphan sweep, which reaps it once it has exited.
      detail::forget_own_child(pid);
    }
  }
};

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const {
  return state_->pid;
}
const std::string& ChildProcess::tree_marker() const {
  return state_->marker;
}
std::unique_ptr<PipeWriter> ChildProcess::take_stdin() {
  return std::move(state_->in);
}
std::unique_ptr<PipeReader> ChildProcess::take_stdout() {
  return std::move(state_->out);
}
std::unique_ptr<PipeReader> ChildProcess::take_stderr() {
  return std::move(state_->err);
}

// Polls without blocking. Once collected, the status is cached, and later calls return it without
// calling waitpid again.
std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (state_->status) return state_->status;
  int st = 0;
  pid_t r = ::waitpid(state_->pid, &st, WNOHANG);
  if (r < 0) return std::unexpected(last_error());
  if (r == 0) return std::optional<ExitStatus>{};
  detail::forget_own_child(state_->pid);
  state_->status = decode_status(st);
  return state_->status;
}

// Alternates a non-blocking poll with a wait for the pidfd to become readable, so an exit between
// the two is caught by the next poll.
async::Task<std::expected<ExitStatus, std::error_code>> ChildProcess::wait() {
  for (;;) {
    auto now = try_wait();
    if (!now) co_return std::unexpected(now.error());
    if (*now) co_return **now;
    auto ec = co_await detail::wait_readable(state_->runtime->context(), state_->pidfd.get());
    if (ec) co_return std::unexpected(ec);
  }
}

std::error_code ChildProcess::kill() {
  if (state_->status) return {};
  // ESRCH means the child has already exited, which is no error here.
  if (detail::pidfd_send_signal(state_->pidfd.get(), SIGKILL) != 0 && errno != ESRCH) {
    return last_error();
  }
  return {};
}

// Searches each colon-separated PATH entry in order for an executable regular file; empty entries
// are skipped, not read as the current folder. Example: "/bin::/usr/bin" tries /bin/name, then
// /usr/bin/name.
std::optional<std::filesystem::path> find_program_on_path(const std::string& name,
                                                          const std::string& path_value) {
  std::size_t start = 0;
  // The <= test still reaches the segment after the last colon; after that segment, start runs
  // past the end.
  while (start <= path_value.size()) {
    auto end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::expected<ChildProcess, std::error_code> spawn_process(async::Runtime& runtime,
                                                           const ProcessCommand& command) {
  // Everything the child needs is built before the fork: it may not allocate.
  static std::atomic<std::uint64_t> serial{0};
  ProcessCommand marked = command;
  // Example: the third spawn in process 4242 gets the marker 4242.3, placed in the child's
  // environment under kTreeMarker.
  const std::string marker = std::to_string(::getpid()) + "." + std::to_string(++serial);
  marked.env[std::string(detail::kTreeMarker)] = marker;
  std::vector<std::string> env = child_environment(marked);
  std::string program = command.program;
  if (program.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A name without a slash is looked up on the PATH of the child's environment, not the program's.
  if (program.find('/') == std::string::npos) {
    auto found = find_program_on_path(program, env_value(env, "PATH"));
    if (!found) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    program = found->string();
  }
  std::vector<std::string> args_text;
  // argv[0] is the command as given, not the resolved path.
  args_text.push_back(command.program);
  args_text.insert(args_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv, envp;
  // argv and envp point into args_text and env, which must stay alive until the fork has happened.
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  Pipes p;
  // A stream that is not piped is connected to /dev/null. A failed open leaves fd -1, which is
  // checked below.
  auto open_null = [](int flags) { return Fd(::open("/dev/null", flags | O_CLOEXEC)); };
  if (command.pipe_stdin) {
    if (auto ec = make_pipe(p.in_read, p.in_write)) return std::unexpected(ec);
  } else {
    p.in_read = open_null(O_RDONLY);
  }
  if (command.pipe_stdout) {
    if (auto ec = make_pipe(p.out_read, p.out_write)) return std::unexpected(ec);
  } else {
    p.out_write = open_null(O_WRONLY);
  }
  if (command.pipe_stderr) {
    if (auto ec = make_pipe(p.err_read, p.err_write)) return std::unexpected(ec);
  } else {
    p.err_write = open_null(O_WRONLY);
  }
  if (p.in_read.get() < 0 || p.out_write.get() < 0 || p.err_write.get() < 0) {
    return std::unexpected(last_error());
  }
  Fd report_read, report_write;
  if (auto ec = make_pipe(report_read, report_write)) return std::unexpected(ec);

  struct Forked {
    pid_t pid;
    int error;
  };
  // Forks on the spawner thread. The lambda captures by reference, which works because run blocks
  // until the job has finished.
  Forked forked = Spawner::instance().run([&]() -> Forked {
    pid_t parent = ::getpid();
    int error = 0;
    pid_t pid = fork_own_child([&] {
      pid_t forked_pid = ::fork();
      if (forked_pid == 0) {
        exec_child(parent, program.c_str(), argv.data(), envp.data(),
                   cwd.empty() ? nullptr : cwd.c_str(), p.in_read.get(), p.out_write.get(),
                   p.err_write.get(), report_write.get(), !command.outlive_program,
                   command.umask ? static_cast<int>(*command.umask) : children_umask());
      }
      // errno is read right after fork on the same thread, before another call can change it.
      error = forked_pid < 0 ? errno : 0;
      return forked_pid;
    });
    return Forked{pid, error};
  });
  if (forked.pid < 0) return std::unexpected(std::error_code(forked.error, std::system_category()));
  // The parent closes its copies of the child's ends. The report pipe's write end must be closed
  // here, or the read below would never see end of file when exec closes the child's copy.
  report_write.reset();
  p.in_read.reset();
  p.out_write.reset();
  p.err_write.reset();

  int exec_error = 0;
  const ssize_t got =
      retry_on_eintr([&] { return ::read(report_read.get(), &exec_error, sizeof exec_error); });
  // A non-empty read carries the child's errno from setup or exec. That child has exited with 127
  // and is reaped here.
  if (got > 0) {
    (void)reap_own_child(forked.pid);
    return std::unexpected(std::error_code(exec_error, std::system_category()));
  }

  auto state = std::make_shared<ChildProcess::State>();
  state->runtime = &runtime;
  state->pid = forked.pid;
  // Opened before the child is reaped, so the pid still names this child even if it has already
  // exited.
  state->pidfd = Fd(detail::pidfd_open(forked.pid));
  state->kill_on_drop = command.kill_on_drop;
  state->marker = std::string(detail::kTreeMarker) + "=" + marker;
  // Without a pidfd the child cannot be waited on or signalled, so it is killed and reaped.
  // Setting pid to -1 keeps State's destructor from acting.
  if (state->pidfd.get() < 0) {
    auto ec = last_error();
    ::kill(forked.pid, SIGKILL);
    (void)reap_own_child(forked.pid);
    state->pid = -1;
    return std::unexpected(ec);
  }
  // Only piped streams are wrapped; the others stay null, and take_* returns null for them.
  if (p.in_write.get() >= 0) {
    state->in = std::make_unique<AsioPipeWriter>(runtime.context(), p.in_write.release());
  }
  if (p.out_read.get() >= 0) {
    state->out = std::make_unique<AsioPipeReader>(runtime.context(), p.out_read.release());
  }
  if (p.err_read.get() >= 0) {
    state->err = std::make_unique<AsioPipeReader>(runtime.context(), p.err_read.release());
  }
  return ChildProcess(std::move(state));
}

LineReader::LineReader(std::unique_ptr<PipeReader> pipe, std::size_t max_line)
    : pipe_(std::move(pipe)), max_line_(max_line) {}

// Returns one line per call from pending_, with a trailing CR stripped, reading more only when no
// complete line is buffered. A line longer than max_line_ gives kTooLong, and its rest is
// discarded up to the next line feed. Example: with max_line 4, "abcdefg\nhi\n" gives kTooLong,
// then "hi", then kEnd.
async::Task<LineReader::Line> LineReader::next() {
  for (;;) {
    const auto nl = pending_.find('\n');
    if (skipping_) {
      // The rest of a line already answered as too long.
      if (nl != std::string::npos) {
        pending_.erase(0, nl + 1);
        skipping_ = false;
        continue;
      }
      pending_.clear();
      // At end of input there is nothing left to skip, so the next pass reports kEnd.
      if (ended_) skipping_ = false;
    } else if (nl != std::string::npos || (ended_ && !pending_.empty())) {
      const std::size_t end = nl == std::string::npos ? pending_.size() : nl;
      std::size_t length = end;
      // Example: "ok\r\n" gives "ok"; the cap is checked on the length without the CR.
      if (length > 0 && pending_[length - 1] == '\r') --length;
      Line line{Line::kTooLong, {}, {}};
      if (length <= max_line_) line = Line{Line::kLine, pending_.substr(0, length), {}};
      pending_.erase(0, nl == std::string::npos ? end : end + 1);
      co_return line;
    } else if (ended_) {
      co_return Line{Line::kEnd, {}, {}};
    } else if (pending_.size() > 1 && pending_.size() - 1 > max_line_) {
      // No line feed yet and past the cap even if a carriage return ends it.
      pending_.clear();
      skipping_ = true;
      co_return Line{Line::kTooLong, {}, {}};
    }
    // After end of input the loop only drains pending_ and makes no further read.
    if (ended_) continue;
    char buffer[8192];
    auto n = co_await pipe_->read_some(std::span<char>(buffer, sizeof buffer));
    if (!n) co_return Line{Line::kError, {}, n.error()};
    if (*n == 0) {
      ended_ = true;
    } else {
      pending_.append(buffer, *n);
    }
  }
}

// Runs a command with stdout and stderr captured and optional input, then waits for it to exit.
// Both readers and the input writer run together, so output is drained while input is still being
// written. kill_on_drop kills the child if the coroutine is destroyed before the child exits.
async::Task<std::expected<CapturedOutput, std::error_code>> run_to_completion(
    async::Runtime& runtime, ProcessCommand command, std::optional<std::string> input) {
  using namespace asio::experimental::awaitable_operators;
  command.pipe_stdin = input.has_value();
  command.pipe_stdout = true;
  command.pipe_stderr = true;
  command.kill_on_drop = true;
  auto child = spawn_process(runtime, command);
  if (!child) co_return std::unexpected(child.error());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  CapturedOutput captured;
  auto drain = [](PipeReader& pipe, std::string& into) -> async::Task<void> {
    char buffer[8192];
    for (;;) {
      auto n = co_await pipe.read_some(std::span<char>(buffer, sizeof buffer));
      // A read error ends the drain just like end of file; the error itself is not reported.
      if (!n || *n == 0) co_return;
      into.append(buffer, *n);
    }
  };
  // With no input, pipe_stdin was false, stdin is /dev/null and no writer exists, so feed does
  // nothing.
  auto feed = [](PipeWriter* pipe, const std::optional<std::string>& text) -> async::Task<void> {
    if (pipe == nullptr) co_return;
    // A child that does not read its input is not an error of the run.
    (void)co_await pipe->write_all(*text);
    // Closing the pipe gives the child end of file on its input.
    pipe->close();
  };
  co_await (drain(*out, captured.stdout_text) && drain(*err, captured.stderr_text) &&
            feed(in.get(), input));
  // Waited on only after both output streams have reached their end.
  auto status = co_await child->wait();
  if (!status) co_return std::unexpected(status.error());
  captured.status = *status;
  co_return captured;
}

}  // namespace vv::platform
