#include "desktop/open_target.hpp"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "host/app_handle.hpp"
#include "util/event_sink.hpp"
#include "util/utf8.hpp"

namespace vv::desktop {
namespace {

constexpr const char* kEmptyOrControl = "Empty target or control character in open target";
constexpr const char* kOnlyUrlsAndPaths =
    "Only http/https URLs and existing local paths may be opened";
constexpr const char* kNetworkOrDevice = "Network and device paths may not be opened";
constexpr const char* kOnlyFilesAndFolders = "Only local files and directories may be opened";
constexpr const char* kNotUnicode = "Local path is not valid Unicode";

std::unexpected<DesktopError> refuse(const char* text) {
  return std::unexpected(DesktopError(DesktopErrorCode::kFailed, text));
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

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && utf8::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// "scheme:" of two or more letters, digits, "+", "-" or "." starting with a letter.
bool has_url_scheme(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool is_web_url(std::string_view s) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_ascii_ci(s, scheme)) {
      auto rest = s.substr(scheme.size());
      return !rest.empty() && rest.front() != '/';
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, DesktopError> checked_open_target(const std::string& target) {
  if (target.empty() || has_control(target)) return refuse(kEmptyOrControl);
  if (is_web_url(target)) return target;
  if (has_url_scheme(target)) return refuse(kOnlyUrlsAndPaths);
  if (target.starts_with("//") || target.starts_with("\\\\")) return refuse(kNetworkOrDevice);

  std::error_code ec;
  const auto canonical = std::filesystem::canonical(target, ec);
  if (ec) return refuse(kOnlyUrlsAndPaths);
  const std::string text = canonical.string();
  if (text == "/dev" || text.starts_with("/dev/")) return refuse(kNetworkOrDevice);
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) return refuse(kOnlyUrlsAndPaths);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refuse(kOnlyFilesAndFolders);
  if (!utf8::is_valid(text)) return refuse(kNotUnicode);
  return text;
}

std::expected<void, DesktopError> open_path(host::AppHandle& app, const std::string& window,
                                            const std::string& path) {
  auto target = checked_open_target(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto sent = emit_open_event(app, window, *target); !sent) {
    return std::unexpected(DesktopError(DesktopErrorCode::kFailed, sent.error()));
  }
  return {};
}

std::expected<void, std::string> emit_open_event(host::AppHandle& app, const std::string& window,
                                                 const std::string& target) {
  nlohmann::json payload = {{"window", window}, {"target", target}};
  return app.events().emit("shell://open", payload);
}

}  // namespace vv::desktop
