// The front-end commands that act on a running chat turn: answering a permission request, and
// the two ways of cancelling.
//
// `respond_permission` first answers a confirmation the application itself keeps waiting
// (`AppState::pending_confirmations`), else the runtime's pending approval request
// (codex_runtime/approvals.hpp). `chat_cancel` stops whatever the session does (a run of the
// application, the interactive turn, a background run), sets the session "idle" at once and
// emits the two cancelled events; it never fails. `codex_chat_cancel` only interrupts the
// runtime turn, found by session or by thread and turn id, and leaves the session's state and
// events to the turn's own end. Each registry lock is held for one step; the interrupt is
// awaited without any.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "host/app_handle.hpp"
#include "state/app_state.hpp"

namespace vv::chat {

inline constexpr const char* kMissingCancelTarget = "缺少 sessionId 或 threadId/turnId";

[[nodiscard]] async::Task<std::expected<void, ChatError>> respond_permission(
    std::shared_ptr<state::AppState> state, std::shared_ptr<codex_runtime::CodexRuntime> runtime,
    std::string request_id, bool approved, std::optional<bool> for_session);

[[nodiscard]] async::Task<std::expected<void, ChatError>> chat_cancel(
    std::reference_wrapper<host::AppHandle> app, std::shared_ptr<state::AppState> state,
    std::string session_id);

[[nodiscard]] async::Task<std::expected<void, ChatError>> codex_chat_cancel(
    std::shared_ptr<codex_runtime::CodexRuntime> runtime, std::optional<std::string> session_id,
    std::optional<std::string> thread_id, std::optional<std::string> turn_id);

}  // namespace vv::chat
