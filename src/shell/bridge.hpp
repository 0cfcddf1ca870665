// The loopback bridge: HTTP and WebSocket on 127.0.0.1 between the pages (and the
// command-line client) and the core.
//
// Plain HTTP GET serves the embedded front end; "/ws" upgrades to a WebSocket that carries
// command calls and streams every event of the bus. Every request must carry the per-run
// token (header "X-Velmora-Token" or query "token"; never a cookie, which browsers would hand
// to every port of the host), a Host header naming the bridge and no foreign Origin; a refused
// request runs nothing. A loopback peer whose socket belongs to another user is refused at
// accept. Connections that have not been admitted yet have their own small budget and a
// deadline on the bridge's clock, so that idle sockets cannot crowd out admitted clients.
//
// Frames: client -> bridge {"type":"call","id":..,"cmd":..,"args":{..},"window":"main"};
// bridge -> client {"type":"reply","id":..,"ok":true,"value":..} or {..,"ok":false,"error":..}
// and {"type":"event","event":..,"payload":..}. A socket opened with "?events=0" receives
// no events. A reply or event is one frame, whatever its length. Everything written to a
// socket is queued in memory and handed to the kernel in one write per turn; a peer that falls
// 10,000 frames or 64 MiB behind and then takes nothing for five seconds, or falls four times
// the byte limit behind, is sent a close frame (1008, "too slow") and cut off.
//
// The bridge runs on its own threads ("lanes"): the first accepts and serves plain HTTP, and
// each admitted WebSocket lives on one lane, which reads its calls, delivers them to the call
// handler and writes its replies and events. The handler is thus called from several threads.
// start/stop are called by the owner from one thread; stop lets queued replies go out for up to a
// second and is idempotent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::shell {

class AssetSet;
class EventBus;

struct BridgeCall {
  std::string name;
  nlohmann::json args;
  std::string window;
  std::function<void(commands::CommandResult)> reply;  // callable from any thread, once
};

using CallHandler = std::function<void(BridgeCall)>;

inline constexpr std::string_view kBridgeTokenHeader = "X-Velmora-Token";

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: chosen by the system
  // What may wait for one socket before its peer is watched for not reading (and dropped when
  // it takes nothing for five seconds); four times the bytes drop it whatever it reads.
  std::size_t max_queued_frames = 10000;
  std::size_t max_queued_bytes = 64u << 20;
  // Threads that serve admitted sockets, each socket on one of them; 0: one per two hardware
  // threads, between 1 and 4.
  std::size_t lanes = 0;
  // A socket from which nothing has come for half this long is pinged; one that stays silent
  // for the whole of it is cut off. Measured in real time.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(300);
  // Decides the admission and drop deadlines; null: the system clock.
  std::shared_ptr<platform::Clock> clock;
};

class Bridge {
 public:
  Bridge(BridgeOptions options, const AssetSet& assets, EventBus& bus, CallHandler on_call);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1 and starts the bridge thread.
  [[nodiscard]] std::expected<void, std::string> start();
  void stop();

  std::uint16_t port() const;
  const std::string& token() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vv::shell
