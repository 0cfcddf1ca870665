// The runtime started once more, in "exec" mode, for exactly one headless turn: its command
// line, the turn text on its standard input, its JSON event stream and standard error, the
// wait with cancellation and the run's safety limit, and the confirmation that nothing it
// started can still write into the workspace.
//
// The output reader and the standard-error collector start before the turn text is written
// (the writer runs beside them), so a child that fills its output before reading its input
// cannot deadlock the run, and the safety limit covers the whole run. Every wait after the
// child left the wait loop is bounded (`ExecLimits`); all of them are on the given clock.
// `run_codex_exec` is awaited inside a runtime task; its helper tasks never outlive it except
// when cut off (they then end at their next wait).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "codex_runtime/exec_limits.hpp"
#include "codex_runtime/turn_context.hpp"

namespace vv::platform {
class Clock;
class ChildProcess;
}  // namespace vv::platform

namespace vv::codex_runtime {

// One headless turn as its caller describes it.
struct ExecRequest {
  std::filesystem::path cwd;
  std::string provider;
  std::string model;
  std::string prompt;
  std::vector<ExecAttachment> attachments;
  std::optional<std::string> thread_id;
  // The child's variables: its provider's key and what the caller adds.
  std::map<std::string, std::string> env;
  bool allow_outside_workspace = false;
  PermissionLevel permission_level = PermissionLevel::kDefault;
};

struct CodexExecUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const CodexExecUsage&) const = default;
};

struct CodexExecResult {
  std::optional<std::string> thread_id;  // of the last "thread.started"
  std::string final_message;             // of the last completed agent message
  CodexExecUsage usage;
  std::vector<nlohmann::json> events;  // every output line that parsed as JSON, in order
  std::string stderr_text;             // lines joined by "\n"; empty when collecting failed
};

class [[nodiscard]] CodexExecError {
 public:
  enum class Kind {
    kStart,
    kMissingStdin,
    kMissingStdout,
    kMissingStderr,
    kIo,
    kCancelled,
    kTimeout,
    kNoAnswer,
    kFailed,
    kPartial,
  };

  static CodexExecError start(std::string os_error) { return {Kind::kStart, std::move(os_error)}; }
  static CodexExecError missing(Kind pipe) { return {pipe, {}}; }
  static CodexExecError io(std::string error) { return {Kind::kIo, std::move(error)}; }
  static CodexExecError cancelled() { return {Kind::kCancelled, {}}; }
  static CodexExecError timeout() { return {Kind::kTimeout, {}}; }
  // The turn waited for its model provider past the run's silence limit; `text` says so.
  static CodexExecError no_answer(std::string text) { return {Kind::kNoAnswer, std::move(text)}; }
  static CodexExecError failed(std::optional<int> code, std::string stderr_text);
  // A run whose child was started and read: what was read, and whether the child and every
  // writer it started are confirmed stopped.
  static CodexExecError partial(CodexExecError cause, CodexExecResult result, bool writers_stopped);

  Kind kind() const { return kind_; }
  std::optional<int> exit_code() const { return code_; }
  // For kPartial: the cause, the result read so far, and the writers' state.
  const CodexExecError* cause() const { return cause_.get(); }
  const CodexExecResult* result() const { return result_.get(); }
  bool writers_stopped() const { return writers_stopped_; }
  std::string text() const;

  // For kPartial with unconfirmed writers: the child, kept so that its tree can be stopped
  // (and confirmed) later.
  std::shared_ptr<platform::ChildProcess> unconfirmed_child;

 private:
  CodexExecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  // OS/I-O text, the text of kNoAnswer, or for kFailed the runtime's reason and standard error
  std::string detail_;
  std::optional<int> code_;
  std::shared_ptr<CodexExecError> cause_;
  std::shared_ptr<CodexExecResult> result_;
  bool writers_stopped_ = false;
};

inline constexpr const char* kExecWritersUnconfirmed = "could not confirm exec writer termination";
inline constexpr const char* kExecOutputOpen = "exec output did not close";

// The arguments after the executable.
std::vector<std::string> exec_arguments(const ExecRequest& request);

// What the child reads on its standard input: the prompt, and the non-image attachments
// listed after it.
std::string exec_turn_text(const ExecRequest& request);

struct ExecChildSetup {
  std::filesystem::path executable;
  std::filesystem::path codex_home;
  std::map<std::string, std::string> env;  // merged by the caller; wins over CODEX_HOME
  std::shared_ptr<std::atomic<bool>> cancel;
  // Receives every JSON value of the output as it arrives; dropped when the output ends.
  std::optional<async::Sender<nlohmann::json>> events;
  ExecLimits limits;
};

// Runs the child for the request. Errors before the readers start come back as they are;
// every later failure is `Partial` with the result read so far.
[[nodiscard]] async::Task<std::expected<CodexExecResult, CodexExecError>> run_codex_exec(
    async::Runtime& runtime, platform::Clock& clock, ExecChildSetup setup, ExecRequest request);

}  // namespace vv::codex_runtime
