#include "platform/process_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/process_internal.hpp"
#include "platform/unique_fd.hpp"

namespace vv::platform {

namespace detail {

// Reads /proc/<pid>/stat; the command name may hold spaces and parentheses, so the fields
// are counted from the last ')'.
std::optional<ProcEntry> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // fields[0] is the state (field 3); field N of the man page is fields[N - 3].
  if (fields.size() < 20) return std::nullopt;
  auto number = [](std::string_view f, auto& out) {
    std::from_chars(f.data(), f.data() + f.size(), out);
  };
  ProcEntry e;
  e.pid = pid;
  number(fields[1], e.ppid);
  number(fields[2], e.pgrp);
  number(fields[3], e.session);
  number(fields[19], e.start);
  e.zombie = fields[0] == "Z";
  return e;
}

std::vector<ProcEntry> scan_proc() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc{} || ptr != name.data() + name.size()) continue;
    if (auto e = read_stat(pid)) out.push_back(*e);
  }
  return out;
}

}  // namespace detail

namespace {

using detail::ProcEntry;
using detail::read_stat;
using detail::scan_proc;

// Whether the process's environment holds the entry (a zombie's reads as empty).
bool has_environment_entry(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string item;
  while (std::getline(in, item, '\0')) {
    if (item == entry) return true;
  }
  return false;
}

struct Member {
  UniqueFd pidfd;
};

// Adds to `tree` every process of `snapshot` below one of its members, to a fixed point: a
// descendant may sit deeper than one round shows.
void add_descendants(const std::vector<ProcEntry>& snapshot, std::set<pid_t>& tree) {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : snapshot) {
      if (!tree.contains(e.pid) && tree.contains(e.ppid) && e.ppid != 0) {
        tree.insert(e.pid);
        grew = true;
      }
    }
  }
}

// The processes of the tree of `root` (root included) as `snapshot` shows them: its session
// and process group, its descendants, and the orphans re-parented to the program that carry
// its `marker`, with theirs.
std::set<pid_t> tree_of(pid_t root, const std::string& marker,
                        const std::vector<ProcEntry>& snapshot) {
  std::set<pid_t> tree{root};
  const pid_t self = ::getpid();
  for (const auto& e : snapshot) {
    if (e.pgrp == root || e.session == root) tree.insert(e.pid);
    // Orphans re-parented to the program: the inherited marker tells whose they are.
    if (e.ppid == self && e.pid != root && !tree.contains(e.pid) &&
        has_environment_entry(e.pid, marker)) {
      tree.insert(e.pid);
    }
  }
  add_descendants(snapshot, tree);
  return tree;
}

// The members of the tree of `root` (root excluded) that `which` selects, with their
// descendants; zombies are left out.
std::set<pid_t> selected_members(pid_t root, const std::string& marker,
                                 const MemberSelection& which,
                                 const std::vector<ProcEntry>& snapshot) {
  const auto tree = tree_of(root, marker, snapshot);
  std::set<pid_t> picked;
  for (const auto& e : snapshot) {
    if (e.pid == root || e.zombie || !tree.contains(e.pid)) continue;
    if (e.start < which.started_from || e.start > which.started_until) continue;
    if (has_environment_entry(e.pid, which.environment_entry)) picked.insert(e.pid);
  }
  add_descendants(snapshot, picked);
  std::erase_if(picked, [&](pid_t pid) {
    auto e = std::find_if(snapshot.begin(), snapshot.end(),
                          [pid](const ProcEntry& s) { return s.pid == pid; });
    return e == snapshot.end() || e->zombie;
  });
  return picked;
}

// Freezes (SIGSTOP) round by round every process `find` names in a scan of /proc until no new
// one appears, then kills them all and waits until each is gone; re-parented ones are reaped.
// `root`, when not 0, is the program's own child: its pid is trusted without a start-time
// check and it is left for its owner to reap.
async::Task<std::error_code> stop_members(
    pid_t root, const std::function<std::set<pid_t>(const std::vector<ProcEntry>&)>& find) {
  auto* runtime = async::Runtime::current();
  std::map<pid_t, std::unique_ptr<Member>> members;
  std::error_code failure;
  bool settled = false;
  for (int round = 0; round < 32 && !settled; ++round) {
    auto snapshot = scan_proc();
    std::set<pid_t> found = find(snapshot);
    // What the frozen members started before they were frozen.
    for (const auto& [pid, m] : members) found.insert(pid);
    add_descendants(snapshot, found);
    settled = true;
    for (pid_t pid : found) {
      if (members.contains(pid)) continue;
      auto before = std::find_if(snapshot.begin(), snapshot.end(),
                                 [pid](const ProcEntry& e) { return e.pid == pid; });
      UniqueFd fd(detail::pidfd_open(pid));
      if (!fd) continue;  // gone already
      // The pid may have been reused between the scan and the open: the start time tells.
      auto now = read_stat(pid);
      if (pid != root && (before == snapshot.end() || !now || now->start != before->start)) {
        continue;
      }
      auto member = std::make_unique<Member>();
      member->pidfd = std::move(fd);
      if (detail::pidfd_send_signal(member->pidfd.get(), SIGSTOP) != 0 && errno != ESRCH) {
        failure = std::error_code(errno, std::system_category());
      }
      members.emplace(pid, std::move(member));
      settled = false;
    }
  }
  if (!settled && !failure)
    failure = std::make_error_code(std::errc::resource_unavailable_try_again);
  for (const auto& [pid, m] : members) {
    if (detail::pidfd_send_signal(m->pidfd.get(), SIGKILL) != 0 && errno != ESRCH && !failure) {
      failure = std::error_code(errno, std::system_category());
    }
  }
  if (failure) co_return failure;
  for (const auto& [pid, m] : members) {
    if (pid == root) continue;
    if (auto ec = co_await detail::wait_readable(runtime->context(), m->pidfd.get())) co_return ec;
    // Re-parented members are the program's children now: reap them (others give ECHILD).
    // By their pidfd: the orphan sweep may have reaped one first and its pid be reused.
    siginfo_t info{};
    ::waitid(detail::kWaitPidfd, static_cast<id_t>(m->pidfd.get()), &info, WEXITED | WNOHANG);
  }
  co_return std::error_code{};
}

}  // namespace

async::Task<std::error_code> end_process_tree(ChildProcess& child) {
  const pid_t root = child.pid();
  const std::string marker = child.tree_marker();
  auto stopped = co_await stop_members(root, [&](const std::vector<ProcEntry>& snapshot) {
    return tree_of(root, marker, snapshot);
  });
  if (stopped) co_return stopped;
  if (auto ec = child.kill()) co_return ec;
  auto status = co_await child.wait();
  if (!status) co_return status.error();
  co_return std::error_code{};
}

std::uint64_t process_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz +
         static_cast<std::uint64_t>(now.tv_nsec) * hz / 1'000'000'000ULL;
}

bool selected_members_run(pid_t root, const std::string& marker, const MemberSelection& which) {
  return !selected_members(root, marker, which, scan_proc()).empty();
}

async::Task<std::error_code> end_selected_members(pid_t root, std::string marker,
                                                  MemberSelection which) {
  co_return co_await stop_members(0, [&](const std::vector<ProcEntry>& snapshot) {
    return selected_members(root, marker, which, snapshot);
  });
}

bool process_tree_has_survivors(const ChildProcess& child) {
  const pid_t root = child.pid();
  const pid_t self = ::getpid();
  for (const auto& e : scan_proc()) {
    if (e.zombie || e.pid == root) continue;
    if (e.pgrp == root || e.session == root) return true;
    if (e.ppid == self && has_environment_entry(e.pid, child.tree_marker())) return true;
  }
  return false;
}

}  // namespace vv::platform
