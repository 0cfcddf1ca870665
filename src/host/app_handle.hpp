// The running application as code below the shell sees it: its windows, its event bus, its
// managed states, its runtime, and the requests that end or restart it.
//
// The shell (src/shell) owns the one implementation and outlives every command call and
// background task, so holders may keep a plain reference. Every member is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace vv {
class EventSink;
namespace async {
class Runtime;
}
namespace platform {
class Clock;
}
}  // namespace vv

namespace vv::host {

// One window of the headless shell. Positions and sizes are logical pixels.
struct WindowState {
  std::string label;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool always_on_top = false;
  std::optional<std::string> theme;  // "light" or "dark"; absent follows the system
};

enum class WindowEvent {
  kCloseRequested,  // the user asked to close the window
};

// The window registry. Each operation changes one window at once and answers false when no
// window has that label.
class Windows {
 public:
  // Sees every event of every window; returning true prevents the default handling.
  using EventHandler = std::function<bool(const std::string& label, WindowEvent event)>;

  virtual ~Windows() = default;
  virtual std::vector<std::string> labels() const = 0;
  virtual std::optional<WindowState> get(std::string_view label) const = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool minimize(std::string_view label) = 0;
  virtual bool unminimize(std::string_view label) = 0;
  // Gives the keyboard focus to this window and takes it from every other one.
  virtual bool set_focus(std::string_view label) = 0;
  virtual bool toggle_maximize(std::string_view label) = 0;
  virtual bool set_title(std::string_view label, std::string title) = 0;
  virtual bool set_position(std::string_view label, double x, double y) = 0;
  // Kept within the window's smallest and largest size.
  virtual bool set_size(std::string_view label, double width, double height) = 0;
  virtual bool set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual bool set_theme(std::string_view label, std::optional<std::string> theme) = 0;
  // The window-event handler; replaces the previous one.
  virtual void on_window_event(EventHandler handler) = 0;
  // A user closing the window: unless the handler prevents it, the window closes (headless:
  // it is hidden).
  virtual bool request_close(std::string_view label) = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

// The tray icon of the headless shell.
struct TrayState {
  std::string id;
  std::string icon_path;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::vector<TrayMenuItem> menu;
  bool visible = true;
};

// The tray registry. Changes answer false when no tray icon has that id.
class Tray {
 public:
  using MenuHandler = std::function<void(const std::string& item_id)>;

  virtual ~Tray() = default;
  virtual std::optional<TrayState> get(std::string_view id) const = 0;
  virtual bool set_tooltip(std::string_view id, std::optional<std::string> tooltip) = 0;
  virtual bool set_title(std::string_view id, std::optional<std::string> title) = 0;
  virtual bool set_menu(std::string_view id, std::vector<TrayMenuItem> items) = 0;
  virtual bool set_visible(std::string_view id, bool visible) = 0;
  // The handler of chosen menu items; replaces the previous one.
  virtual void on_menu_event(MenuHandler handler) = 0;
  // What picking a menu item does: the handler receives its id. False when no icon shows an
  // item of that id.
  virtual bool activate(std::string_view item_id) = 0;
};

// One shared value per type. A second registration of a type keeps the first value.
class ManagedStates {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual Windows& windows() = 0;
  virtual Tray& tray() = 0;
  // Events to every connected page and in-process listener.
  virtual EventSink& events() = 0;
  virtual ManagedStates& states() = 0;
  virtual async::Runtime& runtime() = 0;
  // The clock every decision and wait on time goes through (a manual one in tests).
  virtual platform::Clock& clock() = 0;

  // The ordered shutdown: returns at once; the program ends with code 0.
  virtual void request_shutdown() = 0;
  // Ends the event loop with this code, without the ordered preparation.
  virtual void exit(int code) = 0;
  // Ends the event loop and starts the program's own executable again.
  virtual void restart() = 0;
};

}  // namespace vv::host
