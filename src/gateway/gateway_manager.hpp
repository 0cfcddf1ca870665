// The IM gateway manager: the IM channels registered in this run, behind one reader-writer
// lock. Built empty at start; the IM gateways register their channels as they connect.
//
// Thread-safe. `stop_all` runs on a runtime task; it may be abandoned at any wait (the ordered
// shutdown gives it three seconds), which leaves the remaining channels as they are.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "async/task.hpp"

namespace vv::gateway {

inline constexpr std::string_view kGatewayTarget = "ondrelle_tormalind_lib::gateway::manager";

// One connected IM channel as the manager sees it.
class GatewayChannel {
 public:
  virtual ~GatewayChannel() = default;
  virtual std::string name() const = 0;
  // Asks the channel's loops to end; returns at once.
  virtual void request_shutdown() = 0;
  // Closes the connection; ends when the channel is disconnected.
  [[nodiscard]] virtual async::Task<void> disconnect() = 0;
};

class GatewayManager {
 public:
  void register_channel(std::shared_ptr<GatewayChannel> channel);
  std::size_t channel_count() const;
  // The registered channels' names in registration order.
  std::vector<std::string> channel_names() const;

  // For every channel: logs "Requested shutdown for channel '<name>'", asks it to stop, then
  // waits for its disconnect.
  [[nodiscard]] async::Task<void> stop_all();

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<GatewayChannel>> channels_;
};

}  // namespace vv::gateway
