// The chat subsystem's error: the plain text the front end shows unchanged (a store error's
// own text, or one of the subsystem's fixed texts), without a code prefix.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "store/store_error.hpp"

namespace vv::chat {

struct [[nodiscard]] ChatError {
  std::string message;

  ChatError() = default;
  explicit ChatError(std::string text) : message(std::move(text)) {}
  explicit ChatError(const store::StoreError& e) : message(e.text()) {}

  const std::string& text() const { return message; }
};

template <class T>
using ChatResult = std::expected<T, ChatError>;

inline std::unexpected<ChatError> chat_fail(std::string text) {
  return std::unexpected(ChatError(std::move(text)));
}

}  // namespace vv::chat
