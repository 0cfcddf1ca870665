// A test bed for the IM gateways over any started-application test bed (`Base`: the chat
// bed, or the run bed with the scripted fake runtime): the gateway commands registered and a
// gateway manager whose factory builds scripted channels from the settings, as the platform
// factory would.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/chat_fixture.hpp"
#include "gateway/gateway_manager.hpp"
#include "support/scripted_channel.hpp"
#include "support/spawn_future.hpp"

namespace vv::gateway::testing {

using namespace std::chrono_literals;

template <class Base>
class GatewayBed : public Base {
 protected:
  GatewayBed() {
    commands::register_gateway_commands(this->registry_);
    platform_gateway_ = this->state_->gateway;
    this->state_->gateway = std::make_shared<GatewayManager>(
        this->runtime_, *this->clock_, [this](const store::Settings& s) {
          std::vector<std::shared_ptr<Channel>> out;
          if (s.wechat_enabled) out.push_back(build("wechat"));
          if (s.wecom_enabled && !s.wecom_bot_id.empty() && !s.wecom_bot_secret.empty()) {
            out.push_back(build("wecom"));
          }
          return out;
        });
  }

  std::shared_ptr<test_support::ScriptedChannel> build(const std::string& name) {
    auto channel = std::make_shared<test_support::ScriptedChannel>(name);
    if (prepare_) prepare_(*channel);
    std::lock_guard lock(built_mutex_);
    built_.push_back(channel);
    return channel;
  }
  // The newest channel built under that name.
  std::shared_ptr<test_support::ScriptedChannel> channel(const std::string& name) {
    std::lock_guard lock(built_mutex_);
    for (auto it = built_.rbegin(); it != built_.rend(); ++it) {
      if ((*it)->name() == name) return *it;
    }
    return nullptr;
  }
  void enable_wechat() { this->state_->settings->lock_blocking()->wechat_enabled = true; }

  template <class T>
  T block(async::Task<T> task) {
    return async::block_on(this->runtime_, std::move(task));
  }
  ChannelList connect_all() { return block(gateway_connect_all(this->state_)); }
  std::vector<std::string> payloads(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : this->events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::size_t count_logged(const std::string& line, std::string_view target = kGatewayTarget) {
    std::size_t n = 0;
    for (const auto& l : this->logged(target)) n += l == line;
    return n;
  }
  // Waits until the line was logged, looking again at each new log entry; false after 30 s.
  bool wait_logged(const std::string& line, std::string_view target = kGatewayTarget) {
    return this->log_->wait_for(
        [&](const auto& entries) {
          return std::ranges::any_of(entries, [&](const auto& e) {
            return e.level >= log::Level::kInfo && e.target == target && e.message == line;
          });
        },
        30s);
  }
  // Waits until `count` tasks sleep on the clock, then moves it on.
  void step(std::size_t sleepers, async::Duration by) {
    ASSERT_TRUE(this->clock_->wait_for_sleepers(sleepers));
    this->clock_->advance(by);
  }

  std::shared_ptr<GatewayManager> platform_gateway_;
  std::function<void(test_support::ScriptedChannel&)> prepare_;
  std::mutex built_mutex_;
  std::vector<std::shared_ptr<test_support::ScriptedChannel>> built_;
};

using GatewayTest = GatewayBed<chat::testing::ChatTest>;

}  // namespace vv::gateway::testing
