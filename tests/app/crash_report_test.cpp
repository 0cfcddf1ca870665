/*
 * Tests the crash path. write_crash_report prints one PANIC line to stderr and writes a one-line
 * JSON report, named by its UTC second, into the given folder. When logging is set up it also logs
 * an error line. panic_info turns any thrown value into a location and message. Forked children
 * with the crash hook installed show that an uncaught exception ends the process with status 101,
 * and that a fatal signal is reported and then raised again so the parent sees that same signal.
 */
#include "app/crash_report.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "app/log_test_env.hpp"
#include "app/logging.hpp"
#include "async/task.hpp"
#include "util/panic.hpp"

namespace vv::app {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Eight digits, a T and six digits, so two reports within one second share a name.
const std::regex kReportName(R"(crash-\d{8}T\d{6}\.json)");
// Fixes the key order event, location, message, timestamp. The timestamp is UTC with +00:00 and 3,
// 6 or 9 optional fractional digits. Groups 1 and 2 capture the JSON-escaped location and message.
const std::regex kReport(
    R"re(\{"event":"panic","location":"(.*)","message":"(.*)","timestamp":")re"
    R"re((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"\})re");

// Not inlined: g++ 12 loses the current exception when terminate comes from an inlined
// noexcept frame.
[[gnu::noinline]] void run_uncaught(const std::function<void()>& body) noexcept {
  body();
}

class CrashReport : public testing::LogTestEnv {
 protected:
  fs::path crash_dir() const { return root_ / "crashes"; }

  std::vector<fs::path> reports() const {
    // Besides listing the reports, checks that every crash- file matches the name pattern.
    auto files = files_starting(crash_dir(), "crash-");
    for (const auto& f : files) EXPECT_TRUE(std::regex_match(f.filename().string(), kReportName));
    return files;
  }

  // Runs `body` in a child process with the crash hook installed; returns the wait status.
  template <class Body>
  int in_child(Body body) {
    fs::create_directories(root_);
    auto err = root_ / "child-stderr.txt";
    // Flushes pending stdio output before fork, so the child does not write the parent's buffered
    // text a second time.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Core dumps are turned off, so the signal cases leave no core files behind.
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // The child's stderr goes to a file the parent reads after waitpid, to compare what the hook
      // printed.
      std::freopen(err.c_str(), "w", stderr);
      install_crash_hook(crash_dir());
      // As in a real main: nothing above the body catches (gtest would).
      run_uncaught(body);
      // _Exit skips exit handlers and gtest teardown in the child; reaching it means the body
      // returned without crashing.
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    child_stderr_ = read_file(err);
    return status;
  }

  std::string child_stderr_;
};

TEST_F(CrashReport, IsOneCompactLineWithTheFourKeys) {
  fs::create_directories(crash_dir());
  ::testing::internal::CaptureStderr();
  // A quote and a newline in the message: stderr gets them raw, while the report must escape them.
  write_crash_report(crash_dir(), "src/app/run.cpp:12:7", "error while \"running\"\nline two");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "PANIC at src/app/run.cpp:12:7: error while \"running\"\nline two\n");

  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  std::string text = read_file(files[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, kReport)) << text;
  EXPECT_EQ(m[1].str(), "src/app/run.cpp:12:7");
  EXPECT_EQ(m[2].str(), R"(error while \"running\"\nline two)");
  EXPECT_NE(text.back(), '\n');
  // Nothing else is left behind (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(crash_dir()), fs::directory_iterator()), 1);
}

TEST_F(CrashReport, ASecondReportInTheSameSecondReplacesTheFirst) {
  fs::create_directories(crash_dir());
  // Both writes in one second: one stamp for both, never the wall clock's next second.
  const UtcTime at = utc_now();
  ::testing::internal::CaptureStderr();
  // Passing the same time to both calls yields the same file name, so the second report overwrites
  // the first.
  write_crash_report(crash_dir(), "unknown", "first", at);
  write_crash_report(crash_dir(), "unknown", "second", at);
  ::testing::internal::GetCapturedStderr();
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_file(files[0]).find("\"message\":\"second\""), std::string::npos);
}

TEST_F(CrashReport, AnUnwritableFolderStillLogsAndPrints) {
  ::testing::internal::CaptureStderr();
  // The folder does not exist. The call must not throw and must still print the line.
  write_crash_report(root_ / "missing" / "folder", "unknown", "lost report");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PANIC at unknown: lost report\n");
}

TEST_F(CrashReport, LogsTheErrorEvent) {
  ::testing::internal::CaptureStderr();
  {
    // The logging guards must stay alive until the sink is cleared. The report goes to the log
    // folder, so crash_dir stays empty.
    auto guards = init_logging();
    ASSERT_TRUE(guards);
    write_crash_report(app_log_dir(), "a.cpp:1:2", "broken");
    log::set_sink(nullptr);
  }
  ::testing::internal::GetCapturedStderr();
  auto files = reports();  // none in crash_dir
  EXPECT_TRUE(files.empty());
  auto written = files_starting(app_log_dir(), "crash-");
  ASSERT_EQ(written.size(), 1u);
  auto lines = read_lines(app_log_dir() / "tormalind.latest.log");
  // The crash error line is the second of the two lines in the log.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("ERROR ThreadId("), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("ondrelle_tormalind_lib::app::logging: "), std::string::npos);
  EXPECT_NE(lines[1].find("PANIC — crash report written to " + written[0].string() +
                          " location=a.cpp:1:2 message=broken"),
            std::string::npos)
      << lines[1];
}

TEST(PanicInfo, DescribesEveryKindOfPayload) {
  auto of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return panic_info(std::current_exception());
    }
    return PanicInfo{};
  };
  // Records the line of the panic call below, because panic reports its own call site as
  // file:line:column.
  int line = __LINE__ + 1;
  auto p = of([] { panic("gave up"); });
  EXPECT_EQ(p.message, "gave up");
  EXPECT_TRUE(std::regex_match(
      p.location, std::regex(".*crash_report_test\\.cpp:" + std::to_string(line) + ":\\d+")))
      << p.location;

  struct Case {
    PanicInfo info;
    const char* location;
    const char* message;
  } cases[] = {
      {of([] { throw std::runtime_error("runtime"); }), "unknown", "runtime"},
      {of([] { throw std::string("owned text"); }), "unknown", "owned text"},
      {of([] { throw "literal text"; }), "unknown", "literal text"},
      {of([] { throw 42; }), "unknown", "unknown panic payload"},
      {panic_info(nullptr), "unknown", "unknown panic payload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.info.location, c.location);
    EXPECT_EQ(c.info.message, c.message);
  }
}

TEST_F(CrashReport, ATaskPanicIsReportedAndTheProgramGoesOn) {
  fs::create_directories(crash_dir());
  // set_panic_hook returns the previous hook, which is restored below so later tests keep their
  // own.
  auto previous = set_panic_hook([dir = crash_dir()](const PanicInfo& info) {
    write_crash_report(dir, info.location, info.message);
  });
  async::Runtime rt;
  std::promise<std::string> reply;
  ::testing::internal::CaptureStderr();
  // The coroutine's exception reaches the error callback as its message. The runtime keeps working
  // afterwards, as the block_on returning 9 shows.
  async::spawn_detached(
      rt,
      []() -> async::Task<void> {
        co_await async::sleep_for(1ms);
        throw std::runtime_error("command body failed");
      }(),
      [&](const std::string& message) { reply.set_value(message); });
  auto f = reply.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "command body failed");
  EXPECT_EQ(async::block_on(rt, []() -> async::Task<int> { co_return 9; }()), 9);
  std::string err = ::testing::internal::GetCapturedStderr();
  set_panic_hook(std::move(previous));

  EXPECT_EQ(err, "PANIC at unknown: command body failed\n");
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_file(files[0]).find(R"("message":"command body failed")"), std::string::npos);
}

TEST_F(CrashReport, AnUncaughtExceptionEndsTheProcessWith101) {
  // An exception escaping a std::thread calls terminate. The hook turns that into a report and
  // exit status 101 rather than an abort signal.
  int status =
      in_child([] { std::thread([] { throw std::runtime_error("nobody caught this"); }).join(); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_EQ(child_stderr_, "PANIC at unknown: nobody caught this\n");
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_file(files[0]).find(R"("message":"nobody caught this")"), std::string::npos);
}

TEST_F(CrashReport, APanicOnTheMainThreadKeepsItsLocation) {
  // On the main thread panic keeps its real call site in this file rather than "unknown".
  int status = in_child([] { panic("error while running Velmora Vido Desktop: no display"); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  std::string text = read_file(files[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, kReport)) << text;
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(".*crash_report_test\\.cpp:\\d+:\\d+")));
  EXPECT_EQ(m[2].str(), "error while running Velmora Vido Desktop: no display") << child_stderr_;
}

TEST_F(CrashReport, AFatalSignalIsReportedThenDeliveredAgain) {
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}};
  for (const auto& c : cases) {
    // Clears earlier reports, so each signal case must produce exactly one.
    fs::remove_all(crash_dir());
    // The child must die from the same signal after the hook has printed and written its report.
    int status = in_child([&] { std::raise(c.signal); });
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(child_stderr_, std::string("PANIC at unknown: fatal signal ") + c.name + "\n");
    auto files = reports();
    ASSERT_EQ(files.size(), 1u) << c.name;
    std::string text = read_file(files[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, kReport)) << text;
    EXPECT_EQ(m[1].str(), "unknown");
    EXPECT_EQ(m[2].str(), std::string("fatal signal ") + c.name);
  }
}

TEST_F(CrashReport, ARealSegmentationFaultIsReported) {
  // A real write through a null pointer rather than a raised signal, to check the hook catches an
  // actual fault.
  int status = in_child([] {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace vv::app
