// A scripted WeCom long-connection service on 127.0.0.1 for tests of the WeCom channel.
//
// A Beast WebSocket server over TLS with a fresh test certificate for the endpoint's host. A
// client reaches it through `dial_options()` (the endpoint's "host:443" sent to this port, the
// test CA trusted). Every connection's handshake and every frame a client writes are
// recorded; by default every request is answered at once with errcode 0 (subscribe with the
// scripted code, upload starts with an upload id, upload ends with a media id, chunks are
// kept and reassembled per upload). A test can push callbacks and raw frames to the newest
// connection, send it WebSocket pings and a close frame, drop it without a word, hold the
// answers of a command back (to answer one late with `answer`, or never), go silent
// altogether, or leave new connections hanging before the TLS handshake.
//
// One I/O thread serves every connection; every member is thread-safe. Waits block on a
// condition variable and are bounded by real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/websocket_client.hpp"

namespace vv::test_support {

struct WeComFrameRecord {
  int connection = 0;    // 1 for the first connection
  std::string text;      // as received
  nlohmann::json frame;  // parsed; null when the text is no JSON
  std::string cmd() const;
  std::string req_id() const;
};

struct WeComHandshake {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeWeComServer {
 public:
  static constexpr const char* kHost = "openws.wecom.velmora.ai";

  FakeWeComServer();
  ~FakeWeComServer();
  FakeWeComServer(const FakeWeComServer&) = delete;
  FakeWeComServer& operator=(const FakeWeComServer&) = delete;

  std::uint16_t port() const;
  std::filesystem::path ca_file() const;
  // Sends the endpoint's host on port 443 here and trusts the test CA.
  net::WebSocketDialOptions dial_options() const;

  // Scripts.
  void set_subscribe_answer(std::int64_t errcode, std::optional<std::string> errmsg);
  // Members merged into every answer to `cmd` (an "errcode", a "body"); null removes them.
  void set_answer(const std::string& cmd, nlohmann::json members);
  // Requests of `cmd` are recorded but not answered.
  void hold(const std::string& cmd, bool held = true);
  // Nothing is answered at all (the subscribe neither).
  void set_silent(bool silent);
  // New connections are accepted and then left without a TLS handshake.
  void stall_handshakes(bool stall);

  // To the newest connection; false when none is open.
  bool push(const nlohmann::json& frame);
  bool push_text(std::string text);
  bool push_binary(std::string bytes);
  bool ping(std::string payload);
  bool close();
  // Closes the newest connection's socket without a close frame.
  bool drop();
  // Answers a held request now: {"headers": {"req_id": id}, "errcode": 0, "errmsg": "ok"}
  // merged with `members`.
  bool answer(const std::string& req_id, nlohmann::json members = nlohmann::json::object());

  // A message callback as the service pushes it.
  static nlohmann::json text_callback(const std::string& req_id, const std::string& user,
                                      const std::string& content);

  // What happened.
  std::vector<WeComFrameRecord> frames() const;
  std::vector<WeComFrameRecord> frames_of(const std::string& cmd) const;
  std::vector<WeComHandshake> handshakes() const;
  std::vector<std::string> pongs() const;
  // The status code of each close frame a client sent (0: none).
  std::vector<int> client_closes() const;
  int connections() const;       // WebSocket handshakes completed
  int open_connections() const;  // of those, not yet ended
  int accepted() const;          // TCP connections accepted
  // The chunks of an upload in index order, joined.
  std::string upload_bytes(const std::string& upload_id) const;
  std::vector<std::string> upload_ids() const;

  // Waits until `ready` holds, looking again after each recorded change; false after `limit`.
  bool wait(const std::function<bool()>& ready,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_frames(const std::string& cmd, std::size_t count,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_connections(int count,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vv::test_support
