#include "gateway/platform_channels.hpp"

#include <atomic>

#include "gateway/wecom_channel.hpp"
#include "platform/clock.hpp"

namespace vv::gateway {
namespace {

class UnbuiltChannel final : public Channel {
 public:
  UnbuiltChannel(std::string name, std::optional<std::string> config_error)
      : name_(std::move(name)), config_error_(std::move(config_error)) {}

  std::string name() const override { return name_; }
  async::Task<Result> connect() override {
    stop_ = false;
    const std::string why =
        config_error_.value_or("IM channel '" + name_ + "' is not available in this build");
    status_ = ChannelStatus::error(why);
    co_return std::unexpected(GatewayError{why});
  }
  async::Task<Result> disconnect() override {
    stop_ = true;
    status_ = {};
    co_return Result{};
  }
  async::Task<Result> send(const OutboundMessage&) override {
    co_return std::unexpected(
        GatewayError{"IM channel '" + name_ + "' is not available in this build"});
  }
  async::Task<Result> listen(InboundQueue::Sender) override { co_return Result{}; }
  ChannelStatus status() const override { return status_; }
  async::Task<bool> health_check() override { co_return true; }
  void request_stop() override { stop_ = true; }

 private:
  std::string name_;
  std::optional<std::string> config_error_;
  ChannelStatus status_;  // written only under the exclusive lock
  std::atomic<bool> stop_{false};
};

}  // namespace

std::vector<std::shared_ptr<Channel>> platform_channels(const store::Settings& settings) {
  return platform_channel_factory({})(settings);
}

std::function<std::vector<std::shared_ptr<Channel>>(const store::Settings&)>
platform_channel_factory(PlatformChannelOptions options) {
  return [options = std::move(options)](const store::Settings& settings) {
    std::vector<std::shared_ptr<Channel>> out;
    if (settings.wechat_enabled) {
      out.push_back(std::make_shared<UnbuiltChannel>("wechat", std::nullopt));
    }
    if (settings.wecom_enabled && !settings.wecom_bot_id.empty() &&
        !settings.wecom_bot_secret.empty()) {
      platform::Clock& clock =
          options.clock != nullptr ? *options.clock : *platform::system_clock();
      out.push_back(std::make_shared<WeComChannel>(settings.wecom_bot_id, settings.wecom_bot_secret,
                                                   clock,
                                                   WeComOptions{.dial = options.wecom_dial}));
    }
    return out;
  };
}

}  // namespace vv::gateway
