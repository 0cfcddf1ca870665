#include "gateway/wechat/wechat_listener.hpp"

#include "gateway/wechat/ilink_client.hpp"
#include "gateway/wechat/wechat_delivery.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::gateway::wechat {

using namespace std::chrono_literals;

namespace {

// The pause after an answer that came back without a batch or with an error code.
constexpr auto kAnswerErrorPause = 3s;

// Hands every request the stop flag, so that a long poll or a media download in flight ends
// soon after a stop.
class StoppableHttp final : public net::HttpClient {
 public:
  StoppableHttp(std::shared_ptr<net::HttpClient> inner, std::shared_ptr<std::atomic<bool>> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  async::Task<net::HttpResult> send(net::HttpRequest request) override {
    request.should_stop = [stop = stop_] { return stop->load(); };
    co_return co_await inner_->send(std::move(request));
  }

 private:
  std::shared_ptr<net::HttpClient> inner_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Sleeps on the clock; a stop request cuts the pause short.
async::Task<void> pause(const ListenContext& c, async::Duration duration) {
  const auto seen = c.shared->queue_signal.generation();
  if (c.shutdown_requested->load()) co_return;
  (void)co_await platform::with_time_limit(*c.clock, duration, c.shared->queue_signal.wait(seen));
}

}  // namespace

async::Task<Channel::Result> run_wechat_direct_poll(ListenContext c) {
  const std::string base = resolve_ilink_base(c.base_url);
  StoppableHttp http(c.http, c.shutdown_requested);
  std::string cursor;
  log::info(kWechatTarget, "WeChat direct long-poll listener started against " + base);
  auto stopped = [] {
    log::info(kWechatTarget, "WeChat direct long-poll listener stopped");
    return Channel::Result{};
  };
  for (;;) {
    if (c.shutdown_requested->load()) co_return stopped();
    const nlohmann::json request{{"get_updates_buf", cursor}, {"base_info", ilink_base_info()}};
    auto outcome = co_await ilink_post(http, c.bot_token, c.base_url, "getupdates", request,
                                       kGetUpdatesTimeout);
    if (!outcome) {
      if (c.shutdown_requested->load()) co_return stopped();
      log::warn(kWechatTarget, "WeChat getupdates error: " + outcome.error().text());
      co_await pause(c, 3s);
      continue;
    }
    if (outcome->status < 200 || outcome->status > 299) {
      log::warn(kWechatTarget, "WeChat getupdates HTTP " + net::status_text(outcome->status) +
                                   ": " + utf8::to_valid(outcome->body));
      co_await pause(c, 3s);
      continue;
    }
    nlohmann::json answer;
    std::string parse_error;
    try {
      answer = nlohmann::json::parse(outcome->body);
    } catch (const nlohmann::json::exception& e) {
      parse_error = e.what();
    }
    if (!parse_error.empty()) {
      log::warn(kWechatTarget, "WeChat getupdates: failed to parse JSON: " + parse_error);
      co_await pause(c, 2s);
      continue;
    }
    // An answer that is no batch, or one that reports an error, comes back at once: asking
    // again at once would loop hot against the server.
    if (!answer.is_object()) {
      log::warn(kWechatTarget, "WeChat getupdates: the answer is not an object");
      co_await pause(c, kAnswerErrorPause);
      continue;
    }
    const auto errcode = ilink_int_member(answer, "errcode");
    const auto ret = ilink_int_member(answer, "ret");
    if (errcode == -14 || ret == -14) {
      log::warn(kWechatTarget, "WeChat session expired; please bind/login again");
      co_await pause(c, 5s);
      continue;
    }
    if (auto it = answer.find("get_updates_buf"); it != answer.end() && it->is_string()) {
      cursor = it->get<std::string>();
    }
    if (!co_await deliver_wechat_batch(answer, *c.shared, *c.clock, http, c.queue,
                                       DeliveryMode::kDirect)) {
      co_return Channel::Result{};
    }
    if (ret != 0 || errcode != 0) {
      log::warn(kWechatTarget, "WeChat getupdates answered ret=" + std::to_string(ret) +
                                   " errcode=" + std::to_string(errcode));
      co_await pause(c, kAnswerErrorPause);
    }
  }
}

}  // namespace vv::gateway::wechat
