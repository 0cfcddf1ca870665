// The error of every file journal operation: a code callers branch on, and one display text.
//
// Journal failures reach the front end as plain texts, most of them beginning with a stable
// upper-case code ("UNSAFE_PATH: ...", "CONFLICT: ..."); `JournalErrorCode` names the same
// codes, so that callers test the code instead of the text. Where a step wraps a cause with a
// message of its own, only that outermost message (and its code) is kept. Plain value; any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "store/store_error.hpp"

namespace vv::file_journal {

enum class JournalErrorCode : std::uint8_t {
  kFailed,                    // a text without a code (an operating-system text, a step's own)
  kDatabase,                  // the database's own text
  kUnsafePath,                // "UNSAFE_PATH"
  kWorkspaceMoved,            // "WORKSPACE_MOVED:"
  kWorkspaceMismatch,         // "WORKSPACE_MISMATCH:"
  kUnsupported,               // "UNSUPPORTED:"
  kUnsupportedPath,           // "UNSUPPORTED_PATH:"
  kInvalidKey,                // "INVALID_KEY:"
  kTurnNotFound,              // "TURN_NOT_FOUND:"
  kChangeNotFound,            // "CHANGE_NOT_FOUND:"
  kCaptureBusy,               // "CAPTURE_BUSY:"
  kCaptureAbandoned,          // "CAPTURE_ABANDONED:"
  kCaptureClosed,             // "CAPTURE_CLOSED:"
  kCaptureComplete,           // "CAPTURE_COMPLETE:"
  kCapturePending,            // "CAPTURE_PENDING:"
  kCaptureUnavailable,        // "CAPTURE_UNAVAILABLE"
  kFileChangedDuringCapture,  // "FILE_CHANGED_DURING_CAPTURE:"
  kScanLimit,                 // "SCAN_LIMIT:"
  kFileLimit,                 // "FILE_LIMIT:"
  kTotalLimit,                // "TOTAL_LIMIT:"
  kConflict,                  // "CONFLICT:"
  kAlreadyRestored,           // "ALREADY_RESTORED:"
  kStaleReview,               // "STALE_REVIEW:"
  kFileBusy,                  // "FILE_BUSY:"
  kSnapshotMissing,           // "SNAPSHOT_MISSING"
  kSnapshotCorrupt,           // "SNAPSHOT_CORRUPT:"
  kParentMissing,             // "PARENT_MISSING:"
  kConfirmationRequired,      // "CONFIRMATION_REQUIRED:"
};

class [[nodiscard]] JournalError {
 public:
  JournalError(JournalErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A text without a code (kFailed).
  explicit JournalError(std::string text)
      : JournalError(JournalErrorCode::kFailed, std::move(text)) {}
  // SQLite's own text (kDatabase).
  JournalError(const store::StoreError& e)  // NOLINT: a store error converts as it stands
      : JournalError(JournalErrorCode::kDatabase, e.text()) {}

  JournalErrorCode code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  JournalErrorCode code_;
  std::string text_;
};

template <class T>
using JournalResult = std::expected<T, JournalError>;

inline std::unexpected<JournalError> journal_fail(std::string text) {
  return std::unexpected(JournalError(std::move(text)));
}

inline std::unexpected<JournalError> journal_fail(JournalErrorCode code, std::string text) {
  return std::unexpected(JournalError(code, std::move(text)));
}

}  // namespace vv::file_journal
