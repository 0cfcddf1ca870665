/*
 * Runs a prompt in a chat session with no window driving it. `prepare_run_setup` copies the
 * settings and resolves the provider, model and child environment. `run_background_agent` then
 * prepares the workspace and reads the session's thread binding; with no thread it gathers recent
 * history. It then stores any attachment, builds the turn text, and ensures the session row
 * exists. After that it checks the usage budget, stores the user message, marks the session
 * running and awaits the headless run. On failure it emits an error; on success it replays the
 * events. Finally it stores the reply, sets the session idle and emits done.
 */
#include "codex_runtime/background_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "agent_core/usage_budget.hpp"
#include "codex_runtime/background_replay.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/headless_run.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/session_bindings.hpp"
#include "codex_runtime/thread_params.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fd_io.hpp"
#include "platform/folders.hpp"
#include "state/app_state.hpp"
#include "store/session_store.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::codex_runtime {

namespace fs = std::filesystem;

namespace {

std::unexpected<CodexServiceError> failed(std::string text) {
  return std::unexpected(CodexServiceError::failed(std::move(text)));
}

// History is at most 12 recent messages, each cut to 2000 characters.
constexpr std::size_t kHistoryMessages = 12;
constexpr std::size_t kHistoryChars = 2000;

bool blank(std::string_view text) {
  return utf8::trim_white_space(text).empty();
}

// Any MIME type not in the table gives "bin"; for example, "application/pdf" gets a generated name
// ending ".bin".
std::string_view mime_extension(std::string_view mime) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"image/png", "png"},  {"image/jpeg", "jpg"}, {"image/gif", "gif"}, {"image/webp", "webp"},
      {"audio/mpeg", "mp3"}, {"audio/wav", "wav"},  {"video/mp4", "mp4"}};
  for (const auto& [type, ext] : kTable) {
    if (type == mime) return ext;
  }
  return "bin";
}

// The last path component of a name (either separator), as the file name would be read.
std::string_view last_component(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Trailing separators are stripped first, so "a/b/" gives "b" and "dir\\" gives "dir". A name
  // made only of separators gives an empty component.
  auto slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Writes the attachment into the session's inbound-media folder (the error text otherwise) and
// hands back the attachment entry; the prompt gets its default when blank.
std::expected<ExecAttachment, std::string> store_inbound_attachment(
    const InboundAttachment& attachment, const std::string& session_id, std::string& prompt) {
  // The caller must ensure `attachment.data` is set; only the bytes are written, and the URL is
  // not fetched.
  auto data_folder = platform::roaming_data_dir();
  if (!data_folder) return std::unexpected("failed to resolve the application data folder");
  const fs::path folder = *data_folder / "inbound-media" / sanitize_file_component(session_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  std::string name;
  // When there is no file name, or it sanitizes to nothing, a generated name with the MIME type's
  // extension is used instead.
  if (attachment.file_name) name = sanitize_file_component(last_component(*attachment.file_name));
  if (name.empty()) {
    name = "attachment-" + new_uuid_v4() + "." + std::string(mime_extension(attachment.mime_type));
  }
  // A fresh UUID prefix keeps two attachments with the same name from overwriting each other in
  // the session's folder.
  const fs::path path = folder / (new_uuid_v4() + "-" + name);
  // A fresh name in the program's own folder: create it for this user only.
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(platform::os_error_text(errno));
  // On a failed write the descriptor is closed and the partial file removed, so no truncated file
  // stays behind.
  if (int error = platform::write_fd_all(fd.get(), *attachment.data); error != 0) {
    fd.reset();
    fs::remove(path, ec);
    return std::unexpected(platform::os_error_text(error));
  }
  fd.reset();
  // The prompt gets its default only after the file is stored, so a failed store leaves the prompt
  // untouched.
  if (blank(prompt)) prompt = kAttachmentOnlyPrompt;
  return ExecAttachment{utf8::to_valid(path.string()), name, attachment.mime_type};
}

// Returns the trimmed value, or the fallback when the value is absent or blank.
std::string option_or(const std::optional<std::string>& value, std::string_view fallback) {
  if (value && !blank(*value)) return std::string(utf8::trim_white_space(*value));
  return std::string(fallback);
}

}  // namespace

// For example, the text a"b followed by a newline gives Some("a\"b\n"). Input that does not decode
// into scalars even after being made valid yields an empty quoted body.
std::string optional_debug_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  auto scalars = utf8::scalars_of(utf8::to_valid(*value));
  for (char32_t c : scalars.value_or(std::u32string())) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || utf8::is_invisible_format(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          utf8::append_scalar(out, c);
        }
    }
  }
  return out + "\")";
}

// Each disallowed scalar, including a multi-byte one, becomes exactly one "_". For example, "my
// file?.txt" gives "my_file_.txt".
std::string sanitize_file_component(std::string_view text) {
  std::string out;
  auto scalars = utf8::scalars_of(utf8::to_valid(text));
  for (char32_t c : scalars.value_or(std::u32string())) {
    if (utf8::is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_') {
      utf8::append_scalar(out, c);
    } else {
      out += '_';
    }
  }
  return out;
}

// History lines are joined by single newlines as "role: content". Only the content and the prompt
// go through `neutralize_program_tags`.
std::string build_background_turn_text(std::string_view prompt, std::string_view channel,
                                       const std::vector<HistoryLine>& history,
                                       const std::optional<std::string>& background_context,
                                       std::string_view provider_id, std::string_view model_id) {
  std::string text = "<tormalind_runtime_instructions>\n" +
                     base_developer_instructions(provider_id, model_id) +
                     "\n</tormalind_runtime_instructions>";
  text += "\n\n<tormalind_channel>" + std::string(channel) + "</tormalind_channel>";
  if (!history.empty()) {
    text += "\n\n<tormalind_migrated_history>\n";
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (i > 0) text += "\n";
      text += history[i].role + ": " +
              neutralize_program_tags(utf8::take_scalars(history[i].content, kHistoryChars));
    }
    text += "\n</tormalind_migrated_history>";
  }
  if (background_context && !blank(*background_context)) {
    text += "\n\n<tormalind_background_context>\n" +
            std::string(utf8::trim_white_space(*background_context)) +
            "\n</tormalind_background_context>";
  }
  text += "\n\n" + neutralize_program_tags(prompt);
  return text;
}

// A missing app handle or an unregistered runtime gives `kRuntimeNotInitialized`. The settings are
// copied under their lock, and the lock is released before any provider work is awaited.
async::Task<std::expected<RunSetup, std::string>> prepare_run_setup(const state::AppState& state) {
  auto runtime = state.app_handle ? state.app_handle->states().get<CodexRuntime>()
                                  : std::shared_ptr<CodexRuntime>();
  if (!runtime) co_return std::unexpected(kRuntimeNotInitialized);
  store::Settings settings;
  {
    auto locked = co_await state.settings->lock();
    settings = *locked;
  }
  // The provider configuration is brought up to date before the provider is resolved from the
  // copied settings.
  if (auto ensured = co_await ensure_codex_provider_config(*runtime, settings); !ensured) {
    co_return std::unexpected(ensured.error().text());
  }
  auto resolved = resolve_codex_provider(settings, std::nullopt, std::nullopt, std::nullopt);
  if (!resolved) co_return std::unexpected(resolved.error());
  const auto usable = usable_providers(settings);
  // The child's environment is built with only the resolved provider's key variable.
  auto env = provider_environment(settings, usable,
                                  {provider_key_variable(usable, resolved->provider_id)});
  co_return RunSetup{*runtime, std::move(settings), std::move(*resolved), std::move(env)};
}

std::expected<void, std::string> prepare_run_workspace(const fs::path& folder,
                                                       std::string_view what) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) return {};
  return std::unexpected(std::string(what) + " '" + utf8::to_valid(folder.string()) +
                         "': " + platform::os_error_text(ec.value()));
}

async::Task<std::expected<AgentRunOutput, CodexServiceError>> run_background_agent(
    std::shared_ptr<state::AppState> state, std::string session_id, std::string prompt,
    std::string channel, BackgroundRunOptions options) {
  using Out = std::expected<AgentRunOutput, CodexServiceError>;
  auto setup = co_await prepare_run_setup(*state);
  if (!setup) co_return failed(std::move(setup.error()));
  const CodexRuntime& runtime = setup->runtime;
  const store::Settings& settings = setup->settings;
  const ResolvedProvider* resolved = &setup->provider;
  EventSink& sink = state->app_handle->events();
  {
    // Points the runtime's `usage_db` slot at the application's database before anything is run.
    auto slot = co_await runtime.usage_db->lock();
    *slot = state->db;
  }
  // An empty workspace path counts as absent and falls back to `workspace_root`.
  const fs::path workspace = options.workspace && !options.workspace->empty()
                                 ? *options.workspace
                                 : fs::path(settings.workspace_root);
  if (auto made = prepare_run_workspace(workspace, "failed to prepare background workspace");
      !made) {
    co_return failed(std::move(made.error()));
  }

  auto db = runtime_db(runtime);
  if (!db) co_return failed(db.error().text());
  auto binding = load_session_binding(*db, session_id);
  if (!binding) co_return failed(binding.error().text());
  std::optional<std::string> thread_id;
  // A bound thread already holds the conversation, so history is gathered only when there is none.
  if (*binding) thread_id = (*binding)->codex_thread_id;

  std::vector<HistoryLine> history;
  if (!thread_id) {
    auto conn = co_await state->db->lock();
    // Messages stored after the caller's own (those queued to run after it) are no history yet.
    auto recent = options.stored_user_message_id
                      ? store::db_recent_messages_through(
                            *conn, session_id, *options.stored_user_message_id, kHistoryMessages)
                      : store::db_recent_messages(*conn, session_id, kHistoryMessages);
    // A failed history read is not an error; the turn simply goes without history.
    if (recent) {
      for (auto& m : *recent) history.push_back({std::move(m.role), std::move(m.content)});
    }
  }

  std::vector<ExecAttachment> attachments;
  if (options.attachment) {
    const InboundAttachment& a = *options.attachment;
    // Without bytes, the attachment becomes a hint line in the prompt. Its name and URL appear in
    // debug form, so control or invisible characters in them show escaped.
    if (!a.data) {
      prompt += "\n\n[IM 附件线索：类型=" + a.mime_type +
                "，文件名=" + optional_debug_text(a.file_name) +
                "，URL=" + optional_debug_text(a.url) + "]";
    } else {
      auto stored = store_inbound_attachment(a, session_id, prompt);
      // A failed attachment store fails the run before any session row or message is written.
      if (!stored) co_return failed(std::move(stored.error()));
      attachments.push_back(std::move(*stored));
    }
  }
  const std::optional<std::string> context_json =
      build_turn_context_json(std::nullopt, std::nullopt, attachments);
  const std::string turn_text = build_background_turn_text(
      prompt, channel, history, options.background_context, resolved->provider_id, resolved->model);

  {
    auto conn = co_await state->db->lock();
    // Looked at under the lock of the session's insert: whoever raises the flag before
    // removing the session's rows never sees them made again.
    if (options.cancel && options.cancel->load()) {
      co_return std::unexpected(CodexServiceError::cancelled());
    }
    auto ensured = store::db_ensure_session(*conn, session_id, option_or(options.title, session_id),
                                            option_or(options.source, channel));
    if (!ensured) co_return failed(ensured.error().text());
  }
  if (auto allowed = co_await agent_core::check_usage_budget(*state, session_id); !allowed) {
    co_return failed(std::move(allowed.error()));
  }
  {
    auto conn = co_await state->db->lock();
    // The flag is checked again because it may have been raised while the budget check was
    // awaited.
    if (options.cancel && options.cancel->load()) {
      co_return std::unexpected(CodexServiceError::cancelled());
    }
    // The duplicate check is true only when the newest stored message is a user message with
    // exactly this prompt. The flag is passed on to `store_user_message_context`.
    bool duplicate = false;
    if (auto newest = store::db_recent_messages(*conn, session_id, 1); newest && !newest->empty()) {
      duplicate = newest->back().role == "user" && newest->back().content == prompt;
    }
    // A message the caller stored already only receives the context, and only when there is
    // context to add.
    if (options.stored_user_message_id) {
      if (context_json) {
        auto updated = store::db_set_message_context(
            *conn, session_id, *options.stored_user_message_id, *context_json);
        if (!updated) co_return failed(updated.error().text());
      }
    } else if (!blank(prompt) || !attachments.empty()) {
      auto stored = store_user_message_context(*conn, session_id, prompt, context_json, duplicate);
      if (!stored) co_return failed(std::move(stored.error()));
    }
    // The running status is set in the same lock group as the message, before the run starts.
    auto running = store::db_set_session_status(*conn, session_id, "running");
    if (!running) co_return failed(running.error().text());
  }

  ExecRequest request;
  request.cwd = workspace;
  request.provider = resolved->provider_id;
  request.model = resolved->model;
  request.prompt = turn_text;
  request.attachments = attachments;
  request.thread_id = thread_id;
  request.env = setup->env;
  // Entries in the options' environment override same-named entries from the setup.
  for (auto& [name, value] : options.env) request.env[name] = std::move(value);
  request.allow_outside_workspace =
      options.allow_outside_workspace.value_or(settings.allow_outside_workspace);
  request.permission_level = options.permission_level.value_or(
      default_permission_level(settings.confirm_shell_commands, settings.confirm_file_writes));
  // No database lock is held while the headless run is awaited.
  auto run = co_await run_headless_exec(runtime, session_id, std::move(request),
                                        std::move(options.events_sender), options.cancel);

  if (!run) {
    const std::string failure = run.error().text();
    // A run refused because the session's turn is still going leaves that turn's session
    // status and its "done" to that turn.
    const bool refused = run.error().kind() == CodexServiceError::Kind::kTurnAlreadyActive;
    if (!refused) {
      auto conn = co_await state->db->lock();
      (void)store::db_set_session_status(*conn, session_id, "idle");
    }
    // The error event is emitted even for a refused run; only the idle status and done are left to
    // the active turn.
    emit_background_event(sink, session_id, options.extra_event,
                          store::agent_event::Error{failure});
    if (!refused) (void)store::emit_im_session_done(sink, session_id);
    co_return std::unexpected(std::move(run.error()));
  }

  replay_exec_events(sink, run->events, run->usage, session_id, options.extra_event);
  // A blank final message is replaced by `kNoReplyText`, and that replacement is both stored and
  // returned.
  const std::string reply = blank(run->final_message) ? kNoReplyText : run->final_message;
  std::optional<std::string> store_failure;
  {
    auto conn = co_await state->db->lock();
    auto appended = store::db_append_message(*conn, session_id, "assistant", reply, std::nullopt,
                                             std::nullopt, std::nullopt);
    // A store failure is remembered rather than returned at once, so the idle status and done
    // still happen.
    if (!appended) store_failure = appended.error().text();
    // The session goes back to idle even when the reply could not be stored.
    auto idle = store::db_set_session_status(*conn, session_id, "idle");
    if (!idle && !store_failure) store_failure = idle.error().text();
  }
  (void)store::emit_im_session_done(sink, session_id);
  // A run that succeeded but whose reply or status could not be stored is reported as failed,
  // after done has been emitted.
  if (store_failure) co_return failed(std::move(*store_failure));
  co_return Out(
      AgentRunOutput{reply, std::move(run->events), std::move(run->thread_id), run->usage});
}

}  // namespace vv::codex_runtime
