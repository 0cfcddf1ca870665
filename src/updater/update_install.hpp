// The update install: `update_install` records the installer's appearance, takes the update
// transaction and starts `install_update` in the background, which re-checks the feed,
// downloads and verifies the installer (signature, then the SHA-256 it stored beside the
// file, re-read from disk just before each run), runs the installer's compatibility check,
// closes the agent run gate and waits for running agent work, stops the agent runtime, runs
// the shutdown preparation, starts the installer in update mode and asks the program to quit.
//
// The installer ("velmora-work-update", stored in a fresh "payload-<uuid>" folder beside
// "state.json") runs with "/S", "/CHECK" or "/S", "/UPDATE", "/R", then "/D=<install folder>"
// last and unquoted, as separate arguments (no shell). Only a full installation, which leaves
// "uninstall" beside the executable, can be updated this way. The compatibility run has 120 s
// on the clock and is ended with its process group when it passes or the install is
// cancelled; the update run is the one child that outlives the program.
//
// `update_cancel` can end the install quietly until the phase "installing". Tasks on the
// application's runtime; the install reports only through the status and its event.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "updater/update_records.hpp"
#include "updater/update_service.hpp"

namespace vv::updater {

inline constexpr const char* kInstallerFileName = "velmora-work-update";
inline constexpr const char* kFullInstallMarker = "uninstall";

// Body of `update_install`: answers the status in phase "checking" at once.
[[nodiscard]] async::Task<std::expected<UpdateStatus, UpdateError>> update_install(
    std::string window, std::shared_ptr<UpdateService> service,
    std::optional<UpdateAppearance> appearance);

}  // namespace vv::updater
