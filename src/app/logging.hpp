// The process-wide logger: three outputs behind one level filter.
//
// `init_logging` installs the sink behind util/log.hpp. Every event that passes the filter
// goes to "tormalind.latest.log" (a text line, appended across runs) and to
// "tormalind.log.YYYY-MM-DD" (a JSON line, one file per UTC day), each within the size caps
// of log_writer.hpp; the filter comes from
// RUST_LOG, else "ondrelle_tormalind_lib=debug,info" (see app/log_filter.hpp). Standard error
// gets the same text line for the events that pass RUST_LOG when it is set, else info and
// above, with ANSI colours only when it is a terminal and NO_COLOR is unset or empty; the
// files never carry colours. A file that cannot be opened is left out, with a warning.
// The files are written by background threads owned by the returned guards; releasing a
// guard writes out its queue. Called once, on the main thread, at the start of the run
// entry; events may then be logged from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/log_writer.hpp"
#include "platform/folders.hpp"
#include "util/time.hpp"

namespace vv::app {

inline constexpr std::string_view kLoggingTarget = "ondrelle_tormalind_lib::app::logging";
inline constexpr const char* kDailyLogPrefix = "tormalind.log";
inline constexpr const char* kLatestLogName = platform::kLatestLogName;

// The local application-data folder of the identifier, else the roaming one, else
// "./" + identifier. Never fails; never creates the folder.
std::filesystem::path app_data_dir();

// app_data_dir() / "logs". Does not create the folder.
std::filesystem::path app_log_dir();

struct LoggingGuards {
  LogWriterGuard daily;
  LogWriterGuard latest;
};

struct LoggingOptions {
  std::filesystem::path log_dir;                   // empty: app_log_dir()
  std::size_t queue_capacity = kLogQueueCapacity;  // lines per file
  std::function<UtcTime()> clock;                  // empty: the system clock
  std::optional<bool> console_is_terminal;         // empty: whether standard error is one
  LogFileLimits limits;                            // the disk each file (family) may take
};

// Creates the log folder (a failure is ignored), the two file writers, the filter and the
// outputs, installs them and logs "logging initialised". Fails when a file writer cannot be
// created or a logger is already installed (the earlier one then stays).
[[nodiscard]] std::expected<LoggingGuards, std::string> init_logging(LoggingOptions options = {});

}  // namespace vv::app
