/*
 * Opens a local target through the net opener and turns its refusal text into a kFailed
 * DesktopError; it also emits the shell open event as a JSON object carrying the window and the
 * target.
 */
#include "desktop/open_target.hpp"

#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "net/open_target.hpp"
#include "util/event_sink.hpp"

namespace vv::desktop {

// The app handle and the window are unused here: only the path reaches the opener.
std::expected<void, DesktopError> open_path(host::AppHandle&, const std::string&,
                                            const std::string& path) {
  if (auto opened = net::open_local_target(path); !opened) {
    return std::unexpected(DesktopError(DesktopErrorCode::kFailed, opened.error()));
  }
  return {};
}

std::expected<void, std::string> emit_open_event(host::AppHandle& app, const std::string& window,
                                                 const std::string& target) {
  nlohmann::json payload = {{"window", window}, {"target", target}};
  return app.events().emit("shell://open", payload);
}

}  // namespace vv::desktop
