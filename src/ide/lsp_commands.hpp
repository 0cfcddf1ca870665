// The language-server commands of the IDE pane: the catalogue, and one running server per
// project folder and language, each reached through its own local WebSocket bridge. The
// session map is the `LspManager` of the application state; its lock is held only for the
// look-up, the insert and the removal. Awaited inside tasks on the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "host/bridge_access.hpp"
#include "ide/ide_commands.hpp"
#include "ide/ide_error.hpp"
#include "lsp/catalogue.hpp"
#include "lsp/manager.hpp"

namespace vv::ide {

struct LspStarted {
  std::uint16_t port = 0;
  // The session's own token (the program's bridge token is accepted as well).
  std::string token;
};

// Starts (or finds) the session of `project_dir` and `language`. `access` is the program's
// bridge, whose token and pages the session's bridge also accepts; null when none runs.
[[nodiscard]] async::Task<std::expected<LspStarted, IdeError>> start_lsp_session(
    async::Runtime& runtime, lsp::LspManager& manager, const host::BridgeAccess* access,
    std::string project_dir, std::string language);
[[nodiscard]] async::Task<std::expected<void, IdeError>> stop_lsp_session(lsp::LspManager& manager,
                                                                          std::string project_dir,
                                                                          std::string language);

[[nodiscard]] async::Task<std::expected<std::vector<lsp::LspLanguageInfo>, IdeError>>
ide_lsp_list_languages();
[[nodiscard]] async::Task<std::expected<std::uint16_t, IdeError>> ide_lsp_start(
    App app, State state, std::string project_dir, std::string language);
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_lsp_stop(State state,
                                                                      std::string project_dir,
                                                                      std::string language);

}  // namespace vv::ide
