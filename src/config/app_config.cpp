/*
 * Holds the compiled-in window table, the plug-in settings object and a check that mirrors the
 * shell open pattern. windows and find_window read the same constant array, so the pointer
 * find_window returns is valid for the whole run. plugin_settings builds its JSON once, on first
 * use, through a function-local static. shell_open_allowed reproduces the pattern with prefix
 * comparisons and a UTF-8 lead-byte width instead of a regex engine.
 */
#include "config/app_config.hpp"

#include <nlohmann/json.hpp>

namespace vv::config {
namespace {

// The array order is the creation order. The main window is centred and visible. The overlay
// starts hidden, transparent, always on top and off the taskbar, at 20,20.
constexpr std::array<WindowConfig, 2> kWindows{{
    {
        .label = kMainWindow,
        .create = true,
        .url = "index.html",
        .title = "Velmora Vido",
        .width = 1380,
        .height = 880,
        .min_width = 980,
        .min_height = 680,
        .max_width = std::nullopt,
        .max_height = std::nullopt,
        .x = std::nullopt,
        .y = std::nullopt,
        .center = true,
        .visible = true,
        .focus = true,
        .focusable = true,
        .decorations = false,
        .shadow = false,
        .transparent = false,
        .always_on_top = false,
        .skip_taskbar = false,
        .resizable = true,
        .maximizable = true,
        .minimizable = true,
        .closable = true,
        .fullscreen = false,
        .maximized = false,
        .drag_drop_enabled = true,
        .zoom_hotkeys_enabled = false,
        .use_https_scheme = false,
        .theme = std::nullopt,
    },
    {
        .label = kOverlayWindow,
        .create = true,
        .url = "index.html?overlay=1",
        .title = "Velmora Vido Overlay",
        .width = 280,
        .height = 56,
        .min_width = std::nullopt,
        .min_height = std::nullopt,
        .max_width = std::nullopt,
        .max_height = std::nullopt,
        .x = 20,
        .y = 20,
        .center = false,
        .visible = false,
        .focus = true,
        .focusable = true,
        .decorations = false,
        .shadow = false,
        .transparent = true,
        .always_on_top = true,
        .skip_taskbar = true,
        .resizable = false,
        .maximizable = false,
        .minimizable = false,
        .closable = false,
        .fullscreen = false,
        .maximized = false,
        .drag_drop_enabled = true,
        .zoom_hotkeys_enabled = false,
        .use_https_scheme = false,
        .theme = std::nullopt,
    },
}};

// Looks at a single byte only, so every byte of a multi-byte character, continuation bytes
// included, passes.
bool is_word_byte(unsigned char c) {
  // Bytes of non-ASCII characters count as word characters: the pattern is Unicode-aware.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c >= 0x80;
}

}  // namespace

std::span<const WindowConfig> windows() {
  return kWindows;
}

// A byte-for-byte linear scan; an unknown label returns null.
const WindowConfig* find_window(std::string_view label) {
  for (const auto& w : kWindows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

const nlohmann::json& plugin_settings() {
  // Function-local static initialisation runs once and is thread-safe under C++11, so concurrent
  // first calls build one object.
  static const nlohmann::json settings = {
      {"fs", {{"requireLiteralLeadingDot", false}}},
      {"shell", {{"open", true}}},
      {"updater",
       {{"endpoints", nlohmann::json::array({std::string(kUpdaterEndpoint)})},
        {"pubkey", std::string(kUpdaterPubkey)},
        {"windows", {{"installMode", "quiet"}}}}},
  };
  return settings;
}

bool shell_open_allowed(std::string_view target) {
  // Same decision as the open pattern: a scheme prefix, one word character, then at least one
  // more character that is not a line break.
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (!target.starts_with(prefix)) continue;
    auto rest = target.substr(prefix.size());
    // A prefix followed by nothing, or by a non-word byte such as '/', is refused at once.
    if (rest.empty() || !is_word_byte(static_cast<unsigned char>(rest[0]))) return false;
    // The word character may span several bytes; the next character starts after it.
    const auto lead = static_cast<unsigned char>(rest[0]);
    const std::size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The pattern's ".+" needs one more character, and only its first byte is checked for a line
    // break. "mailto:a" is refused (size 1, not above width 1); "tel:1x" passes.
    return rest.size() > width && rest[width] != '\n';
  }
  // A target without any of the four prefixes is always refused.
  return false;
}

}  // namespace vv::config
