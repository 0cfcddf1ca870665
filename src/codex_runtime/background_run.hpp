// Agent work in a chat session without a chat window driving it (IM messages, scheduled
// tasks, pools, heartbeats, debug scenarios, phone tasks): one headless run for the session,
// with the user message, the session status, the replay of the run's events once it ended,
// and the assistant's reply stored.
//
// `run_background_agent` is awaited by its caller; nothing of it runs detached. It takes the
// settings lock once to copy them, the `usage_db` slot once, and the main database lock for
// short groups of statements, never across the headless run; events are emitted with no lock
// held. Failures come back as the runtime's error: its kind to branch on, its text to show.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/channel.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/exec_child.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/turn_context.hpp"
#include "store/settings/settings.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::codex_runtime {

// One file received from an IM channel.
struct InboundAttachment {
  std::string mime_type;
  std::optional<std::string> url;
  std::optional<std::string> data;  // the file's bytes
  std::optional<std::string> file_name;
};

struct BackgroundRunOptions {
  std::optional<InboundAttachment> attachment;
  std::optional<std::string> title;   // of a session row the run creates
  std::optional<std::string> source;  // of a session row the run creates; default the channel
  std::optional<std::filesystem::path> workspace;  // default the settings' workspace_root
  std::optional<std::string> background_context;
  std::optional<std::string> extra_event;  // every agent event is emitted under it too
  std::map<std::string, std::string> env;
  std::optional<async::Sender<nlohmann::json>> events_sender;
  std::optional<bool> allow_outside_workspace;
  std::optional<PermissionLevel> permission_level;
  // The caller stored the prompt already as this user message of the session: the run only
  // adds the attachment context to it.
  std::optional<std::string> stored_user_message_id;
  // The run's cancel flag, when its caller registers the run under a key of its own. Raised
  // before the session row is made, the run stores nothing and starts no child.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// What a background run or a transient turn hands back.
struct AgentRunOutput {
  std::string text;
  std::vector<nlohmann::json> events;
  std::optional<std::string> thread_id;
  CodexExecUsage usage;
};

struct HistoryLine {
  std::string role;
  std::string content;
};

inline constexpr const char* kRuntimeNotInitialized = "Codex runtime is not initialized";
inline constexpr const char* kNoReplyText = "（Codex 未返回文本内容）";
inline constexpr const char* kAttachmentOnlyPrompt = "请处理用户通过 IM 发送的附件。";

// The turn text: the runtime instructions, the channel, the migrated history (when any), the
// background context (when not blank), then the prompt, joined by blank lines. Text that
// comes from outside (the prompt and the history) cannot open or close the program's tags.
std::string build_background_turn_text(std::string_view prompt, std::string_view channel,
                                       const std::vector<HistoryLine>& history,
                                       const std::optional<std::string>& background_context,
                                       std::string_view provider_id, std::string_view model_id);

// An optional text in its debug form: "None", or "Some(" + the text quoted + ")" with quotes,
// backslashes, control characters and invisible format characters (zero-width, bidirectional
// controls, byte order mark, line and paragraph separators) escaped, so that what reaches the
// agent's prompt reads as the user sees it.
std::string optional_debug_text(const std::optional<std::string>& value);

// Every character that is not a letter or digit of any script, "-", "." or "_" becomes "_".
std::string sanitize_file_component(std::string_view text);

// What background runs and transient turns settle first: the runtime registered with the shell,
// a copy of the settings, the provider tables brought up to date, the provider and model the
// settings name and the environment of the run's child (that provider's key alone). The error
// is the text the run fails with.
struct RunSetup {
  CodexRuntime runtime;
  store::Settings settings;
  ResolvedProvider provider;
  std::map<std::string, std::string> env;
};
[[nodiscard]] async::Task<std::expected<RunSetup, std::string>> prepare_run_setup(
    const state::AppState& state);

// Creates the run's folder with its parents. Error: `what` + " '" + path + "': " + the
// operating system's text.
[[nodiscard]] std::expected<void, std::string> prepare_run_workspace(
    const std::filesystem::path& folder, std::string_view what);

// Runs the prompt in the session. See the header comment for what it stores and emits.
[[nodiscard]] async::Task<std::expected<AgentRunOutput, CodexServiceError>> run_background_agent(
    std::shared_ptr<state::AppState> state, std::string session_id, std::string prompt,
    std::string channel, BackgroundRunOptions options = {});

}  // namespace vv::codex_runtime
