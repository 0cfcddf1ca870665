// `codex_chat_send`: one user message in a chat session becomes an agent turn on the runtime.
//
// Admission takes the run gate and registers the session's turn record with a new turn token
// (turn_registry.hpp); a second turn of a session is refused while it has a turn record, a
// background run, or a capture record of a turn that may still run. Then, each step awaited
// before the next: settings copy, provider configuration, token budget, session row,
// workspace, provider and model, permission level, turn input (attachments, turn text,
// context JSON, developer instructions), the before-snapshot, the phone mirror of a
// phone-linked session, the user message and the "running" status, and the start on the
// runtime (turn_start.hpp). On success "agent_broadcast" gets {"sessionId","type":"run_status"},
// the turn's pump (turn_pump.hpp) is spawned and the answer is {"threadId","turnId"}; any
// failure first finishes the local turn (local_turn.hpp) and then answers its text. Locks are
// held for one step each; admission is one call of the turn registry.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "chat/chat_inputs.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "host/app_handle.hpp"
#include "state/app_state.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::chat {

struct ChatSendAnswer {
  std::string thread_id;
  std::string turn_id;
};
VV_JSON_RECORD(ChatSendAnswer);

struct ChatSendArgs {
  std::string session_id;
  std::string content;
  std::optional<std::string> workspace_root;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::optional<LegacyChatAttachment> attachment;
  std::optional<std::vector<LegacyChatAttachment>> attachments;
  std::optional<std::vector<std::string>> explicit_skills;
  std::optional<std::string> persona_zir_id;
  std::optional<std::string> model_override;
  std::optional<std::string> user_context;
  std::optional<std::vector<nlohmann::json>> comment_contexts;
};

[[nodiscard]] async::Task<std::expected<ChatSendAnswer, ChatError>> send_chat(
    host::AppHandle& app, std::shared_ptr<state::AppState> state,
    std::shared_ptr<codex_runtime::CodexRuntime> runtime, ChatSendArgs args);

// The command body: the arguments as the front end names them (`clearPlan` is accepted and
// ignored).
[[nodiscard]] async::Task<std::expected<ChatSendAnswer, ChatError>> codex_chat_send(
    std::reference_wrapper<host::AppHandle> app, std::shared_ptr<state::AppState> state,
    std::shared_ptr<codex_runtime::CodexRuntime> runtime, std::string session_id,
    std::string content, std::optional<std::string> workspace_root,
    std::optional<std::string> provider, std::optional<std::string> model,
    std::optional<std::string> permission_mode, std::optional<LegacyChatAttachment> attachment,
    std::optional<std::vector<LegacyChatAttachment>> attachments,
    std::optional<std::vector<std::string>> explicit_skills,
    std::optional<std::string> persona_zir_id, std::optional<std::string> model_override,
    std::optional<std::string> user_context,
    std::optional<std::vector<nlohmann::json>> comment_contexts, std::optional<bool> clear_plan);

}  // namespace vv::chat
