// The headless shell's tray icon: the configured icon ("main") with its tooltip, title, menu
// items and visibility, and the handler of chosen menu items.
//
// Nothing is drawn. `activate` stands for a user picking an item and calls the handler on
// the calling thread (the shell calls it on its event loop). Every member takes one short lock
// and is callable from any thread; the handler runs without the lock.
#pragma once

#include <mutex>
#include <vector>

#include "host/app_handle.hpp"

namespace vv::shell {

class TrayRegistry final : public host::Tray {
 public:
  TrayRegistry();

  std::optional<host::TrayState> get(std::string_view id) const override;
  bool set_tooltip(std::string_view id, std::optional<std::string> tooltip) override;
  bool set_title(std::string_view id, std::optional<std::string> title) override;
  bool set_menu(std::string_view id, std::vector<host::TrayMenuItem> items) override;
  bool set_visible(std::string_view id, bool visible) override;
  void on_menu_event(MenuHandler handler) override;
  bool activate(std::string_view item_id) override;

 private:
  template <class F>
  bool change(std::string_view id, F&& f);

  mutable std::mutex mutex_;
  std::vector<host::TrayState> icons_;
  MenuHandler handler_;
};

}  // namespace vv::shell
