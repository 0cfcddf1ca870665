// Who owns the socket at the other end of a loopback TCP connection.
//
// Any local user may bind a free loopback port, so the port alone does not say who answers.
// Both ends of the bridge use this: the client learns the owner of the socket that accepted
// its connection before it sends anything, the servers the owner of the socket that connected.
// The kernel is asked about that one socket (socket diagnostics over netlink), so a lookup
// costs the same however many connections other users hold; only where the kernel offers no
// such answer are its whole tables in /proc/net/tcp and /proc/net/tcp6 read instead.
// Thread-safe; never waits on a peer.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/log_throttle.hpp"

namespace vv::platform {

// Where the answer may come from. Everything but tests uses kAny.
enum class OwnerSource {
  kAny,         // the per-socket query, the tables when the kernel does not answer it
  kSocketDiag,  // the per-socket query only
  kProcTables,  // the tables only
};

// The owner uid of the TCP socket at the far end of the connected loopback socket `fd`: the one
// whose own address is `fd`'s peer and whose peer is `fd`'s own address (IPv4 127.0.0.0/8, ::1,
// or their IPv4-mapped forms). It is found while that socket is established or, closing (half
// closed after sending, say), still held open by a process. Empty when either end is not a
// loopback address, when no such socket is there (it is gone, only a remnant nobody holds, or
// the kernel has not completed it yet), or when the kernel cannot be asked.
std::optional<uid_t> peer_socket_owner(int fd, OwnerSource source = OwnerSource::kAny);

// Whether the peer of the accepted loopback socket `fd` belongs to this user: the check every
// loopback server makes before it reads a byte. A peer whose owner cannot be looked up is
// refused, as is a socket without a peer address.
bool same_user_peer(int fd);

// The check of `same_user_peer` as a server makes it: each refusal is logged, at a bounded
// rate (log_throttle.hpp) so that another user's flood of connections cannot fill this user's
// logs, with the uid of the latest refused peer. One per server; thread-safe.
class PeerAdmission {
 public:
  // `server` opens the line, as in "LSP bridge: refused a connection of another local user".
  PeerAdmission(std::string_view log_target, std::string_view server);
  // True for a peer of this user; false (counted) for any other, which the caller closes.
  bool admit(int fd);

 private:
  log::ThrottledWarning refusals_;
};

}  // namespace vv::platform
