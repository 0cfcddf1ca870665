// The redacted export of the runtime diagnostics report (`export_runtime_diagnostics`).
//
// A fresh report is built, every item's free-text details are replaced by a fixed summary of
// its status, paths and remediation texts lose the user's home folder, anything that looks
// like a credential and every credential value configured in the settings, versions keep only
// their number; the result is written as indented JSON where the user chose in the save
// dialog. The headless shell has no dialog of its own: unless a `SaveDialog` is managed, the
// request becomes the shell's dialog event and counts as cancelled. The file is written through
// a temporary sibling and renamed into place, so it is never seen half-written.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "desktop/runtime_diagnostics.hpp"
#include "state/app_state.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::desktop {

inline constexpr const char* kDiagnosticsFileName = "velmora-runtime-diagnostics.json";

struct SaveDialogRequest {
  std::string title;
  std::string file_name;
  std::string filter_name;
  std::string extension;
};

// The save dialog: the chosen location (a path, or a "file://" URL), or nothing when the user
// cancelled. Called on a blocking-pool thread; may block while the user decides.
struct SaveDialog {
  std::function<std::optional<std::string>(const SaveDialogRequest&)> choose;
};

// Every occurrence of `home` (and of it with "\" written as "/") becomes "[USER_HOME]", every
// value in `secrets` "[REDACTED]", then the credential-like patterns "[REDACTED]".
std::string redact_diagnostics_text(const std::string& text, const std::optional<std::string>& home,
                                    const std::vector<std::string>& secrets);

// The report as it is exported (details summarised, paths and remediation redacted, versions
// reduced to their number), as indented JSON text.
std::string redacted_diagnostics_json(const RuntimeDiagnosticsReport& report,
                                      const std::optional<std::string>& home,
                                      const std::vector<std::string>& secrets);

// The text with every value of `secrets` replaced by "[REDACTED]", in the order given (longest
// first, as configured_credentials lists them).
std::string redact_configured_credentials(std::string text,
                                          const std::vector<std::string>& secrets);

// Every credential value of the settings (the sealed fields) long enough to be a secret.
std::vector<std::string> configured_credentials(const store::Settings& settings);

// Body of `export_runtime_diagnostics`: true when written, false when cancelled, else the
// failure text.
[[nodiscard]] async::Task<std::expected<bool, std::string>> export_runtime_diagnostics(
    host::AppHandle& app, std::shared_ptr<state::AppState> state);

}  // namespace vv::desktop
