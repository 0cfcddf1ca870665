/*
 * Finds the runtime executable, checks it against the pinned version, and starts it as an app
 * server that talks over stdio. launch_app_server spawns the child and gives stderr to a detached
 * task that keeps a bounded tail and logs redacted lines. It gives stdout and stdin to the message
 * reader, then completes the initialize handshake. start_app_server keeps one client in the
 * runtime's locked slot, reusing it while its process lives and launching a new one after it
 * exits. Each launch gets a fresh generation number, followed by a dispatch task.
 */
#include "codex_runtime/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>

#include "codex_runtime/dispatch.hpp"
#include "codex_runtime/redaction.hpp"
#include "codex_runtime/runtime_command.hpp"
#include "platform/folders.hpp"
#include "platform/runtime_tools.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::codex_runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "ondrelle_tormalind_lib::codex_runtime::app_server";
constexpr const char* kExecutableName = "codex";
constexpr const char* kNpmPlatformPackage = "codex-linux-x64";
constexpr const char* kNpmTargetTriple = "x86_64-unknown-linux-musl";

// Shared by every launch in the process; the first client gets generation 1.
std::atomic<std::uint64_t> generation_counter{0};

// Filesystem errors count as no file; anything that exists and is not a directory passes.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Returns the first whitespace-separated word that starts with a digit, so "tool 1.2.3\n" gives
// "1.2.3". Text with no such word gives an empty string.
std::string first_version_word(const std::string& text) {
  std::size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !blank(text[end])) ++end;
    if (end > i && text[i] >= '0' && text[i] <= '9') return text.substr(i, end - i);
    i = end;
  }
  return {};
}

}  // namespace

std::vector<std::string> runtime_credentials(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    // Only the values of *_API_KEY variables that are long enough to redact are collected.
    if (name.ends_with("_API_KEY") && long_enough_to_redact(value)) out.push_back(value);
  }
  // Longest first, so a key that contains a shorter one is replaced whole before the shorter one
  // could cut it into pieces that stay visible.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

log::Level runtime_line_level(std::string_view line) {
  static constexpr std::pair<std::string_view, log::Level> kWords[] = {
      {"ERROR", log::Level::kError}, {"WARN", log::Level::kWarn},   {"INFO", log::Level::kInfo},
      {"DEBUG", log::Level::kDebug}, {"TRACE", log::Level::kTrace},
  };
  // "2026-01-01T00:00:00.000000Z  WARN target: message", or the level word alone first.
  std::size_t at = 0;
  // Looks at most at the first two words: the level either comes first or comes second after a
  // word beginning with a digit. "  INFO x" gives info, while "foo ERROR" and an empty line both
  // fall through to warn.
  for (int word = 0; word < 2; ++word) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    const std::string_view token = line.substr(at, end - at);
    for (const auto& [name, level] : kWords) {
      if (token == name) return level;
    }
    // Only a time stamp may stand before the level word.
    if (token.empty() || token[0] < '0' || token[0] > '9') break;
    at = end;
  }
  return log::Level::kWarn;
}

std::string redact_runtime_stderr_line(std::string line, const std::vector<std::string>& secrets) {
  // Exact credentials are replaced first, then redact_text runs over the result.
  for (const auto& secret : secrets)
    line = util::replace_all(std::move(line), secret, "[REDACTED]");
  return redact_text(line);
}

std::expected<fs::path, AppServerStartError> locate_codex_executable(
    const std::optional<fs::path>& override_path) {
  // An explicit path is the only one tried; if it is not a file, no search is made.
  if (override_path) {
    if (is_file(*override_path)) return *override_path;
    return std::unexpected(AppServerStartError::executable_not_found());
  }
  // Candidates in order are CODEX_PATH, beside the running program and its resource folders, the
  // parent folder's Resources, the npm vendor binary under the working directory, then each PATH
  // entry. The first existing file wins.
  std::vector<fs::path> candidates;
  if (const char* env = std::getenv("CODEX_PATH")) candidates.emplace_back(env);
  if (auto exe = platform::running_program()) {
    fs::path f = exe->parent_path();
    candidates.push_back(f / kExecutableName);
    candidates.push_back(f / "resources" / kExecutableName);
    candidates.push_back(f / "resources" / "codex" / kExecutableName);
    if (f.has_parent_path() && f.parent_path() != f) {
      fs::path p = f.parent_path();
      candidates.push_back(p / "Resources" / kExecutableName);
      candidates.push_back(p / "Resources" / "resources" / "codex" / kExecutableName);
    }
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    candidates.push_back(cwd / "node_modules" / "@openai" / kNpmPlatformPackage / "vendor" /
                         kNpmTargetTriple / "bin" / kExecutableName);
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      auto colon = rest.find(':');
      auto dir = rest.substr(0, colon);
      // Empty PATH entries are skipped rather than read as the current directory.
      if (!dir.empty()) candidates.push_back(fs::path(std::string(dir)) / kExecutableName);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& c : candidates) {
    if (is_file(c)) return c;
  }
  return std::unexpected(AppServerStartError::executable_not_found());
}

async::Task<std::expected<void, AppServerStartError>> check_codex_version(
    const CodexRuntime& runtime, const fs::path& executable) {
  platform::ProcessCommand command = platform::helper_command(executable.string());
  command.args = {"--version"};
  // Without CODEX_HOME it still makes its helper links, in the user's ~/.codex.
  command.umask = kRuntimeUmask;
  // Bounded by the caller's limit on the whole start; abandoning it kills the child.
  auto run = co_await platform::run_to_completion(*runtime.runtime, command);
  if (!run) co_return std::unexpected(AppServerStartError::version_check(run.error().message()));
  const platform::CapturedOutput& out = *run;
  // The version is the first digit-led word on stdout, else the trimmed stderr. It must equal
  // kPinnedCodexVersion exactly and the exit must succeed, so a matching version with a failing
  // exit is still a mismatch. The mismatch reports the text found, or unknown when there is none.
  std::string found = first_version_word(utf8::to_valid(out.stdout_text));
  if (found.empty()) {
    const std::string err = utf8::to_valid(out.stderr_text);
    found = std::string(utf8::trim_white_space(err));
  }
  if (out.status.success() && found == kPinnedCodexVersion)
    co_return std::expected<void, AppServerStartError>{};
  co_return std::unexpected(AppServerStartError::version_mismatch(
      std::string(kPinnedCodexVersion), found.empty() ? "unknown" : found));
}

void spawn_app_server_pipe_task(async::Runtime& runtime,
                                std::unique_ptr<platform::PipeReader> stderr_pipe,
                                std::shared_ptr<StderrTail> tail,
                                std::vector<std::string> secrets) {
  async::spawn_detached(
      runtime,
      [](std::unique_ptr<platform::PipeReader> pipe, std::shared_ptr<StderrTail> into,
         std::vector<std::string> secrets) -> async::Task<void> {
        platform::LineReader reader(std::move(pipe));
        for (;;) {
          auto line = co_await reader.next();
          // The loop ends on the first read result that is not a line.
          if (line.kind != platform::LineReader::Line::kLine) co_return;
          // A line that is not UTF-8 is kept (U+FFFD for the bad bytes): stopping here would
          // leave the pipe unread and the runtime blocked on it once it fills.
          line.text = utf8::to_valid(line.text);
          // The runtime reports its own failures (a sandbox that cannot start, a provider that
          // refuses) only here.
          const bool blank = utf8::trim_white_space(line.text).empty();
          std::string shown = blank ? "" : redact_runtime_stderr_line(line.text, secrets);
          {
            auto lines = co_await into->lock();
            // The tail keeps at most kStderrTailLines, dropping the oldest. Blank lines go into it
            // but are not logged.
            if (lines->size() >= kStderrTailLines) lines->pop_front();
            lines->push_back(std::move(line.text));
          }
          if (!blank)
            log::emit(runtime_line_level(shown), kLogTarget, "Codex app-server: " + shown);
        }
      }(std::move(stderr_pipe), std::move(tail), std::move(secrets)));
}

[[nodiscard]] async::Task<std::expected<std::shared_ptr<AppServerClient>, AppServerStartError>>
launch_app_server(const CodexRuntime& runtime, std::map<std::string, std::string> provider_env) {
  std::error_code ec;
  // The home folder must exist before the version check and the command are prepared; failing to
  // create it ends the launch with a prepare-home error.
  fs::create_directories(runtime.codex_home, ec);
  if (ec) co_return std::unexpected(AppServerStartError::prepare_home(ec.message()));
  auto executable = locate_codex_executable(runtime.codex_path);
  if (!executable) co_return std::unexpected(executable.error());
  if (auto checked = co_await check_codex_version(runtime, *executable); !checked) {
    co_return std::unexpected(checked.error());
  }

  auto prepared = runtime_command(*executable, runtime.codex_home);
  if (!prepared) co_return std::unexpected(AppServerStartError::prepare_home(prepared.error()));
  platform::ProcessCommand command = std::move(*prepared);
  // Over the stdio transport, requests go to the child's stdin and replies come from its stdout.
  command.args = {"app-server", "--listen", "stdio://"};
  std::ranges::move(shell_environment_args(provider_env), std::back_inserter(command.args));
  std::ranges::move(runtime_switch_args(), std::back_inserter(command.args));
  // Provider variables are set in the child's environment as well as passed through the
  // shell-environment arguments.
  for (const auto& [name, value] : provider_env) command.env[name] = value;
  command.pipe_stdin = command.pipe_stdout = command.pipe_stderr = true;
  // With kill_on_drop, each early return below drops the child and ends its process, so a
  // half-started server is not left running.
  command.kill_on_drop = true;
  auto child = platform::spawn_process(*runtime.runtime, command);
  if (!child) co_return std::unexpected(AppServerStartError::start(child.error().message()));
  const pid_t pid = child->pid();
  if (pid <= 0) co_return std::unexpected(AppServerStartError::missing_pipe("process ID"));
  auto in = child->take_stdin();
  if (!in) co_return std::unexpected(AppServerStartError::missing_pipe("stdin"));
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(AppServerStartError::missing_pipe("stdout"));
  auto err = child->take_stderr();
  if (!err) co_return std::unexpected(AppServerStartError::missing_pipe("stderr"));

  auto tail = std::make_shared<StderrTail>();
  // stderr is drained before the handshake starts, so a child that writes a lot there cannot block
  // on a full pipe while initialize waits.
  spawn_app_server_pipe_task(*runtime.runtime, std::move(err), tail,
                             runtime_credentials(provider_env));
  auto reader =
      spawn_app_server_reader(*runtime.runtime, *runtime.clock, std::move(out), std::move(in));

  // The experimental calls are those that end what a stopped turn's commands left running
  // (turn_processes.hpp).
  nlohmann::json params = {
      {"capabilities", {{"experimentalApi", true}}},
      {"clientInfo", {{"name", "velmora-work"}, {"title", "Velmora Vido"}, {"version", "1.1.4"}}}};
  // initialize must answer before the initialized notification is sent; its result is kept in the
  // client.
  auto init = co_await app_server_call(reader.transport, "initialize", std::move(params));
  if (!init) co_return std::unexpected(AppServerStartError::initialize(init.error()));
  narrow_runtime_files(runtime.codex_home);
  nlohmann::json initialized = {{"method", "initialized"}, {"params", nlohmann::json::object()}};
  if (auto sent = co_await write_app_server_message(reader.transport, std::move(initialized));
      !sent) {
    co_return std::unexpected(AppServerStartError::initialize(sent.error()));
  }
  // The counter advances only after a complete handshake, so failed launches use up no generation.
  const std::uint64_t generation = ++generation_counter;
  co_return std::make_shared<AppServerClient>(
      *executable, std::move(*init), reader.transport, tail, generation, std::move(reader.inbound),
      AppServerProcess{std::move(*child), static_cast<std::uint32_t>(pid), false});
}

[[nodiscard]] async::Task<std::expected<std::shared_ptr<AppServerClient>, CodexServiceError>>
start_app_server(CodexRuntime runtime) {
  // The slot lock is held through the whole launch, so concurrent callers wait and then get the
  // same client instead of spawning two servers.
  auto slot = co_await runtime.app_server->lock();
  if (*slot) {
    std::shared_ptr<AppServerClient> current = *slot;
    auto process = co_await current->process.lock();
    // try_wait polls without blocking. An error is reported as a stop failure, no exit status
    // means the process lives and is reused, and an exit clears the slot for a relaunch.
    auto exited = process->child.try_wait();
    process.unlock();
    if (!exited) {
      co_return std::unexpected(
          CodexServiceError::process(AppServerStartError::stop(exited.error().message())));
    }
    if (!exited->has_value()) co_return current;
    slot->reset();
  }
  // The provider environment is copied into the launch under its lock, which is released once the
  // launch finishes.
  auto env = co_await runtime.provider_env->lock();
  auto client = co_await launch_app_server(runtime, *env);
  env.unlock();
  if (!client) co_return std::unexpected(CodexServiceError::process(client.error()));
  *slot = *client;
  slot.unlock();
  // Dispatch starts only after the slot holds the new client and has been unlocked.
  spawn_dispatch_task(runtime, *client);
  co_return *client;
}

}  // namespace vv::codex_runtime
