// The model providers as the runtime sees them: which provider and model a turn uses
// (`resolve_codex_provider`), the provider tables of `config.toml` and the environment map
// with their keys (`ensure_codex_provider_config`).
//
// The runtime speaks only the Responses protocol, so a provider is one of three families
// (openai, velmora, custom) or a named provider of the settings, which names its family and
// carries its own key. Validation messages are Chinese texts shown to the user unchanged.
// Everything but `ensure_codex_provider_config` is a pure function over the settings copy it
// is given; any thread.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "store/settings/settings.hpp"

namespace vv::codex_runtime {

struct CodexProviderConfig {
  std::string id;        // the table key under `model_providers`, sent with a turn
  std::string name;      // always `id`
  std::string base_url;  // trimmed, without trailing "/"
  std::string env_key;   // the variable that carries the API key
  bool operator==(const CodexProviderConfig&) const = default;
};

// The key a named provider without one gets when it points at a local Ollama server, which
// accepts any key.
inline constexpr std::string_view kLocalOllamaKey = "ollama";
inline constexpr std::string_view kNamedProviderPrefix = "tormalind_named_";

// "tormalind_named_" + the id's bytes in lower-case hexadecimal.
std::string named_provider_id(std::string_view id);
// "TORMALIND_NAMED_" + the id's bytes in upper-case hexadecimal + "_API_KEY".
std::string named_provider_env_key(std::string_view id);
// "VELMORA_API_KEY" for velmora, "DEEPSEEK_API_KEY" for deepseek, "OPENAI_API_KEY" otherwise.
std::string provider_env_key(std::string_view provider);

// A custom or ollama provider at plain http on port 11434 of the loopback host.
bool is_local_ollama_url(std::string_view provider, std::string_view base_url);

[[nodiscard]] std::expected<CodexProviderConfig, std::string> build_provider_config(
    std::string_view family, std::string_view id, std::string_view base_url,
    std::string_view env_key);

struct NamedProvider {
  CodexProviderConfig config;
  std::string api_key;  // trimmed, never empty
};

// A named provider with its own key; it never falls back to the global keys.
[[nodiscard]] std::expected<NamedProvider, std::string> named_provider_config(
    const store::LlmProviderConfig& record);

// The key when it is a named provider's table that none of `usable` still has.
std::optional<std::string> stale_named_provider_key(std::string_view key,
                                                    const std::vector<CodexProviderConfig>& usable);

struct ResolvedProvider {
  std::string provider_id;
  std::string model;
  bool operator==(const ResolvedProvider&) const = default;
};

// The provider id and model of one turn: the requested ones (else the settings'), changed by
// a model override ("model", "current::model", "named:<id>::model", "<provider>::model").
[[nodiscard]] std::expected<ResolvedProvider, std::string> resolve_codex_provider(
    const store::Settings& settings, const std::optional<std::string>& provider,
    const std::optional<std::string>& model, const std::optional<std::string>& model_override);

struct UsableProvider {
  CodexProviderConfig config;
  std::string api_key;
};

// The providers that pass validation, in order: velmora and custom (deepseek never does),
// then the named providers in the settings' order.
std::vector<UsableProvider> usable_providers(const store::Settings& settings);

// The variable that carries the key of the provider a turn names (its id as sent with the
// turn): a usable provider's own, else `provider_env_key`.
std::string provider_key_variable(const std::vector<UsableProvider>& usable,
                                  std::string_view provider_id);

// The variables of a runtime child whose turns use the providers whose key variables are
// `in_use`: the embedding model, and of the global keys and each usable provider's key those
// in use. A child sees no key it has no use for: its commands read its environment, and it
// writes that environment into its shell snapshots.
std::map<std::string, std::string> provider_environment(const store::Settings& settings,
                                                        const std::vector<UsableProvider>& usable,
                                                        const std::set<std::string>& in_use);

// How often the runtime tries a request, and a broken stream, again before it fails the turn:
// a provider that cannot be reached ends the turn within seconds instead of keeping it busy.
inline constexpr int kProviderRequestRetries = 3;
inline constexpr int kProviderStreamRetries = 3;
// How long an answer's stream may stay silent before the runtime gives it up (and tries it
// again within `kProviderStreamRetries`); the runtime's own default is five minutes. A request
// that gets no answer at all is the program's watch (`kProviderSilenceLimit`).
inline constexpr int kProviderStreamIdleMs = 120'000;

// The provider's table in `config.toml`: name, base_url, env_key, wire_api "responses",
// supports_websockets false, the two retry limits and the stream idle limit, in that order.
std::string provider_table_text(const CodexProviderConfig& provider);

// Writes the provider tables into `config.toml` (only when its text changes) and replaces the
// environment map of the app-server child: the keys it held that the settings still give,
// and the key of `turn_provider`, the provider of the turn about to start. When either
// changed, stops a running app-server child so that the next turn starts one with the new
// configuration (so the first turn on a provider not used before restarts it once). Holds
// `provider_env` across the file edit and never together with the client slot.
[[nodiscard]] async::Task<std::expected<void, CodexServiceError>> ensure_codex_provider_config(
    CodexRuntime runtime, store::Settings settings,
    std::optional<std::string> turn_provider = std::nullopt);

}  // namespace vv::codex_runtime
