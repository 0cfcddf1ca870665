/*
 * Keeps the headless state of the windows: the constructor creates one entry per configured window
 * marked for creation, and each setter changes one entry under the mutex through change. set_focus
 * keeps at most one focused window, and set_size clamps to the configured limits. request_close
 * asks the window-event handler first and hides the window only if the handler does not claim the
 * event.
 */
#include "shell/window_registry.hpp"

#include <algorithm>

#include "config/app_config.hpp"

namespace vv::shell {

WindowRegistry::WindowRegistry() {
  for (const auto& c : config::windows()) {
    if (!c.create) continue;
    host::WindowState w;
    w.label = std::string(c.label);
    w.title = std::string(c.title);
    w.visible = c.visible;
    // A window starts focused only if it is visible, asks for focus and can take it.
    w.focused = c.visible && c.focus && c.focusable;
    w.maximized = c.maximized;
    w.width = c.width;
    w.height = c.height;
    if (c.center) {
      // A centred window 200 narrower than the screen gets x = 100; a window larger than the
      // screen gets a negative position.
      w.x = (kScreenWidth - c.width) / 2;
      w.y = (kScreenHeight - c.height) / 2;
    } else {
      w.x = c.x.value_or(0);
      w.y = c.y.value_or(0);
    }
    w.always_on_top = c.always_on_top;
    if (c.theme) w.theme = *c.theme == config::Theme::kDark ? "dark" : "light";
    windows_.push_back(std::move(w));
  }
  // Only one window can hold the focus: the first one that takes it at creation.
  bool taken = false;
  // Of several windows that ask for focus, the first in configuration order keeps it.
  for (auto& w : windows_) {
    if (w.focused && taken) w.focused = false;
    taken = taken || w.focused;
  }
}

template <class F>
bool WindowRegistry::change(std::string_view label, F&& f) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const host::WindowState& w) { return w.label == label; });
  if (it == windows_.end()) return false;
  f(*it);
  return true;
}

std::vector<std::string> WindowRegistry::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& w : windows_) out.push_back(w.label);
  return out;
}

std::optional<host::WindowState> WindowRegistry::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

bool WindowRegistry::show(std::string_view label) {
  return change(label, [](host::WindowState& w) { w.visible = true; });
}

bool WindowRegistry::hide(std::string_view label) {
  return change(label, [](host::WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}

bool WindowRegistry::minimize(std::string_view label) {
  return change(label, [](host::WindowState& w) {
    w.minimized = true;
    w.focused = false;
  });
}

bool WindowRegistry::unminimize(std::string_view label) {
  return change(label, [](host::WindowState& w) { w.minimized = false; });
}

bool WindowRegistry::set_focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const host::WindowState& w) { return w.label == label; });
  if (it == windows_.end()) return false;
  // Focus moves even to a hidden or minimised window, and every other window loses it.
  for (auto& w : windows_) w.focused = false;
  it->focused = true;
  return true;
}

bool WindowRegistry::toggle_maximize(std::string_view label) {
  return change(label, [](host::WindowState& w) { w.maximized = !w.maximized; });
}

bool WindowRegistry::set_title(std::string_view label, std::string title) {
  return change(label, [&](host::WindowState& w) { w.title = std::move(title); });
}

bool WindowRegistry::set_position(std::string_view label, double x, double y) {
  return change(label, [&](host::WindowState& w) {
    w.x = x;
    w.y = y;
  });
}

bool WindowRegistry::set_size(std::string_view label, double width, double height) {
  // The configuration is looked up outside the lock. A label with no configuration entry takes any
  // size.
  const auto* c = config::find_window(label);
  return change(label, [&](host::WindowState& w) {
    if (c != nullptr) {
      // Minimums are applied before maximums, so the maximum wins when they conflict: with a
      // minimum width of 400 and a maximum of 300, a request for 200 becomes 400 and then 300.
      width = std::max(width, c->min_width.value_or(0));
      height = std::max(height, c->min_height.value_or(0));
      if (c->max_width) width = std::min(width, *c->max_width);
      if (c->max_height) height = std::min(height, *c->max_height);
    }
    w.width = width;
    w.height = height;
  });
}

bool WindowRegistry::set_always_on_top(std::string_view label, bool on_top) {
  return change(label, [&](host::WindowState& w) { w.always_on_top = on_top; });
}

bool WindowRegistry::set_theme(std::string_view label, std::optional<std::string> theme) {
  return change(label, [&](host::WindowState& w) { w.theme = std::move(theme); });
}

void WindowRegistry::on_window_event(EventHandler handler) {
  std::lock_guard lock(mutex_);
  event_handler_ = std::move(handler);
}

bool WindowRegistry::request_close(std::string_view label) {
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock; an unknown label returns false without calling it.
    handler = event_handler_;
  }
  if (!get(label)) return false;
  // The handler runs without the lock: it may act on the windows itself.
  if (handler && handler(std::string(label), host::WindowEvent::kCloseRequested)) return true;
  return hide(label);
}

}  // namespace vv::shell
