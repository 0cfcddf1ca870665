// Building `AppState` at start: the cron scheduler, the main database, the live settings.
//
// Runs once, on the main thread, from the setup hook, before any command or background task
// exists. What a damaged disk can cause does not stop the start: a main database file that
// holds no database (a folder, a pipe, unreadable, bytes SQLite rejects as no or a damaged
// database) is moved aside with its companions under "tormalind.db.unusable-<uuid>" and a new
// one is made; a settings file that cannot be used gives the defaults. Every other failure is
// fatal and comes back as its text; whatever was built so far is released.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "host/app_handle.hpp"
#include "state/app_state.hpp"

namespace vv::app {

inline constexpr std::string_view kSchedulerTarget = "ondrelle_tormalind_lib::scheduler";
inline constexpr std::string_view kBundledMcpTarget =
    "ondrelle_tormalind_lib::commands::config::bundled_mcp";

// The data folder: the roaming application-data folder, else ".ondrelle" (relative).
std::filesystem::path app_data_folder();

// Removes every MCP server named exactly "gravlet" and saves the settings when one was
// removed (an automatic save).
[[nodiscard]] std::expected<void, std::string> remove_legacy_bundled_mcp_entry(
    store::Settings& settings);

[[nodiscard]] std::expected<std::shared_ptr<state::AppState>, std::string> init_app_state(
    host::AppHandle& app);

}  // namespace vv::app
