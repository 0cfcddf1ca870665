/*
 * Drives the runtime's app server for a chat turn: starting it, resuming or starting a thread, and
 * starting a turn. Each call is raced against the runtime's request timeout and the turn's cancel
 * flag. Each public call builds its JSON params from the TurnRequest and wraps the request in
 * request_work or start_work, so failures become GuardedFailure values. It then hands the request
 * to guarded, which runs race and turns a lost race into a timed-out or cancelled failure.
 * thread_settings feeds both the thread and the turn params, so approval and sandbox agree.
 */
#include "chat/runtime_calls.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>

#include "codex_runtime/client.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/thread_params.hpp"

namespace vv::chat {

namespace cr = codex_runtime;

namespace {

enum class RaceEnd { kWork, kLimit, kCancel };

async::Task<void> watch_cancel(platform::Clock& clock, std::shared_ptr<cr::TurnState> token) {
  for (;;) {
    // The flag is read before the first sleep, so a token that is already cancelled ends the watch
    // at once; otherwise cancellation is noticed up to one kCancelPollInterval late.
    if (token->cancelled.load()) co_return;
    co_await clock.sleep_for(kCancelPollInterval);
  }
}

// The work's own exception must not count as a finished branch that lost.
async::Task<void> catching(async::Task<void> work, std::exception_ptr& error) {
  try {
    co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
}

// Whichever of the work, the limit and the cancel flag comes first; the others are dropped.
async::Task<RaceEnd> race(platform::Clock& clock, async::Duration limit,
                          std::shared_ptr<cr::TurnState> token, async::Task<void> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  // error lives in this frame, which stays suspended until any completes, while catching writes to
  // it when the work throws.
  std::exception_ptr error;
  auto guarded_work = catching(std::move(work), error);
  auto limit_sleep = clock.sleep_for(limit);
  auto cancel = watch_cancel(clock, std::move(token));
  auto work_or_limit = std::move(guarded_work) || std::move(limit_sleep);
  auto any = std::move(work_or_limit) || std::move(cancel);
  // The winner's index follows the order the branches were joined: 0 is the work, 1 the limit, and
  // any later index the cancel watch.
  auto winner = co_await std::move(any);
  // A branch that lost was cancelled; only the work's own failure counts.
  if (winner.index() == 0 && error) std::rethrow_exception(error);
  switch (winner.index()) {
    case 0:
      co_return RaceEnd::kWork;
    case 1:
      co_return RaceEnd::kLimit;
    default:
      co_return RaceEnd::kCancel;
  }
}

template <class T>
async::Task<Guarded<T>> guarded(const cr::CodexRuntime& runtime,
                                std::shared_ptr<cr::TurnState> token,
                                async::Task<Guarded<T>> work) {
  std::optional<Guarded<T>> out;
  // The body stores the work's Guarded value in out, a local of this frame that outlives the race,
  // so failures the work reports as values (kRequest) pass through unchanged.
  auto body = [](async::Task<Guarded<T>> t, std::optional<Guarded<T>>& o) -> async::Task<void> {
    o.emplace(co_await std::move(t));
  }(std::move(work), out);
  const RaceEnd end =
      co_await race(*runtime.clock, runtime.request_timeout, std::move(token), std::move(body));
  if (end == RaceEnd::kWork && out) co_return std::move(*out);
  GuardedFailure failure;
  // A limit or cancel win discards any result; failure.error stays empty, so service_error answers
  // the fixed time-out or cancel error.
  failure.kind =
      end == RaceEnd::kCancel ? GuardedFailure::Kind::kCancelled : GuardedFailure::Kind::kTimedOut;
  co_return std::unexpected(std::move(failure));
}

async::Task<Guarded<std::shared_ptr<cr::AppServerClient>>> start_work(cr::CodexRuntime runtime) {
  auto started = co_await cr::start_app_server(std::move(runtime));
  if (!started) {
    co_return std::unexpected(GuardedFailure{GuardedFailure::Kind::kRequest, started.error()});
  }
  co_return std::move(*started);
}

async::Task<Guarded<nlohmann::json>> request_work(std::shared_ptr<cr::AppServerClient> client,
                                                  std::string method, nlohmann::json params) {
  auto answer =
      co_await cr::app_server_request(client->transport, std::move(method), std::move(params));
  // A failed request becomes kRequest carrying the app server's error, which is_rpc_error later
  // inspects.
  if (!answer) {
    co_return std::unexpected(GuardedFailure{GuardedFailure::Kind::kRequest,
                                             cr::CodexServiceError::app_server(answer.error())});
  }
  co_return std::move(*answer);
}

cr::ThreadSettings thread_settings(const TurnRequest& request) {
  cr::ThreadSettings settings;
  settings.workspace = request.workspace;
  settings.provider_id = request.provider_id;
  settings.model_id = request.model;
  // An empty text leaves developer_instructions at the settings' default.
  if (!request.developer_instructions.empty()) {
    settings.developer_instructions = request.developer_instructions;
  }
  settings.indices = {.approval = static_cast<std::uint8_t>(request.permission),
                      .sandbox = request.sandbox};
  return settings;
}

}  // namespace

bool GuardedFailure::is_rpc_error() const {
  // Only a request failure with a stored error whose client error is of kind kRpc counts;
  // time-outs and cancels never do.
  return kind == Kind::kRequest && error && error->client_error() != nullptr &&
         error->client_error()->kind() == cr::AppServerClientError::Kind::kRpc;
}

cr::CodexServiceError GuardedFailure::service_error() const {
  switch (kind) {
    case Kind::kTimedOut:
      return cr::CodexServiceError::startup_timeout();
    case Kind::kCancelled:
      return cr::CodexServiceError::cancelled();
    case Kind::kRequest:
      break;
  }
  // A kRequest failure without a stored error falls back to the start time-out error; a time-out
  // of any guarded call, not only the start, maps to startup_timeout.
  return error ? *error : cr::CodexServiceError::startup_timeout();
}

nlohmann::json resume_thread_params(const std::string& thread_id, const TurnRequest& request) {
  return cr::build_thread_resume_params(thread_id, thread_settings(request));
}

nlohmann::json start_thread_params(const TurnRequest& request) {
  return cr::build_thread_params(thread_settings(request));
}

nlohmann::json start_turn_params(const std::string& thread_id, const TurnRequest& request) {
  nlohmann::json input = nlohmann::json::array();
  input.push_back({{"type", "text"}, {"text", request.text}});
  // Example: attachments a.png (image/png) and notes.md (text/markdown) give input [text,
  // localImage a.png, mention notes.md]; only the MIME prefix "image/" decides.
  for (const auto& a : request.attachments) {
    if (a.mime_type.starts_with("image/")) {
      input.push_back({{"type", "localImage"}, {"path", a.path}});
    } else {
      input.push_back({{"type", "mention"}, {"name", a.name}, {"path", a.path}});
    }
  }
  // These are the same thread_settings indices as the thread params use, so the turn's approval
  // and sandbox texts match the thread's.
  const auto indices = thread_settings(request).indices;
  return {{"threadId", thread_id},
          {"input", std::move(input)},
          {"approvalPolicy", cr::approval_policy_text(indices.approval)},
          {"cwd", request.workspace},
          {"sandbox", cr::sandbox_mode_text(indices.sandbox)},
          {"model", request.model}};
}

async::Task<Guarded<std::shared_ptr<cr::AppServerClient>>> ensure_app_server(
    cr::CodexRuntime runtime, std::shared_ptr<cr::TurnState> token) {
  // runtime is copied into start_work, not moved, because guarded still reads its clock and
  // request_timeout.
  auto work = start_work(runtime);
  co_return co_await guarded(runtime, std::move(token), std::move(work));
}

async::Task<Guarded<nlohmann::json>> resume_thread(cr::CodexRuntime runtime,
                                                   std::shared_ptr<cr::AppServerClient> client,
                                                   std::shared_ptr<cr::TurnState> token,
                                                   std::string thread_id,
                                                   const TurnRequest& request) {
  // request is held by reference and read here, so the caller's TurnRequest must live until these
  // params are built.
  auto work =
      request_work(std::move(client), "thread/resume", resume_thread_params(thread_id, request));
  co_return co_await guarded(runtime, std::move(token), std::move(work));
}

async::Task<Guarded<nlohmann::json>> start_thread(cr::CodexRuntime runtime,
                                                  std::shared_ptr<cr::AppServerClient> client,
                                                  std::shared_ptr<cr::TurnState> token,
                                                  const TurnRequest& request) {
  auto work = request_work(std::move(client), "thread/start", start_thread_params(request));
  co_return co_await guarded(runtime, std::move(token), std::move(work));
}

async::Task<Guarded<nlohmann::json>> start_turn(cr::CodexRuntime runtime,
                                                std::shared_ptr<cr::AppServerClient> client,
                                                std::shared_ptr<cr::TurnState> token,
                                                std::string thread_id, const TurnRequest& request) {
  auto work = request_work(std::move(client), "turn/start", start_turn_params(thread_id, request));
  co_return co_await guarded(runtime, std::move(token), std::move(work));
}

}  // namespace vv::chat
