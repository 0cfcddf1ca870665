/*
 * Prepares the runtime's configuration home. `write_codex_config` creates codex-home under the
 * data folder and starts from the existing config.toml, or from a default with two provider
 * tables. It then canonicalizes service addresses, adds the gateway table when absent, applies the
 * model catalogue, and replaces the text between the MCP markers with the discovered MCP host and
 * optional Playwright server. The file is written only on change, and then the runtime database is
 * opened. `ensure_config_home` stores the outcome in the runtime's shared state under its mutex,
 * so later calls reuse the database until a preparation fails, and the next call retries.
 */
#include "codex_runtime/config_home.hpp"

#include <cstdlib>

#include "codex_runtime/config_file.hpp"
#include "codex_runtime/model_catalog.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/service_log.hpp"
#include "codex_runtime/toml_editor.hpp"
#include "net/service_urls.hpp"
#include "platform/atomic_file.hpp"
#include "platform/browser_lookup.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/runtime_tools.hpp"
#include "settings/provider_models.hpp"
#include "settings/settings_file.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::codex_runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMcpHostName = "tormalind-mcp-host";

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return fs::is_regular_file(path, ec);
}

std::string display(const fs::path& path) {
  // The path's native text passes through `utf8::to_valid` before it is written into TOML or a log
  // line.
  return utf8::to_valid(path.string());
}

std::string trim_trailing_white_space(std::string text) {
  // Only newlines, spaces, tabs and carriage returns are dropped from the end, so "a\n \n" becomes
  // "a".
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

fs::path program_dir(const fs::path& program) {
  // A bare program name such as "prog" has no parent, so "." stands for the current directory.
  return program.has_parent_path() ? program.parent_path() : fs::path(".");
}

// The MCP host the runtime can start: the configured one, else the first beside the program,
// else the bare name when the runtime's search path has it; none when it is nowhere, as the
// runtime would otherwise fail to start it at every start.
std::optional<std::string> mcp_host_command(const fs::path& program) {
  // The environment setting wins as given, without a check that the file exists.
  if (const char* configured = std::getenv("ONDRELLE_TORMALIND_MCP_HOST")) {
    return std::string(configured);
  }
  const fs::path dir = program_dir(program);
  // These are checked in order and the first regular file wins. For /x/bin/prog they are
  // /x/bin/tormalind-mcp-host, then /x/bin/tormalind-mcp-host/tormalind-mcp-host, then
  // /x/bin/resources/tormalind-mcp-host/tormalind-mcp-host.
  std::vector<fs::path> candidates = {dir / kMcpHostName, dir / kMcpHostName / kMcpHostName,
                                      dir / "resources" / kMcpHostName / kMcpHostName};
  // A program in a "deps" folder also looks one level up, so a/deps/prog adds
  // a/tormalind-mcp-host.
  if (dir.filename() == "deps") candidates.push_back(dir.parent_path() / kMcpHostName);
  // For a bundle layout such as B/Contents/MacOS/prog, two places under B/Contents/Resources are
  // added.
  if (dir.parent_path().filename() == "Contents") {
    const fs::path resources = dir.parent_path() / "Resources";
    candidates.push_back(resources / "resources" / kMcpHostName / kMcpHostName);
    candidates.push_back(resources / kMcpHostName / kMcpHostName);
  }
  for (const auto& candidate : candidates) {
    if (regular_file_exists(candidate)) return display(candidate);
  }
  // Only the bare name is returned, so the runtime resolves it through its own search path.
  if (platform::find_on_helper_path(kMcpHostName)) return std::string(kMcpHostName);
  return std::nullopt;
}

bool tool_switched_off(const std::optional<store::Settings>& settings, const std::string& tool) {
  // Missing settings, or a tool absent from the map, count as switched on. Only an explicit false
  // switches a tool off.
  if (!settings) return false;
  auto it = settings->builtin_tool_enabled.find(tool);
  return it != settings->builtin_tool_enabled.end() && !it->second;
}

// Rewrites the maker's service addresses in provider and MCP server tables to their
// canonical form; the text stays byte for byte when there is nothing to rewrite.
std::string canonicalize_service_addresses(const std::string& text) {
  TomlEditor editor(text);
  // Text the editor cannot parse is returned untouched.
  if (!editor.parsed()) return text;
  bool replaced = false;
  const std::pair<const char*, const char*> owners[] = {{"model_providers", "base_url"},
                                                        {"mcp_servers", "url"}};
  for (const auto& [table, member] : owners) {
    // Each subtable of model_providers and mcp_servers is visited, and entries with no string
    // value at the member are skipped.
    for (const auto& key : editor.keys({table})) {
      const TomlPath path = {table, key, member};
      auto value = editor.string_value(path);
      if (!value) continue;
      std::string canonical = net::canonicalize_service_url(*value);
      if (canonical != *value) {
        editor.replace_string(path, canonical);
        replaced = true;
      }
    }
  }
  // The text is re-rendered only after a replacement, so untouched files keep their exact bytes.
  return replaced ? editor.render() : text;
}

CodexServiceError prepare_error(const std::string& text) {
  return CodexServiceError::prepare_config(text);
}

}  // namespace

std::optional<fs::path> find_mcp_resource_file(const fs::path& program, const fs::path& relative) {
  return platform::find_shipped_resource(program, relative);
}

McpServers discover_mcp_servers(const fs::path& data_folder,
                                const std::optional<store::Settings>& settings,
                                const fs::path& program) {
  McpServers servers{.host_command = mcp_host_command(program),
                     .data_folder = data_folder,
                     .marketing_url = net::marketing_base_url(),
                     .marketing_session_dir = platform::app_data_dir(),
                     .playwright = std::nullopt};
  while (servers.marketing_url.ends_with('/')) servers.marketing_url.pop_back();
  // A switched-off browser leaves out only the Playwright server. The MCP host stays.
  if (tool_switched_off(settings, "browser")) return servers;
  auto browser = platform::find_browser_executable();
  if (!browser) return servers;
  auto node = platform::locate_runtime_tool("node");
  auto script = find_mcp_resource_file(program, fs::path("playwright-mcp") / "cli.js");
  // Playwright needs all of the browser, node and cli.js script. If any one is missing, it is left
  // out.
  if (node && script) {
    servers.playwright = PlaywrightServer{.node = *node,
                                          .script = *script,
                                          .browser_id = browser->id,
                                          .headless = settings ? settings->browser_headless : true};
  }
  return servers;
}

std::string mcp_section(const McpServers& servers) {
  const fs::path& d = servers.data_folder;
  // Linux joins path lists with ":"; a folder name holding ":" cannot be told apart there.
  const std::string skills = display(d / "skills") + ":" + display(d / "installed-skills");
  const std::pair<const char*, std::string> env[] = {
      {"TORMALIND_APP_DATA_DIR", display(d)},
      {"TORMALIND_DATABASE_PATH", display(d / "tormalind.db")},
      {"TORMALIND_SKILLS_DIRS", skills},
      {"TORMALIND_MARKETING_URL", servers.marketing_url},
      {"TORMALIND_MARKETING_SESSION_DIR", display(servers.marketing_session_dir)},
  };
  // Builds one inline table, env = { TORMALIND_APP_DATA_DIR = "...", ... }, with each value quoted
  // by `toml_string_literal`.
  std::string env_line = "env = { ";
  for (std::size_t i = 0; i < std::size(env); ++i) {
    if (i > 0) env_line += ", ";
    env_line += std::string(env[i].first) + " = " + toml_string_literal(env[i].second);
  }
  env_line += " }\n";

  std::string block;
  // Without a host command, there is no tormalind table and the env line goes unused.
  if (servers.host_command) {
    block += "[mcp_servers.tormalind]\n";
    block += "command = " + toml_string_literal(*servers.host_command) + "\n";
    block += "startup_timeout_sec = 15\n";
    block += "tool_timeout_sec = 180\n";
    block += "env_vars = [" + toml_string_literal("TORMALIND_MOBILE_TASK_CAPABILITY") + "]\n";
    block += env_line;
  }
  if (const auto& playwright = servers.playwright) {
    std::vector<std::string> args = {display(playwright->script),
                                     "--browser=" + playwright->browser_id};
    // Arguments become, for example, ["<script>", "--browser=<id>", "--headless"], and
    // "--headless" appears only when headless is set.
    if (playwright->headless) args.push_back("--headless");
    std::string joined;
    for (const auto& arg : args) {
      if (!joined.empty()) joined += ", ";
      joined += toml_string_literal(arg);
    }
    block += "[mcp_servers.playwright]\n";
    block += "command = " + toml_string_literal(display(playwright->node)) + "\n";
    block += "args = [" + joined + "]\n";
    block += "startup_timeout_sec = 30\n";
    block += "tool_timeout_sec = 180\n";
  }
  // Trimming leaves exactly one newline before the end marker. With neither server, the section is
  // just the begin marker, a newline and the end marker.
  const std::string body = trim_trailing_white_space(block);
  return std::string(kMcpBeginMarker) + "\n" + (body.empty() ? "" : body + "\n") + kMcpEndMarker;
}

std::string gateway_config_part() {
  // The leading newline separates this table from whatever text precedes it.
  return "\n" + provider_table_text({.id = "velmora",
                                     .name = "Velmora",
                                     .base_url = settings::default_models_base_url("velmora"),
                                     .env_key = "VELMORA_API_KEY"});
}

std::string default_config_text() {
  // Used only when config.toml does not exist yet.
  return "model = " + toml_string_literal("deepseek-v4-pro") + "\n" +
         "model_provider = " + toml_string_literal("deepseek") + "\n\n" +
         provider_table_text({.id = "deepseek",
                              .name = "DeepSeek",
                              .base_url = settings::default_models_base_url("deepseek"),
                              .env_key = "DEEPSEEK_API_KEY"}) +
         gateway_config_part();
}

std::string place_mcp_section(const std::string& text, const std::string& section) {
  const std::string_view begin = kMcpBeginMarker;
  const std::string_view end = kMcpEndMarker;
  // Only a begin marker followed later by an end marker is replaced. Everything from the begin
  // marker to the end of the end marker gives way to the new section, and the text around it is
  // kept.
  if (auto b = text.find(begin); b != std::string::npos) {
    if (auto e = text.find(end, b + begin.size()); e != std::string::npos) {
      return text.substr(0, b) + section + text.substr(e + end.size());
    }
  }
  // When appending, "" gets no separator, "a\n\n" gets none, "a\n" gets one newline and "a" gets
  // two, and a newline always follows the section.
  std::string separator = "\n\n";
  if (text.empty() || text.ends_with("\n\n")) {
    separator = "";
  } else if (text.ends_with('\n')) {
    separator = "\n";
  }
  return text + separator + section + "\n";
}

std::expected<CodexConfigValues, CodexServiceError> write_codex_config(
    const fs::path& data_folder) {
  const fs::path home = data_folder / "codex-home";
  // When ensure_private_dir fails, `create_directories` runs only to obtain an error code for the
  // message. If it reports none, the message is "cannot create <home>".
  if (!platform::ensure_private_dir(home)) {
    std::error_code ec;
    fs::create_directories(home, ec);
    return std::unexpected(
        prepare_error(ec ? platform::os_error_text(ec.value()) : "cannot create " + display(home)));
  }
  const fs::path config_path = home / "config.toml";
  auto existing = read_config_file(config_path);
  if (!existing) return std::unexpected(prepare_error(existing.error()));
  // A missing file makes `original` equal to the default text, so comparing alone would skip the
  // write. `had_file` forces the first write.
  const bool had_file = existing->has_value();
  std::string text = had_file ? **existing : default_config_text();
  const std::string original = text;

  text = canonicalize_service_addresses(text);
  // The gateway table is appended only when its header is absent, so it is added once.
  if (text.find(kGatewayTableHeader) == std::string::npos) text += gateway_config_part();
  auto with_catalogue = apply_model_catalog(home, std::move(text));
  if (!with_catalogue) return std::unexpected(with_catalogue.error());
  text = std::move(*with_catalogue);

  std::optional<store::Settings> settings;
  // A settings file that fails to load counts as no settings, which means the browser is on and
  // headless.
  if (auto loaded = settings::load_settings_file(data_folder / "config.json")) {
    settings = std::move(*loaded);
  }
  const McpServers servers =
      discover_mcp_servers(data_folder, settings, platform::running_program().value_or(fs::path()));
  // A missing host only logs a warning. The config is still written, without the tormalind table.
  if (!servers.host_command) {
    log::warn(kServiceLogTarget,
              std::string("The MCP host ") + kMcpHostName +
                  " was not found beside the program or on the search path; the runtime starts "
                  "without its tools");
  }
  const std::string final_text = place_mcp_section(text, mcp_section(servers));
  if (!had_file || final_text != original) {
    if (auto written = write_config_file_if_changed(config_path, final_text); !written) {
      return std::unexpected(prepare_error(written.error()));
    }
  }

  // Opened on every preparation. A failure is reported as a session-map error.
  auto db = open_runtime_db(data_folder / "codex-runtime.db");
  if (!db) return std::unexpected(CodexServiceError::session_map(db.error()));
  CodexConfigValues values{.codex_home = home, .codex_path = std::nullopt, .db = std::move(*db)};
  if (const char* override_path = std::getenv("ONDRELLE_CODEX_PATH")) {
    values.codex_path = override_path;
  }
  return values;
}

void install_config_home(const CodexRuntime& runtime,
                         const std::expected<CodexConfigValues, CodexServiceError>& written) {
  // Success replaces the database and clears any earlier error. Failure records the error but
  // keeps any earlier database.
  std::lock_guard lock(runtime.config_home_state->mutex);
  if (written) {
    runtime.config_home_state->db = written->db;
    runtime.config_home_state->error.reset();
  } else {
    runtime.config_home_state->error = written.error();
  }
}

std::expected<void, CodexServiceError> ensure_config_home(const CodexRuntime& runtime) {
  {
    std::lock_guard lock(runtime.config_home_state->mutex);
    // The lock is released before the slow preparation, so two callers can both prepare, and the
    // later install wins.
    if (runtime.config_home_state->db && !runtime.config_home_state->error) return {};
  }
  // The parent of codex_home is taken as the data folder, matching the data_folder/codex-home
  // layout that `write_codex_config` builds.
  auto written = write_codex_config(runtime.codex_home.parent_path());
  install_config_home(runtime, written);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<RuntimeDbHandle, CodexServiceError> runtime_db(const CodexRuntime& runtime) {
  if (auto ready = ensure_config_home(runtime); !ready) return std::unexpected(ready.error());
  // The lock is taken again to read the handle, which `install_config_home` may have replaced in
  // between.
  std::lock_guard lock(runtime.config_home_state->mutex);
  return runtime.config_home_state->db;
}

}  // namespace vv::codex_runtime
