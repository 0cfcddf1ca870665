/*
 * Builds the runtime diagnostic. It gets an app-server client: started through the guarded call
 * when `start` is true, otherwise whatever client is currently held, which may be none. It then
 * counts the session bindings in the runtime database and copies versions, paths, the client's
 * user agent and its error-output tail. Last, it removes configured credentials from every text
 * field. A failed start or binding-store read ends the call with that error's text; a missing
 * client does not.
 */
#include "chat/runtime_diagnostic.hpp"

#include <deque>
#include <string>
#include <vector>

#include "chat/log_tail.hpp"
#include "chat/runtime_calls.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/session_bindings.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "config/app_config.hpp"
#include "desktop/diagnostics_export.hpp"

namespace vv::chat {

namespace cr = codex_runtime;

async::Task<ChatResult<RuntimeDiagnostic>> codex_runtime_diagnostic(
    std::shared_ptr<state::AppState> state, std::shared_ptr<cr::CodexRuntime> runtime,
    std::optional<bool> start) {
  std::shared_ptr<cr::AppServerClient> client;
  if (start.value_or(false)) {
    // Nobody cancels a diagnostic start: the token only satisfies the guarded call.
    auto token = std::make_shared<cr::TurnState>();
    auto start_task = ensure_app_server(*runtime, std::move(token));
    auto started = co_await std::move(start_task);
    if (!started) co_return chat_fail(started.error().service_error().text());
    client = std::move(*started);
  } else {
    client = co_await cr::current_app_server(*runtime);
  }

  auto db = cr::runtime_db(*runtime);
  if (!db) co_return chat_fail(db.error().text());
  auto mapped = cr::count_session_bindings(*db);
  if (!mapped) co_return chat_fail(mapped.error().text());

  RuntimeDiagnostic out;
  // False when no start was asked and no app-server is held; the client-derived fields then stay
  // unset.
  out.running = client != nullptr;
  out.display_version = std::string(config::kVersion);
  out.package_version = out.display_version;
  out.target_codex_version = std::string(cr::kPinnedCodexVersion);
  out.codex_home = runtime->codex_home.string();
  out.mapped_sessions = static_cast<std::uint64_t>(*mapped);
  if (client) {
    out.executable = client->executable.string();
    const auto& init = client->initialize_result;
    if (init.is_object()) {
      auto agent = init.find("userAgent");
      if (agent != init.end() && agent->is_string()) out.user_agent = agent->get<std::string>();
    }
    // Left unset without a string userAgent; otherwise true when the pinned version text appears
    // anywhere in it.
    if (out.user_agent) {
      out.version_matches_target =
          out.user_agent->find(cr::kPinnedCodexVersion) != std::string::npos;
    }
    if (client->stderr_tail) {
      // The tail buffer's lock lasts only to the end of this block, while its lines are copied.
      auto tail = co_await client->stderr_tail->lock();
      out.stderr_tail.assign(tail->begin(), tail->end());
    }
  }

  // Redaction runs after every field is filled, so the copied tail lines are scrubbed too.
  const auto secrets = co_await configured_secrets(*state);
  auto scrub = [&](std::string& text) {
    text = desktop::redact_configured_credentials(std::move(text), secrets);
  };
  scrub(out.codex_home);
  if (out.executable) scrub(*out.executable);
  if (out.user_agent) scrub(*out.user_agent);
  for (auto& line : out.stderr_tail) scrub(line);
  co_return out;
}

}  // namespace vv::chat
