/*
 * Runs `codex exec` as a child process for one headless turn. The request is turned into arguments
 * and standard-input text, and the child is spawned with all three pipes. Three helper tasks then
 * collect standard error, parse the JSON event lines into a shared ExecProgress, and write the
 * turn text. The run polls for cancellation, the run limit, provider silence, child exit and
 * writer failure. Afterwards it stops the process tree if needed, joins the helpers within a
 * limit, and builds the result from the progress. Any error comes back as a kPartial error holding
 * the cause, the partial result and, when the stop was not confirmed, the child.
 */
#include "codex_runtime/exec_child.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <iterator>
#include <mutex>

#include "codex_runtime/process.hpp"
#include "codex_runtime/provider_watch.hpp"
#include "codex_runtime/runtime_command.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/thread_params.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/runtime_tools.hpp"
#include "util/utf8.hpp"

namespace vv::codex_runtime {

// The exit code is optional because a process can end without one; the standard-error text becomes
// the detail shown after the code.
CodexExecError CodexExecError::failed(std::optional<int> code, std::string stderr_text) {
  CodexExecError e(Kind::kFailed, std::move(stderr_text));
  e.code_ = code;
  return e;
}

// The partial error has no detail of its own: its text is the cause's, and the cause and result
// are held through shared pointers.
CodexExecError CodexExecError::partial(CodexExecError cause, CodexExecResult result,
                                       bool writers_stopped) {
  CodexExecError e(Kind::kPartial, {});
  e.cause_ = std::make_shared<CodexExecError>(std::move(cause));
  e.result_ = std::make_shared<CodexExecResult>(std::move(result));
  e.writers_stopped_ = writers_stopped;
  return e;
}

// For example, failed(2, "boom") reads "codex exec returned exit code 2: boom", and
// failed(nullopt, "") reads "codex exec ended without an exit code".
std::string CodexExecError::text() const {
  switch (kind_) {
    case Kind::kStart:
      return "failed to start codex exec: " + detail_;
    case Kind::kMissingStdin:
      return "codex exec stdin was not available";
    case Kind::kMissingStdout:
      return "codex exec stdout was not available";
    case Kind::kMissingStderr:
      return "codex exec stderr was not available";
    case Kind::kIo:
      return "codex exec I/O failed: " + detail_;
    case Kind::kCancelled:
      return "codex exec was cancelled";
    case Kind::kTimeout:
      return "codex exec exceeded the 30 minute safety timeout";
    case Kind::kNoAnswer:
      return detail_;
    case Kind::kFailed:
      return (code_ ? "codex exec returned exit code " + std::to_string(*code_)
                    : std::string("codex exec ended without an exit code")) +
             (detail_.empty() ? std::string() : ": " + detail_);
    case Kind::kPartial:
      return cause_ ? cause_->text() : std::string();
  }
  // Reached only for a value outside the enum's listed kinds.
  return {};
}

// Arguments are built in a fixed order: options first, then the shell-environment and
// runtime-switch arguments, then `resume <thread>` only for a non-empty trimmed thread id, and
// always "-" last.
std::vector<std::string> exec_arguments(const ExecRequest& request) {
  const ThreadIndices indices =
      thread_indices(request.permission_level, request.allow_outside_workspace);
  // The pinned runtime refuses "untrusted" in exec mode, and a headless run has nobody to ask:
  // a restricted run stays read-only and never asks.
  const std::string_view approval = request.permission_level == PermissionLevel::kRestricted
                                        ? std::string_view("never")
                                        : approval_policy_text(indices.approval);
  std::vector<std::string> args = {"exec",
                                   "--json",
                                   "--skip-git-repo-check",
                                   "--color",
                                   "never",
                                   "-C",
                                   utf8::to_valid(request.cwd.string()),
                                   "-m",
                                   request.model,
                                   "-c",
                                   "model_provider=\"" + request.provider + "\"",
                                   "--sandbox",
                                   std::string(sandbox_mode_text(indices.sandbox)),
                                   "-c",
                                   "approval_policy=\"" + std::string(approval) + "\""};
  // Only the default permission level names the auto_review reviewer.
  if (request.permission_level == PermissionLevel::kDefault) {
    args.insert(args.end(), {"-c", "approvals_reviewer=\"auto_review\""});
  }
  // Image attachments go to the command line here; exec_turn_text lists every other attachment in
  // the text.
  for (const auto& a : request.attachments) {
    if (a.mime_type.starts_with("image/")) args.insert(args.end(), {"--image", a.path});
  }
  // A thread id of only white space counts as none, so no resume is added.
  const std::string_view thread =
      request.thread_id ? utf8::trim_white_space(*request.thread_id) : std::string_view();
  std::ranges::move(shell_environment_args(request.env), std::back_inserter(args));
  std::ranges::move(runtime_switch_args(), std::back_inserter(args));
  if (!thread.empty()) args.insert(args.end(), {"resume", std::string(thread)});
  args.push_back("-");
  return args;
}

// For example, prompt "Fix" with a text attachment a.txt at /x/a.txt gives "Fix", an empty line,
// the heading line, then "- a.txt: /x/a.txt". With no non-image attachments, the prompt is
// returned unchanged.
std::string exec_turn_text(const ExecRequest& request) {
  std::string listed;
  for (const auto& a : request.attachments) {
    if (a.mime_type.starts_with("image/")) continue;
    if (!listed.empty()) listed += "\n";
    listed += "- " + a.name + ": " + a.path;
  }
  if (listed.empty()) return request.prompt;
  return request.prompt + "\n\n可访问的附件文件：\n" + listed;
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// What the output reader has seen so far; the reader takes the lock once per line, the run
// once at the end.
struct ExecProgress {
  // Guards every field below; the reader and the run's polling loop share this struct through a
  // shared pointer.
  std::mutex mutex;
  std::string final_message;
  // Every line that parsed as JSON, in arrival order, including types apply_event ignores.
  std::vector<nlohmann::json> events;
  std::optional<std::string> thread_id;
  CodexExecUsage usage;
  ProviderWatch watch;
};

// A helper task of the run: it reports its end and can be cut off.
struct HelperTask {
  // Set once, after `finished`, whether the body ended, failed or was cut off.
  async::Signal ended;
  // Setting it makes the body's race end early; it is used when a join times out and for the
  // writer at the end of the run.
  async::Signal cut_off;
  std::mutex mutex;
  bool finished = false;
  std::optional<std::string> failure;  // read error, or what broke the task
  std::string text;                    // the collected standard error
};

void start_helper(async::Runtime& runtime, std::shared_ptr<HelperTask> helper,
                  async::Task<void> body) {
  // The body is raced against cut_off. A thrown exception becomes the failure, and `finished` plus
  // `ended` are set on every path, so a join never waits on a body that threw.
  async::spawn_detached(
      runtime, [](std::shared_ptr<HelperTask> h, async::Task<void> b) -> async::Task<void> {
        try {
          co_await (std::move(b) || h->cut_off.wait());
        } catch (const std::exception& e) {
          std::lock_guard lock(h->mutex);
          h->failure = e.what();
        }
        {
          std::lock_guard lock(h->mutex);
          h->finished = true;
        }
        h->ended.set();
      }(helper, std::move(body)));
}

// Waits for the helper's end within `limit`; false (and the helper is cut off) when it passes.
async::Task<bool> join_helper(platform::Clock& clock, HelperTask& helper, async::Duration limit) {
  // A timed-out join sets cut_off but still returns false; the caller treats that helper as still
  // open.
  const bool ended = co_await platform::with_time_limit(clock, limit, helper.ended.wait());
  if (!ended) helper.cut_off.set();
  co_return ended;
}

// Missing, non-integer or negative counts read as 0; for example, -5 gives 0 and 12 gives 12.
std::uint64_t usage_count(const nlohmann::json& usage, const char* name) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(name);
  if (it == usage.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

void apply_event(ExecProgress& p, const nlohmann::json& value) {
  if (!value.is_object()) return;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  // A later thread.started replaces the thread id, and one without a string id clears it.
  if (t == "thread.started") {
    auto id = value.find("thread_id");
    p.thread_id = id != value.end() && id->is_string()
                      ? std::optional<std::string>(id->get<std::string>())
                      : std::nullopt;
  } else if (t == "item.completed") {
    auto item = value.find("item");
    if (item == value.end() || !item->is_object()) return;
    auto item_type = item->find("type");
    if (item_type == item->end() || *item_type != "agent_message") return;
    auto text = item->find("text");
    // The last agent message wins; a message whose text is not a string sets the final message to
    // empty.
    p.final_message = text != item->end() && text->is_string() ? text->get<std::string>() : "";
  } else if (t == "turn.completed" || t == "turn.failed") {
    auto usage = value.find("usage");
    if (usage == value.end()) return;
    // Each count keeps the maximum of all reports, so the usage never goes down; input 100 and
    // then 80 stays 100.
    p.usage.input_tokens = std::max(p.usage.input_tokens, usage_count(*usage, "input_tokens"));
    p.usage.cached_input_tokens =
        std::max(p.usage.cached_input_tokens, usage_count(*usage, "cached_input_tokens"));
    p.usage.output_tokens = std::max(p.usage.output_tokens, usage_count(*usage, "output_tokens"));
  }
}

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// What a line that is not UTF-8 does to its stream.
enum class BadUtf8 { kFails, kReplaced };

// Feeds each line of the pipe to `on_line` until its end; a read error, or a line that is not
// UTF-8 unless such lines are `kReplaced` (U+FFFD for the bad bytes), ends it as the helper's
// failure (false).
template <class OnLine>
async::Task<bool> for_each_line(std::unique_ptr<platform::PipeReader> pipe, HelperTask& helper,
                                OnLine on_line, BadUtf8 bad_utf8 = BadUtf8::kFails) {
  platform::LineReader reader(std::move(pipe));
  for (;;) {
    auto line = co_await reader.next();
    if (line.kind == platform::LineReader::Line::kEnd) co_return true;
    // Replaced lines are made valid here, so the check below fails for them only on a read error.
    if (line.kind == platform::LineReader::Line::kLine && bad_utf8 == BadUtf8::kReplaced) {
      line.text = utf8::to_valid(line.text);
    }
    // A read error or an invalid line records the failure and stops reading; the rest of the pipe
    // is left unread.
    if (line.kind == platform::LineReader::Line::kError || !utf8::is_valid(line.text)) {
      std::lock_guard lock(helper.mutex);
      helper.failure =
          line.kind == platform::LineReader::Line::kError ? line.error.message() : kInvalidUtf8;
      co_return false;
    }
    on_line(std::move(line.text));
  }
}

// Lines that are not JSON are skipped without failing the reader.
async::Task<void> read_exec_events(std::unique_ptr<platform::PipeReader> pipe,
                                   platform::Clock& clock, std::shared_ptr<ExecProgress> progress,
                                   std::optional<async::Sender<nlohmann::json>> events,
                                   std::shared_ptr<HelperTask> helper) {
  (void)co_await for_each_line(std::move(pipe), *helper, [&](std::string text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    {
      // The event is applied, noted on the watch and stored under one lock, so the polling loop
      // sees all three together.
      std::lock_guard lock(progress->mutex);
      apply_event(*progress, value);
      note_exec_event(progress->watch, value, clock.steady_now());
      progress->events.push_back(value);
    }
    // Forwarding happens outside the lock, and a failed send is ignored.
    if (events) (void)events->send(std::move(value));
  });
}

// Reads the whole of standard error, also past lines that are not UTF-8 (a stalled read would
// block the child on a full pipe), each line cleaned as the app-server's are: the text becomes
// the run's error, which reaches events and the task rows.
async::Task<void> collect_exec_stderr(std::unique_ptr<platform::PipeReader> pipe,
                                      std::shared_ptr<HelperTask> helper,
                                      std::vector<std::string> secrets) {
  // Each line is redacted with the credentials taken from the child's environment before it is
  // kept.
  std::vector<std::string> lines;
  if (!co_await for_each_line(
          std::move(pipe), *helper,
          [&](std::string text) {
            lines.push_back(redact_runtime_stderr_line(std::move(text), secrets));
          },
          BadUtf8::kReplaced)) {
    // After a read failure the text stays empty, and the run then uses no standard-error text.
    co_return;
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  std::lock_guard lock(helper->mutex);
  helper->text = std::move(text);
}

// Writes the whole turn text and closes the input; a failure wakes the run.
async::Task<void> write_turn_text(std::unique_ptr<platform::PipeWriter> pipe, std::string text,
                                  std::shared_ptr<HelperTask> helper,
                                  std::shared_ptr<async::Signal> wake) {
  std::error_code ec = co_await pipe->write_all(text);
  // The input is closed even after a failed write, so the child sees the end of its input.
  pipe->close();
  if (ec) {
    {
      std::lock_guard lock(helper->mutex);
      helper->failure = ec.message();
    }
    // Only a failure wakes the polling loop; a successful write leaves it on its normal interval.
    wake->set();
  }
}

bool provider_silent(ExecProgress& progress, platform::Clock& clock, async::Duration limit) {
  std::lock_guard lock(progress.mutex);
  return progress.watch.silent(clock.steady_now(), limit);
}

std::optional<std::string> helper_failure(HelperTask& helper) {
  std::lock_guard lock(helper.mutex);
  return helper.failure;
}

// The message of the last failure the runtime reported in its events: its failed turn's, else
// its last error event's.
std::optional<std::string> reported_failure(const std::vector<nlohmann::json>& events) {
  // Walks from the newest event backwards: the newest turn.failed message returns at once,
  // otherwise the newest error message is kept. For events [error "a", turn.failed "b", error "c"]
  // the result is "b".
  std::optional<std::string> last_error;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!it->is_object()) continue;
    const std::string type = it->value("type", "");
    if (type == "turn.failed") {
      auto error = it->find("error");
      if (error != it->end() && error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
      }
    } else if (type == "error" && !last_error) {
      auto message = it->find("message");
      if (message != it->end() && message->is_string()) last_error = message->get<std::string>();
    }
  }
  return last_error;
}

// What a failed run says after its exit code: the reason the runtime reported first, then its
// standard error with the lines it marks "WARNING:" last. Those are notes on its start (a
// helper it did not make, a setting it ignored) that it went on after; the failure is
// elsewhere, and the first line of the text is what a log or a status shows.
std::string failure_detail(const CodexExecResult& result, const std::vector<std::string>& secrets) {
  // Only the reported reason is redacted here; the standard-error text was already redacted line
  // by line by its collector.
  std::vector<std::string> lines;
  if (auto reason = reported_failure(result.events)) {
    lines.push_back(redact_runtime_stderr_line(std::move(*reason), secrets));
  }
  std::vector<std::string> warnings;
  std::size_t start = 0;
  const std::string& err = result.stderr_text;
  // Blank lines are dropped; a trailing line feed yields one empty last piece, which is skipped,
  // and then start passes the size and ends the loop. For reason "bad" and stderr "WARNING:
  // x\nboom\n", the result is "bad\nboom\nWARNING: x".
  while (start <= err.size() && !err.empty()) {
    const std::size_t end = std::min(err.find('\n', start), err.size());
    std::string line = err.substr(start, end - start);
    if (!utf8::trim_white_space(line).empty()) {
      (line.starts_with("WARNING:") ? warnings : lines).push_back(std::move(line));
    }
    start = end + 1;
  }
  std::ranges::move(warnings, std::back_inserter(lines));
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// Sleeps one poll interval, or less when the child exits or the writer fails.
async::Task<void> wait_a_moment(platform::ChildProcess& child, platform::Clock& clock,
                                async::Duration poll, async::Signal& wake) {
  // Whichever of exit, interval or wake comes first ends the wait; the loop then checks every
  // condition again.
  auto exited = [](platform::ChildProcess& c) -> async::Task<void> { (void)co_await c.wait(); };
  (void)co_await (exited(child) || clock.sleep_for(poll) || wake.wait());
}

}  // namespace

async::Task<std::expected<CodexExecResult, CodexExecError>> run_codex_exec(async::Runtime& runtime,
                                                                           platform::Clock& clock,
                                                                           ExecChildSetup setup,
                                                                           ExecRequest request) {
  auto prepared = runtime_command(setup.executable, setup.codex_home);
  if (!prepared) co_return std::unexpected(CodexExecError::start(prepared.error()));
  platform::ProcessCommand command = std::move(*prepared);
  command.args = exec_arguments(request);
  // Entries from the setup override any environment value of the same name from the prepared
  // command.
  for (const auto& [name, value] : setup.env) command.env[name] = value;
  command.pipe_stdin = command.pipe_stdout = command.pipe_stderr = true;
  command.kill_on_drop = true;
  auto spawned = platform::spawn_process(runtime, command);
  if (!spawned) co_return std::unexpected(CodexExecError::start(spawned.error().message()));
  auto child = std::make_shared<platform::ChildProcess>(std::move(*spawned));

  // A missing pipe returns a distinct error kind before any helper starts.
  auto in = child->take_stdin();
  if (!in) co_return std::unexpected(CodexExecError::missing(CodexExecError::Kind::kMissingStdin));
  auto out = child->take_stdout();
  if (!out)
    co_return std::unexpected(CodexExecError::missing(CodexExecError::Kind::kMissingStdout));
  auto err = child->take_stderr();
  if (!err)
    co_return std::unexpected(CodexExecError::missing(CodexExecError::Kind::kMissingStderr));

  // Readers first, then the writer beside them; the limit runs from here.
  auto progress = std::make_shared<ExecProgress>();
  auto stderr_task = std::make_shared<HelperTask>();
  auto output_task = std::make_shared<HelperTask>();
  auto writer_task = std::make_shared<HelperTask>();
  auto wake = std::make_shared<async::Signal>();
  // The credentials passed to the collector come from the same environment entries given to the
  // child.
  start_helper(runtime, stderr_task,
               collect_exec_stderr(std::move(err), stderr_task, runtime_credentials(setup.env)));
  start_helper(
      runtime, output_task,
      read_exec_events(std::move(out), clock, progress, std::move(setup.events), output_task));
  start_helper(runtime, writer_task,
               write_turn_text(std::move(in), exec_turn_text(request), writer_task, wake));
  // The run limit is measured from after all three helpers have started.
  const auto started = clock.steady_now();
  const ExecLimits limits = setup.limits;

  std::optional<CodexExecError> outcome;
  bool exited = false;
  bool writers_stopped = false;
  // Runtime files are narrowed once, at the first event or thread id, and again after the run.
  bool narrowed = false;
  for (;;) {
    if (!narrowed) {
      std::lock_guard lock(progress->mutex);
      narrowed = !progress->events.empty() || progress->thread_id.has_value();
      if (narrowed) narrow_runtime_files(setup.codex_home);
    }
    // The checks run in a fixed order, and the first that matches sets the outcome: cancellation,
    // run limit, provider silence, exit, then writer failure.
    if (setup.cancel && setup.cancel->load()) {
      outcome = CodexExecError::cancelled();
      break;
    }
    if (clock.steady_now() - started >= limits.run_limit) {
      outcome = CodexExecError::timeout();
      break;
    }
    if (provider_silent(*progress, clock, limits.silence_limit)) {
      outcome = CodexExecError::no_answer(provider_silence_text(limits.silence_limit));
      break;
    }
    // The exit is looked at before the input: a child that ended decides by its own code.
    auto status = child->try_wait();
    if (!status) {
      outcome = CodexExecError::io(status.error().message());
      break;
    }
    // A child that exited needs no stop. A zero exit leaves no outcome; any other exit gets an
    // empty detail, filled in after the helpers are joined.
    if (*status) {
      exited = true;
      writers_stopped = true;
      if (!(*status)->success()) outcome = CodexExecError::failed((*status)->code, "");
      break;
    }
    // A writer failure is looked at only while the child still runs.
    if (auto failed = helper_failure(*writer_task)) {
      outcome = CodexExecError::io(*failed);
      break;
    }
    co_await wait_a_moment(*child, clock, limits.poll, *wake);
  }

  if (!exited) {
    // The stop is bounded by stop_limit. Only a confirmed stop sets writers_stopped; otherwise the
    // earlier outcome, such as cancellation or timeout, is replaced.
    auto stopped =
        co_await platform::with_time_limit(clock, limits.stop_limit, stop_process_tree(*child));
    if (stopped && *stopped) {
      writers_stopped = true;
    } else {
      outcome = CodexExecError::io(kExecWritersUnconfirmed);
    }
  }

  // An output reader that is still open overrides any outcome and clears writers_stopped. Its read
  // failure is used only when nothing else failed.
  if (!co_await join_helper(clock, *output_task, limits.join_limit)) {
    outcome = CodexExecError::io(kExecOutputOpen);
    writers_stopped = false;
  } else if (auto failed = helper_failure(*output_task); failed && !outcome) {
    outcome = CodexExecError::io(*failed);
  }
  std::string stderr_text;
  // Standard-error text is kept only when its collector ended in time without failure; otherwise
  // it is empty.
  if (co_await join_helper(clock, *stderr_task, limits.join_limit) &&
      !helper_failure(*stderr_task)) {
    std::lock_guard lock(stderr_task->mutex);
    stderr_text = std::move(stderr_task->text);
  }
  // A writer still blocked (its reader escaped the stop) is cut off; it owns nothing shared.
  writer_task->cut_off.set();

  narrow_runtime_files(setup.codex_home);
  CodexExecResult result;
  {
    std::lock_guard lock(progress->mutex);
    result.thread_id = std::move(progress->thread_id);
    result.final_message = std::move(progress->final_message);
    result.usage = progress->usage;
    result.events = std::move(progress->events);
  }
  result.stderr_text = stderr_text;
  // With no outcome the run succeeded, even if the writer was cut off above.
  if (!outcome) co_return result;
  // An exit failure gets its detail only now, because it needs the reported events and the
  // collected standard error.
  if (outcome->kind() == CodexExecError::Kind::kFailed) {
    outcome = CodexExecError::failed(outcome->exit_code(),
                                     failure_detail(result, runtime_credentials(setup.env)));
  }
  auto partial = CodexExecError::partial(std::move(*outcome), std::move(result), writers_stopped);
  // The child is handed to the caller only when its stop was not confirmed or its output stayed
  // open.
  if (!writers_stopped) partial.unconfirmed_child = child;
  co_return std::unexpected(std::move(partial));
}

}  // namespace vv::codex_runtime
