// Only one instance per user: a lock file plus a Unix socket in the local application-data
// folder.
//
// The first start takes an exclusive lock on "instance.lock" and listens on
// "instance.sock"; a later start finds the lock taken, tells the first instance through the
// socket (its arguments and working folder travel along) and exits. The guard releases
// the lock and stops listening when destroyed; its descriptors are close-on-exec, so a
// restart through exec starts clean. The callback runs on the guard's listener thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vv::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceGuard {
 public:
  using OnSecondStart = std::function<void(const SecondStart&)>;

  // Takes over a locked descriptor (see claim_single_instance).
  InstanceGuard(platform::UniqueFd lock_fd, std::filesystem::path socket_path);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts answering later starts. A socket path too long for the system only logs a warning:
  // later starts then still end, without reaching this instance.
  void listen(OnSecondStart on_second_start);

 private:
  struct Listener;
  platform::UniqueFd lock_fd_;
  std::filesystem::path socket_path_;
  std::unique_ptr<Listener> listener_;
};

struct InstanceClaim {
  // Set when this process is the first instance.
  std::unique_ptr<InstanceGuard> guard;
  // Otherwise: whether the first instance received the notice.
  bool notified = false;
};

// Takes the lock in `dir` (created 0700 when missing), or notifies the holder. Waits up to
// about five seconds for a first instance that holds the lock but is not listening yet.
[[nodiscard]] std::expected<InstanceClaim, std::string> claim_single_instance(
    const std::filesystem::path& dir, const SecondStart& me);

}  // namespace vv::shell
