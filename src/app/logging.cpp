#include "app/logging.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/log_filter.hpp"
#include "app/log_line.hpp"
#include "platform/folders.hpp"
#include "util/log.hpp"

namespace vv::app {
namespace fs = std::filesystem;

namespace {

bool colour_wanted(bool console_is_terminal) {
  const char* v = std::getenv("NO_COLOR");
  return console_is_terminal && (v == nullptr || *v == '\0');
}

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

  bool enabled(log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target) || console_filter_.enabled(level, target);
  }

  void write(const log::Event& event) override {
    UtcTime now = clock_();
    unsigned thread = log_thread_id();
    if (console_filter_.enabled(event.level, event.target)) {
      write_console(text_line(event, now, thread, ansi_));
    }
    if (!filter_.enabled(event.level, event.target)) return;
    auto day = std::chrono::floor<std::chrono::days>(now);
    latest_->push({text_line(event, now, thread, false), day});
    daily_->push({json_line(event, now), day});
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
  auto today = std::chrono::floor<std::chrono::days>(clock());

  platform::ensure_private_dir(dir);
  auto daily =
      LogFileWriter::open(dir, kDailyLogPrefix, Rotation::kDaily, today, options.queue_capacity);
  if (!daily) return std::unexpected("initializing rolling file appender failed: " + daily.error());
  LoggingGuards guards{LogWriterGuard(*daily), {}};
  auto latest =
      LogFileWriter::open(dir, kLatestLogName, Rotation::kNever, today, options.queue_capacity);
  if (!latest) return std::unexpected("initializing latest log writer failed: " + latest.error());
  guards.latest = LogWriterGuard(*latest);

  const char* variable = std::getenv(kLogFilterVariable);
  auto filter = LevelFilter::from_variable(variable);
  auto console_filter = LevelFilter::from_variable(variable, kDefaultConsoleFilter);
  const bool terminal = options.console_is_terminal.value_or(::isatty(STDERR_FILENO) == 1);
  auto sink =
      std::make_shared<LoggingSink>(std::move(filter), std::move(console_filter),
                                    colour_wanted(terminal), *latest, *daily, std::move(clock));
  if (auto previous = log::set_sink(sink)) {
    log::set_sink(std::move(previous));
    return std::unexpected("a process-wide logger is already installed");
  }

  log::info(kLoggingTarget, "logging initialised",
            {{"log_dir", dir.string()}, {"text_log", (dir / kLatestLogName).string()}});
  return guards;
}

}  // namespace vv::app
