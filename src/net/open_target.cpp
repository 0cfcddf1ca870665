#include "net/open_target.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "net/web_url.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_mode.hpp"
#include "platform/process.hpp"
#include "platform/process_internal.hpp"
#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

namespace vv::net {
namespace {

constexpr const char* kEmptyOrControl = "Empty target or control character in open target";
constexpr const char* kOnlyUrlsAndPaths =
    "Only http/https URLs and existing local paths may be opened";
constexpr const char* kInvalidUrl = "Invalid URL";
constexpr const char* kNetworkOrDevice = "Network and device paths may not be opened";
constexpr const char* kOnlyFilesAndFolders = "Only local files and directories may be opened";
constexpr const char* kNotUnicode = "Local path is not valid Unicode";

// A handler that stays in the foreground (no desktop session: the browser itself) is left
// running after this long; its exit is collected by a waiting thread.
constexpr int kOpenerWaitMs = 5000;

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, two bytes in UTF-8).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool is_drive_prefix(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The scheme of "scheme:rest" (a letter, then letters, digits, "+", "-" or "."), lower-cased;
// empty when the text has none.
std::string url_scheme(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return {};
  for (char c : s.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return {};
    }
  }
  return utf8::ascii_lower(s.substr(0, colon));
}

std::expected<std::string, std::string> checked_local_path(const std::string& target) {
  if (target.starts_with('/') || target.starts_with('\\')) {
    // "\" is an ordinary name character here, but "\\server" and "/\server" still read as
    // network paths to anyone reading the target, so they are refused like "//server".
    std::string slashed = target.substr(0, 2);
    for (char& c : slashed) c = c == '\\' ? '/' : c;
    if (slashed == "//") return refuse(kNetworkOrDevice);
  }
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(target, ec);
  if (ec) return refuse("Invalid local path: " + ec.message());
  const std::string text = canonical.string();
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) return refuse(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return refuse(kOnlyFilesAndFolders);
  if (text == "/dev" || text.starts_with("/dev/") || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return refuse(kNetworkOrDevice);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refuse(kOnlyFilesAndFolders);
  if (!utf8::is_valid(text)) return refuse(kNotUnicode);
  return text;
}

// Runs "xdg-open <target>" (looked up on PATH) with its input from /dev/null; the exit code,
// or nothing when the opener still runs after the wait.
std::expected<std::optional<int>, std::string> run_opener(const std::string& target) {
  platform::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return refuse(std::string("Cannot start xdg-open: ") + std::strerror(errno));
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  const int null_fd = devnull.get();
  const int mask = platform::children_umask();
  const pid_t pid = platform::fork_own_child([&] {
    const pid_t forked = ::fork();
    if (forked == 0) {
      ::dup2(null_fd, STDIN_FILENO);
      if (mask >= 0) ::umask(static_cast<mode_t>(mask));
      ::execvp(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    return forked;
  });
  if (pid < 0) return refuse(std::string("Cannot start xdg-open: ") + std::strerror(errno));

  platform::UniqueFd pidfd(platform::detail::pidfd_open(pid));
  bool exited = true;
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    exited = platform::retry_on_eintr([&] { return ::poll(&p, 1, kOpenerWaitMs); }) != 0;
  }
  if (!exited) {
    std::thread([pid] { (void)platform::reap_own_child(pid); }).detach();
    return std::optional<int>();
  }
  const auto status = platform::reap_own_child(pid);
  if (!status) return std::optional<int>(-1);
  if (WIFEXITED(*status)) return std::optional<int>(WEXITSTATUS(*status));
  return std::optional<int>(128 + WTERMSIG(*status));
}

}  // namespace

std::expected<std::string, std::string> checked_open_target(const std::string& target) {
  if (target.empty() || has_control(target)) return refuse(kEmptyOrControl);
  if (!is_drive_prefix(target)) {
    // Read as a browser reads an address: surrounding spaces do not count.
    std::string_view trimmed = target;
    while (trimmed.starts_with(' ')) trimmed.remove_prefix(1);
    const std::string scheme = url_scheme(trimmed);
    if (scheme == "http" || scheme == "https") {
      // Every http(s) address has a host; one with credentials is not opened.
      if (auto url = parse_web_url(target)) {
        if (!url->username.empty() || !url->password.empty()) return refuse(kOnlyUrlsAndPaths);
        return std::move(url->href);
      }
      if (target.find("://") != std::string::npos) return refuse(kInvalidUrl);
    } else if (!scheme.empty()) {
      return refuse(kOnlyUrlsAndPaths);
    } else if (target.find("://") != std::string::npos) {
      return refuse(kInvalidUrl);
    }
  }
  return checked_local_path(target);
}

std::expected<void, std::string> open_local_target(const std::string& target) {
  auto checked = checked_open_target(target);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto ran = run_opener(*checked);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (*ran && **ran != 0) {
    return refuse("Linux failed to open target (xdg-open: " + std::to_string(**ran) + ")");
  }
  return {};
}

}  // namespace vv::net
