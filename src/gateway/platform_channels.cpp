#include "gateway/platform_channels.hpp"

#include <atomic>

#include "gateway/wechat/wechat_channel.hpp"
#include "net/http_client.hpp"
#include "platform/clock.hpp"
#include "util/utf8.hpp"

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

bool blank(const std::string& s) {
  return utf8::trim_white_space(s).empty();
}

}  // namespace

std::vector<std::shared_ptr<Channel>> platform_channels(const store::Settings& settings) {
  std::vector<std::shared_ptr<Channel>> out;
  if (settings.wechat_enabled)
    out.push_back(std::make_shared<wechat::WeChatChannel>(settings, net::make_http_client(),
                                                          platform::system_clock()));
  if (settings.wecom_enabled && !settings.wecom_bot_id.empty() &&
      !settings.wecom_bot_secret.empty()) {
    std::optional<std::string> missing;
    if (blank(settings.wecom_bot_id) || blank(settings.wecom_bot_secret)) {
      missing = "missing wecom bot_id / bot_secret";
    }
    out.push_back(std::make_shared<UnbuiltChannel>("wecom", std::move(missing)));
  }
  return out;
}

}  // namespace vv::gateway
