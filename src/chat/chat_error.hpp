// The chat subsystem's error: a code callers branch on, and the plain text the front end shows
// unchanged (a store error's own text, or one of the subsystem's fixed texts), without a code
// prefix. Plain value, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "store/store_error.hpp"

namespace vv::chat {

enum class ChatErrorCode : std::uint8_t {
  kFailed,    // one of the subsystem's fixed texts
  kDatabase,  // the database's own text
};

class [[nodiscard]] ChatError {
 public:
  ChatError(ChatErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit ChatError(std::string text) : ChatError(ChatErrorCode::kFailed, std::move(text)) {}
  // The database's own text (kDatabase).
  explicit ChatError(const store::StoreError& e) : ChatError(ChatErrorCode::kDatabase, e.text()) {}

  ChatErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  ChatErrorCode code_;
  std::string text_;
};

template <class T>
using ChatResult = std::expected<T, ChatError>;

inline std::unexpected<ChatError> chat_fail(std::string text) {
  return std::unexpected(ChatError(std::move(text)));
}

}  // namespace vv::chat
