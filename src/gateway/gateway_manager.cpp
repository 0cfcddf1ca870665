#include "gateway/gateway_manager.hpp"

#include <mutex>

#include "util/log.hpp"

namespace vv::gateway {

void GatewayManager::register_channel(std::shared_ptr<GatewayChannel> channel) {
  std::unique_lock lock(mutex_);
  channels_.push_back(std::move(channel));
}

std::size_t GatewayManager::channel_count() const {
  std::shared_lock lock(mutex_);
  return channels_.size();
}

std::vector<std::string> GatewayManager::channel_names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& channel : channels_) names.push_back(channel->name());
  return names;
}

async::Task<void> GatewayManager::stop_all() {
  std::vector<std::shared_ptr<GatewayChannel>> channels;
  {
    std::shared_lock lock(mutex_);
    channels = channels_;
  }
  for (const auto& channel : channels) {
    log::info(kGatewayTarget, "Requested shutdown for channel '" + channel->name() + "'");
    channel->request_shutdown();
    co_await channel->disconnect();
  }
}

}  // namespace vv::gateway
