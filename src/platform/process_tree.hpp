// Ending a child together with everything it started.
//
// The tree of a child is its own process, every process of its session and process group,
// and every descendant found under /proc by parent links, including descendants that started
// a session of their own. The program is the child subreaper of its children, so a
// grandchild whose parent died is re-parented to the program and stays reachable and
// reapable. The tree is frozen (SIGSTOP) round by round until no new member appears, then
// every member is killed (SIGKILL) and each one is confirmed gone before the call returns.
#pragma once

#include <system_error>

#include "async/task.hpp"
#include "platform/process.hpp"

namespace vv::platform {

// Ends the tree of `child` and waits until every member is gone (the child itself is reaped
// into its status). Fails with the operating system's error when a member cannot be
// signalled, and with `resource_unavailable_try_again` when the tree keeps growing. Has no
// time limit of its own (callers bound it); cancelling it leaves the tree killed but
// unconfirmed.
[[nodiscard]] async::Task<std::error_code> end_process_tree(ChildProcess& child);

// Whether anything of the tree of an exited and reaped `child` still runs: a live member of
// its session or process group, or an orphan re-parented to the program that carries its
// marker. The root itself is not looked at (its pid may be in use by someone else by now).
// Zombies do not count. Reads /proc only; signals nothing.
bool process_tree_has_survivors(const ChildProcess& child);

}  // namespace vv::platform
