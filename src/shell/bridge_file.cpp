#include "shell/bridge_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "util/json/writer.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace vv::shell {
namespace {

constexpr std::string_view kBridgeFileTarget = "ondrelle_tormalind_lib::shell::bridge";

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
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
  std::string tmp_name = ".";
  tmp_name += new_uuid_v4();
  tmp_name += ".tmp";
  const auto tmp = file.parent_path() / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("cannot create " + tmp.string()));
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  std::string error = ok ? "" : errno_text("cannot write " + tmp.string());
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    error = errno_text("cannot move into place " + file.string());
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  if (int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<BridgeEndpoint, std::string> read_bridge_file(const std::filesystem::path& file) {
  auto text = platform::read_file(file);
  if (!text && text.error().code == ENOENT) {
    return std::unexpected("velmora-work is not running (no " + file.string() + ")");
  }
  if (!text) return std::unexpected("unreadable bridge file " + file.string());
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object() || !value["port"].is_number_unsigned() || !value["token"].is_string()) {
    return std::unexpected("unreadable bridge file " + file.string());
  }
  auto port = value["port"].get<std::uint64_t>();
  if (port == 0 || port > 65535) return std::unexpected("unreadable bridge file " + file.string());
  BridgeEndpoint out;
  out.port = static_cast<std::uint16_t>(port);
  out.token = value["token"].get<std::string>();
  if (value.contains("pid") && value["pid"].is_number_integer()) out.pid = value["pid"].get<long>();
  return out;
}

void remove_bridge_file(const std::filesystem::path& file, const std::string& token) {
  auto current = read_bridge_file(file);
  if (current && current->token == token) ::unlink(file.c_str());
}

bool bridge_owner_alive(const BridgeEndpoint& endpoint) {
  if (endpoint.pid <= 0) return false;
  const auto pid = static_cast<pid_t>(endpoint.pid);
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  return ::stat(proc.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

void remove_stale_bridge_file(const std::filesystem::path& file) {
  auto current = read_bridge_file(file);
  if (!current) {
    // Unreadable: nothing can use it. A folder in its place is kept, under another name, so
    // that this instance's file can be published.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      ::unlink(file.c_str());
      return;
    }
    const std::string kept = file.string() + ".unusable-" + new_uuid_v4();
    if (::rename(file.c_str(), kept.c_str()) == 0) {
      log::warn(kBridgeFileTarget, "Moved the folder in the bridge file's place to " + kept);
    }
    return;
  }
  if (current->pid == static_cast<long>(::getpid()) || !bridge_owner_alive(*current)) {
    ::unlink(file.c_str());
  }
}

std::string new_bridge_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("getrandom"));
    }
    got += static_cast<std::size_t>(n);
  }
  return lower_hex(bytes);
}

}  // namespace vv::shell
