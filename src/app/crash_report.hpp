// Crash reports: every panic leaves "crash-YYYYMMDDTHHMMSS.json" in the log folder.
//
// `install_crash_hook` makes `write_crash_report` the process's panic hook
// (util/panic.hpp), so an exception escaping a runtime task is reported and only that task
// ends. It also covers the two ways a C++ process dies: an exception nobody catches
// (std::terminate: report, flush the log files, exit with code 101) and a fatal signal
// (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL: a report written with async-signal-safe calls
// only, then the signal's default action). Installed once, right after logging; stays for
// the life of the process. Everything here may run on any thread and never fails towards
// its caller.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/time.hpp"

namespace vv::app {

// Binds the hook to app_log_dir(), creating that folder when missing (failure ignored).
void install_crash_hook();
// The same with another log folder (tests point it at a temporary folder).
void install_crash_hook(const std::filesystem::path& log_dir);

// Writes the report {"event":"panic","location":...,"message":...,"timestamp":...} as one
// compact line without a line break, replacing a report of the same second; then logs the
// error event and writes "PANIC at <location>: <message>" to standard error. A report that
// cannot be written is skipped; the event and the standard-error line still follow.
void write_crash_report(const std::filesystem::path& log_dir, std::string_view location,
                        std::string_view message);
// The same stamped with `at` (file name and timestamp) instead of the current time.
void write_crash_report(const std::filesystem::path& log_dir, std::string_view location,
                        std::string_view message, UtcTime at);

}  // namespace vv::app
