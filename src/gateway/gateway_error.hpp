// The IM gateways' error: a code callers branch on, and a display text, logged by the manager,
// stored by the outbox or shown by the front end unchanged. Plain value, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vv::gateway {

enum class GatewayErrorCode : std::uint8_t {
  kFailed,           // the text says what went wrong
  kChannelNotFound,  // no channel is registered under the message's channel name
  kNotConnected,     // the channel's connection is not up, or went down before the send
  kNotHandedOver,    // the channel stopped while the message still waited for its peer
  kDatabase,         // the database (or its folder) failed; the text is the system's
  kNetwork,          // a request to a channel's service got no answer
  kTimeout,          // the answer did not come within the request's limit
  kRejected,         // the service answered with an error status or error code
  kBadAnswer,        // the service's answer is unreadable or lacks what was asked for
  kBadMedia,         // a media key, ciphertext or attachment that cannot be used
};

class [[nodiscard]] GatewayError {
 public:
  GatewayError(GatewayErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit GatewayError(std::string text)
      : GatewayError(GatewayErrorCode::kFailed, std::move(text)) {}

  GatewayErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  GatewayErrorCode code_;
  std::string text_;
};

// The failure with its code and text, as an error value.
inline std::unexpected<GatewayError> fail(GatewayErrorCode code, std::string text) {
  return std::unexpected(GatewayError(code, std::move(text)));
}
// The plain failure (kFailed) with its text, as an error value.
inline std::unexpected<GatewayError> fail(std::string text) {
  return std::unexpected(GatewayError(std::move(text)));
}

}  // namespace vv::gateway
