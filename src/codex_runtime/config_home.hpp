// The runtime's configuration home: "codex-home" in the application data folder with the
// runtime's `config.toml` and the model catalogue, and the runtime database
// "codex-runtime.db" beside it.
//
// `write_codex_config` runs once on the start-up path: it merges the program's parts into the
// user's `config.toml` (the gateway provider table, the catalogue key, the MCP section between
// its two marker lines) and writes the file only when its text changed. Everything else in the
// file belongs to the user and stays byte for byte. Blocking file and database calls.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/session_bindings.hpp"
#include "store/settings/settings.hpp"

namespace vv::codex_runtime {

inline constexpr const char* kMcpBeginMarker = "# BEGIN TORMALIND MCP";
inline constexpr const char* kMcpEndMarker = "# END TORMALIND MCP";
inline constexpr const char* kGatewayTableHeader = "[model_providers.velmora]";

struct PlaywrightServer {
  std::filesystem::path node;
  std::filesystem::path script;
  std::string browser_id;
  bool headless = true;
};

// What the MCP section names; found by `discover_mcp_servers`.
struct McpServers {
  // A path, or the bare name found on the runtime's search path; none when the host is nowhere
  // (its table is then left out).
  std::optional<std::string> host_command;
  std::filesystem::path data_folder;
  std::string marketing_url;
  std::filesystem::path marketing_session_dir;
  std::optional<PlaywrightServer> playwright;
};

// The file the program ships beside itself (`platform::find_shipped_resource`).
std::optional<std::filesystem::path> find_mcp_resource_file(
    const std::filesystem::path& program_path, const std::filesystem::path& relative);

// The MCP host (ONDRELLE_TORMALIND_MCP_HOST, else beside the program, else the bare name when
// the runtime's search path holds it),
// the data folders, and the browser server when node, a browser and its script are all found
// and the settings do not switch the browser tool off.
McpServers discover_mcp_servers(const std::filesystem::path& data_folder,
                                const std::optional<store::Settings>& settings,
                                const std::filesystem::path& program_path);

// The lines from the begin marker to the end marker; the end marker has no line feed.
std::string mcp_section(const McpServers& servers);

// The default `config.toml`: the DeepSeek part and then the gateway part.
std::string default_config_text();
// The gateway part: an empty line and the gateway provider table.
std::string gateway_config_part();

// The text with the MCP section in place of the old one, or appended.
std::string place_mcp_section(const std::string& text, const std::string& section);

struct CodexConfigValues {
  std::filesystem::path codex_home;
  std::optional<std::filesystem::path> codex_path;  // ONDRELLE_CODEX_PATH
  RuntimeDbHandle db;
};

// Prepares the configuration home in `data_folder` and opens the runtime database. Errors:
// `PrepareConfig` for the files, `SessionMap` for the database.
[[nodiscard]] std::expected<CodexConfigValues, CodexServiceError> write_codex_config(
    const std::filesystem::path& data_folder);

// Records the outcome of `write_codex_config` on the runtime handle.
void install_config_home(const CodexRuntime& runtime,
                         const std::expected<CodexConfigValues, CodexServiceError>& written);

// Succeeds when the configuration home is ready; after a failed start-up write it writes the
// home again (in the parent folder of `codex_home`) and keeps the error until that succeeds.
[[nodiscard]] std::expected<void, CodexServiceError> ensure_config_home(
    const CodexRuntime& runtime);

// The runtime database, once the configuration home is ready.
[[nodiscard]] std::expected<RuntimeDbHandle, CodexServiceError> runtime_db(
    const CodexRuntime& runtime);

}  // namespace vv::codex_runtime
