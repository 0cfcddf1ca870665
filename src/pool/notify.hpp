// Alerts that need a human: a toast in the front end ("tormalind_toast") and a message into
// IM conversations bound to chat sessions, with a per-target report. Every failure becomes a
// result that was not delivered; the other targets are still tried, one after another.
//
// The database lock is taken for a binding look-up and for the history writes of a delivered
// IM message, never while sending through the gateway.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/task.hpp"
#include "store/main_connection.hpp"
#include "store/memory_records.hpp"

namespace vv::host {
class AppHandle;
}
namespace vv::gateway {
class GatewayManager;
}

namespace vv::pool {

inline constexpr std::string_view kNotifyTarget = "ondrelle_tormalind_lib::notify";

enum class NotifyLevel : std::uint8_t { kInfo, kWarning, kError, kCritical };

struct UiTarget {
  bool operator==(const UiTarget&) const = default;
};
struct ImBindingTarget {
  std::string binding_key;
  bool operator==(const ImBindingTarget&) const = default;
};
struct ImSessionTarget {
  std::string session_id;
  bool operator==(const ImSessionTarget&) const = default;
};
using NotifyTarget = std::variant<UiTarget, ImBindingTarget, ImSessionTarget>;

struct Notification {
  std::optional<std::uint64_t> duration_ms;  // absent: the level's default
  std::string title;
  std::string message;
  std::string source;                 // empty: "ondrelle"
  std::vector<NotifyTarget> targets;  // empty: the user interface only
  std::optional<std::string> pool_id;
  std::optional<std::string> decision_id;
  NotifyLevel level = NotifyLevel::kInfo;
};

struct DeliveryResult {
  NotifyTarget target;
  std::string detail;
  bool delivered = false;
};

// Each handle may be missing; the deliveries that need it then fail with their own text.
struct NotifyContext {
  host::AppHandle* app = nullptr;
  std::shared_ptr<gateway::GatewayManager> gateway;
  std::shared_ptr<store::MainConnection> db;
};

// "ui", "im_binding:" + key or "im_session:" + session id.
std::string notify_delivery_target_key(const NotifyTarget& target);

// One result per distinct target (by key, first occurrence kept), in target order.
[[nodiscard]] async::Task<std::vector<DeliveryResult>> notify(const NotifyContext& context,
                                                              Notification notification);

DeliveryResult deliver_ui_toast(const NotifyContext& context, const Notification& notification);
[[nodiscard]] async::Task<DeliveryResult> deliver_im_binding(const NotifyContext& context,
                                                             const Notification& notification,
                                                             std::string binding_key);
[[nodiscard]] async::Task<DeliveryResult> deliver_im_session(const NotifyContext& context,
                                                             const Notification& notification,
                                                             std::string session_id);
[[nodiscard]] async::Task<DeliveryResult> notify_im(const NotifyContext& context,
                                                    store::ImSessionBinding binding,
                                                    const Notification& notification,
                                                    NotifyTarget target);

// The IM text: the level's prefix, then the trimmed title and message on two lines (either
// alone when the other is empty).
std::string notify_im_text(const Notification& notification);

}  // namespace vv::pool
