/*
 * Writes panic reports as JSON files in the log folder, reached three ways: the panic hook for
 * reported panics, a terminate handler for uncaught exceptions, and handlers for five fatal
 * signals. The normal path builds the report with nlohmann::json and replaces the file through a
 * temporary sibling and a rename. The signal path uses only fixed buffers (`Text`), its own
 * calendar arithmetic, and a log folder copied into a global buffer when the hook is installed.
 * `install_crash_hook` fills the global state that the signal handler later reads, so a signal can
 * leave a file only after it has run.
 */
#include "app/crash_report.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/log_writer.hpp"
#include "app/logging.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fd_io.hpp"
#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vv::app {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr int kPanicExitCode = 101;

// Zero-padded year, month, day, then "T" and hour, minute, second, all in UTC. Two reports in the
// same second therefore share one name.
std::string crash_file_name(UtcTime t) {
  UtcFields f = utc_fields(t);
  return fmt::format("crash-{:04}{:02}{:02}T{:02}{:02}{:02}.json", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

// Written whole through a sibling and a rename, so that two reports of the same second
// never interleave: the later one wins.
void write_replacing(const fs::path& path, const std::string& text) {
  // A fresh uuid for each temporary file keeps two concurrent writers off the same temporary file.
  fs::path tmp = path.parent_path() / (new_uuid_v4() + ".tmp");
  // Reports hold paths and messages of this user's work: readable by this user only.
  (void)platform::write_temp_and_rename(tmp, text, path, 0600);
}

// ---- fatal signals: only async-signal-safe calls below this line ----

struct FatalSignal {
  int number;
  const char* name;
};

constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"},
};

// Holds the log folder for the signal handler as a NUL-terminated string. A folder path of 4096
// bytes or more is never copied here.
char g_signal_dir[4096];
// The signal handler reads `g_signal_dir` only while this flag is true.
std::atomic<bool> g_signal_dir_ready{false};
// A 64 KiB stack that the handler runs on (SA_ONSTACK). A fault caused by an exhausted thread
// stack still leaves the handler room to run.
alignas(16) char g_alt_stack[64 * 1024];

// A fixed buffer that silently stops growing when full.
struct Text {
  char data[8192];
  std::size_t len = 0;
  void add(const char* s) {
    while (*s != '\0' && len + 1 < sizeof data) data[len++] = *s++;
    data[len] = '\0';
  }
  // Digits are gathered least significant first, padded with zeros up to `width`, then emitted in
  // reverse. For example, 7 with width 2 gives "07", and 123 with width 2 gives "123", because the
  // width is only a minimum.
  void add_number(unsigned long long v, int width) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 24);
    for (int i = n; i < width; ++i) add("0");
    while (n > 0 && len + 1 < sizeof data) data[len++] = digits[--n];
    data[len] = '\0';
  }
};

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a calendar date (proleptic Gregorian).
Civil civil_from_epoch(long long secs) {
  // Floors towards negative infinity: secs = -1 gives days = -1 and rem = 86399, which is 23:59:59
  // on the day before the epoch.
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // z counts days from a March 1st, so a leap day falls at the end of a counting year; era is a
  // 400-year cycle of 146097 days. Traced for days = 0: z = 719468, era = 4, doe = 135080, yoe =
  // 369, doy = 306, mp = 10, which gives day 1, month 1, year 1970.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0 to 9 are March to December; 10 and 11 are January and February, which belong to the
  // following year (hence the +1 below).
  unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {y,
          m,
          d,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60)};
}

void add_rfc3339(Text& t, const timespec& ts) {
  Civil c = civil_from_epoch(ts.tv_sec);
  t.add_number(static_cast<unsigned long long>(c.year), 4);
  t.add("-");
  t.add_number(c.month, 2);
  t.add("-");
  t.add_number(c.day, 2);
  t.add("T");
  t.add_number(c.hour, 2);
  t.add(":");
  t.add_number(c.minute, 2);
  t.add(":");
  t.add_number(c.second, 2);
  // The fraction is written only when non-zero, at 3, 6 or 9 digits. For example, 5000000 ns gives
  // ".005" and 120000 ns gives ".000120".
  long ns = ts.tv_nsec;
  if (ns != 0) {
    t.add(".");
    if (ns % 1'000'000 == 0) {
      t.add_number(static_cast<unsigned long long>(ns / 1'000'000), 3);
    } else if (ns % 1'000 == 0) {
      t.add_number(static_cast<unsigned long long>(ns / 1'000), 6);
    } else {
      t.add_number(static_cast<unsigned long long>(ns), 9);
    }
  }
  t.add("+00:00");
}

// Uses the same layout as `crash_file_name`, so a signal report sorts and replaces like any other
// report.
void add_file_stamp(Text& t, const timespec& ts) {
  Civil c = civil_from_epoch(ts.tv_sec);
  t.add_number(static_cast<unsigned long long>(c.year), 4);
  t.add_number(c.month, 2);
  t.add_number(c.day, 2);
  t.add("T");
  t.add_number(c.hour, 2);
  t.add_number(c.minute, 2);
  t.add_number(c.second, 2);
}

void write_fd(int fd, const Text& t) {
  (void)platform::write_fd_all(fd, std::string_view(t.data, t.len));
}

void on_fatal_signal(int number, siginfo_t*, void*) {
  // Saved and restored because `clock_gettime`, `open` and `rename` may overwrite errno for the
  // code the signal interrupted.
  int saved_errno = errno;
  const char* name = "unknown signal";
  for (const auto& s : kFatalSignals) {
    if (s.number == number) name = s.name;
  }

  if (g_signal_dir_ready.load()) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Text report;
    report.add("{\"event\":\"panic\",\"location\":\"unknown\",\"message\":\"fatal signal ");
    report.add(name);
    report.add("\",\"timestamp\":\"");
    add_rfc3339(report, now);
    report.add("\"}");

    // The temporary name is built from the process id and signal number, as
    // ".crash-<pid>-<signal>.tmp".
    Text tmp;
    tmp.add(g_signal_dir);
    tmp.add("/.crash-");
    tmp.add_number(static_cast<unsigned long long>(::getpid()), 1);
    tmp.add("-");
    tmp.add_number(static_cast<unsigned long long>(number), 1);
    tmp.add(".tmp");
    Text path;
    path.add(g_signal_dir);
    path.add("/crash-");
    ::clock_gettime(CLOCK_REALTIME, &now);
    add_file_stamp(path, now);
    path.add(".json");

    if (platform::UniqueFd fd(::open(tmp.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        fd) {
      write_fd(fd.get(), report);
      // Closed before the rename, so the report appears under its final name only once it is fully
      // written.
      fd.reset();
      // On a failed rename the temporary file is removed, so nothing is left behind.
      if (::rename(tmp.data, path.data) != 0) ::unlink(tmp.data);
    }
  }

  Text line;
  line.add("PANIC at unknown: fatal signal ");
  line.add(name);
  line.add("\n");
  write_fd(STDERR_FILENO, line);

  errno = saved_errno;
  // SA_RESETHAND restored the default action; deliver the signal again to end the process.
  ::raise(number);
}

void install_signal_handlers(const fs::path& log_dir) {
  std::string dir = log_dir.string();
  if (dir.size() < sizeof g_signal_dir) {
    // Cleared during the copy, so a handler running meanwhile never reads a half-written path.
    g_signal_dir_ready.store(false);
    std::memcpy(g_signal_dir, dir.c_str(), dir.size() + 1);
    g_signal_dir_ready.store(true);
  }
  // A stack overflow on this thread can still be reported.
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // SA_SIGINFO selects the three-argument handler. SA_RESETHAND restores the default action on
  // entry, so a second fault inside the handler ends the process instead of re-entering it.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const auto& s : kFatalSignals) ::sigaction(s.number, &action, nullptr);
}

// ---- uncaught exceptions ----

[[noreturn]] void on_terminate() {
  // Only the first thread to reach terminate reports and flushes the log files (for up to one
  // second). Any later thread exits at once.
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    report_panic(panic_info(std::current_exception()));
    flush_all_log_writers(milliseconds(1000));
  }
  // `_Exit` skips atexit handlers and static destructors, which could otherwise run against
  // half-torn state.
  std::_Exit(kPanicExitCode);
}

}  // namespace

void write_crash_report(const fs::path& log_dir, std::string_view location,
                        std::string_view message) {
  write_crash_report(log_dir, location, message, utc_now());
}

void write_crash_report(const fs::path& log_dir, std::string_view location,
                        std::string_view message, UtcTime at) {
  try {
    std::string timestamp = db_time_text(at);
    nlohmann::json report = {
        {"event", "panic"},
        {"location", location},
        {"message", message},
        {"timestamp", timestamp},
    };
    // Compact output with no indentation. Invalid UTF-8 in the location or message is replaced
    // rather than thrown as an error.
    std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    fs::path path = log_dir / crash_file_name(at);
    write_replacing(path, text);
    log::error(kLoggingTarget, "PANIC — crash report written to " + path.string(),
               {{"location", std::string(location)}, {"message", std::string(message)}});
  } catch (...) {
    // Never fail towards the panicking code; the standard-error line still follows.
  }
  // Written directly to stderr and flushed, so the line appears even when building or writing the
  // report failed.
  std::string line = fmt::format("PANIC at {}: {}\n", location, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void install_crash_hook() {
  install_crash_hook(app_log_dir());
}

void install_crash_hook(const fs::path& log_dir) {
  // The folder comes first, so that every report path installed below can write into it.
  platform::ensure_private_dir(log_dir);
  set_panic_hook([log_dir](const PanicInfo& info) {
    write_crash_report(log_dir, info.location, info.message);
  });
  std::set_terminate(on_terminate);
  install_signal_handlers(log_dir);
}

}  // namespace vv::app
