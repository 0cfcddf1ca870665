// Ending a child together with everything it started.
//
// The tree of a child is its own process, every process of its session and process group,
// and every descendant found under /proc by parent links, including descendants that started
// a session of their own. The program is the child subreaper of its children, so a
// grandchild whose parent died is re-parented to the program and stays reachable and
// reapable. The tree is frozen (SIGSTOP) round by round until no new member appears, then
// every member is killed (SIGKILL) and each one is confirmed gone before the call returns.
//
// A part of a tree can be ended the same way while its root lives on: the members a
// `MemberSelection` names (by an environment entry they were started with and their start
// time), each with everything below it. This is how a long-lived child's work for one caller
// (an agent turn's commands under the shared runtime) ends without touching the rest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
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

// The clock of the start times /proc shows: clock ticks since boot.
std::uint64_t process_clock_now();

// Members of a tree, the root excluded: those whose environment holds `environment_entry`
// ("NAME=value") and that started within [started_from, started_until] (`process_clock_now`
// ticks), each with its descendants whatever their environment.
struct MemberSelection {
  std::string environment_entry;
  std::uint64_t started_from = 0;
  std::uint64_t started_until = 0;
};

// Whether a live (not zombie) selected member of the tree of `root` runs now. `marker` is the
// root's `tree_marker`. Reads /proc only.
bool selected_members_run(pid_t root, const std::string& marker, const MemberSelection& which);

// Ends the selected members of the tree of `root` as `end_process_tree` ends a whole tree and
// confirms each gone; the root and the rest of its tree are not signalled. Fails like
// `end_process_tree`; no time limit of its own.
[[nodiscard]] async::Task<std::error_code> end_selected_members(pid_t root, std::string marker,
                                                                MemberSelection which);

}  // namespace vv::platform
