/*
 * Finds tools and shipped files for the runtime diagnostics and runs a single probe child under a
 * time limit. `run_captured` starts the child, and `run_to_end` then drives four concurrent parts:
 * `feed_input` writes stdin, two `read_capped` calls drain stdout and stderr, and a wait collects
 * the exit status. `run_probe_process` turns the resulting `CapturedRun` into a status and a
 * details text. The lookup helpers answer synchronously, and a failed lookup gives no path rather
 * than an error.
 */
#include "desktop/runtime_probes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <regex>
#include <span>

#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/runtime_tools.hpp"
#include "util/utf8.hpp"

namespace vv::desktop {
namespace fs = std::filesystem;
namespace {

// Only this many bytes of each output are kept. The rest is still read and thrown away, so a
// chatty child never blocks on a full pipe.
constexpr std::size_t kKeptOutputBytes = 16384;
constexpr auto kReapLimit = std::chrono::milliseconds(300);

// Reads the stream to its end, keeping the first 16384 bytes.
async::Task<std::expected<std::string, std::error_code>> read_capped(
    std::unique_ptr<platform::PipeReader> pipe) {
  std::string kept;
  char buf[4096];
  for (;;) {
    auto n = co_await pipe->read_some(std::span<char>(buf, sizeof buf));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return kept;
    // The `min` stops the room from going below zero. For example, with 16000 bytes kept and 4096
    // read, 384 are appended; every later chunk gets a room of 0.
    const std::size_t room = kKeptOutputBytes - std::min(kKeptOutputBytes, kept.size());
    kept.append(buf, std::min(room, *n));
  }
}

// Invalid UTF-8 is replaced first, so trimming only ever works on valid text.
std::string decoded(const std::string& bytes) {
  return std::string(utf8::trim_white_space(utf8::to_valid(bytes)));
}

// Each part keeps its own result, so one failing stream does not hide how the other parts ended.
struct Finished {
  std::expected<void, std::error_code> input;
  std::expected<std::string, std::error_code> out;
  std::expected<std::string, std::error_code> err;
  std::expected<platform::ExitStatus, std::error_code> exit;
};

async::Task<std::expected<void, std::error_code>> feed_input(
    std::unique_ptr<platform::PipeWriter> in, std::optional<std::string> input) {
  std::error_code ec;
  if (input) ec = co_await in->write_all(*input);
  // Stdin is closed even when there is no input. Without this, a child that reads stdin would wait
  // until the limit and be reported as "timeout".
  in->close();
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, std::error_code>{};
}

async::Task<Finished> run_to_end(platform::ChildProcess& child, std::optional<std::string> input) {
  using namespace boost::asio::experimental::awaitable_operators;
  // All four parts run at once. Reading both outputs while waiting for the exit keeps the child
  // from stalling on a full pipe.
  auto [in, out, err, exit] = co_await (feed_input(child.take_stdin(), std::move(input)) &&
                                        read_capped(child.take_stdout()) &&
                                        read_capped(child.take_stderr()) && child.wait());
  co_return Finished{std::move(in), std::move(out), std::move(err), std::move(exit)};
}

}  // namespace

std::string path_text(const fs::path& p) {
  return utf8::to_valid(p.string());
}

bool is_regular_path(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> resolve_diagnostic_tool_path(
    const std::string& key, const std::map<std::string, std::string>& runtime_paths) {
  // A blank or all-space entry falls through to the platform lookup. A non-blank one is returned
  // even if no file exists there.
  if (auto it = runtime_paths.find(key);
      it != runtime_paths.end() && !utf8::trim_white_space(it->second).empty()) {
    return fs::path(it->second);
  }
  return platform::locate_runtime_tool(key);
}

std::optional<fs::path> find_shipped_resource(const fs::path& relative) {
  // If the running program cannot be found, an empty path is used as the base.
  return platform::find_shipped_resource(platform::running_program().value_or(fs::path()),
                                         relative);
}

bool output_has_version(const std::string& text) {
  // "v18.19.0" and "Python 3.12" match, while "Python 3" does not.
  static const std::regex kVersion(R"(\d+\.\d+(?:\.\d+)?)");
  return std::regex_search(text, kVersion);
}

std::string exit_code_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

async::Task<CapturedRun> run_captured(async::Runtime& runtime, platform::Clock& clock,
                                      ProbeRequest request) {
  using Kind = CapturedRun::Kind;
  platform::ProcessCommand command = platform::helper_command(request.program.string());
  if (request.env) command.env[request.env->first] = request.env->second;
  command.args = request.args;
  command.pipe_stdin = command.pipe_stdout = command.pipe_stderr = true;
  command.kill_on_drop = true;
  auto child = platform::spawn_process(runtime, command);
  auto ended = [](Kind kind, std::error_code error = {}) {
    CapturedRun run;
    run.kind = kind;
    run.error = error;
    return run;
  };
  if (!child) co_return ended(Kind::kNotStarted, child.error());

  // The limit covers the whole run, including writing the input and draining both outputs, not
  // only the exit.
  auto finished = co_await platform::with_time_limit(clock, request.time_limit,
                                                     run_to_end(*child, request.input));
  if (!finished) {
    (void)co_await platform::with_time_limit(clock, kReapLimit, platform::end_process_tree(*child));
    co_return ended(Kind::kTimedOut);
  }
  // Failures are checked in the order input, stdout, stderr, exit, and only the first one is
  // reported. A failed stdin write counts as a stream failure even when the exit code was 0.
  for (const std::error_code* failed : {finished->input ? nullptr : &finished->input.error(),
                                        finished->out ? nullptr : &finished->out.error(),
                                        finished->err ? nullptr : &finished->err.error(),
                                        finished->exit ? nullptr : &finished->exit.error()}) {
    if (failed) co_return ended(Kind::kStreamFailed, *failed);
  }
  co_return CapturedRun{Kind::kExited,
                        {},
                        finished->exit->code,
                        std::move(*finished->out),
                        std::move(*finished->err)};
}

async::Task<ProbeOutcome> run_probe_process(async::Runtime& runtime, platform::Clock& clock,
                                            ProbeRequest request) {
  using Kind = CapturedRun::Kind;
  // The limit is kept before `request` is moved, because the timeout text needs it, e.g. 4 gives
  // "检查超过 4 秒".
  const auto limit = request.time_limit;
  auto run = co_await run_captured(runtime, clock, std::move(request));
  switch (run.kind) {
    case Kind::kNotStarted:
      co_return ProbeOutcome{"", "无法启动：" + run.error.message(), "broken"};
    case Kind::kTimedOut:
      co_return ProbeOutcome{"", "检查超过 " + std::to_string(limit.count()) + " 秒，已终止子进程",
                             "timeout"};
    case Kind::kStreamFailed:
      co_return ProbeOutcome{"", "进程读取失败：" + run.error.message(), "broken"};
    case Kind::kExited:
      break;
  }
  std::string out = decoded(run.out);
  // Only exit code 0 is "ok". Any other code, or a signal shown as "None", is "broken", with the
  // trimmed stderr added after the code.
  if (run.exit_code == 0) co_return ProbeOutcome{std::move(out), "进程检查通过", "ok"};
  co_return ProbeOutcome{std::move(out),
                         "退出码 " + exit_code_text(run.exit_code) + "：" + decoded(run.err),
                         "broken"};
}

}  // namespace vv::desktop
