// The loopback bridge: HTTP and WebSocket on 127.0.0.1 between the pages (and the
// command-line client) and the core.
//
// Plain HTTP GET serves the embedded front end; "/ws" upgrades to a WebSocket that carries
// command calls and streams every event of the bus. Every request must carry the per-run
// token (header "X-Velmora-Token", query "token" or cookie "vv_token"), a Host header naming
// the bridge and no foreign Origin; a refused request runs nothing.
//
// Frames: client -> bridge {"type":"call","id":..,"cmd":..,"args":{..},"window":"main"};
// bridge -> client {"type":"reply","id":..,"ok":true,"value":..} or {..,"ok":false,"error":..}
// and {"type":"event","event":..,"payload":..}. A socket opened with "?events=0" receives
// no events.
//
// The bridge runs on its own thread, which is also the thread that delivers calls to the
// call handler. start/stop are called by the owner from one thread; stop lets queued replies
// go out for up to a second and is idempotent.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "commands/command.hpp"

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

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: chosen by the system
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
