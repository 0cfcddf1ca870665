/*
 * Tests the logging set-up: `init_logging` returns guards, and the lines logged through `log::`
 * while they live end up in two files in the log folder. Those files are the text file
 * `tormalind.latest.log` and a dated JSON-lines file for the UTC day. The `session` helper runs
 * init, a body and release in that order, and hands back whatever went to standard error. Other
 * tests drive `text_line`, `LineQueue` and `LogFileWriter` directly. They cover filtering by
 * `RUST_LOG`, colour by `NO_COLOR` and the terminal flag, day turnover with an injected clock,
 * refusing a second logger, a blocked log folder, a full queue and the size caps.
 */
#include "app/logging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "app/log_line.hpp"
#include "app/log_test_env.hpp"
#include "util/log.hpp"

namespace vv::app {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr const char* kOwn = "ondrelle_tormalind_lib::app::logging";

// Builds the dated file's name from today's UTC day, because `system_clock` days are UTC days. For
// example, 2026-12-13 gives "tormalind.log.2026-12-13", the form the midnight test names directly.
std::string today_file() {
  year_month_day ymd{floor<days>(system_clock::now())};
  char buf[32];
  std::snprintf(buf, sizeof buf, "tormalind.log.%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

class Logging : public testing::LogTestEnv {
 protected:
  // The profile's state folder, the same path `app_data_dir` reports in the first test, followed
  // by the logs sub-folder.
  fs::path log_dir() const { return root_ / "state" / "com.velmora.ondrelle-tormalind" / "logs"; }

  // Runs one logging session: init, body, release the guards (which writes the files out).
  template <class Body>
  std::string session(Body body, LoggingOptions options = {}) {
    ::testing::internal::CaptureStderr();
    {
      auto guards = init_logging(std::move(options));
      // On failure the captured stderr is still drained so the capture ends, the error is recorded
      // as a test failure, and an empty console text is returned.
      if (!guards) {
        ::testing::internal::GetCapturedStderr();
        ADD_FAILURE() << guards.error();
        return {};
      }
      body();
      // The sink is detached while the guards still live, so the body's lines are the last ones
      // queued before the guards go out of scope.
      log::set_sink(nullptr);
    }
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(Logging, FoldersFollowTheLocalDataFolder) {
  EXPECT_EQ(app_data_dir(), root_ / "state" / "com.velmora.ondrelle-tormalind");
  EXPECT_EQ(app_log_dir(), log_dir());
  unset("XDG_STATE_HOME");
  // Without `XDG_STATE_HOME` the data folder falls back to the home folder's .local/state.
  EXPECT_EQ(app_data_dir(), root_ / "home" / ".local/state" / "com.velmora.ondrelle-tormalind");
  // Asking for the path must not create the folder.
  EXPECT_FALSE(fs::exists(app_log_dir()));
}

TEST_F(Logging, WritesTheTextLineForm) {
  unsigned caller_id = 0;
  session([&] {
    // The id is taken inside the body, on the thread that logs, so the warn line's ThreadId must
    // equal it.
    caller_id = log_thread_id();
    log::warn(kOwn, "disk nearly full", {{"free_mb", "12"}, {"path", "/var"}});
  });
  auto lines = read_lines(log_dir() / "tormalind.latest.log");
  ASSERT_EQ(lines.size(), 2u);
  // There are two spaces before INFO because levels are right-aligned to five characters, and the
  // thread number has at least two digits.
  std::regex init_line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d{2,}\) )"
      R"(ondrelle_tormalind_lib::app::logging: \d+: logging initialised log_dir=(.*) text_log=(.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, init_line)) << lines[0];
  EXPECT_EQ(m[1].str(), log_dir().string());
  EXPECT_EQ(m[2].str(), (log_dir() / "tormalind.latest.log").string());

  char id[16];
  // %02u pads as the log line does, so id 3 becomes "03".
  std::snprintf(id, sizeof id, "%02u", caller_id);
  std::regex warn_line(std::string(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN ThreadId\()") +
                       id + R"(\) ondrelle_tormalind_lib::app::logging: \d+: )" +
                       "disk nearly full free_mb=12 path=/var$");
  EXPECT_TRUE(std::regex_match(lines[1], warn_line)) << lines[1];
}

TEST_F(Logging, LevelsAreRightAlignedAndThreadsNumbered) {
  log::Event e{log::Level::kInfo, kOwn, "m", {}, std::source_location::current()};
  // The nanoseconds 123456789 print as .123456, cut to microseconds, not rounded.
  auto t = sys_days{2026y / 12 / 13} + 24min + 11s + 123456789ns;
  struct Case {
    log::Level level;
    const char* text;
  } cases[] = {{log::Level::kTrace, "TRACE"},
               {log::Level::kDebug, "DEBUG"},
               {log::Level::kInfo, " INFO"},
               {log::Level::kWarn, " WARN"},
               {log::Level::kError, "ERROR"}};
  for (const auto& c : cases) {
    e.level = c.level;
    EXPECT_EQ(text_line(e, t, 3, false), std::string("2026-12-13T00:24:11.123456Z ") + c.text +
                                             " ThreadId(03) " + kOwn + ": " +
                                             std::to_string(e.location.line()) + ": m");
  }
  // A thread number wider than two digits is printed whole: 123 gives "ThreadId(123)".
  EXPECT_NE(text_line(e, t, 123, false).find(" ThreadId(123) "), std::string::npos);
  // Every line of a message of several lines carries the prefix; the fields follow the last.
  e.message = "codex exec returned exit code 1: refused\nWARNING: a note";
  e.fields = {{"pool", "p1"}};
  const std::string prefix = "2026-12-13T00:24:11.123456Z ERROR ThreadId(03) " + std::string(kOwn) +
                             ": " + std::to_string(e.location.line()) + ": ";
  EXPECT_EQ(text_line(e, t, 3, false), prefix + "codex exec returned exit code 1: refused\n" +
                                           prefix + "WARNING: a note pool=p1");

  // The thread number stays the same within a thread and differs on another thread.
  unsigned mine = log_thread_id(), other = 0;
  std::thread([&] { other = log_thread_id(); }).join();
  EXPECT_EQ(log_thread_id(), mine);
  EXPECT_NE(other, mine);
}

TEST_F(Logging, WritesJsonLinesWithKeysInOrder) {
  session([] { log::error(kOwn, "boom \"quoted\"", {{"code", "7"}}); });
  auto lines = read_lines(log_dir() / today_file());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    // `ordered_json` keeps the keys in the order they appear in the line, which is what makes the
    // key-order check possible.
    auto j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(j["fields"].begin().key(), "message");
    EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    EXPECT_EQ(j["target"], kOwn);
  }
  auto j = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(j["level"], "ERROR");
  // The quotes come back escaped, the message comes first, and the event's fields follow in the
  // order given.
  EXPECT_EQ(j["fields"].dump(), R"({"message":"boom \"quoted\"","code":"7"})");
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["fields"]["message"], "logging initialised");
  EXPECT_EQ(first["fields"]["log_dir"], log_dir().string());
}

TEST_F(Logging, FiltersByTheEnvironment) {
  constexpr const char* kMessages[] = {"logging initialised", "own debug", "own warn",
                                       "other debug", "other info"};
  struct Case {
    std::optional<std::string> rust_log;
    std::vector<std::string> expected;  // messages in the latest file, in order
    std::vector<std::string> console;   // messages on standard error, in order
  } cases[] = {
      // Without a filter the files keep the program's debug lines and the console shows info.
      {std::nullopt,
       {"logging initialised", "own debug", "own warn", "other info"},
       {"logging initialised", "own warn", "other info"}},
      // One valid and one invalid directive: the whole variable is ignored.
      {"trace,invalid directive!",
       {"logging initialised", "own debug", "own warn", "other info"},
       {"logging initialised", "own warn", "other info"}},
      {"warn", {"own warn"}, {"own warn"}},
      {"hyper=debug", {"other debug", "other info"}, {"other debug", "other info"}},
      {"", {}, {}},
  };
  // Matching ": " plus the message ties the match to the start of the message text, so "own debug"
  // is not found in a line that ends in "other debug".
  auto messages_in = [&](const std::vector<std::string>& lines) {
    std::vector<std::string> got;
    for (const auto& line : lines) {
      for (const char* msg : kMessages) {
        if (line.find(std::string(": ") + msg) != std::string::npos) got.push_back(msg);
      }
    }
    return got;
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, because a second session on one day appends to the
    // same files.
    fs::remove_all(log_dir());
    if (c.rust_log) {
      set("RUST_LOG", *c.rust_log);
    } else {
      unset("RUST_LOG");
    }
    std::string console = session([] {
      log::debug(kOwn, "own debug");
      log::warn("ondrelle_tormalind_lib::store", "own warn");
      log::debug("hyper::client", "other debug");
      log::info("hyper::client", "other info");
    });
    std::vector<std::string> console_lines;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) console_lines.push_back(line);
    // The label names the failing case in the test output.
    const char* label = c.rust_log ? c.rust_log->c_str() : "(unset)";
    EXPECT_EQ(messages_in(read_lines(log_dir() / "tormalind.latest.log")), c.expected) << label;
    EXPECT_EQ(messages_in(console_lines), c.console) << label;
    // An empty `RUST_LOG` turns off every line, the init line included, yet the dated file is
    // still created, empty.
    if (c.rust_log && c.rust_log->empty()) {
      EXPECT_EQ(read_file(log_dir() / today_file()), "");
    }
  }
}

TEST_F(Logging, ColoursOnlyTheConsoleUnlessNoColor) {
  struct Case {
    std::optional<std::string> no_color;
    bool terminal;
    bool colour;
  } cases[] = {
      {std::nullopt, true, true},
      {"1", true, false},
      {"", true, true},
      // Standard error redirected to a file or a pipe.
      {std::nullopt, false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(log_dir());
    if (c.no_color) {
      set("NO_COLOR", *c.no_color);
    } else {
      unset("NO_COLOR");
    }
    LoggingOptions options;
    options.console_is_terminal = c.terminal;
    std::string console = session([] { log::info(kOwn, "hello"); }, std::move(options));
    const std::string label =
        std::string(c.no_color ? c.no_color->c_str() : "(unset)") + (c.terminal ? " tty" : "");
    EXPECT_EQ(console.find("\x1b[") != std::string::npos, c.colour) << label;
    EXPECT_NE(console.find("hello"), std::string::npos) << label;
    // Neither file ever receives escape codes, whatever the console does.
    EXPECT_EQ(read_file(log_dir() / "tormalind.latest.log").find('\x1b'), std::string::npos);
    EXPECT_EQ(read_file(log_dir() / today_file()).find('\x1b'), std::string::npos);
  }
}

TEST_F(Logging, TwoStartsOnOneDayAppendToTheSameFiles) {
  session([] { log::info(kOwn, "first run"); });
  session([] { log::info(kOwn, "second run"); });
  auto latest = read_lines(log_dir() / "tormalind.latest.log");
  auto daily = read_lines(log_dir() / today_file());
  // Each session writes the init line plus one message, so two sessions leave four lines in each
  // file and only one dated file.
  ASSERT_EQ(latest.size(), 4u);
  ASSERT_EQ(daily.size(), 4u);
  EXPECT_NE(latest[1].find("first run"), std::string::npos);
  EXPECT_NE(latest[3].find("second run"), std::string::npos);
  EXPECT_EQ(files_starting(log_dir(), "tormalind.log.").size(), 1u);
}

TEST_F(Logging, TheDailyFileTurnsOverAtUtcMidnight) {
  auto before = sys_days{2026y / 12 / 13} - 1s;  // 2026-12-12T23:59:59Z
  // Starting one second before midnight UTC, the init line and "late" go to the 12-12 file (2
  // lines). Once the clock moves to 00:00:02 the next line opens the 12-13 file, while the latest
  // file holds all three.
  std::atomic<UtcTime> now{before};
  ::testing::internal::CaptureStderr();
  {
    LoggingOptions options;
    options.clock = [&] { return now.load(); };
    auto guards = init_logging(std::move(options));
    ASSERT_TRUE(guards);
    log::info(kOwn, "late");
    now = sys_days{2026y / 12 / 13} + 2s;
    log::info(kOwn, "after midnight");
    log::set_sink(nullptr);
  }
  ::testing::internal::GetCapturedStderr();
  auto old_day = read_lines(log_dir() / "tormalind.log.2026-12-12");
  auto new_day = read_lines(log_dir() / "tormalind.log.2026-12-13");
  ASSERT_EQ(old_day.size(), 2u);
  ASSERT_EQ(new_day.size(), 1u);
  EXPECT_NE(new_day[0].find("after midnight"), std::string::npos);
  EXPECT_NE(new_day[0].find("2026-12-13T00:00:02.000000Z"), std::string::npos);
  EXPECT_EQ(read_lines(log_dir() / "tormalind.latest.log").size(), 3u);
}

TEST_F(Logging, RefusesASecondLogger) {
  ::testing::internal::CaptureStderr();
  auto first = init_logging();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  // Asked while the first logger's guards are still alive, a second init fails.
  auto second = init_logging();
  ASSERT_FALSE(second);
  // The first logger stays in effect: its default filter keeps the program's own debug lines.
  EXPECT_TRUE(log::enabled(log::Level::kDebug, kOwn));
}

// A file in the log folder's place leaves the files out; the console still logs and says why.
TEST_F(Logging, AFolderThatTakesNoFilesLeavesThemOut) {
  fs::create_directories(log_dir().parent_path());
  // A regular file is put where the log folder would be, so the folder cannot be created.
  std::ofstream(log_dir()) << "a file where the folder should be";
  const auto console = session([] { log::error(kOwn, "still heard"); });
  EXPECT_NE(console.find("Log file not written"), std::string::npos) << console;
  EXPECT_NE(console.find("still heard"), std::string::npos) << console;
  // The file standing in the folder's place is left as it was.
  EXPECT_TRUE(fs::is_regular_file(log_dir()));
}

TEST(LogWriter, AFullQueueDropsLines) {
  // With a capacity of two, the third push is refused. `take_all` empties the queue in push order
  // and makes room again.
  LineQueue q(2);
  auto day = floor<days>(system_clock::now());
  EXPECT_TRUE(q.try_push({"a", day}));
  EXPECT_TRUE(q.try_push({"b", day}));
  EXPECT_FALSE(q.try_push({"c", day}));
  auto lines = q.take_all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "b");
  EXPECT_TRUE(q.try_push({"d", day}));
}

TEST_F(Logging, AStoppedWriterDropsAndNeverBlocks) {
  auto day = floor<days>(system_clock::now());
  // The queue holds 4 lines and the file never rotates.
  auto w = LogFileWriter::open(root_, "plain.log", Rotation::kNever, day, 4);
  ASSERT_TRUE(w);
  LogWriterGuard guard(*w);
  EXPECT_TRUE((*w)->push({"kept", day}));
  // After release a push returns false at once rather than waiting. Only the line pushed before
  // release reaches the file, ended by a newline.
  guard.release();
  EXPECT_FALSE((*w)->push({"late", day}));
  EXPECT_EQ(read_file(root_ / "plain.log"), "kept\n");
}

// Whoever fills the logs, they take bounded room: a full file moves to "<file>.1" (the older
// one dropped) and a new one begins; the oldest days' files go while all of them exceed their
// total. Nothing but the writer's own files is touched.
TEST_F(Logging, FilesStayWithinTheirCaps) {
  // Each file may hold 1000 bytes, and the dated files together 2500.
  const LogFileLimits limits{.file_bytes = 1000, .dated_total_bytes = 2500};
  const auto today = sys_days{2026y / 12 / 16};
  // Three older days of 901 bytes each, a ".1" for 12-11, a name without a date that must survive,
  // and a plain.log already at 951 bytes.
  for (const char* old : {"2026-12-10", "2026-12-11", "2026-12-12"}) {
    std::ofstream(root_ / (std::string("daily.log.") + old)) << std::string(900, 'o') << '\n';
  }
  std::ofstream(root_ / "daily.log.2026-12-11.1") << std::string(900, 'p') << '\n';
  std::ofstream(root_ / "daily.log.notes") << std::string(5000, 'n') << '\n';
  std::ofstream(root_ / "plain.log") << std::string(950, 'x') << '\n';
  {
    // A queue of 100'000 is never filled by 2000 lines, so every push below must succeed.
    auto plain = LogFileWriter::open(root_, "plain.log", Rotation::kNever, today, 100'000, limits);
    auto daily = LogFileWriter::open(root_, "daily.log", Rotation::kDaily, today, 100'000, limits);
    ASSERT_TRUE(plain && daily);
    LogWriterGuard plain_guard(*plain), daily_guard(*daily);
    for (int i = 0; i < 2000; ++i) {
      // Each line is 50 characters, 51 bytes with its newline, so under the 1000-byte cap a file
      // holds at most 19 lines (969 bytes). That is why a full ".1" is expected above 900.
      const std::string line = fmt::format("line {:04} {}", i, std::string(40, 'y'));
      ASSERT_TRUE((*plain)->push({line, today}));
      ASSERT_TRUE((*daily)->push({line, today}));
    }
  }
  // The guards have left scope here, so the writers are done before sizes are read.
  auto size = [&](const std::string& name) { return fs::file_size(root_ / name); };
  EXPECT_LE(size("plain.log"), 1000u);
  EXPECT_LE(size("plain.log.1"), 1000u);
  EXPECT_GT(size("plain.log.1"), 900u);
  const auto plain = read_lines(root_ / "plain.log");
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(plain.back().starts_with("line 1999 ")) << plain.back();
  // plain.log.1 ends with a pushed line, which shows the starting 951 bytes of x's were dropped
  // rather than kept.
  EXPECT_TRUE(read_lines(root_ / "plain.log.1").back().starts_with("line ")) << "older dropped";

  // The daily files: today's and its ".1" are kept, the oldest days went first.
  EXPECT_EQ(files_starting(root_, "daily.log"),
            (std::vector<fs::path>{root_ / "daily.log.2026-12-12", root_ / "daily.log.2026-12-16",
                                   root_ / "daily.log.2026-12-16.1", root_ / "daily.log.notes"}));
  EXPECT_LE(size("daily.log.2026-12-16"), 1000u);
  EXPECT_TRUE(read_lines(root_ / "daily.log.2026-12-16").back().starts_with("line 1999 "));
}

}  // namespace
}  // namespace vv::app
