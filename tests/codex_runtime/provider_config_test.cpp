/*
 * Checks how settings turn into the runtime's provider choice. That covers named-provider ids and
 * their key variables, detection of a local Ollama address and base URL checks, resolving provider
 * and model from a request and its override text, and listing usable providers together with the
 * environment given to child processes. Every refusal is checked by its exact message, so wording
 * changes break these cases.
 */
#include "codex_runtime/provider_config.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vv::codex_runtime {
namespace {

store::LlmProviderConfig named(std::string id, std::string family, std::string model,
                               std::string key, std::string base = "") {
  store::LlmProviderConfig record;
  record.id = std::move(id);
  record.provider = std::move(family);
  record.model = std::move(model);
  record.api_key = std::move(key);
  record.base_url = std::move(base);
  return record;
}

// The named providers cover an OpenAI family with a key, a custom one with a key, a local Ollama
// address with no key, a custom one with a blank key and an Anthropic one.
store::Settings settings_with_providers() {
  store::Settings s;
  s.provider = "velmora";
  s.model = "deepseek-v4-flash";
  s.custom_base_url = "https://llm.example.test/v1/";
  s.llm_providers = {named("abc", "openai", "gpt-5.5", "k1"),
                     named("work", "custom", "qwen3", "k2", "https://work.test/v1"),
                     named("local", "custom", "llama", "", "http://127.0.0.1:11434/v1"),
                     named("keyless", "custom", "m", " ", "http://127.0.0.1:11435"),
                     named("anth", "anthropic", "claude", "k3")};
  return s;
}

// A named id is the prefix followed by the lowercase hex of the name's bytes, as "abc" gives
// 616263 and "é" gives c3a9. Its key variable is the same text in uppercase with _API_KEY. The
// custom family shares OPENAI_API_KEY.
TEST(ProviderConfig, NamedProviderIdsAndKeys) {
  EXPECT_EQ(named_provider_id("abc"), "tormalind_named_616263");
  EXPECT_EQ(named_provider_env_key("abc"), "TORMALIND_NAMED_616263_API_KEY");
  EXPECT_EQ(named_provider_id("é"), "tormalind_named_c3a9");
  EXPECT_EQ(named_provider_env_key("é"), "TORMALIND_NAMED_C3A9_API_KEY");
  EXPECT_EQ(provider_env_key("velmora"), "VELMORA_API_KEY");
  EXPECT_EQ(provider_env_key("deepseek"), "DEEPSEEK_API_KEY");
  EXPECT_EQ(provider_env_key("custom"), "OPENAI_API_KEY");
  // A named-style id is stale when no entry in the list carries it. Built-in names are never
  // stale.
  EXPECT_EQ(stale_named_provider_key("tormalind_named_61", {}), "tormalind_named_61");
  EXPECT_EQ(stale_named_provider_key("velmora", {}), std::nullopt);
  EXPECT_EQ(stale_named_provider_key("tormalind_named_61",
                                     {{"tormalind_named_61", "tormalind_named_61", "u", "K"}}),
            std::nullopt);
}

TEST(ProviderConfig, LocalOllamaAddresses) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"custom", "http://127.0.0.1:11434", true},
      {" Ollama ", "HTTP://LOCALHOST:11434/v1/", true},
      {"custom", "http://[::1]:11434/api", true},
      {"custom", "http://127.0.0.1:11435", false},
      {"custom", "http://127.0.0.1:114340", false},
      {"custom", "https://127.0.0.1:11434", false},
      {"custom", "http://10.0.0.1:11434", false},
      {"openai", "http://127.0.0.1:11434", false},
  };
  for (const auto& [provider, base, local] : cases) {
    EXPECT_EQ(is_local_ollama_url(provider, base), local) << provider << " " << base;
  }
}

// Built-in families fall back to their default URL when the base is blank. Spaces and trailing
// slashes are trimmed. Credentials, a query, a fragment or a non-HTTP scheme give the scheme
// message, while unparsable or hostless text gives the invalid one. deepseek is refused whatever
// the URL.
TEST(ProviderConfig, BuildProviderConfigMessages) {
  const std::string kScheme = "Responses base URL 必须是无凭据、查询或片段的 HTTP(S) 地址";
  const std::string kInvalid = "Responses base URL 无效";
  const std::tuple<std::string_view, std::string_view, std::expected<std::string, std::string>>
      cases[] = {
          {"openai", "", "https://api.openai.com/v1"},
          {"velmora", "  ", "https://api.velmora.ai/v1"},
          {"custom", " https://x.test/v1// ", "https://x.test/v1"},
          {"custom", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
          {"custom", "", std::unexpected("custom Responses 端点需要配置 base URL")},
          {"custom", "not a url", std::unexpected(kInvalid)},
          {"custom", "http://", std::unexpected(kInvalid)},
          {"custom", "ftp://x.test/v1", std::unexpected(kScheme)},
          {"custom", "https://x.test/v1?a=1", std::unexpected(kScheme)},
          {"custom", "https://x.test/v1#top", std::unexpected(kScheme)},
          {"custom", "https://user@x.test/v1", std::unexpected(kScheme)},
          {"custom", "https://user:pw@x.test/v1", std::unexpected(kScheme)},
          {"deepseek", "",
           std::unexpected("提供商“deepseek”的外部协议不受当前 Responses 运行时支持；请使用 "
                           "OpenAI、Velmora 或实现 Responses API 的 custom 端点。Anthropic "
                           "原生 Messages 协议不可用。")},
      };
  for (const auto& [family, base, expected] : cases) {
    auto built = build_provider_config(family, "id", base, "KEY");
    if (expected) {
      ASSERT_TRUE(built) << base << ": " << built.error();
      EXPECT_EQ(built->base_url, *expected);
      EXPECT_EQ(built->name, "id");
    } else {
      EXPECT_EQ(built, std::unexpected(expected.error())) << family << " " << base;
    }
  }
}

// Blank inputs fall back to the settings. Override text "provider::model" sets both, "current::"
// keeps the provider, and bare text is just the model. "named:work::" with no model takes the
// record's own model. Hex ids may be in uppercase, but odd-length or non-hex ids, or "ff", are
// invalid. A model starting with '-' is refused.
TEST(ProviderConfig, ResolveProviderAndModel) {
  const store::Settings s = settings_with_providers();
  using Result = std::expected<ResolvedProvider, std::string>;
  auto ok = [](std::string provider, std::string model) {
    return Result(ResolvedProvider{std::move(provider), std::move(model)});
  };
  auto err = [](std::string text) { return Result(std::unexpected(std::move(text))); };
  using Opt = std::optional<std::string>;
  struct Case {
    Opt provider, model, override_text;
    Result expected;
  };
  const Case cases[] = {
      {{}, {}, {}, ok("velmora", "deepseek-v4-flash")},
      {" ", " ", " ", ok("velmora", "deepseek-v4-flash")},
      {"custom", "m1", {}, ok("custom", "m1")},
      {"custom", {}, "current::gpt-5.5", ok("custom", "gpt-5.5")},
      {"custom", {}, " gpt-5.5 ", ok("custom", "gpt-5.5")},
      {"custom", {}, "custom :: m2", ok("custom", "m2")},
      {{}, {}, "openai::gpt-5.4", ok("openai", "gpt-5.4")},
      {{}, {}, "named:work::", ok("tormalind_named_776f726b", "qwen3")},
      {{}, {}, "named:work::x", ok("tormalind_named_776f726b", "x")},
      {{}, {}, "named:ghost::x", err("找不到已启用的模型提供商配置：ghost")},
      {{},
       {},
       "named:anth::x",
       err("提供商“anthropic”的外部协议不受当前 Responses 运行时支持；请使用 "
           "OpenAI、Velmora 或实现 Responses API 的 custom 端点。"
           "Anthropic 原生 Messages 协议不可用。")},
      {"named:abc", "gpt-5.5", {}, ok("tormalind_named_616263", "gpt-5.5")},
      {"tormalind_named_616263", "m", {}, ok("tormalind_named_616263", "m")},
      {"tormalind_named_6C6F63616C", "m", {}, ok("tormalind_named_6C6F63616C", "m")},
      {"tormalind_named_61626", "m", {}, err("无效的命名提供商 ID")},
      {"tormalind_named_zz", "m", {}, err("无效的命名提供商 ID")},
      {"tormalind_named_ff", "m", {}, err("无效的命名提供商 ID")},
      {"tormalind_named_78", "m", {}, err("找不到模型提供商配置：x")},
      {"named:keyless", "m", {}, err("命名提供商“keyless”缺少自己的 API Key，不会回退到全局凭据")},
      {"deepseek",
       "m",
       {},
       err("提供商“deepseek”的外部协议不受当前 Responses 运行时支持；请使用 "
           "OpenAI、Velmora 或实现 Responses API 的 custom 端点。Anthropic "
           "原生 Messages 协议不可用。")},
      {"velmora", {}, "current:: ", err("模型 ID 不能为空")},
      // A model that would read as a command-line option never reaches a runtime.
      {"velmora", "--version", {}, err("无效的模型 ID")},
      {"velmora", {}, "-c", err("无效的模型 ID")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_codex_provider(s, c.provider, c.model, c.override_text), c.expected)
        << c.provider.value_or("-") << " / " << c.model.value_or("-") << " / "
        << c.override_text.value_or("-");
  }
  // Custom needs the settings' base URL; without it, resolution fails even with a model given.
  store::Settings no_custom = s;
  no_custom.custom_base_url = "";
  EXPECT_EQ(resolve_codex_provider(no_custom, "custom", "m", {}),
            err("custom Responses 端点需要配置 base URL"));
}

// velmora is listed even with a blank key, and custom uses the settings' URL with its trailing
// slash trimmed. deepseek, the blank-key named entry and the Anthropic one are dropped. The local
// Ollama entry has no key, yet it is given the value "ollama".
TEST(ProviderConfig, UsableProvidersAndTheirEnvironment) {
  store::Settings s = settings_with_providers();
  s.openai_api_key = "sk-open";
  s.deepseek_api_key = "sk-deep";
  s.velmora_api_key = " ";
  s.memory_embedding_model = " bge-m3 ";
  auto usable = usable_providers(s);
  std::vector<std::string> ids;
  for (const auto& p : usable) ids.push_back(p.config.id);
  // deepseek never passes; the named providers without a usable family or key are left out.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"velmora", "custom", "tormalind_named_616263",
                                      "tormalind_named_776f726b", "tormalind_named_6c6f63616c"}));
  EXPECT_EQ(
      usable[1].config,
      (CodexProviderConfig{"custom", "custom", "https://llm.example.test/v1", "OPENAI_API_KEY"}));
  const std::set<std::string> every_key = {
      "OPENAI_API_KEY",
      "DEEPSEEK_API_KEY",
      "VELMORA_API_KEY",
      "TORMALIND_NAMED_616263_API_KEY",
      "TORMALIND_NAMED_6C6F63616C_API_KEY",
      "TORMALIND_NAMED_776F726B_API_KEY",
  };
  // Keys are emitted only for variable names in the passed set, while the trimmed embedding model
  // is always included.
  EXPECT_EQ(provider_environment(s, usable, every_key),
            (std::map<std::string, std::string>{
                {"DEEPSEEK_API_KEY", "sk-deep"},
                {"OPENAI_API_KEY", "sk-open"},
                {"TORMALIND_MEMORY_EMBEDDING_MODEL", "bge-m3"},
                {"TORMALIND_NAMED_616263_API_KEY", "k1"},
                {"TORMALIND_NAMED_6C6F63616C_API_KEY", "ollama"},
                {"TORMALIND_NAMED_776F726B_API_KEY", "k2"},
                // The velmora provider carries its key setting as it is.
                {"VELMORA_API_KEY", " "},
            }));
  // Only the keys in use: the embedding model goes to every child.
  EXPECT_EQ(provider_environment(s, usable, {}),
            (std::map<std::string, std::string>{{"TORMALIND_MEMORY_EMBEDDING_MODEL", "bge-m3"}}));
  EXPECT_EQ(provider_environment(s, usable, {"TORMALIND_NAMED_776F726B_API_KEY"}),
            (std::map<std::string, std::string>{
                {"TORMALIND_MEMORY_EMBEDDING_MODEL", "bge-m3"},
                {"TORMALIND_NAMED_776F726B_API_KEY", "k2"},
            }));
}

// The lookup names a variable even for deepseek, which usable_providers leaves out.
TEST(ProviderConfig, TheKeyVariableOfTheProviderATurnNames) {
  store::Settings s = settings_with_providers();
  const auto usable = usable_providers(s);
  const std::pair<std::string, std::string> cases[] = {
      {"custom", "OPENAI_API_KEY"},
      {"openai", "OPENAI_API_KEY"},
      {"velmora", "VELMORA_API_KEY"},
      {"deepseek", "DEEPSEEK_API_KEY"},
      {named_provider_id("abc"), "TORMALIND_NAMED_616263_API_KEY"},
  };
  for (const auto& [provider, variable] : cases) {
    EXPECT_EQ(provider_key_variable(usable, provider), variable) << provider;
  }
}

}  // namespace
}  // namespace vv::codex_runtime
