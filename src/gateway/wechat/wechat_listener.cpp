#include "gateway/wechat/wechat_listener.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/wechat/ilink_client.hpp"
#include "gateway/wechat/wechat_delivery.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::gateway::wechat {

using namespace std::chrono_literals;

// The parts of a getupdates answer that make it a batch: "ret" and "errcode" integers (0 when
// absent) and "msgs" a list. Read only to judge the answer; the batch itself is read as sent.
struct GetUpdatesHead {
  std::int64_t ret = 0;
  std::int64_t errcode = 0;
  std::vector<json::Value> msgs;
};
VV_JSON_RECORD(GetUpdatesHead);

// clang-format off
VV_JSON_SCHEMA(GetUpdatesHead, "GetUpdatesHead",
    json::field("ret", &GetUpdatesHead::ret, json::kDefault),
    json::field("errcode", &GetUpdatesHead::errcode, json::kDefault),
    json::field("msgs", &GetUpdatesHead::msgs))
// clang-format on

namespace {

// The pause after an answer that is not a well-formed batch: such answers come back at once,
// and asking again at once would loop hot against the server.
constexpr auto kAnswerErrorPause = 3s;

// What one parsed answer asks of the loop.
enum class AnswerKind {
  kBatch,      // a well-formed success: delivered, the next poll at once
  kExpired,    // the session expired: nothing delivered, the cursor kept
  kNotObject,  // nothing to deliver
  kUnusable,   // delivered as far as it goes, then a pause
};

struct AnswerRule {
  AnswerKind kind;
  bool delivered;  // its cursor taken and its messages handed on
  async::Duration pause;
};

constexpr AnswerRule kAnswerRules[] = {
    {AnswerKind::kBatch, true, 0s},
    {AnswerKind::kExpired, false, 5s},
    {AnswerKind::kNotObject, false, kAnswerErrorPause},
    {AnswerKind::kUnusable, true, kAnswerErrorPause},
};

const AnswerRule& rule_for(AnswerKind kind) {
  for (const auto& rule : kAnswerRules) {
    if (rule.kind == kind) return rule;
  }
  return kAnswerRules[0];
}

// -14 in "ret" or "errcode", as a number or as its text. An unsigned number is never -14,
// however it would wrap.
bool names_expired_session(const nlohmann::json& answer) {
  for (const char* key : {"ret", "errcode"}) {
    const auto it = answer.find(key);
    if (it == answer.end()) continue;
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() == -14) {
      return true;
    }
    if (it->is_string() && it->get_ref<const std::string&>() == "-14") return true;
  }
  return false;
}

// The kind of a parsed answer; `why` is the warning of any other kind than a batch.
AnswerKind classify_answer(const nlohmann::json& answer, std::string& why) {
  if (!answer.is_object()) {
    why = "WeChat getupdates: the answer is not an object";
    return AnswerKind::kNotObject;
  }
  if (names_expired_session(answer)) {
    why = "WeChat session expired; please bind/login again";
    return AnswerKind::kExpired;
  }
  auto head = json::from_value<GetUpdatesHead>(answer);
  if (!head) {
    why = "WeChat getupdates: unusable answer: " + head.error().to_string();
    return AnswerKind::kUnusable;
  }
  if (head->ret != 0 || head->errcode != 0) {
    why = "WeChat getupdates answered ret=" + std::to_string(head->ret) +
          " errcode=" + std::to_string(head->errcode);
    return AnswerKind::kUnusable;
  }
  return AnswerKind::kBatch;
}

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
    std::string why;
    const AnswerKind kind = classify_answer(answer, why);
    const AnswerRule& rule = rule_for(kind);
    if (!why.empty()) log::warn(kWechatTarget, why);
    if (rule.delivered) {
      if (auto it = answer.find("get_updates_buf"); it != answer.end() && it->is_string()) {
        cursor = it->get<std::string>();
      }
      if (!co_await deliver_wechat_batch(answer, *c.shared, *c.clock, http, c.queue,
                                         DeliveryMode::kDirect)) {
        co_return Channel::Result{};
      }
    }
    if (rule.pause > async::Duration::zero()) co_await pause(c, rule.pause);
  }
}

}  // namespace vv::gateway::wechat
