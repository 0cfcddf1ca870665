/*
 * Runs one restricted headless agent turn outside any chat session and turns its trimmed final
 * message into the answer. It takes the runtime, provider and environment from the shared run
 * setup, prepares the workspace, and builds the prompt as an internal background turn. It then
 * awaits the run and removes the binding row for its throw-away id before looking at the outcome.
 */
#include "codex_runtime/transient_turn.hpp"

#include "codex_runtime/config_home.hpp"
#include "codex_runtime/headless_run.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/session_bindings.hpp"
#include "state/app_state.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::codex_runtime {

namespace fs = std::filesystem;

async::Task<std::expected<AgentRunOutput, std::string>> run_transient_codex_turn(
    std::shared_ptr<state::AppState> state, std::optional<std::string> background_context,
    std::string prompt, std::shared_ptr<std::atomic<bool>> cancel) {
  auto setup = co_await prepare_run_setup(*state);
  if (!setup) co_return std::unexpected(setup.error());
  const CodexRuntime& runtime = setup->runtime;
  const ResolvedProvider* resolved = &setup->provider;
  const fs::path workspace(setup->settings.workspace_root);
  if (auto made = prepare_run_workspace(workspace, "failed to prepare transient Codex workspace");
      !made) {
    co_return std::unexpected(made.error());
  }
  // The prefix plus a fresh UUID keeps this call's binding row apart from real sessions and from
  // other transient runs in flight.
  const std::string session_id = "transient_" + new_uuid_v4();

  ExecRequest request;
  request.cwd = workspace;
  request.provider = resolved->provider_id;
  request.model = resolved->model;
  request.env = setup->env;
  request.prompt = build_background_turn_text(prompt, "internal", {}, background_context,
                                              resolved->provider_id, resolved->model);
  request.allow_outside_workspace = false;
  request.permission_level = PermissionLevel::kRestricted;
  auto run = co_await run_headless_exec(runtime, session_id, std::move(request), std::nullopt,
                                        std::move(cancel));

  // This runs before the outcome is checked, so the row goes on failure and cancellation too. A
  // failed delete is ignored, and without a runtime database the delete is skipped.
  if (auto db = runtime_db(runtime)) (void)delete_session_binding(*db, session_id);
  if (!run) co_return std::unexpected(run.error().text());
  const std::string_view text = utf8::trim_white_space(run->final_message);
  // A reply of only white space counts as no answer.
  if (text.empty()) co_return std::unexpected(kNoTextContent);
  co_return AgentRunOutput{std::string(text), std::move(run->events), std::move(run->thread_id),
                           run->usage};
}

}  // namespace vv::codex_runtime
