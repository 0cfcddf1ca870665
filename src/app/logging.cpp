/*
 * Builds and installs the process-wide sink. It opens the daily JSON writer and the latest text
 * writer in the log folder, and builds two filters from RUST_LOG, with different defaults for the
 * files and for standard error. `LoggingSink` then routes each event to the console and to the
 * file queues. Writers that fail to open are collected as text and logged as warnings once the
 * sink is installed.
 */
#include "app/logging.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/log_filter.hpp"
#include "app/log_line.hpp"
#include "platform/folders.hpp"
#include "util/log.hpp"

namespace vv::app {
namespace fs = std::filesystem;

namespace {

// NO_COLOR set to an empty value counts as unset.
bool colour_wanted(bool console_is_terminal) {
  const char* v = std::getenv("NO_COLOR");
  return console_is_terminal && (v == nullptr || *v == '\0');
}

// The static mutex keeps lines from different threads from interleaving, and the flush shows each
// line at once.
void write_console(const std::string& line) {
  static std::mutex stderr_mutex;
  std::lock_guard lock(stderr_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

class LoggingSink final : public log::Sink {
 public:
  LoggingSink(LevelFilter filter, LevelFilter console_filter, bool ansi,
              std::shared_ptr<LogFileWriter> latest, std::shared_ptr<LogFileWriter> daily,
              std::function<UtcTime()> clock)
      : filter_(std::move(filter)),
        console_filter_(std::move(console_filter)),
        ansi_(ansi),
        latest_(std::move(latest)),
        daily_(std::move(daily)),
        clock_(std::move(clock)) {}

  // Either filter passing lets the event through; `write` then checks each output separately.
  bool enabled(log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target) || console_filter_.enabled(level, target);
  }

  void write(const log::Event& event) override {
    // Time and thread number are taken once, so the console and both files show the same stamp.
    UtcTime now = clock_();
    unsigned thread = log_thread_id();
    if (console_filter_.enabled(event.level, event.target)) {
      write_console(text_line(event, now, thread, ansi_));
    }
    if (!filter_.enabled(event.level, event.target)) return;
    // The UTC day, by flooring: 23:59:59.9 still belongs to that day. A later day makes the daily
    // writer move to a new file.
    auto day = std::chrono::floor<std::chrono::days>(now);
    if (latest_) latest_->push({text_line(event, now, thread, false), day});
    if (daily_) daily_->push({json_line(event, now), day});
  }

 private:
  LevelFilter filter_;
  LevelFilter console_filter_;
  bool ansi_;
  std::shared_ptr<LogFileWriter> latest_;
  std::shared_ptr<LogFileWriter> daily_;
  std::function<UtcTime()> clock_;
};

}  // namespace

fs::path app_data_dir() {
  return platform::app_data_dir();
}

fs::path app_log_dir() {
  return platform::app_log_dir();
}

std::expected<LoggingGuards, std::string> init_logging(LoggingOptions options) {
  fs::path dir = options.log_dir.empty() ? app_log_dir() : options.log_dir;
  auto clock = options.clock ? std::move(options.clock) : std::function<UtcTime()>(utc_now);
  // Taken from the same clock, so an injected clock also chooses the first dated file.
  auto today = std::chrono::floor<std::chrono::days>(clock());

  platform::ensure_private_dir(dir);
  // A log folder that takes no files (a file or a dangling link in its place, no access) does
  // not stop the program: that file is left out and the other outputs say why.
  std::vector<std::string> unwritable;
  auto open_writer = [&](const char* name, Rotation rotation) -> std::shared_ptr<LogFileWriter> {
    auto writer =
        LogFileWriter::open(dir, name, rotation, today, options.queue_capacity, options.limits);
    if (writer) return std::move(*writer);
    unwritable.push_back(writer.error());
    return nullptr;
  };
  auto daily = open_writer(kDailyLogPrefix, Rotation::kDaily);
  auto latest = open_writer(kLatestLogName, Rotation::kNever);
  // The guards own the writers: on a failed return they are released, which stops the threads.
  LoggingGuards guards{LogWriterGuard(daily), LogWriterGuard(latest)};

  const char* variable = std::getenv(kLogFilterVariable);
  auto filter = LevelFilter::from_variable(variable);
  auto console_filter = LevelFilter::from_variable(variable, kDefaultConsoleFilter);
  // The option overrides the isatty check.
  const bool terminal = options.console_is_terminal.value_or(::isatty(STDERR_FILENO) == 1);
  auto sink =
      std::make_shared<LoggingSink>(std::move(filter), std::move(console_filter),
                                    colour_wanted(terminal), latest, daily, std::move(clock));
  // A non-null earlier sink means another logger was installed: it is put back, and the new sink
  // was installed only between the two calls.
  if (auto previous = log::set_sink(sink)) {
    log::set_sink(std::move(previous));
    return std::unexpected("a process-wide logger is already installed");
  }

  log::info(kLoggingTarget, "logging initialised",
            {{"log_dir", dir.string()}, {"text_log", (dir / kLatestLogName).string()}});
  // Logged after installation, so the warnings reach the outputs that did open.
  for (const auto& why : unwritable) log::warn(kLoggingTarget, "Log file not written: " + why);
  return guards;
}

}  // namespace vv::app
