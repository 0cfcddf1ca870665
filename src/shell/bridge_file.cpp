/*
 * Publishes, reads and retires the small JSON file through which local clients find a running
 * instance's port and token. At start the instance clears a file left by an earlier run with
 * remove_stale_bridge_file, then publishes its own endpoint with write_bridge_file. At its end it
 * removes that file with remove_bridge_file. Clients read the file with read_bridge_file and check
 * bridge_owner_alive before they send the token anywhere.
 */
#include "shell/bridge_file.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/atomic_file.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "platform/set_aside.hpp"
#include "util/json/writer.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace vv::shell {
namespace {

constexpr std::string_view kBridgeFileTarget = "ondrelle_tormalind_lib::shell::bridge";

std::string errno_text(const std::string& what, int error_number) {
  return what + ": " + std::strerror(error_number);
}

}  // namespace

std::expected<std::filesystem::path, std::string> bridge_file_path() {
  auto dir = platform::local_data_dir();
  if (!dir) return std::unexpected(std::string("the local application-data folder is unknown"));
  return *dir / kBridgeFileName;
}

std::expected<void, std::string> write_bridge_file(const std::filesystem::path& file,
                                                   const BridgeEndpoint& endpoint) {
  if (!platform::ensure_private_dir(file.parent_path())) {
    return std::unexpected("cannot create " + file.parent_path().string());
  }
  const std::string text =
      json::dump({{"port", endpoint.port}, {"token", endpoint.token}, {"pid", endpoint.pid}}) +
      "\n";
  // A dotted name with a fresh UUID per call, so the temporary is hidden and two writers in the
  // folder do not share one.
  std::string tmp_name = ".";
  tmp_name += new_uuid_v4();
  tmp_name += ".tmp";
  const auto tmp = file.parent_path() / tmp_name;
  // Only this run's address: a power cut ends the run too, and the next start replaces it.
  auto replaced = platform::replace_via_temp(tmp, text, file, 0600, platform::Flush::kNone);
  if (!replaced) {
    const int error = replaced.error().error_number;
    // A write failure, and any step not listed here, leaves the switch and ends with the "cannot
    // write" text below.
    switch (replaced.error().step) {
      case platform::AtomicWriteFailure::Step::kCreate:
        return std::unexpected(errno_text("cannot create " + tmp.string(), error));
      case platform::AtomicWriteFailure::Step::kRename:
        return std::unexpected(errno_text("cannot move into place " + file.string(), error));
      case platform::AtomicWriteFailure::Step::kWrite:
        break;
    }
    return std::unexpected(errno_text("cannot write " + tmp.string(), error));
  }
  return {};
}

std::expected<BridgeEndpoint, std::string> read_bridge_file(const std::filesystem::path& file) {
  auto text = platform::read_file(file);
  // Only a missing file means "not running"; any other read error, and any bad content below,
  // gives the same "unreadable" text.
  if (!text && text.error().code == ENOENT) {
    return std::unexpected("velmora-work is not running (no " + file.string() + ")");
  }
  if (!text) return std::unexpected("unreadable bridge file " + file.string());
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object() || !value["port"].is_number_unsigned() || !value["token"].is_string()) {
    return std::unexpected("unreadable bridge file " + file.string());
  }
  auto port = value["port"].get<std::uint64_t>();
  // The port must fit 16 bits: 70000 is refused rather than narrowed to 4464.
  if (port == 0 || port > 65535) return std::unexpected("unreadable bridge file " + file.string());
  BridgeEndpoint out;
  out.port = static_cast<std::uint16_t>(port);
  out.token = value["token"].get<std::string>();
  // An absent or non-integer pid stays 0, which bridge_owner_alive treats as a dead owner.
  if (value.contains("pid") && value["pid"].is_number_integer()) out.pid = value["pid"].get<long>();
  return out;
}

void remove_bridge_file(const std::filesystem::path& file, const std::string& token) {
  auto current = read_bridge_file(file);
  // An unreadable file, or one holding another token, is left in place.
  if (current && current->token == token) ::unlink(file.c_str());
}

bool bridge_owner_alive(const BridgeEndpoint& endpoint) {
  // kill with a pid of 0 or below would address process groups, not one process.
  if (endpoint.pid <= 0) return false;
  const auto pid = static_cast<pid_t>(endpoint.pid);
  // Signal 0 only probes; EPERM means the process exists under another user, so the /proc owner
  // check below decides.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  // A missing /proc entry counts as dead, as does an entry owned by another uid.
  return ::stat(proc.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

void remove_stale_bridge_file(const std::filesystem::path& file) {
  auto current = read_bridge_file(file);
  if (!current) {
    // Unreadable: nothing can use it. A folder or a link to no file in its place is kept,
    // under another name, so that this instance's file can be published.
    struct stat st {};
    // lstat looks at a link itself, not its target; nothing at the path means nothing to clear.
    if (::lstat(file.c_str(), &st) != 0) return;
    auto why =
        S_ISDIR(st.st_mode) ? std::optional<std::string>("a folder") : platform::broken_link(file);
    // When platform::broken_link gives no reason and the path is no folder, the unreadable entry
    // is simply unlinked.
    if (!why) {
      ::unlink(file.c_str());
      return;
    }
    log::warn(kBridgeFileTarget, platform::set_aside(file, "bridge file", *why));
    return;
  }
  // This runs before the bridge starts, so a file naming this very pid was left by an earlier
  // process that had the same number.
  if (current->pid == static_cast<long>(::getpid()) || !bridge_owner_alive(*current)) {
    ::unlink(file.c_str());
  }
}

std::string new_bridge_token() {
  unsigned char bytes[32];
  // A failed random fill throws, so no token is ever made from unfilled bytes.
  if (int error = platform::fill_random(bytes); error != 0) {
    throw std::runtime_error(errno_text("getrandom", error));
  }
  return lower_hex(bytes);
}

}  // namespace vv::shell
