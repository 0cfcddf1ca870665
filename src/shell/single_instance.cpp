/*
 * Ensures a single instance per user with an exclusive flock on a lock file plus a Unix socket in
 * the same folder. claim_single_instance either takes the lock and returns a guard, or connects to
 * the holder's socket and sends one JSON line of arguments and working folder. It retries for a
 * few seconds while the holder is not yet listening. The guard's listen starts a thread that polls
 * the socket together with a stop pipe, checks that each peer is the same user, decodes the
 * notice, runs the callback and answers "ok". Destroying the guard wakes and joins that thread,
 * removes the socket file and only then releases the lock.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

#include "platform/fd_io.hpp"
#include "platform/folders.hpp"
#include "util/json/writer.hpp"
#include "util/log.hpp"

namespace vv::shell {
namespace {

constexpr std::string_view kInstanceLogTarget = "ondrelle_tormalind_lib::shell::single_instance";
constexpr auto kNotifyPatience = std::chrono::seconds(5);
constexpr int kIoTimeoutMs = 2000;
constexpr std::size_t kMaxNotice = 64 * 1024;

// The path and its terminating NUL must fit in sun_path. With Linux's 108-byte field, 107
// characters fit and 108 are refused.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// A timeout and a poll error both give false.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  auto n = platform::poll_fds(std::span(&p, 1), timeout_ms);
  return n && *n > 0;
}

// MSG_NOSIGNAL turns a peer that has gone into an error instead of SIGPIPE. Each chunk waits up to
// 2 seconds for room.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return false;
    ssize_t n = platform::retry_on_eintr(
        [&] { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first newline.
std::optional<std::string> read_line(int fd) {
  // Anything after the first newline is dropped. The size check comes before each recv, so up to
  // kMaxNotice plus one 4096-byte read (69632 bytes) can be buffered before the read gives up.
  std::string out;
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    if (out.size() > kMaxNotice || !wait_for(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    ssize_t n = platform::retry_on_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out.substr(0, out.find('\n'));
}

// The notice counts as delivered only when the holder answers with exactly "ok".
bool notify_once(const sockaddr_un& addr, const std::string& notice) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  bool ok = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            send_all(fd.get(), notice + "\n");
  if (ok) {
    auto answer = read_line(fd.get());
    ok = answer && *answer == "ok";
  }
  return ok;
}

}  // namespace

// The stop pipe gives the blocking poll a second descriptor, so the destructor can wake it by
// writing one byte.
struct InstanceGuard::Listener {
  platform::UniqueFd listen_fd;
  platform::UniqueFd stop_read;
  platform::UniqueFd stop_write;
  std::thread thread;

  void serve(const OnSecondStart& on_second_start) {
    pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
    while (true) {
      // A poll error ends the thread, and so does any event on the stop pipe, even while
      // connections are waiting.
      if (!platform::poll_fds(fds, -1)) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      platform::UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      // Only this user's own starts may call the window forward.
      bool same_user = ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
                       peer.uid == ::getuid();
      // Peers of another user are closed without reading and without a reply.
      auto line = same_user ? read_line(fd.get()) : std::nullopt;
      if (line) {
        SecondStart start;
        // Parsing without exceptions: malformed JSON or a non-object still calls the callback,
        // with an empty SecondStart. Fields of the wrong type are skipped one by one.
        auto notice = nlohmann::json::parse(*line, nullptr, false);
        if (notice.is_object()) {
          if (notice["cwd"].is_string()) start.cwd = notice["cwd"].get<std::string>();
          if (notice["args"].is_array()) {
            for (const auto& a : notice["args"]) {
              if (a.is_string()) start.args.push_back(a.get<std::string>());
            }
          }
        }
        try {
          // A failing callback is only logged, and the sender still gets "ok".
          on_second_start(start);
        } catch (const std::exception& e) {
          log::error(kInstanceLogTarget, std::string("Second-start handler failed: ") + e.what());
        }
        send_all(fd.get(), "ok\n");
      }
    }
  }
};

InstanceGuard::InstanceGuard(platform::UniqueFd lock_fd, std::filesystem::path socket_path)
    : lock_fd_(std::move(lock_fd)), socket_path_(std::move(socket_path)) {}

// The listener is stopped and the socket file removed before the lock is released, so a new first
// instance does not see a lock taken by a process that has stopped listening.
InstanceGuard::~InstanceGuard() {
  if (listener_) {
    if (listener_->thread.joinable()) {
      char byte = 1;
      [[maybe_unused]] auto n = ::write(listener_->stop_write.get(), &byte, 1);
      listener_->thread.join();
    }
    if (listener_->listen_fd) {
      listener_->listen_fd.reset();
      ::unlink(socket_path_.c_str());
    }
    listener_.reset();
  }
  lock_fd_.reset();  // releases the lock
}

void InstanceGuard::listen(OnSecondStart on_second_start) {
  // A second call to listen is a no-op.
  if (listener_) return;
  auto addr = socket_address(socket_path_);
  if (!addr) {
    log::warn(kInstanceLogTarget,
              "Single-instance socket path too long; second starts cannot reach us",
              {{"path", socket_path_.string()}});
    return;
  }
  auto listener = std::make_unique<Listener>();
  ::unlink(socket_path_.c_str());
  listener->listen_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int stop_pipe[2] = {-1, -1};
  const int listen_fd = listener->listen_fd.get();
  if (listen_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listen_fd, 8) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    log::warn(kInstanceLogTarget, "Single-instance socket unavailable",
              {{"path", socket_path_.string()}, {"error", std::strerror(errno)}});
    // On failure the local listener and its descriptors are dropped and listener_ stays empty, so
    // the destructor unlinks nothing.
    return;
  }
  listener->stop_read.reset(stop_pipe[0]);
  listener->stop_write.reset(stop_pipe[1]);
  // The thread holds a raw pointer; the destructor joins it before resetting listener_.
  Listener* raw = listener.get();
  listener->thread = std::thread([raw, cb = std::move(on_second_start)] {
    pthread_setname_np(pthread_self(), "vv-instance");
    raw->serve(cb);
  });
  listener_ = std::move(listener);
}

std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                const SecondStart& me) {
  if (!platform::ensure_private_dir(dir)) return std::unexpected("cannot create " + dir.string());
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  platform::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected("cannot open " + lock_path.string() + ": " + std::strerror(errno));
  }
  // Non-blocking: a taken lock fails at once with EWOULDBLOCK instead of waiting for the holder to
  // exit.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    InstanceClaim claim;
    claim.guard.reset(new InstanceGuard(std::move(fd), socket_path));
    return claim;
  }
  const int lock_error = errno;
  // This descriptor never held the lock, so it is closed before notifying.
  fd.reset();
  if (lock_error != EWOULDBLOCK) {
    return std::unexpected("cannot lock " + lock_path.string() + ": " + std::strerror(lock_error));
  }

  InstanceClaim claim;
  auto addr = socket_address(socket_path);
  // When the socket path is too long, the claim returns with no guard and notified false.
  if (!addr) return claim;
  nlohmann::json args = nlohmann::json::array();
  for (const auto& a : me.args) args.push_back(a);
  const std::string notice = json::dump({{"args", args}, {"cwd", me.cwd}});
  // The holder may still be starting up and not listening yet.
  const auto deadline = std::chrono::steady_clock::now() + kNotifyPatience;
  // Retries every 100 ms until 5 seconds have passed. Each attempt can spend up to 2 seconds in
  // each I/O wait, so the total can run past the deadline.
  while (!(claim.notified = notify_once(*addr, notice)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return claim;
}

}  // namespace vv::shell
