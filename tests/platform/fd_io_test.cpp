#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"
#include "support/wait.hpp"

namespace vv::platform {
namespace {

namespace fs = std::filesystem;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
};

std::string text_of(std::span<char> buffer, std::size_t n) {
  return std::string(buffer.data(), n);
}

template <class T>
int error_of(const std::expected<T, int>& result) {
  return result ? 0 : result.error();
}

TEST(UniqueFdClose, ClosesNowAndReportsAFailedClose) {
  Pipe pipe;
  ASSERT_TRUE(pipe.write_end);
  EXPECT_EQ(pipe.write_end.close(), 0);
  EXPECT_FALSE(pipe.write_end);
  // The reader sees the end of the stream: the descriptor is really gone.
  char byte = 0;
  EXPECT_EQ(read_fd(pipe.read_end.get(), std::span(&byte, 1)), 0u);

  EXPECT_EQ(UniqueFd().close(), 0);  // closing nothing

  // A number no descriptor can have: the close fails and says why.
  UniqueFd bogus(INT_MAX);
  EXPECT_EQ(bogus.close(), EBADF);
  EXPECT_FALSE(bogus);
}

TEST(FdIo, FullReadsCollectPiecesUntilFullOrTheEnd) {
  Pipe pipe;
  ASSERT_TRUE(pipe.read_end);
  std::thread writer([fd = pipe.write_end.get()] {
    for (std::string_view piece : {"ab", "cd", "ef"}) ASSERT_EQ(write_fd_all(fd, piece), 0);
  });
  writer.join();
  pipe.write_end.reset();
  char buffer[16];
  auto four = read_fd_full(pipe.read_end.get(), std::span(buffer, 4));
  ASSERT_TRUE(four);
  EXPECT_EQ(text_of(buffer, *four), "abcd");
  auto rest = read_fd_full(pipe.read_end.get(), buffer);
  ASSERT_TRUE(rest);
  EXPECT_EQ(text_of(buffer, *rest), "ef");  // fewer: the stream ended
  EXPECT_EQ(read_fd_full(pipe.read_end.get(), buffer), 0u);

  Pipe other;
  EXPECT_EQ(error_of(read_fd_full(other.write_end.get(), buffer)), EBADF);
}

TEST(FdIo, FullReadsAtAnOffsetLeaveThePositionAlone) {
  test_support::TempProfile profile;
  const fs::path file = profile.root / "digits";
  test_support::write_file(file, "0123456789");
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  char buffer[8];
  struct Case {
    off_t offset;
    std::size_t size;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{3, 4, "3456"}, {8, 4, "89"}, {10, 4, ""}, {0, 0, ""}}) {
    auto got = read_fd_full_at(fd.get(), std::span(buffer, c.size), c.offset);
    ASSERT_TRUE(got) << c.offset;
    EXPECT_EQ(text_of(buffer, *got), c.want) << c.offset;
  }
  auto from_start = read_fd(fd.get(), std::span(buffer, 2));
  ASSERT_TRUE(from_start);
  EXPECT_EQ(text_of(buffer, *from_start), "01");

  Pipe pipe;
  EXPECT_EQ(error_of(read_fd_full_at(pipe.read_end.get(), buffer, 0)), ESPIPE);
}

TEST(FdIo, PollAnswersReadyTimedOutOrFailed) {
  Pipe pipe;
  pollfd p{pipe.read_end.get(), POLLIN, 0};
  EXPECT_EQ(poll_fds(std::span(&p, 1), 0), 0);
  ASSERT_EQ(write_fd_all(pipe.write_end.get(), "x"), 0);
  EXPECT_EQ(poll_fds(std::span(&p, 1), 0), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  EXPECT_EQ(poll_fds(std::span(&p, 1), -1), 1);

  // More descriptors than the process may hold.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < (1u << 22)) {
    std::vector<pollfd> many(limit.rlim_cur + 1, pollfd{pipe.read_end.get(), POLLIN, 0});
    EXPECT_EQ(error_of(poll_fds(many, 0)), EINVAL);
  }
}

TEST(FdIo, RandomBytesFillTheWholeSpan) {
  std::vector<unsigned char> a(512, 0);
  std::vector<unsigned char> b(512, 0);
  ASSERT_EQ(fill_random(a), 0);
  ASSERT_EQ(fill_random(b), 0);
  EXPECT_NE(a, b);
  // 512 zero bytes in a row from the random source would be a fault, not luck.
  EXPECT_NE(std::count(a.begin(), a.end(), 0), 512);
  EXPECT_EQ(fill_random({}), 0);
}

// ---- a blocked call interrupted by a signal carries on ----

int g_signalled_fd = -1;

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_signalled_fd, &byte, 1);
  errno = saved;
}

// The system call number a thread of this process is blocked in, or -1.
long blocked_call(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

struct Blocking {
  const char* what;
  std::vector<long> calls;  // the system call it blocks in (the C library picks one)
  // Runs on its own thread until released; "ok" or what went wrong.
  std::function<std::string()> run;
  std::function<void()> release;  // on the test's thread, after the signal
};

TEST(FdIo, ASignalDuringABlockedCallDoesNotEndIt) {
  test_support::TempProfile profile;
  Pipe signalled;
  ASSERT_TRUE(signalled.read_end);
  g_signalled_fd = signalled.write_end.get();
  // Without SA_RESTART: the kernel hands EINTR back instead of restarting the call itself.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pipe data;
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  const fs::path lock_file = profile.root / "lock";
  test_support::write_file(lock_file, "");
  UniqueFd holder(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd waiter(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
#ifdef SYS_poll
  const std::vector<long> poll_calls{SYS_poll, SYS_ppoll};
#else
  const std::vector<long> poll_calls{SYS_ppoll};
#endif

  const std::vector<Blocking> cases{
      {"read",
       {SYS_read},
       [&] {
         char buffer[4];
         auto got = read_fd_full(data.read_end.get(), buffer);
         if (!got) return "failed: " + std::to_string(got.error());
         return text_of(buffer, *got) == "abcd" ? std::string("ok") : text_of(buffer, *got);
       },
       [&] { ASSERT_EQ(write_fd_all(data.write_end.get(), "abcd"), 0); }},
      {"poll", poll_calls,
       [&] {
         pollfd p{data.read_end.get(), POLLIN, 0};
         auto got = poll_fds(std::span(&p, 1), -1);
         if (!got) return "failed: " + std::to_string(got.error());
         return *got == 1 ? std::string("ok") : "ready: " + std::to_string(*got);
       },
       [&] { ASSERT_EQ(write_fd_all(data.write_end.get(), "y"), 0); }},
      {"write",
       {SYS_write},
       [&] {
         int failed = write_fd_all(data.write_end.get(), big);
         return failed == 0 ? std::string("ok") : "failed: " + std::to_string(failed);
       },
       [&] {
         std::vector<char> buffer(big.size());
         auto got = read_fd_full(data.read_end.get(), buffer);
         ASSERT_TRUE(got);
         EXPECT_EQ(*got, big.size());
       }},
      {"flock",
       {SYS_flock},
       [&] {
         int got = retry_on_eintr([&] { return ::flock(waiter.get(), LOCK_EX); });
         return got == 0 ? std::string("ok") : "failed: " + std::to_string(errno);
       },
       [&] { ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0); }},
  };
  for (const Blocking& c : cases) {
    SCOPED_TRACE(c.what);
    data = Pipe();  // nothing left over from the case before
    std::promise<pid_t> tid;
    auto tid_known = tid.get_future();
    std::promise<std::string> result;
    auto done = result.get_future();
    std::thread blocked([&] {
      tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      result.set_value(c.run());
    });
    const pid_t id = tid_known.get();
    // The kernel tells where a thread waits only when asked.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          const long call = blocked_call(id);
          return std::find(c.calls.begin(), c.calls.end(), call) != c.calls.end();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1)))
        << "the thread never blocked";
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      blocked.join();
      ADD_FAILURE() << "ended before the signal: " << done.get();
      continue;
    }
    ASSERT_EQ(::pthread_kill(blocked.native_handle(), SIGUSR1), 0);
    char byte = 0;
    ASSERT_EQ(read_fd(signalled.read_end.get(), std::span(&byte, 1)), 1u);  // handled
    c.release();
    blocked.join();
    EXPECT_EQ(done.get(), "ok");
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace vv::platform
