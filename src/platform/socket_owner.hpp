// Who owns a loopback TCP socket, as the kernel lists it in /proc/net/tcp and /proc/net/tcp6.
//
// Any local user may bind a free loopback port, so the port alone does not say who answers.
// Both ends of the bridge use this: the client learns the owner of the socket that accepted
// its connection before it sends anything, the server the owner of the socket that connected.
// Thread-safe; reads the kernel's tables on every call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vv::platform {

// The owner uid of the established loopback TCP socket whose local port is `local_port` and
// whose remote port is `remote_port` (IPv4 127.0.0.0/8 or its IPv6-mapped form, or ::1).
// Empty when no such socket is listed or the tables cannot be read.
std::optional<uid_t> loopback_socket_owner(std::uint16_t local_port, std::uint16_t remote_port);

}  // namespace vv::platform
