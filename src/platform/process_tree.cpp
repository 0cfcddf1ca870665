#include "platform/process_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <deque>
#include <filesystem>
#include <fstream>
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

}  // namespace

async::Task<std::error_code> end_process_tree(ChildProcess& child) {
  const pid_t root = child.pid();
  auto* runtime = async::Runtime::current();
  std::map<pid_t, std::unique_ptr<Member>> members;
  std::error_code failure;
  bool settled = false;
  for (int round = 0; round < 32 && !settled; ++round) {
    auto snapshot = scan_proc();
    std::set<pid_t> tree;
    tree.insert(root);
    for (const auto& [pid, m] : members) tree.insert(pid);
    const pid_t self = ::getpid();
    for (const auto& e : snapshot) {
      if (e.pgrp == root || e.session == root) tree.insert(e.pid);
      // Orphans re-parented to the program: the inherited marker tells whose they are.
      if (e.ppid == self && e.pid != root && !tree.contains(e.pid) &&
          has_environment_entry(e.pid, child.tree_marker())) {
        tree.insert(e.pid);
      }
    }
    // Parent links, to a fixed point: a descendant may sit deeper than one round shows.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& e : snapshot) {
        if (!tree.contains(e.pid) && tree.contains(e.ppid) && e.ppid != 0) {
          tree.insert(e.pid);
          grew = true;
        }
      }
    }
    settled = true;
    for (pid_t pid : tree) {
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
  if (auto ec = child.kill()) co_return ec;
  auto status = co_await child.wait();
  if (!status) co_return status.error();
  co_return std::error_code{};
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
