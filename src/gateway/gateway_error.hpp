// The IM gateways' error: one display text, logged by the manager or stored by the outbox.
#pragma once

#include <string>

namespace vv::gateway {

struct [[nodiscard]] GatewayError {
  std::string message;

  const std::string& text() const { return message; }
};

}  // namespace vv::gateway
