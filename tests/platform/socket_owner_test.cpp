// The owner of the far end of a loopback connection, over real sockets: this user's in both
// directions and both address families, another user's (when the test may switch users), and
// ends that are not an established loopback socket.
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/wait.hpp"

namespace vv::platform {
namespace {

struct Family {
  std::string name;
  int family;
  const char* address;
};

UniqueFd listen_on(const Family& f);

// The families this machine has a loopback address for (IPv4 always).
const std::vector<Family>& families() {
  static const std::vector<Family> all = [] {
    std::vector<Family> out{{"IPv4", AF_INET, "127.0.0.1"}};
    for (Family f :
         {Family{"IPv6", AF_INET6, "::1"}, Family{"IPv4-mapped", AF_INET6, "::ffff:127.0.0.1"}}) {
      if (listen_on(f)) out.push_back(f);
    }
    return out;
  }();
  return all;
}

const std::vector<std::pair<std::string, OwnerSource>>& sources() {
  static const std::vector<std::pair<std::string, OwnerSource>> all{
      {"any", OwnerSource::kAny},
      {"socket diagnostics", OwnerSource::kSocketDiag},
      {"tables", OwnerSource::kProcTables},
  };
  return all;
}

sockaddr_storage address_of(const Family& f, std::uint16_t port) {
  sockaddr_storage out{};
  if (f.family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, f.address, &sa.sin_addr);
    std::memcpy(&out, &sa, sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ::inet_pton(AF_INET6, f.address, &sa.sin6_addr);
    std::memcpy(&out, &sa, sizeof sa);
  }
  return out;
}

socklen_t size_of(const Family& f) {
  return f.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listener on a free port of the family's address (empty where the family is missing).
UniqueFd listen_on(const Family& f) {
  UniqueFd fd(::socket(f.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  auto sa = address_of(f, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), size_of(f)) != 0) return {};
  if (::listen(fd.get(), 8) != 0) return {};
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
}

UniqueFd connect_to(const Family& f, std::uint16_t port) {
  UniqueFd fd(::socket(f.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto sa = address_of(f, port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), size_of(f)) != 0) return {};
  return fd;
}

struct Connection {
  UniqueFd listener;
  UniqueFd client;
  UniqueFd accepted;
};

// Whether no source names an owner for the far end of `fd` any more.
bool no_owner(int fd) {
  for (const auto& [name, source] : sources()) {
    if (peer_socket_owner(fd, source)) return false;
  }
  return true;
}

std::optional<Connection> connect_pair(const Family& f) {
  Connection c;
  c.listener = listen_on(f);
  if (!c.listener) return std::nullopt;
  c.client = connect_to(f, port_of(c.listener.get()));
  if (!c.client) return std::nullopt;
  c.accepted = UniqueFd(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!c.accepted) return std::nullopt;
  return c;
}

TEST(SocketOwner, FindsThisUserAtEitherEndOfALoopbackConnection) {
  for (const auto& f : families()) {
    auto c = connect_pair(f);
    ASSERT_TRUE(c) << f.name;
    for (const auto& [name, source] : sources()) {
      EXPECT_EQ(peer_socket_owner(c->client.get(), source), ::getuid()) << f.name << ", " << name;
      EXPECT_EQ(peer_socket_owner(c->accepted.get(), source), ::getuid()) << f.name << ", " << name;
    }
  }
}

// A connection the kernel has completed but nobody has accepted yet is what the client checks.
TEST(SocketOwner, FindsTheOwnerOfAConnectionNotAcceptedYet) {
  for (const auto& f : families()) {
    auto listener = listen_on(f);
    ASSERT_TRUE(listener) << f.name;
    auto client = connect_to(f, port_of(listener.get()));
    ASSERT_TRUE(client) << f.name;
    for (const auto& [name, source] : sources()) {
      EXPECT_EQ(peer_socket_owner(client.get(), source), ::getuid()) << f.name << ", " << name;
    }
  }
}

TEST(SocketOwner, NothingIsReportedForEndsThatAreNotAnEstablishedLoopbackSocket) {
  for (const auto& [name, source] : sources()) {
    // The far end has closed: it is a closing remnant, not a socket anyone answers on.
    auto c = connect_pair(families()[0]);
    ASSERT_TRUE(c);
    c->accepted.reset();
    EXPECT_EQ(peer_socket_owner(c->client.get(), source), std::nullopt) << name;

    // Not connected, not TCP, not a socket.
    UniqueFd lone(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(peer_socket_owner(lone.get(), source), std::nullopt) << name;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd a(pair[0]), b(pair[1]);
    EXPECT_EQ(peer_socket_owner(a.get(), source), std::nullopt) << name;
    EXPECT_EQ(peer_socket_owner(-1, source), std::nullopt) << name;
  }
}

// A peer that half-closes right after sending is still its owner's, at either end; one that has
// closed and that no process holds any more has no owner to tell.
TEST(SocketOwner, FindsTheOwnerOfAHalfClosedPeerButNotOfARemnant) {
  for (const auto& f : families()) {
    for (bool client_closes : {true, false}) {
      auto c = connect_pair(f);
      ASSERT_TRUE(c) << f.name;
      int closing = client_closes ? c->client.get() : c->accepted.get();
      int asking = client_closes ? c->accepted.get() : c->client.get();
      ASSERT_EQ(::send(closing, "x", 1, MSG_NOSIGNAL), 1);
      ASSERT_EQ(::shutdown(closing, SHUT_WR), 0);
      char buf[4];
      ASSERT_EQ(::recv(asking, buf, sizeof buf, 0), 1);
      ASSERT_EQ(::recv(asking, buf, sizeof buf, 0), 0);  // the end of data has arrived
      for (const auto& [name, source] : sources()) {
        EXPECT_EQ(peer_socket_owner(asking, source), ::getuid())
            << f.name << ", " << name << ", client closes: " << client_closes;
      }
      EXPECT_TRUE(same_user_peer(asking)) << f.name;

      (client_closes ? c->client : c->accepted).reset();
      ASSERT_TRUE(test_support::wait_until([&] { return no_owner(asking); })) << f.name;
      EXPECT_FALSE(same_user_peer(asking)) << f.name;
    }
  }
}

// --- another user ----------------------------------------------------------------------------

struct OtherUser {
  uid_t uid;
  gid_t gid;
};

std::optional<OtherUser> nobody() {
  if (::getuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
  return OtherUser{pw->pw_uid, pw->pw_gid};
}

// A child running as `user` that makes one loopback socket and holds it until `hold` closes:
// a listener (its port is written to `report`) or a connection to `port`. Only calls that are
// safe between fork and exit run in the child.
class ForeignSocket {
 public:
  // With `half_close`, the connection sends one byte and shuts its sending side at once.
  ForeignSocket(const OtherUser& user, const Family& f, std::optional<std::uint16_t> connect_port,
                bool half_close = false) {
    int report[2];
    int hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    UniqueFd from(report[0]);
    UniqueFd to_parent(report[1]);
    if (::pipe2(hold, O_CLOEXEC) != 0) return;
    hold_ = UniqueFd(hold[1]);
    UniqueFd held(hold[0]);
    auto addr = address_of(f, connect_port.value_or(0));
    const auto len = size_of(f);
    pid_ = ::fork();
    if (pid_ == 0) {
      from.reset();
      hold_.reset();
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
          ::setresuid(user.uid, user.uid, user.uid) != 0) {
        ::_exit(2);
      }
      int fd = ::socket(f.family, SOCK_STREAM, 0);
      if (fd < 0) ::_exit(3);
      if (connect_port) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(4);
        if (half_close && (::write(fd, "x", 1) != 1 || ::shutdown(fd, SHUT_WR) != 0)) ::_exit(6);
        std::uint16_t none = 0;
        if (::write(to_parent.get(), &none, sizeof none) != sizeof none) ::_exit(5);
      } else {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
          ::_exit(4);
        }
        sockaddr_storage bound{};
        socklen_t bound_len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
        std::uint16_t port = f.family == AF_INET
                                 ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port;
        if (::write(to_parent.get(), &port, sizeof port) != sizeof port) ::_exit(5);
      }
      char c;
      while (::read(held.get(), &c, 1) > 0) {
      }
      ::_exit(0);
    }
    to_parent.reset();
    held.reset();
    std::uint16_t port = 0;
    pollfd p{from.get(), POLLIN, 0};
    if (pid_ > 0 && ::poll(&p, 1, 10000) == 1 &&
        ::read(from.get(), &port, sizeof port) == sizeof port) {
      ready_ = true;
      port_ = ntohs(port);
    }
  }
  ~ForeignSocket() {
    hold_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  UniqueFd hold_;
  bool ready_ = false;
  std::uint16_t port_ = 0;
};

TEST(SocketOwner, FindsAnotherUserAtEitherEnd) {
  auto user = nobody();
  if (!user) GTEST_SKIP() << "needs root and a user nobody";
  for (const auto& f : families()) {
    // Another user's listener: what a client that reached the wrong program sees.
    ForeignSocket listener(*user, f, std::nullopt);
    ASSERT_TRUE(listener.ready()) << f.name;
    auto client = connect_to(f, listener.port());
    ASSERT_TRUE(client) << f.name;

    // Another user's connection: what the bridge sees at accept.
    auto own_listener = listen_on(f);
    ASSERT_TRUE(own_listener) << f.name;
    ForeignSocket peer(*user, f, port_of(own_listener.get()));
    ASSERT_TRUE(peer.ready()) << f.name;
    UniqueFd accepted(::accept4(own_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted) << f.name;

    for (const auto& [name, source] : sources()) {
      EXPECT_EQ(peer_socket_owner(client.get(), source), user->uid) << f.name << ", " << name;
      EXPECT_EQ(peer_socket_owner(accepted.get(), source), user->uid) << f.name << ", " << name;
    }
  }
}

// The check every loopback server makes: another user's peer is refused, also when it has
// half-closed right after sending (which once hid its owner and let it through).
TEST(SocketOwner, AnotherUsersPeerIsRefusedAlsoWhenHalfClosed) {
  auto user = nobody();
  if (!user) GTEST_SKIP() << "needs root and a user nobody";
  for (const auto& f : families()) {
    for (bool half_close : {false, true}) {
      auto listener = listen_on(f);
      ASSERT_TRUE(listener) << f.name;
      ForeignSocket peer(*user, f, port_of(listener.get()), half_close);
      ASSERT_TRUE(peer.ready()) << f.name;
      UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(accepted) << f.name;
      if (half_close) {
        char buf[4];
        ASSERT_EQ(::recv(accepted.get(), buf, sizeof buf, MSG_WAITALL), 1) << f.name;
      }
      for (const auto& [name, source] : sources()) {
        EXPECT_EQ(peer_socket_owner(accepted.get(), source), user->uid)
            << f.name << ", " << name << ", half closed: " << half_close;
      }
      EXPECT_FALSE(same_user_peer(accepted.get())) << f.name << ", half closed: " << half_close;
    }
  }
}

}  // namespace
}  // namespace vv::platform
