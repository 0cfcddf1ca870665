// The provider tables of `config.toml` and the provider environment map, brought in line with
// the settings before every turn.
#include "codex_runtime/config_file.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/toml_editor.hpp"

namespace vv::codex_runtime {

namespace {

// Without this switch the runtime retries a provider it cannot reach for ever (every minute,
// "waiting for network") and the turn never ends; with it the provider's retry limits hold and
// the turn fails with the runtime's reason. A features table of the user's own that lacks the
// key is left as it is.
void bound_connection_retries(TomlEditor& editor) {
  const std::string line = "unbounded_connection_retries = false\n";
  const TomlPath key = {"features", "unbounded_connection_retries"};
  if (editor.kind(key) != TomlEditor::Kind::kAbsent) {
    (void)editor.replace_key_value(key, line);
  } else if (editor.kind({"features"}) == TomlEditor::Kind::kAbsent) {
    editor.set_table({"features"}, "[features]\n" + line);
  }
}

// Rewrites the provider tables; true when the file's text changed.
std::expected<bool, CodexServiceError> write_provider_tables(
    const std::filesystem::path& config_path, const std::vector<UsableProvider>& usable) {
  auto read = read_config_file(config_path);
  if (!read) return std::unexpected(CodexServiceError::prepare_config(read.error()));
  if (!*read) {
    return std::unexpected(
        CodexServiceError::prepare_config("No such file or directory (os error 2)"));
  }
  const std::string& original = **read;
  std::string text = original;
  auto editor = std::make_unique<TomlEditor>(text);
  if (!editor->parsed()) {
    return std::unexpected(CodexServiceError::prepare_config(editor->parse_error()));
  }
  if (editor->expand_inline_table({"model_providers"})) {
    text = editor->render();
    editor = std::make_unique<TomlEditor>(text);
    if (!editor->parsed()) {
      return std::unexpected(CodexServiceError::prepare_config(editor->parse_error()));
    }
  }
  const auto kind = editor->kind({"model_providers"});
  if (kind != TomlEditor::Kind::kAbsent && kind != TomlEditor::Kind::kTable) {
    return std::unexpected(CodexServiceError::prepare_config("model_providers must be a table"));
  }

  std::vector<CodexProviderConfig> configs;
  for (const auto& provider : usable) configs.push_back(provider.config);
  for (const auto& key : editor->keys({"model_providers"})) {
    if (auto stale = stale_named_provider_key(key, configs)) {
      editor->remove({"model_providers", *stale});
    }
  }
  for (const auto& provider : configs) {
    editor->set_table({"model_providers", provider.id}, provider_table_text(provider));
  }
  bound_connection_retries(*editor);
  const std::string rendered = editor->render();
  if (rendered == original) return false;
  auto written = write_config_file_if_changed(config_path, rendered);
  if (!written) return std::unexpected(CodexServiceError::prepare_config(written.error()));
  return true;
}

}  // namespace

std::string provider_table_text(const CodexProviderConfig& provider) {
  return "[model_providers." + toml_key(provider.id) + "]\n" +
         "name = " + toml_string_literal(provider.name) + "\n" +
         "base_url = " + toml_string_literal(provider.base_url) + "\n" +
         "env_key = " + toml_string_literal(provider.env_key) + "\n" +
         "wire_api = " + toml_string_literal("responses") + "\n" + "supports_websockets = false\n" +
         "request_max_retries = " + std::to_string(kProviderRequestRetries) + "\n" +
         "stream_max_retries = " + std::to_string(kProviderStreamRetries) + "\n" +
         "stream_idle_timeout_ms = " + std::to_string(kProviderStreamIdleMs) + "\n";
}

async::Task<std::expected<void, CodexServiceError>> ensure_codex_provider_config(
    CodexRuntime runtime, store::Settings settings, std::optional<std::string> turn_provider) {
  // A configuration home that could not be prepared at start-up is tried again first; until
  // that succeeds every turn fails with its error.
  if (auto ready = ensure_config_home(runtime); !ready) co_return std::unexpected(ready.error());

  const auto usable = usable_providers(settings);
  {
    auto stored = co_await runtime.provider_env->lock();
    std::set<std::string> in_use;
    for (const auto& [name, value] : *stored) in_use.insert(name);
    if (turn_provider) in_use.insert(provider_key_variable(usable, *turn_provider));
    auto env = provider_environment(settings, usable, in_use);
    auto changed = write_provider_tables(runtime.codex_home / "config.toml", usable);
    if (!changed) co_return std::unexpected(changed.error());
    if (!*changed && *stored == env) co_return std::expected<void, CodexServiceError>{};
    *stored = std::move(env);
  }
  std::shared_ptr<AppServerClient> client;
  {
    auto slot = co_await runtime.app_server->lock();
    client = *slot;
  }
  if (!client) co_return std::expected<void, CodexServiceError>{};
  co_return co_await stop_runtime_for_safety(runtime, std::move(client), kReasonConfigChanged);
}

}  // namespace vv::codex_runtime
