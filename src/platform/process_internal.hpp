// Shared inside the process layer only (process.cpp, process_tree.cpp, child_reaper.cpp).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "async/task.hpp"

namespace boost::asio {
class io_context;
}

namespace vv::platform::detail {

inline constexpr std::string_view kTreeMarker = "VV_PROCESS_TREE";

// The pidfd form of waitid (Linux 5.4); glibc's idtype_t does not name it yet.
inline constexpr auto kWaitPidfd = static_cast<idtype_t>(3);

int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int signal);

// Waits until the descriptor is readable (a pidfd: its process has exited). Cancellable.
[[nodiscard]] async::Task<std::error_code> wait_readable(boost::asio::io_context& context, int fd);

// A process as /proc/<pid>/stat shows it.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start = 0;
  bool zombie = false;
};
std::optional<ProcEntry> read_stat(pid_t pid);
// Every process /proc lists now.
std::vector<ProcEntry> scan_proc();

// The child `fork_own_child` made was reaped by its owner, or is left to the orphan sweep
// (a child dropped while it runs): the sweep may reap it from now on.
void forget_own_child(pid_t pid);

}  // namespace vv::platform::detail
