/*
 * Runs interactive shells on pseudo-terminals for the IDE, keyed by id in the registry.
 * create_terminal starts the shell with spawn_shell and wraps a duplicate of the master descriptor
 * in a PtyShell for writes. It opens a pidfd, installs the terminal under the registry lock and
 * passes any terminal it replaced to end_ide_terminal. A detached pump then reads the master and
 * emits output events until it closes, waits on the pidfd and reaps the child. Writes, resizes and
 * removal find the terminal by id under the same lock.
 */
#include "ide/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "ide/project_paths.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_mode.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

// The process environment, copied into the shell's environment before the fork.
extern char** environ;

namespace vv::ide {

namespace asio = boost::asio;

namespace {

// Each output event carries at most this many bytes.
constexpr std::size_t kReadChunk = 4096;

class PtyShell final : public TerminalShell {
 public:
  PtyShell(pid_t pid, platform::UniqueFd input) : pid_(pid), fd_(std::move(input)) {}

  // Loops until every byte is written, advancing past partial writes.
  std::error_code write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (!fd_) return std::make_error_code(std::errc::bad_file_descriptor);
      const ssize_t n =
          platform::retry_on_eintr([&] { return ::write(fd_.get(), bytes.data(), bytes.size()); });
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // Waits up to 1000 ms for room in the terminal, then retries the write.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The output pump shares this descriptor in non-blocking mode.
        pollfd p{fd_.get(), POLLOUT, 0};
        (void)platform::poll_fds(std::span(&p, 1), 1000);
        continue;
      }
      return std::error_code(errno, std::system_category());
    }
    return {};
  }

  // TIOCSWINSZ sets the terminal size; a failure is ignored.
  void resize(std::uint16_t cols, std::uint16_t rows) override {
    if (!fd_) return;
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(fd_.get(), TIOCSWINSZ, &ws);
  }

  void end() override {
    // Closing the descriptor first makes any later write report bad_file_descriptor.
    fd_.reset();
    // The shell leads its own process group; whatever it runs in that group ends with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  platform::UniqueFd fd_;
};

// Reads the terminal's output until it ends, then reaps the shell once it has exited.
async::Task<void> terminal_output_pump(std::string id, int master_fd, int pid_fd, pid_t pid,
                                       EventSink& events) {
  auto executor = co_await asio::this_coro::executor;
  // The stream descriptors take ownership of the master and the pidfd and close them when
  // destroyed.
  asio::posix::stream_descriptor output(executor, master_fd);
  asio::posix::stream_descriptor exited(executor, pid_fd);
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await output.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // Once the shell side closes, the read fails or returns 0, and that ends the loop.
    if (ec || n == 0) break;
    // Each chunk is made valid UTF-8 on its own, separately from its neighbours.
    nlohmann::json payload = {{"id", id},
                              {"data", utf8::to_valid(std::string_view(buffer.data(), n))}};
    (void)events.emit(kTerminalOutputEvent, payload);
  }
  output.close();
  boost::system::error_code ec;
  // A pidfd becomes readable when the process exits. A wait error is ignored and the child is
  // reaped anyway.
  co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::redirect_error(asio::use_awaitable, ec));
  (void)platform::reap_own_child(pid);
}

struct Spawned {
  pid_t pid = -1;
  platform::UniqueFd master;
};

// Starts the shell on a new pseudo-terminal. The child reports a failure before exec through
// a close-on-exec pipe: nothing read means the shell started.
std::expected<Spawned, IdeError> spawn_shell(const std::string& project_dir, std::uint16_t cols,
                                             std::uint16_t rows) {
  const std::string program = terminal_shell_program();
  std::vector<std::string> env_text;
  // The environment without TERM and COLORTERM, which get fixed values below. Every string is
  // built before the fork because the child may make only async-signal-safe calls.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=")) continue;
    env_text.emplace_back(entry);
  }
  env_text.emplace_back("TERM=xterm-256color");
  env_text.emplace_back("COLORTERM=truecolor");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  // The shell gets only its program name as an argument.
  char* argv[] = {argv0.data(), nullptr};

  int report[2];
  // With close-on-exec on the pipe, a successful exec closes the child's write end, and the parent
  // then reads end-of-file.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(IdeError(IdeErrorCode::kOpenPty, system_error_text(errno)));
  }
  platform::UniqueFd report_read(report[0]);
  platform::UniqueFd report_write(report[1]);
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  int master = -1;
  // The user's shell creates files as the user's own mask says, not as the program's.
  const int mask = platform::children_umask();
  // Counted as the program's own child, so the orphan sweep leaves its status to us.
  const pid_t pid =
      platform::fork_own_child([&] { return ::forkpty(&master, nullptr, nullptr, &ws); });
  if (pid < 0) {
    return std::unexpected(IdeError(IdeErrorCode::kOpenPty, system_error_text(errno)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t all;
    sigemptyset(&all);
    // Clears the signal mask and the handlers inherited from the program.
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // A negative mask means there is none to apply.
    if (mask >= 0) ::umask(static_cast<mode_t>(mask));
    int err = 0;
    // A chdir failure is reported through the pipe just as an exec failure is.
    if (::chdir(project_dir.c_str()) != 0) {
      err = errno;
    } else {
      ::execvpe(program.c_str(), argv, envp.data());
      err = errno;
    }
    (void)!::write(report_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  platform::UniqueFd owned_master(master);
  // The parent closes its write end so that the read ends once the child's copy closes at exec or
  // exit.
  report_write.reset();
  int err = 0;
  // Blocks until the child has exec'd or written its errno; `got` greater than 0 means a failure.
  const ssize_t got =
      platform::retry_on_eintr([&] { return ::read(report_read.get(), &err, sizeof err); });
  report_read.reset();
  if (got > 0) {
    (void)platform::reap_own_child(pid);
    return std::unexpected(IdeError(IdeErrorCode::kSpawnShell, system_error_text(err)));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  return Spawned{pid, std::move(owned_master)};
}

}  // namespace

// pwsh on PATH comes first, then a non-empty $SHELL, else /bin/sh.
std::string terminal_shell_program() {
  const char* path = std::getenv("PATH");
  if (auto pwsh = platform::find_program_on_path("pwsh", path ? path : "")) return pwsh->string();
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && *shell != '\0') return shell;
  return "/bin/sh";
}

async::Task<std::expected<void, IdeError>> create_terminal(
    async::Runtime& runtime, EventSink& events, TerminalRegistry& registry, std::string id,
    std::string project_dir, std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows) {
  // Only existence is checked. A file at this path passes, then fails chdir in the child and comes
  // back as kSpawnShell.
  if (!entry_exists(project_dir)) {
    co_return std::unexpected(IdeError(IdeErrorCode::kDirectoryNotFound, project_dir));
  }
  auto spawned = spawn_shell(project_dir, cols.value_or(kDefaultCols), rows.value_or(kDefaultRows));
  if (!spawned) co_return std::unexpected(spawned.error());
  // A second descriptor for writes, so that PtyShell and the pump each own one; the pump gets the
  // original master.
  platform::UniqueFd input(::fcntl(spawned->master.get(), F_DUPFD_CLOEXEC, 0));
  platform::UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, spawned->pid, 0)));
  if (!input || !pid_fd) {
    // errno is saved before kill can change it.
    const int err = errno;
    ::kill(spawned->pid, SIGKILL);
    (void)platform::reap_own_child(spawned->pid);
    co_return std::unexpected(IdeError(IdeErrorCode::kOpenPty, system_error_text(err)));
  }
  std::optional<IdeTerminal> replaced;
  {
    auto terminals = co_await registry.terminals.lock();
    auto& slot = (*terminals)[id];
    // operator[] creates an empty slot for a new id; only a slot that already has a shell counts
    // as replaced.
    if (slot.shell) replaced = std::move(slot);
    slot = IdeTerminal{std::make_shared<PtyShell>(spawned->pid, std::move(input))};
  }
  // The replaced terminal is ended after the lock is released.
  if (replaced) end_ide_terminal(std::move(*replaced));
  // release hands both descriptors to the pump, which closes them.
  async::spawn_detached(runtime, terminal_output_pump(id, spawned->master.release(),
                                                      pid_fd.release(), spawned->pid, events));
  co_return std::expected<void, IdeError>{};
}

async::Task<std::expected<void, IdeError>> write_terminal(TerminalRegistry& registry,
                                                          std::string id, std::string data) {
  // The lock is held while the write loop may wait for room, so writes through the same registry
  // wait for each other.
  auto terminals = co_await registry.terminals.lock();
  auto it = terminals->find(id);
  if (it == terminals->end())
    co_return std::unexpected(IdeError(IdeErrorCode::kTerminalNotFound, id));
  if (auto ec = it->second.shell->write(data)) {
    co_return std::unexpected(
        IdeError(IdeErrorCode::kTerminalWrite, system_error_text(ec.value())));
  }
  co_return std::expected<void, IdeError>{};
}

async::Task<std::expected<void, IdeError>> resize_terminal(TerminalRegistry& registry,
                                                           std::string id, std::uint16_t cols,
                                                           std::uint16_t rows) {
  auto terminals = co_await registry.terminals.lock();
  // A resize for an unknown id does nothing and still succeeds.
  if (auto it = terminals->find(id); it != terminals->end()) it->second.shell->resize(cols, rows);
  co_return std::expected<void, IdeError>{};
}

async::Task<std::expected<void, IdeError>> destroy_terminal(TerminalRegistry& registry,
                                                            std::string id) {
  auto terminals = co_await registry.terminals.lock();
  // extract removes the terminal, and end_ide_terminal runs while the lock is still held.
  auto node = terminals->extract(id);
  if (!node) co_return std::unexpected(IdeError(IdeErrorCode::kTerminalNotFound, id));
  end_ide_terminal(std::move(node.mapped()));
  co_return std::expected<void, IdeError>{};
}

}  // namespace vv::ide
