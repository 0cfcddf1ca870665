// The program's WebSocket client: one connection to an outside service over TLS (wss), for
// services that push frames (the WeCom long connection).
//
// `dial_websocket` resolves, connects, verifies TLS against the system's CA store (or a
// given CA file, checking the host's name) and sends the RFC 6455 client handshake with no
// extra header. The whole attempt is bounded on the given `platform::Clock`, so that a dead
// host never holds a caller past the limit and a test moves a manual clock to end it.
//
// A connection is used from one task at a time plus at most one reading task on the same
// executor (the dialing task's strand): `read` and `write_text` may be outstanding together,
// never two of one kind. Pings from the service are answered with pongs carrying the same
// payload while a read is outstanding. `drop` closes the socket without a close frame; any
// outstanding operation then ends with an error.
//
// The test seam, as for the HTTP client: `connect_to` sends a fixed "host:port" to 127.0.0.1
// and a local port, `ca_file` trusts a test certificate. The program never sets them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::net {

struct WebSocketDialOptions {
  // "host:port" -> local port on 127.0.0.1 (tests only).
  std::map<std::string, std::uint16_t> connect_to;
  // Trusted certificates (PEM) in place of the system store (tests only).
  std::optional<std::filesystem::path> ca_file;
};

// One message or the end of the stream, as `read` reports it.
struct WebSocketRead {
  enum class Kind {
    kText,    // `data` holds the text
    kBinary,  // `data` holds the bytes
    kEnded,   // the peer's stream finished without a close frame
    kClosed,  // the peer sent a close frame
    kError,   // `data` holds the library's text
  };
  Kind kind = Kind::kError;
  std::string data;
};

class WebSocketConnection {
 public:
  struct Impl;
  explicit WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next message; a failed read reports kEnded, kClosed or kError and the connection is
  // done for.
  [[nodiscard]] async::Task<WebSocketRead> read();
  // Writes one text frame; the error is the library's text.
  [[nodiscard]] async::Task<std::expected<void, std::string>> write_text(std::string text);
  // Sends a close frame without a status code and waits at most `limit` (real time) for the
  // peer's answer, then drops the connection. Failures are ignored.
  [[nodiscard]] async::Task<void> close(std::chrono::milliseconds limit);
  // Closes the socket at once, without a close frame. Idempotent; any thread of its executor.
  void drop();

 private:
  std::shared_ptr<Impl> impl_;
};

// `url` is "wss://host[:port][/path]"; the request line asks for the path, or
// "/" when there is none. The error is the library's text of the step that failed, or
// "timed out after N s".
[[nodiscard]] async::Task<std::expected<std::shared_ptr<WebSocketConnection>, std::string>>
dial_websocket(std::string url, const WebSocketDialOptions& options, platform::Clock& clock,
               std::chrono::seconds limit);

}  // namespace vv::net
