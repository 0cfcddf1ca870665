/*
 * Checks that each error built from the service error's factories renders the exact user-facing
 * message through text(). A wrapped error shows its outer prefix, a colon and space, then the
 * inner error's own text, so nesting can be checked as well as leaf errors.
 */
#include "codex_runtime/codex_runtime_error.hpp"

#include <gtest/gtest.h>

namespace vv::codex_runtime {
namespace {

// Table-driven: each pair holds an error value and the full string it must display, and a mismatch
// prints both strings.
TEST(CodexRuntimeError, DisplayTexts) {
  using S = CodexServiceError;
  using A = AppServerStartError;
  using C = AppServerClientError;
  // Wrappers stack their prefixes. For example, process(initialize(timeout())) gives the
  // initialization prefix, then ": ", then "app-server RPC timed out". The rpc case prints its
  // JSON payload compactly, with keys in order: {"code":-1,"message":"x"}.
  const std::pair<S, std::string> cases[] = {
      {S::process(A::version_mismatch("0.156.1", "unknown")),
       "Codex version mismatch: expected 0.156.1, found unknown"},
      {S::process(A::initialize(C::timeout())),
       "Codex app-server initialization failed: app-server RPC timed out"},
      {S::app_server(C::rpc({{"code", -1}, {"message", "x"}})),
       "Codex app-server request failed: app-server RPC error: {\"code\":-1,\"message\":\"x\"}"},
      {S::process(A::stop("could not confirm Codex process-tree termination")),
       "failed to stop Codex app-server: could not confirm Codex process-tree termination"},
      {S::process(A::executable_not_found()),
       "Codex executable was not found; set ONDRELLE_CODEX_PATH to its path"},
      {S::process(A::start("No such file or directory")),
       "failed to start Codex app-server: No such file or directory"},
      {S::process(A::version_check("Permission denied")),
       "failed to inspect Codex version: Permission denied"},
      {S::process(A::missing_pipe("stdout")), "Codex app-server did not expose stdout"},
      {S::process(A::prepare_home("Permission denied")),
       "failed to prepare CODEX_HOME: Permission denied"},
      {S::session_map(SessionMapError::lock_poisoned()), "Codex session map lock was poisoned"},
      {S::session_map(SessionMapError::database("disk I/O error")),
       "Codex session map database error: disk I/O error"},
      {S::app_server(C::transport_closed()),
       "Codex app-server request failed: app-server transport closed"},
      {S::app_server(C::transport("Bad file descriptor")),
       "Codex app-server request failed: app-server transport error: Bad file descriptor"},
      {S::app_server(C::encode("invalid UTF-8")),
       "Codex app-server request failed: failed to encode app-server request: invalid UTF-8"},
      {S::missing_response_id("turn.id"), "Codex app-server response did not include turn.id"},
      {S::prepare_config("No space left on device"),
       "failed to prepare Codex provider config: No space left on device"},
      {S::approval_not_found(), "Codex approval request was not found or expired"},
      {S::turn_already_active(), "session already has an active Codex turn"},
      {S::cancelled(), "Codex turn was cancelled"},
      {S::update_pending(), "waiting for updater installation"},
      {S::startup_timeout(), "Codex startup RPC timed out"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every mismatching case is reported in one run instead of
  // stopping at the first.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace vv::codex_runtime
