/*
 * Turns the settings into the runtime's provider tables and key variables, and validates the
 * provider and model a turn asks for. `build_provider_config` is the one check every provider
 * passes. `named_provider_config` wraps it for settings records that carry their own key.
 * `resolve_codex_provider` runs it only for its error. `usable_providers` keeps each provider that
 * passes along with its key, and `provider_key_variable` and `provider_environment` read that list
 * to choose what a child receives.
 */
#include "codex_runtime/provider_config.hpp"

#include <boost/url/parse.hpp>

#include "settings/provider_keys.hpp"
#include "settings/provider_models.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace vv::codex_runtime {

namespace {

// True when the text is empty after invalid UTF-8 is replaced and white space is trimmed, so "  "
// counts as absent wherever a value falls back to a setting.
bool blank(std::string_view text) {
  return utf8::trim_white_space(utf8::to_valid(text)).empty();
}

std::string trimmed(std::string_view text) {
  return std::string(utf8::trim_white_space(utf8::to_valid(text)));
}

const store::LlmProviderConfig* find_named(const store::Settings& settings, std::string_view id) {
  for (const auto& record : settings.llm_providers) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

// A model id is handed to the runtime's command line: one that begins with "-" would be read
// as an option there.
bool model_looks_like_option(std::string_view model) {
  return utf8::trim_white_space(utf8::to_valid(model)).starts_with('-');
}

}  // namespace

// Hex keeps the id reversible: `resolve_codex_provider` strips the prefix and decodes the rest
// back to the record id, and "abc" becomes the prefix followed by "616263".
std::string named_provider_id(std::string_view id) {
  return std::string(kNamedProviderPrefix) + lower_hex(id);
}

// Upper-case hex keeps the variable name to letters, digits and underscores whatever the id holds.
std::string named_provider_env_key(std::string_view id) {
  return "TORMALIND_NAMED_" + upper_hex(id) + "_API_KEY";
}

std::string provider_env_key(std::string_view provider) {
  if (provider == "velmora") return "VELMORA_API_KEY";
  if (provider == "deepseek") return "DEEPSEEK_API_KEY";
  return "OPENAI_API_KEY";
}

bool is_local_ollama_url(std::string_view provider, std::string_view base_url) {
  const std::string family = utf8::ascii_lower(trimmed(provider));
  return (family == "custom" || family == "ollama") &&
         settings::is_local_ollama_endpoint(utf8::to_valid(base_url));
}

std::expected<CodexProviderConfig, std::string> build_provider_config(std::string_view family,
                                                                      std::string_view id,
                                                                      std::string_view base_url,
                                                                      std::string_view env_key) {
  // Only Responses families pass. "deepseek", "ollama" and any other family fail here, so deepseek
  // never becomes usable, and a local Ollama record is accepted only under the custom family.
  if (family != "openai" && family != "velmora" && family != "custom") {
    return std::unexpected(
        "提供商“" + std::string(family) +
        "”的外部协议不受当前 Responses 运行时支持；请使用 OpenAI、Velmora 或实现 "
        "Responses API 的 custom 端点。Anthropic 原生 Messages 协议不可用。");
  }
  std::string base = trimmed(base_url);
  // An empty base URL is an error for custom, which has no default; openai and velmora take the
  // settings' default models URL.
  if (base.empty()) {
    if (family == "custom")
      return std::unexpected(std::string("custom Responses 端点需要配置 base URL"));
    base = settings::default_models_base_url(std::string(family));
  }
  auto url = boost::urls::parse_uri(base);
  if (!url) return std::unexpected(std::string("Responses base URL 无效"));
  const std::string scheme = utf8::ascii_lower(url->scheme());
  const bool web = scheme == "http" || scheme == "https";
  // A web address without a host does not parse as one at all.
  if (web && (!url->has_authority() || url->encoded_host().empty())) {
    return std::unexpected(std::string("Responses base URL 无效"));
  }
  // Rejects any other scheme, any user or password part, and any query or fragment, so the address
  // written to `config.toml` carries no credentials of its own.
  if (!web || !url->has_authority() || url->encoded_host().empty() ||
      !url->encoded_user().empty() || url->has_password() || url->has_query() ||
      url->has_fragment()) {
    return std::unexpected(
        std::string("Responses base URL 必须是无凭据、查询或片段的 HTTP(S) 地址"));
  }
  while (base.ends_with('/')) base.pop_back();
  return CodexProviderConfig{.id = std::string(id),
                             .name = std::string(id),
                             .base_url = std::move(base),
                             .env_key = std::string(env_key)};
}

std::expected<NamedProvider, std::string> named_provider_config(
    const store::LlmProviderConfig& record) {
  // The table id and the variable name come from the record id while the family comes from the
  // record's provider, so two records of one family still get separate tables and keys.
  auto config = build_provider_config(record.provider, named_provider_id(record.id),
                                      record.base_url, named_provider_env_key(record.id));
  if (!config) return std::unexpected(config.error());
  std::string key = record.api_key;
  // Only a blank key at a local Ollama address gets the placeholder; a blank key anywhere else
  // fails below instead of borrowing a global key.
  if (blank(key) && is_local_ollama_url(record.provider, record.base_url)) {
    key = kLocalOllamaKey;
  }
  key = trimmed(key);
  if (key.empty()) {
    return std::unexpected("命名提供商“" + record.id + "”缺少自己的 API Key，不会回退到全局凭据");
  }
  return NamedProvider{.config = std::move(*config), .api_key = std::move(key)};
}

std::optional<std::string> stale_named_provider_key(
    std::string_view key, const std::vector<CodexProviderConfig>& usable) {
  // Only tables with the named prefix can be stale, so built-in tables and the user's own tables
  // are never removed by the sync.
  if (!key.starts_with(kNamedProviderPrefix)) return std::nullopt;
  for (const auto& provider : usable) {
    if (provider.id == key) return std::nullopt;
  }
  return std::string(key);
}

std::expected<ResolvedProvider, std::string> resolve_codex_provider(
    const store::Settings& settings, const std::optional<std::string>& provider,
    const std::optional<std::string>& model, const std::optional<std::string>& model_override) {
  // Blank request values fall back to the settings' provider and model before any override
  // applies.
  std::string provider_text = provider && !blank(*provider) ? *provider : settings.provider;
  std::string model_text = model && !blank(*model) ? *model : settings.model;

  if (model_override && !blank(*model_override)) {
    const std::string choice = trimmed(*model_override);
    // Only the first "::" splits: "a::b::c" gives prefix "a" and model "b::c". A choice without
    // "::" changes the model alone.
    const auto split = choice.find("::");
    if (split == std::string::npos) {
      model_text = choice;
    } else {
      const std::string prefix = trimmed(std::string_view(choice).substr(0, split));
      const std::string rest = trimmed(std::string_view(choice).substr(split + 2));
      if (prefix == "current" || prefix == provider_text) {
        model_text = rest;
      } else if (prefix.starts_with("named:")) {
        // Strips "named:" (six bytes). The record must exist and validate now, and an empty model
        // part takes the record's own model, so "named:abc::" selects record abc with its model.
        const std::string id = trimmed(std::string_view(prefix).substr(6));
        const store::LlmProviderConfig* record = find_named(settings, id);
        if (!record) return std::unexpected("找不到已启用的模型提供商配置：" + id);
        if (auto named = named_provider_config(*record); !named) {
          return std::unexpected(named.error());
        }
        provider_text = named_provider_id(id);
        model_text = rest.empty() ? record->model : rest;
      } else {
        // Any other prefix becomes the provider id unchecked; the validation below rejects an
        // unknown family.
        provider_text = prefix;
        model_text = rest;
      }
    }
  }

  std::string provider_id = provider_text;
  // A "named:<id>" provider from the request or the settings is converted to the prefixed hex form
  // that the table key uses.
  if (provider_id.starts_with("named:")) provider_id = named_provider_id(provider_id.substr(6));

  if (provider_id.starts_with(kNamedProviderPrefix)) {
    // A suffix that does not decode, or that decodes to bytes that are not UTF-8, is rejected
    // before any record lookup.
    auto decoded = hex_decode(std::string_view(provider_id).substr(kNamedProviderPrefix.size()));
    if (!decoded || !utf8::is_valid(*decoded)) {
      return std::unexpected(std::string("无效的命名提供商 ID"));
    }
    const store::LlmProviderConfig* record = find_named(settings, *decoded);
    if (!record) return std::unexpected("找不到模型提供商配置：" + *decoded);
    if (auto named = named_provider_config(*record); !named) return std::unexpected(named.error());
  } else {
    // Built-in ids are validated with the custom base URL only for custom. The built table is
    // discarded, because only its error matters here.
    auto built = build_provider_config(provider_id, provider_id,
                                       provider_id == "custom" ? settings.custom_base_url : "",
                                       provider_env_key(provider_id));
    if (!built) return std::unexpected(built.error());
  }

  if (blank(model_text)) return std::unexpected(std::string("模型 ID 不能为空"));
  // Model checks come last, so a provider error is reported before a model error. " -x" is trimmed
  // first and then fails as an option.
  if (model_looks_like_option(model_text)) return std::unexpected(std::string("无效的模型 ID"));
  return ResolvedProvider{.provider_id = std::move(provider_id), .model = std::move(model_text)};
}

std::vector<UsableProvider> usable_providers(const store::Settings& settings) {
  std::vector<UsableProvider> usable;
  // Custom carries the OpenAI key and, through `provider_env_key`, the OPENAI_API_KEY variable.
  // openai has no entry here and deepseek fails validation, so at most velmora and custom are
  // added as built-ins, even when their keys are blank.
  const std::pair<std::string_view, const std::string*> built_in[] = {
      {"deepseek", &settings.deepseek_api_key},
      {"velmora", &settings.velmora_api_key},
      {"custom", &settings.openai_api_key},
  };
  for (const auto& [id, key] : built_in) {
    auto config = build_provider_config(id, id, id == "custom" ? settings.custom_base_url : "",
                                        provider_env_key(id));
    if (config) usable.push_back({std::move(*config), *key});
  }
  for (const auto& record : settings.llm_providers) {
    if (auto named = named_provider_config(record)) {
      usable.push_back({std::move(named->config), std::move(named->api_key)});
    }
  }
  return usable;
}

std::string provider_key_variable(const std::vector<UsableProvider>& usable,
                                  std::string_view provider_id) {
  for (const auto& provider : usable) {
    if (provider.config.id == provider_id) return provider.config.env_key;
  }
  // Ids not in the list, such as "openai" or a provider that failed validation, fall back to the
  // family mapping; "openai" gives "OPENAI_API_KEY".
  return provider_env_key(provider_id);
}

std::map<std::string, std::string> provider_environment(const store::Settings& settings,
                                                        const std::vector<UsableProvider>& usable,
                                                        const std::set<std::string>& in_use) {
  std::map<std::string, std::string> env;
  const std::pair<const char*, const std::string*> keys[] = {
      {"OPENAI_API_KEY", &settings.openai_api_key},
      {"DEEPSEEK_API_KEY", &settings.deepseek_api_key},
      {"VELMORA_API_KEY", &settings.velmora_api_key},
  };
  for (const auto& [name, value] : keys) {
    // The global keys are written first, so a usable provider that shares a variable (custom uses
    // OPENAI_API_KEY) writes its value last.
    if (in_use.contains(name) && !blank(*value)) env[name] = *value;
  }
  if (std::string model = trimmed(settings.memory_embedding_model); !model.empty()) {
    env["TORMALIND_MEMORY_EMBEDDING_MODEL"] = std::move(model);
  }
  for (const auto& provider : usable) {
    if (in_use.contains(provider.config.env_key) && !provider.api_key.empty()) {
      env[provider.config.env_key] = provider.api_key;
    }
  }
  return env;
}

}  // namespace vv::codex_runtime
