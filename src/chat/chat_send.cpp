/*
 * Runs a chat send in two stages. send_chat takes the update-policy gate and registers the
 * session's turn with a fresh TurnState token. It then hands a SendContext to send_chat_turn,
 * which checks and prepares the turn step by step before starting it on the runtime. Each stage
 * returns early with a ChatError on its first failure, and send_chat then calls finish_local_turn
 * for the admitted turn before answering. On success the turn's events go to a detached pump task
 * and the caller gets the thread and turn ids; codex_chat_send only packs the front end's loose
 * arguments into ChatSendArgs.
 */
#include "chat/chat_send.hpp"

#include <filesystem>

#include "account/account_state.hpp"
#include "agent_core/agent_events.hpp"
#include "agent_core/update_policy.hpp"
#include "agent_core/usage_budget.hpp"
#include "chat/local_turn.hpp"
#include "chat/turn_input.hpp"
#include "chat/turn_pump.hpp"
#include "chat/turn_start.hpp"
#include "chat/usage_policy.hpp"
#include "codex_runtime/artifacts.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/thread_params.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "mobile_bridge/shared_turns.hpp"
#include "store/session_store.hpp"
#include "store/settings/workspace_folder.hpp"
#include "util/event_sink.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::chat {

VV_JSON_SCHEMA(ChatSendAnswer, "ChatSendAnswer",
               json::field("threadId", &ChatSendAnswer::thread_id),
               json::field("turnId", &ChatSendAnswer::turn_id))

namespace cr = codex_runtime;

namespace {

// True for an absent text and for one that is empty after trimming white space, so a
// whitespace-only override counts as not given.
bool blank(const std::optional<std::string>& text) {
  return !text || utf8::trim_white_space(*text).empty();
}

// Runtime failures become kFailed errors with the runtime's own text.
ChatError service_failure(const cr::CodexServiceError& e) {
  return ChatError(e.text());
}

// Registers the session's turn record unless the session is busy; the refusal otherwise.
async::Task<std::expected<void, ChatError>> admit(const cr::CodexRuntime& runtime,
                                                  const std::string& session_id,
                                                  const agent_core::UpdatePolicyRun& guard,
                                                  const std::shared_ptr<cr::TurnState>& token) {
  // The turn record carries a copy of the update-policy guard and the shared cancellation token; a
  // refusal from the registry becomes the runtime's turn-already-active text.
  cr::SessionTurn turn;
  turn.run_guard = guard;
  turn.turn_state = token;
  if (!co_await cr::admit_session_turn(runtime, session_id, std::move(turn))) {
    co_return std::unexpected(service_failure(cr::CodexServiceError::turn_already_active()));
  }
  co_return std::expected<void, ChatError>{};
}

// State shared by the send steps; `app` is a reference, so the context must not outlive the
// caller's AppHandle, while the runtime is a copied member.
struct SendContext {
  host::AppHandle& app;
  std::shared_ptr<state::AppState> state;
  cr::CodexRuntime runtime;
  std::shared_ptr<cr::TurnState> token;
};

async::Task<std::expected<ChatSendAnswer, ChatError>> send_chat_turn(SendContext& ctx,
                                                                     ChatSendArgs args) {
  const std::string& session_id = args.session_id;
  store::Settings settings;
  {
    // Settings are copied and the lock released at once, so every later step sees one snapshot and
    // none waits on the settings lock.
    auto live = co_await ctx.state->settings->lock();
    settings = *live;
  }
  // Resolved first: the runtime is handed the key of this turn's provider.
  auto provider =
      cr::resolve_codex_provider(settings, args.provider, args.model, args.model_override);
  if (!provider) co_return chat_fail(std::move(provider.error()));
  {
    // Provider configuration on the runtime is awaited before the budget check; its failure
    // carries the runtime's text.
    auto configured =
        co_await cr::ensure_codex_provider_config(ctx.runtime, settings, provider->provider_id);
    if (!configured) co_return std::unexpected(service_failure(configured.error()));
  }
  {
    auto budget = co_await agent_core::check_usage_budget(*ctx.state, session_id);
    if (!budget) co_return chat_fail(std::move(budget.error()));
  }
  std::optional<store::ChatSession> session;
  {
    auto conn = co_await ctx.state->db->lock();
    // A missing session row is not an error: `session` stays empty and the send goes on with the
    // settings' defaults.
    auto found = store::db_get_session(*conn, session_id);
    if (!found) co_return std::unexpected(ChatError(found.error()));
    session = std::move(*found);
  }
  // Only a row whose source is exactly "mobile" makes the turn phone-linked; without a row it
  // never is.
  const bool phone_linked = session && session->source == "mobile";

  // Workspace precedence is a non-blank argument, then the session's non-blank workspace, then the
  // settings' root; an argument of "  " with a session root of "/w" picks "/w".
  std::string workspace = settings.workspace_root;
  if (!blank(args.workspace_root)) {
    workspace = *args.workspace_root;
  } else if (session && !blank(session->workspace_root)) {
    workspace = *session->workspace_root;
  }
  // The runtime cannot start a command in a missing folder and would end the turn as done.
  {
    // The folder check touches the file system, so it runs on the blocking pool; a returned
    // refusal text fails the send.
    auto missing =
        co_await async::run_blocking([&] { return store::missing_workspace_refusal(workspace); });
    if (missing) co_return chat_fail(std::move(*missing));
  }

  // An explicit mode is parsed; otherwise the level follows the shell and file-write confirmation
  // settings.
  const auto permission = args.permission_mode
                              ? cr::parse_permission_mode(*args.permission_mode)
                              : cr::default_permission_level(settings.confirm_shell_commands,
                                                             settings.confirm_file_writes);

  TurnInputs inputs;
  inputs.session_id = session_id;
  inputs.content = args.content;
  inputs.workspace = workspace;
  inputs.provider_id = provider->provider_id;
  inputs.model = provider->model;
  inputs.permission = permission;
  // A non-empty list wins and the single attachment is then ignored; an empty list falls back to
  // the single one.
  if (args.attachments && !args.attachments->empty()) {
    inputs.attachments = std::move(*args.attachments);
  } else if (args.attachment) {
    inputs.attachments.push_back(std::move(*args.attachment));
  }
  inputs.user_context = std::move(args.user_context);
  inputs.comment_contexts = std::move(args.comment_contexts);
  inputs.explicit_skills = std::move(args.explicit_skills);
  inputs.persona_zir_id = std::move(args.persona_zir_id);
  inputs.confirm_shell_commands = settings.confirm_shell_commands;
  inputs.confirm_file_writes = settings.confirm_file_writes;
  inputs.confirm_mcp_tool_calls = settings.confirm_mcp_tool_calls;
  inputs.allow_outside_workspace = settings.allow_outside_workspace;
  // Preparation failures are already ChatErrors and pass through unchanged.
  auto prepared = co_await prepare_turn_request(*ctx.state, std::move(inputs));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // The workspace file snapshot is taken before the turn starts and later handed to the pump
  // together with the turn's events.
  auto before = co_await async::run_blocking(
      [&] { return cr::snapshot_workspace_files(std::filesystem::path(workspace)); });

  // A cancellation that arrived during preparation stops here, before anything is mirrored or
  // written.
  if (ctx.token->cancelled.load()) {
    co_return std::unexpected(service_failure(cr::CodexServiceError::cancelled()));
  }

  // The mirror runs first, so a mirror failure returns before the user message is stored or the
  // status set.
  if (phone_linked) {
    auto mirrored = co_await mobile_bridge::mirror_turn_to_phone(
        ctx.app.states().get<account::AccountState>(), ctx.state, session_id, args.content);
    if (!mirrored) co_return chat_fail(mirrored.error().text());
  }

  {
    // Message and "running" status are written under one lock hold; if the status write fails, the
    // message is already stored.
    auto conn = co_await ctx.state->db->lock();
    auto stored = cr::store_user_message_context(*conn, session_id, args.content,
                                                 prepared->context_json, phone_linked);
    if (!stored) co_return chat_fail(std::move(stored.error()));
    auto running = store::db_set_session_status(*conn, session_id, "running");
    if (!running) co_return std::unexpected(ChatError(running.error()));
  }

  auto started =
      co_await start_local_turn(ctx.runtime, session_id, ctx.token, std::move(prepared->request));
  // For a phone-linked session the phone is told its turns failed before the runtime's text is
  // answered.
  if (!started) {
    if (phone_linked) {
      co_await mobile_bridge::report_failed_phone_turns(
          ctx.app.states().get<account::AccountState>(), ctx.state, session_id);
    }
    co_return std::unexpected(service_failure(started.error()));
  }

  (void)agent_core::emit_turn_started_broadcast(ctx.app.events(), session_id);
  // The broadcast's result is ignored. The pump takes ownership of the event stream and the
  // snapshot and runs detached on the app runtime, so this call answers without waiting for the
  // turn to end.
  TurnPumpInputs pump;
  pump.app = &ctx.app;
  pump.runtime = ctx.runtime;
  pump.state = ctx.state;
  pump.session_id = session_id;
  pump.turn_id = started->turn_id;
  pump.workspace = workspace;
  pump.event_name = agent_core::agent_event_name(session_id);
  pump.token = ctx.token;
  pump.events = std::move(started->events);
  pump.before = std::move(before);
  async::spawn_detached(ctx.app.runtime(), run_turn_event_pump(std::move(pump)));
  co_return ChatSendAnswer{std::move(started->thread_id), std::move(started->turn_id)};
}

}  // namespace

async::Task<std::expected<ChatSendAnswer, ChatError>> send_chat(
    host::AppHandle& app, std::shared_ptr<state::AppState> state,
    std::shared_ptr<cr::CodexRuntime> runtime, ChatSendArgs args) {
  co_await cr::set_usage_db(*runtime, state->db);
  // Without the update-policy gate the send is refused with the update-pending text before any
  // turn is registered.
  auto gate = agent_core::begin_update_policy_run();
  if (!gate) co_return std::unexpected(service_failure(cr::CodexServiceError::update_pending()));
  auto token = std::make_shared<cr::TurnState>();
  const std::string session_id = args.session_id;
  {
    // Admission comes before every other step, so a second send to a busy session is refused
    // without reading settings or the database.
    auto admitted = co_await admit(*runtime, session_id, *gate, token);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  }
  // Reached only after admission succeeded; the turn record already holds its own copy of the
  // guard.
  gate->reset();
  SendContext ctx{app, std::move(state), *runtime, token};
  auto sent = co_await send_chat_turn(ctx, std::move(args));
  // Any failure after admission finishes the local turn; that call's own result is discarded, so
  // the step's error is what the caller sees.
  if (!sent) (void)co_await finish_local_turn(*runtime, session_id, token);
  co_return sent;
}

async::Task<std::expected<ChatSendAnswer, ChatError>> codex_chat_send(
    std::reference_wrapper<host::AppHandle> app, std::shared_ptr<state::AppState> state,
    std::shared_ptr<cr::CodexRuntime> runtime, std::string session_id, std::string content,
    std::optional<std::string> workspace_root, std::optional<std::string> provider,
    std::optional<std::string> model, std::optional<std::string> permission_mode,
    std::optional<LegacyChatAttachment> attachment,
    std::optional<std::vector<LegacyChatAttachment>> attachments,
    std::optional<std::vector<std::string>> explicit_skills,
    std::optional<std::string> persona_zir_id, std::optional<std::string> model_override,
    std::optional<std::string> user_context,
    std::optional<std::vector<nlohmann::json>> comment_contexts, std::optional<bool>) {
  // Fields are moved one by one; the final bool parameter has no name and is dropped.
  ChatSendArgs args;
  args.session_id = std::move(session_id);
  args.content = std::move(content);
  args.workspace_root = std::move(workspace_root);
  args.provider = std::move(provider);
  args.model = std::move(model);
  args.permission_mode = std::move(permission_mode);
  args.attachment = std::move(attachment);
  args.attachments = std::move(attachments);
  args.explicit_skills = std::move(explicit_skills);
  args.persona_zir_id = std::move(persona_zir_id);
  args.model_override = std::move(model_override);
  args.user_context = std::move(user_context);
  args.comment_contexts = std::move(comment_contexts);
  co_return co_await send_chat(app.get(), std::move(state), std::move(runtime), std::move(args));
}

}  // namespace vv::chat
