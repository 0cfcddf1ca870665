// The headless shell's windows: one entry per configured window, holding its state.
//
// Created from the built-in window configuration ("main" visible, centred on a nominal
// 1920 x 1080 screen and focused; "overlay" hidden at its configured corner). Commands and
// plug-in calls act on these entries; nothing is drawn. Every member takes one short lock
// and is callable from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "host/app_handle.hpp"

namespace vv::shell {

class WindowRegistry final : public host::Windows {
 public:
  static constexpr double kScreenWidth = 1920;
  static constexpr double kScreenHeight = 1080;

  WindowRegistry();

  std::vector<std::string> labels() const override;
  std::optional<host::WindowState> get(std::string_view label) const override;
  bool show(std::string_view label) override;
  bool hide(std::string_view label) override;
  bool minimize(std::string_view label) override;
  bool unminimize(std::string_view label) override;
  bool set_focus(std::string_view label) override;
  bool toggle_maximize(std::string_view label) override;
  bool set_title(std::string_view label, std::string title) override;
  bool set_position(std::string_view label, double x, double y) override;
  bool set_size(std::string_view label, double width, double height) override;
  bool set_always_on_top(std::string_view label, bool on_top) override;
  bool set_theme(std::string_view label, std::optional<std::string> theme) override;
  void on_window_event(EventHandler handler) override;
  bool request_close(std::string_view label) override;

 private:
  template <class F>
  bool change(std::string_view label, F&& f);

  mutable std::mutex mutex_;
  std::vector<host::WindowState> windows_;
  EventHandler event_handler_;
};

}  // namespace vv::shell
