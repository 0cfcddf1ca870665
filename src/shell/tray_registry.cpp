/*
 * Keeps the headless tray state: one icon, built from the configured tray, plus a menu handler.
 * Each setter goes through change, which finds the icon by id under the mutex and applies a
 * lambda, returning false for an unknown id. activate stands for a user's pick: it checks under
 * the lock that the item is on a visible icon's menu, copies the handler and calls it outside the
 * lock.
 */
#include "shell/tray_registry.hpp"

#include <algorithm>

#include "config/app_config.hpp"

namespace vv::shell {

TrayRegistry::TrayRegistry() {
  host::TrayState icon;
  icon.id = std::string(config::kTray.id);
  icon.icon_path = std::string(config::kTray.icon_path);
  icons_.push_back(std::move(icon));
}

// An unknown id changes nothing and gives false, and f is never called.
template <class F>
bool TrayRegistry::change(std::string_view id, F&& f) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(icons_.begin(), icons_.end(),
                         [&](const host::TrayState& t) { return t.id == id; });
  if (it == icons_.end()) return false;
  f(*it);
  return true;
}

std::optional<host::TrayState> TrayRegistry::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : icons_) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

bool TrayRegistry::set_tooltip(std::string_view id, std::optional<std::string> tooltip) {
  return change(id, [&](host::TrayState& t) { t.tooltip = std::move(tooltip); });
}

bool TrayRegistry::set_title(std::string_view id, std::optional<std::string> title) {
  return change(id, [&](host::TrayState& t) { t.title = std::move(title); });
}

bool TrayRegistry::set_menu(std::string_view id, std::vector<host::TrayMenuItem> items) {
  return change(id, [&](host::TrayState& t) { t.menu = std::move(items); });
}

bool TrayRegistry::set_visible(std::string_view id, bool visible) {
  return change(id, [&](host::TrayState& t) { t.visible = visible; });
}

void TrayRegistry::on_menu_event(MenuHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

bool TrayRegistry::activate(std::string_view item_id) {
  MenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    // An item counts only if it is on the menu of a visible icon; an item on a hidden icon gives
    // false.
    bool shown = std::any_of(icons_.begin(), icons_.end(), [&](const host::TrayState& t) {
      return t.visible && std::any_of(t.menu.begin(), t.menu.end(),
                                      [&](const host::TrayMenuItem& i) { return i.id == item_id; });
    });
    if (!shown) return false;
    handler = handler_;
  }
  // With no handler registered, a shown item still returns true.
  if (handler) handler(std::string(item_id));
  return true;
}

}  // namespace vv::shell
