// Shared inside the process layer only (process.cpp, process_tree.cpp).
#pragma once

#include <sys/types.h>

#include <string_view>
#include <system_error>

#include "async/task.hpp"

namespace boost::asio {
class io_context;
}

namespace vv::platform::detail {

inline constexpr std::string_view kTreeMarker = "VV_PROCESS_TREE";

int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int signal);

// Waits until the descriptor is readable (a pidfd: its process has exited). Cancellable.
[[nodiscard]] async::Task<std::error_code> wait_readable(boost::asio::io_context& context, int fd);

// A child dropped while still running; reaped by a later sweep so that it leaves no zombie.
void remember_unreaped(pid_t pid);
void reap_remembered();

}  // namespace vv::platform::detail
