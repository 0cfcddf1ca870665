// The WeChat local compatibility server: the iLink bot endpoints on 127.0.0.1, for a WeChat
// bridge on this machine when no bot token is configured.
//
// The bridge posts its users' messages to "getupdates" and receives, in the answer of the same
// long poll, the messages the channel queued for it; the other endpoints answer fixed
// acknowledgements. One request per connection, answered and closed. Only this user's
// processes are served: a peer socket of another user is closed before a byte is read, and a
// request with an Origin header or a Host other than 127.0.0.1/localhost with the port is
// refused (a web page in the user's browser must not post prompts); the bearer token, when
// configured, is compared in constant time. A request is capped at 8 MiB (the connection is
// closed without answer beyond) and at most 64 connections are served at once.
//
// `run_wechat_local_server` runs inside `listen` until the stop flag is set; each connection
// is its own task. Waits (accept, reads, the long poll) go through the channel's clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "gateway/channel.hpp"
#include "gateway/wechat/wechat_delivery.hpp"

namespace vv::gateway::wechat {

inline constexpr std::size_t kLocalRequestLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kLocalConnectionLimit = 64;

// A listening socket on 127.0.0.1:port, or "WeChat HTTP server: failed to bind <address>:
// <system error>".
std::expected<platform::UniqueFd, GatewayError> bind_wechat_local_listener(std::uint16_t port);

// Serves on the context's listener (binding 127.0.0.1:gateway_port when it has none) until the stop
// flag is set (success) or fails with "WeChat HTTP server: failed to bind <address>: <system
// error>".
[[nodiscard]] async::Task<Channel::Result> run_wechat_local_server(ListenContext context);

// A request head as the server reads it.
struct LocalRequestHead {
  std::string method;
  std::string path;
  std::size_t content_length = 0;
  std::optional<std::string> authorization;  // the first Authorization line, trimmed
  std::size_t host_lines = 0;
  std::string host;  // the first Host value, trimmed
  bool has_origin = false;
};

// Reads the header block (up to and with the blank line); ill-formed UTF-8 reads as empty.
LocalRequestHead parse_local_request_head(std::string_view header_block);

// The text after the last "/" of the path (the whole path without one).
std::string last_path_segment(std::string_view path);

// The whole answer: head and compact JSON body.
std::string local_response_bytes(int status, const nlohmann::json& body);

}  // namespace vv::gateway::wechat
