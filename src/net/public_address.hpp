// Which addresses a download from an untrusted source may reach: the guard of the requests
// that set `HttpRequest::public_only`, and of the callers that refuse such a URL before they
// send anything.
//
// Refused: loopback, "this network" (0/8, ::), private (10/8, 172.16/12, 192.168/16, fc00::/7),
// shared (100.64/10), link-local (169.254/16, fe80::/10), site-local (fec0::/10), multicast and
// the reserved and broadcast range above 224/4; IPv6 forms that carry an IPv4 address (mapped
// and compatible) are judged by that address. Pure functions, any thread.
#pragma once

#include <sys/socket.h>

#include <string_view>

namespace vv::net {

// Whether the connection address is one a guarded request may reach.
bool is_public_address(const sockaddr* address);

// Whether the URL may be asked for at all: http(s), parseable, and its host neither a refused
// address in any notation the resolvers accept (dotted, a single number, octal, hex, short
// forms, bracketed IPv6) nor "localhost" or "*.localhost". A DNS name passes: what it resolves
// to meets `is_public_address` when the connection is made.
bool is_public_url(std::string_view url);

}  // namespace vv::net
