// The application's built-in configuration: identity, version, the two windows, the tray
// and the plug-in settings.
//
// Everything here is a constant compiled into the program; nothing is read from disk or the
// environment. The shell builds its window registry and tray from it, the updater reads its
// feed and key, commands read the version. Pure data: callable from any thread.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>

namespace vv::config {

inline constexpr std::string_view kProductName = "Velmora Vido";
inline constexpr std::string_view kMainBinaryName = "velmora-work";
inline constexpr std::string_view kVersion = "1.1.4";
inline constexpr std::string_view kIdentifier = "com.velmora.ondrelle-tormalind";

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend constexpr bool operator==(const SemVer&, const SemVer&) = default;
  friend constexpr auto operator<=>(const SemVer&, const SemVer&) = default;
};

inline constexpr SemVer kSemVersion{1, 1, 4};

struct PackageInfo {
  std::string_view name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;
};

inline constexpr PackageInfo kPackage{kProductName, kSemVersion, "Velmora",
                                      "Velmora Vido desktop AI workbench", kMainBinaryName};

enum class Theme { kLight, kDark };

// One window as the shell creates it at start. Sizes and positions are logical pixels.
struct WindowConfig {
  std::string_view label;
  bool create;
  std::string_view url;
  std::string_view title;
  double width;
  double height;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center;
  bool visible;
  bool focus;
  bool focusable;
  bool decorations;
  bool shadow;
  bool transparent;
  bool always_on_top;
  bool skip_taskbar;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool fullscreen;
  bool maximized;
  bool drag_drop_enabled;
  bool zoom_hotkeys_enabled;
  bool use_https_scheme;
  std::optional<Theme> theme;  // absent: follows the system
};

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "overlay";

// In creation order: "main", then "overlay".
std::span<const WindowConfig> windows();

// The window of that label, or null.
const WindowConfig* find_window(std::string_view label);

struct TrayConfig {
  std::string_view id;
  std::string_view icon_path;
  bool icon_as_template;
  bool menu_on_left_click;
  bool show_menu_on_left_click;
};

inline constexpr TrayConfig kTray{"main", "icons/icon.png", false, true, true};

// Where the front end comes from during development and at build time.
struct BuildConfig {
  std::string_view dev_url;
  std::string_view frontend_dist;
};

inline constexpr BuildConfig kBuild{"http://localhost:1420/", "../dist"};

inline constexpr std::array<std::string_view, 5> kPackagingIcons{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

// The pattern a target must match before the shell plug-in's open command opens it.
inline constexpr std::string_view kShellOpenPattern =
    R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The stable release feed and the key that verifies update packages.
inline constexpr std::string_view kUpdaterEndpoint =
    "https://downloads.velmora.example/updates/windows/x86_64/stable.json";
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTQ4MzdBNEZBMTJEMTlDOApSV1RJR1MyaFQzcUQ1"
    "Qyt6V2d3V0ZpOFJlRE8xcXh3RjJQNmsxU1d2eW4wbEhuUElTNlEyQ25uYQo=";

// The settings object of each plug-in, keyed by plug-in name ("fs", "shell", "updater").
const nlohmann::json& plugin_settings();

// Whether a target passes the shell plug-in's open pattern.
bool shell_open_allowed(std::string_view target);

}  // namespace vv::config
