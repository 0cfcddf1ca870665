#include "codex_runtime/transient_turn.hpp"

#include "codex_runtime/config_home.hpp"
#include "codex_runtime/headless_run.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/session_bindings.hpp"
#include "platform/atomic_file.hpp"
#include "state/app_state.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::codex_runtime {

namespace fs = std::filesystem;

async::Task<std::expected<AgentRunOutput, std::string>> run_transient_codex_turn(
    std::shared_ptr<state::AppState> state, std::optional<std::string> background_context,
    std::string prompt) {
  auto runtime_state = state->app_handle ? state->app_handle->states().get<CodexRuntime>()
                                         : std::shared_ptr<CodexRuntime>();
  if (!runtime_state) co_return std::unexpected(kRuntimeNotInitialized);
  const CodexRuntime runtime = *runtime_state;
  store::Settings settings;
  {
    auto locked = co_await state->settings->lock();
    settings = *locked;
  }
  if (auto ensured = co_await ensure_codex_provider_config(runtime, settings); !ensured) {
    co_return std::unexpected(ensured.error().text());
  }
  auto resolved = resolve_codex_provider(settings, std::nullopt, std::nullopt, std::nullopt);
  if (!resolved) co_return std::unexpected(resolved.error());
  const fs::path workspace(settings.workspace_root);
  {
    std::error_code ec;
    fs::create_directories(workspace, ec);
    if (ec) {
      co_return std::unexpected("failed to prepare transient Codex workspace '" +
                                utf8::to_valid(workspace.string()) +
                                "': " + platform::os_error_text(ec.value()));
    }
  }
  const std::string session_id = "transient_" + new_uuid_v4();

  ExecRequest request;
  request.cwd = workspace;
  request.provider = resolved->provider_id;
  request.model = resolved->model;
  request.prompt = build_background_turn_text(prompt, "internal", {}, background_context,
                                              resolved->provider_id, resolved->model);
  request.allow_outside_workspace = false;
  request.permission_level = PermissionLevel::kRestricted;
  auto run = co_await run_headless_exec(runtime, session_id, std::move(request));

  if (auto db = runtime_db(runtime)) (void)delete_session_binding(*db, session_id);
  if (!run) co_return std::unexpected(run.error().text());
  const std::string_view text = utf8::trim_white_space(run->final_message);
  if (text.empty()) co_return std::unexpected(kNoTextContent);
  co_return AgentRunOutput{std::string(text), std::move(run->events), std::move(run->thread_id),
                           run->usage};
}

}  // namespace vv::codex_runtime
