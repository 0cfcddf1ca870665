#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "util/log.hpp"

namespace vv::platform {
namespace {

constexpr std::string_view kLogTarget = "ondrelle_tormalind_lib::platform::socket_owner";

// One end of a TCP connection. IPv4-mapped IPv6 addresses are held as IPv4: the kernel finds
// such a socket under either form.
struct End {
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 uses the first four bytes
  std::uint16_t port = 0;                  // host order
};

std::optional<End> to_end(const sockaddr_storage& storage) {
  End out;
  if (storage.ss_family == AF_INET) {
    sockaddr_in sa;
    std::memcpy(&sa, &storage, sizeof sa);
    out.family = AF_INET;
    std::memcpy(out.address.data(), &sa.sin_addr, 4);
    out.port = ntohs(sa.sin_port);
    return out;
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 sa;
    std::memcpy(&sa, &storage, sizeof sa);
    out.port = ntohs(sa.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&sa.sin6_addr)) {
      out.family = AF_INET;
      std::memcpy(out.address.data(), sa.sin6_addr.s6_addr + 12, 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.address.data(), sa.sin6_addr.s6_addr, 16);
    }
    return out;
  }
  return std::nullopt;
}

bool is_loopback(const End& end) {
  if (end.family == AF_INET) return end.address[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return end.address == kV6Loopback;
}

struct Connection {
  End near;  // `fd` itself
  End far;   // the socket whose owner is asked for
};

std::optional<Connection> loopback_connection(int fd) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t own_len = sizeof own;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return std::nullopt;
  auto near = to_end(own);
  auto far = to_end(peer);
  if (!near || !far || near->family != far->family) return std::nullopt;
  if (!is_loopback(*near) || !is_loopback(*far)) return std::nullopt;
  return Connection{*near, *far};
}

// --- the kernel's socket diagnostics ---------------------------------------------------------

struct DiagAnswer {
  enum Kind { kFound, kNotFound, kUnavailable } kind = kUnavailable;
  int state = 0;
  uid_t uid = 0;
  bool held = false;  // a process holds the socket open (it has an inode)
};

// Asks the kernel about the one TCP socket whose own end is `local` and whose peer is
// `remote`. The kernel answers inside the send, so the wait below only guards against a
// kernel that does not.
DiagAnswer ask_kernel(const End& local, const End& remote) {
  constexpr std::uint32_t kSequence = 1;
  constexpr int kAnswerLimitMs = 100;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return {};

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its addresses
  request.header.nlmsg_seq = kSequence;
  request.body.sdiag_family = static_cast<std::uint8_t>(local.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  const std::size_t address_size = local.family == AF_INET ? 4 : 16;
  std::memcpy(request.body.id.idiag_src, local.address.data(), address_size);
  std::memcpy(request.body.id.idiag_dst, remote.address.data(), address_size);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return {};
  }
  pollfd ready{fd.get(), POLLIN, 0};
  if (::poll(&ready, 1, kAnswerLimitMs) != 1) return {};
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  sockaddr_nl from{};
  socklen_t from_len = sizeof from;
  const auto got = ::recvfrom(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &from_len);
  if (got <= 0 || from.nl_pid != 0) return {};  // only the kernel answers

  std::size_t at = 0;
  const auto size = static_cast<std::size_t>(got);
  while (at + sizeof(nlmsghdr) <= size) {
    nlmsghdr header;
    std::memcpy(&header, buffer.data() + at, sizeof header);
    if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > size) break;
    const char* data = buffer.data() + at + NLMSG_HDRLEN;
    const std::size_t data_size = header.nlmsg_len - NLMSG_HDRLEN;
    at += NLMSG_ALIGN(header.nlmsg_len);
    if (header.nlmsg_seq != kSequence) continue;
    if (header.nlmsg_type == NLMSG_ERROR) {
      if (data_size < sizeof(nlmsgerr)) break;
      nlmsgerr error;
      std::memcpy(&error, data, sizeof error);
      return {error.error == -ENOENT ? DiagAnswer::kNotFound : DiagAnswer::kUnavailable};
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || data_size < sizeof(inet_diag_msg)) break;
    inet_diag_msg message;
    std::memcpy(&message, data, sizeof message);
    if (message.id.idiag_sport != request.body.id.idiag_sport ||
        message.id.idiag_dport != request.body.id.idiag_dport) {
      break;
    }
    return {DiagAnswer::kFound, message.idiag_state, message.idiag_uid, message.idiag_inode != 0};
  }
  return {};
}

// Whether the kernel's uid for a socket in `state` is its owner's. A completed connection is a
// full socket even before it is accepted; a closing one (a peer that half-closed after sending
// included) is only while a process still holds it, since a remnant nobody holds may have become
// one of the kernel's bare closing records. Those, and half-open connections, report uid 0.
bool owner_is_known(int state, bool held) {
  switch (state) {
    case TCP_ESTABLISHED:
      return true;
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return held;
    default:
      return false;
  }
}

// --- the kernel's tables ---------------------------------------------------------------------

// "0100007F:1F90" or "0000000000000000FFFF00000100007F:1F90": the address text and the port.
struct TableEndpoint {
  std::string_view address;
  std::uint16_t port = 0;
};

std::optional<TableEndpoint> parse_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  TableEndpoint out{text.substr(0, colon), 0};
  auto port = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port, 16);
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return out;
}

// The kernel prints each 32-bit word in host order: on little-endian machines 127.x.y.z
// ends in "7F". ::1 is three zero words and then 1 in host order.
bool is_loopback_text(std::string_view address) {
  if (address.size() == 8) return address.ends_with("7F");
  if (address.size() == 32) {
    if (address == "00000000000000000000000001000000") return true;  // ::1
    return address.starts_with("0000000000000000FFFF0000") && address.ends_with("7F");
  }
  return false;
}

template <class Number>
bool whole_number(std::string_view text, Number& out, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<uid_t> search_table(const char* table, std::uint16_t local_port,
                                  std::uint16_t remote_port) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::string_view rest(line);
    std::string_view fields[10];
    std::size_t n = 0;
    while (n < 10) {
      auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      auto end = rest.find(' ');
      fields[n++] = rest.substr(0, end);
      if (end == std::string_view::npos) {
        rest = {};
        break;
      }
      rest.remove_prefix(end);
    }
    if (n < 10) continue;
    auto local = parse_endpoint(fields[1]);
    auto remote = parse_endpoint(fields[2]);
    if (!local || !remote || local->port != local_port || remote->port != remote_port) continue;
    if (!is_loopback_text(local->address) || !is_loopback_text(remote->address)) continue;
    int state = 0;
    uid_t uid = 0;
    if (!whole_number(fields[3], state, 16) || !whole_number(fields[7], uid, 10)) continue;
    if (!owner_is_known(state, fields[9] != "0")) continue;
    return uid;
  }
  return std::nullopt;
}

// Reads the whole tables: the cost grows with every socket on the machine.
std::optional<uid_t> owner_from_tables(const Connection& c) {
  if (auto uid = search_table("/proc/net/tcp", c.far.port, c.near.port)) return uid;
  return search_table("/proc/net/tcp6", c.far.port, c.near.port);
}

// Set once the kernel has answered a query: from then on "no such socket" is taken as it is.
std::atomic<bool> g_kernel_answers{false};
std::atomic<bool> g_fallback_logged{false};

}  // namespace

std::optional<uid_t> peer_socket_owner(int fd, OwnerSource source) {
  auto connection = loopback_connection(fd);
  if (!connection) return std::nullopt;
  if (source != OwnerSource::kProcTables) {
    auto answer = ask_kernel(connection->far, connection->near);
    if (answer.kind == DiagAnswer::kNotFound && !g_kernel_answers.load()) {
      // A kernel without TCP diagnostics says "no such socket" too: ask about this end, which
      // exists, to tell the two apart.
      if (ask_kernel(connection->near, connection->far).kind != DiagAnswer::kFound) {
        answer.kind = DiagAnswer::kUnavailable;
      }
    }
    switch (answer.kind) {
      case DiagAnswer::kFound:
        g_kernel_answers.store(true);
        if (!owner_is_known(answer.state, answer.held)) return std::nullopt;
        return answer.uid;
      case DiagAnswer::kNotFound:
        g_kernel_answers.store(true);
        return std::nullopt;
      case DiagAnswer::kUnavailable:
        if (source == OwnerSource::kSocketDiag) return std::nullopt;
        if (!g_fallback_logged.exchange(true)) {
          log::warn(kLogTarget,
                    "The kernel does not answer socket diagnostics; socket owners are read from "
                    "/proc/net/tcp");
        }
        break;
    }
  }
  return owner_from_tables(*connection);
}

namespace {

// The owner of the peer when it has an address; empty otherwise or when it cannot be told.
std::optional<uid_t> addressed_peer_owner(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
  return peer_socket_owner(fd);
}

}  // namespace

bool same_user_peer(int fd) {
  // An owner that cannot be told is not this user: a peer could otherwise hide by closing early.
  auto owner = addressed_peer_owner(fd);
  return owner && *owner == ::getuid();
}

PeerAdmission::PeerAdmission(std::string_view log_target, std::string_view server)
    : refusals_(log_target, std::string(server) + ": refused a connection of another local user") {}

bool PeerAdmission::admit(int fd) {
  auto owner = addressed_peer_owner(fd);
  if (owner && *owner == ::getuid()) return true;
  refusals_.occurred(owner ? " (uid " + std::to_string(*owner) + ")" : " (owner unknown)");
  return false;
}

}  // namespace vv::platform
