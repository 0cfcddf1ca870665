#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/process.hpp"
#include "platform/process_internal.hpp"
#include "platform/unique_fd.hpp"

namespace vv::platform {

namespace {

// Children the program forked itself and that their owners will reap. Held across each fork,
// so a child is listed before it can exit, and across each reap of an orphan, so a listed
// pid is never taken. A multiset: an owner that has just reaped its child forgets it after
// the wait, and a new child may have taken the pid in between.
std::mutex own_mutex;
std::multiset<pid_t> own_children;

// Whether any child of the program is waitable now; the status stays for its owner. The
// common case, nothing to reap, then costs one call and no walk through /proc.
bool any_child_waitable() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace

namespace detail {

void forget_own_child(pid_t pid) {
  std::lock_guard lock(own_mutex);
  if (auto it = own_children.find(pid); it != own_children.end()) own_children.erase(it);
}

}  // namespace detail

pid_t fork_own_child(const std::function<pid_t()>& fork_child) {
  std::unique_lock lock(own_mutex);
  const pid_t pid = fork_child();
  if (pid == 0) {
    // The child's copy of the lock is never touched again: it is about to exec.
    (void)lock.release();
    return 0;
  }
  if (pid > 0) own_children.insert(pid);
  return pid;
}

std::optional<int> reap_own_child(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  detail::forget_own_child(pid);
  if (got != pid) return std::nullopt;
  return status;
}

std::size_t reap_adopted_orphans() {
  if (!any_child_waitable()) return 0;
  const pid_t self = ::getpid();
  const pid_t own_session = ::getsid(0);
  std::size_t reaped = 0;
  for (const auto& seen : detail::scan_proc()) {
    if (!seen.zombie || seen.ppid != self || seen.session == own_session) continue;
    std::lock_guard lock(own_mutex);
    if (own_children.contains(seen.pid)) continue;
    // The pidfd pins the process; the start time tells that the pid still names the zombie
    // the scan saw and not a process that took the pid over since.
    UniqueFd pidfd(detail::pidfd_open(seen.pid));
    if (!pidfd) continue;
    const auto now = detail::read_stat(seen.pid);
    if (!now || !now->zombie || now->ppid != self || now->start != seen.start) continue;
    siginfo_t info{};
    if (::waitid(detail::kWaitPidfd, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) ==
            0 &&
        info.si_pid != 0) {
      ++reaped;
    }
  }
  return reaped;
}

}  // namespace vv::platform
