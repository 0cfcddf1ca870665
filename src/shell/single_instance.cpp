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
#include <thread>

#include "platform/folders.hpp"
#include "util/json/writer.hpp"
#include "util/log.hpp"

namespace vv::shell {
namespace {

constexpr std::string_view kLogTarget = "ondrelle_tormalind_lib::shell::single_instance";
constexpr auto kNotifyPatience = std::chrono::seconds(5);
constexpr int kIoTimeoutMs = 2000;
constexpr std::size_t kMaxNotice = 64 * 1024;

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first newline.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    if (out.size() > kMaxNotice || !wait_for(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out.substr(0, out.find('\n'));
}

bool notify_once(const sockaddr_un& addr, const std::string& notice) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            send_all(fd, notice + "\n");
  if (ok) {
    auto answer = read_line(fd);
    ok = answer && *answer == "ok";
  }
  ::close(fd);
  return ok;
}

}  // namespace

struct InstanceGuard::Listener {
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;

  void serve(const OnSecondStart& on_second_start) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      // Only this user's own starts may call the window forward.
      bool same_user =
          ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
      auto line = same_user ? read_line(fd) : std::nullopt;
      if (line) {
        SecondStart start;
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
          on_second_start(start);
        } catch (const std::exception& e) {
          log::error(kLogTarget, std::string("Second-start handler failed: ") + e.what());
        }
        send_all(fd, "ok\n");
      }
      ::close(fd);
    }
  }
};

InstanceGuard::InstanceGuard(int lock_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}

InstanceGuard::~InstanceGuard() {
  if (listener_) {
    if (listener_->thread.joinable()) {
      char byte = 1;
      [[maybe_unused]] auto n = ::write(listener_->stop_pipe[1], &byte, 1);
      listener_->thread.join();
    }
    if (listener_->listen_fd >= 0) {
      ::close(listener_->listen_fd);
      ::unlink(socket_path_.c_str());
    }
    for (int fd : listener_->stop_pipe) {
      if (fd >= 0) ::close(fd);
    }
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

void InstanceGuard::listen(OnSecondStart on_second_start) {
  if (listener_) return;
  auto addr = socket_address(socket_path_);
  if (!addr) {
    log::warn(kLogTarget, "Single-instance socket path too long; second starts cannot reach us",
              {{"path", socket_path_.string()}});
    return;
  }
  auto listener = std::make_unique<Listener>();
  ::unlink(socket_path_.c_str());
  listener->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener->listen_fd < 0 ||
      ::bind(listener->listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listener->listen_fd, 8) != 0 || ::pipe2(listener->stop_pipe, O_CLOEXEC) != 0) {
    log::warn(kLogTarget, "Single-instance socket unavailable",
              {{"path", socket_path_.string()}, {"error", std::strerror(errno)}});
    if (listener->listen_fd >= 0) ::close(listener->listen_fd);
    return;
  }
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
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected("cannot open " + lock_path.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    InstanceClaim claim;
    claim.guard.reset(new InstanceGuard(fd, socket_path));
    return claim;
  }
  const int lock_error = errno;
  ::close(fd);
  if (lock_error != EWOULDBLOCK) {
    return std::unexpected("cannot lock " + lock_path.string() + ": " + std::strerror(lock_error));
  }

  InstanceClaim claim;
  auto addr = socket_address(socket_path);
  if (!addr) return claim;
  nlohmann::json args = nlohmann::json::array();
  for (const auto& a : me.args) args.push_back(a);
  const std::string notice = json::dump({{"args", args}, {"cwd", me.cwd}});
  // The holder may still be starting up and not listening yet.
  const auto deadline = std::chrono::steady_clock::now() + kNotifyPatience;
  while (!(claim.notified = notify_once(*addr, notice)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return claim;
}

}  // namespace vv::shell
