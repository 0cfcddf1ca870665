// A test-side client of the loopback bridge over real sockets: raw HTTP requests with exactly
// the headers a test gives, and a WebSocket that sends call frames and reads replies and
// events with time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vv::shell_test {

// A plain TCP connection to 127.0.0.1 that sends nothing (none when refused).
platform::UniqueFd connect_idle(std::uint16_t port);
// Waits until the peer closes the connection (true) or the limit passes (false).
bool wait_closed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

struct Header {
  std::string name;
  std::string value;
};

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// One GET with exactly these headers (add "Host" yourself).
HttpReply http_get(std::uint16_t port, const std::string& target,
                   const std::vector<Header>& headers);

class TestSocket {
 public:
  struct Opened {
    std::unique_ptr<TestSocket> socket;  // null when refused
    int status = 0;                      // the refusal's HTTP status
  };

  // Upgrades `target` with the Host header `host` (default "127.0.0.1:<port>") plus `headers`.
  static Opened open(std::uint16_t port, const std::string& target,
                     const std::vector<Header>& headers, std::optional<std::string> host = {});
  // The usual way in: the token header and the default Host.
  static std::unique_ptr<TestSocket> open_with_token(std::uint16_t port, const std::string& token,
                                                     const std::string& target = "/ws");
  ~TestSocket();

  void send_text(const std::string& text);
  // Bytes straight onto the connection, bypassing the WebSocket framing.
  void send_raw(const std::string& bytes);
  // A client frame (masked with a zero key) with any first byte and any payload.
  static std::string client_frame(unsigned char first_byte, const std::string& payload);
  // The close code the bridge sent, once `next` has returned empty (0: none).
  int close_code() const;
  // The next frame within the limit; empty on time-out or close (the socket is then unusable).
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same, unparsed (for readers that must be fast).
  std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Sends a call frame and returns its reply frame; events read meanwhile are kept.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args,
                      const std::string& window = "main",
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  void send_call(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& args,
                 const std::string& window = "main");
  std::optional<nlohmann::json> next_event(
      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Impl;
  explicit TestSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::deque<nlohmann::json> events_;
  std::deque<nlohmann::json> replies_;
  std::uint64_t next_id_ = 1000;
};

}  // namespace vv::shell_test
