/*
 * Maps a settings record's provider name to the credential it should use, and tells whether any
 * provider can be used at all. Both public functions rely on the loopback endpoint test, so a
 * keyless local server still counts as usable.
 */
#include "settings/provider_keys.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace vv::settings {
namespace {

// The name is trimmed and ASCII lower-cased here, while provider_api_key compares exactly, so "
// Custom " matches here but not there.
bool custom_or_ollama(std::string_view provider) {
  const std::string p = utf8::ascii_lower(utf8::trim_white_space(provider));
  return p == "custom" || p == "ollama";
}

}  // namespace

bool is_local_ollama_endpoint(std::string_view base_url) {
  std::string url = utf8::ascii_lower(utf8::trim_white_space(base_url));
  while (url.ends_with('/')) url.pop_back();
  constexpr std::string_view kHosts[] = {"http://localhost:11434", "http://127.0.0.1:11434",
                                         "http://[::1]:11434"};
  return std::any_of(std::begin(kHosts), std::end(kHosts), [&](std::string_view host) {
    return url.starts_with(host) && (url.size() == host.size() || url[host.size()] == '/');
  });
}

std::string provider_api_key(const store::Settings& s) {
  const std::string& p = s.provider;
  if (p == "qwen" || p == "tongyi") return s.qwen_api_key;
  if (p == "kimi" || p == "moonshot") return s.kimi_api_key;
  if (p == "zhipu") return s.zhipu_api_key;
  if (p == "openai") return s.openai_api_key;
  // A blank openai key on a loopback endpoint yields the literal placeholder "ollama" instead of
  // an empty string. A non-blank key is returned untrimmed.
  if (p == "custom" || p == "ollama") {
    if (utf8::trim_white_space(s.openai_api_key).empty() &&
        is_local_ollama_endpoint(s.custom_base_url)) {
      return "ollama";
    }
    return s.openai_api_key;
  }
  if (p == "minimax") return s.minimax_api_key;
  if (p == "velmora") return s.velmora_api_key;
  if (p == "deepseek") return s.deepseek_api_key;
  if (p == "siliconflow") return s.siliconflow_api_key;
  // Any unmatched provider, including an empty one, falls back to anthropic_api_key.
  return s.anthropic_api_key;
}

bool settings_api_key_configured(const store::Settings& s) {
  const std::string* keys[] = {&s.anthropic_api_key, &s.openai_api_key,      &s.deepseek_api_key,
                               &s.qwen_api_key,      &s.minimax_api_key,     &s.zhipu_api_key,
                               &s.kimi_api_key,      &s.siliconflow_api_key, &s.velmora_api_key};
  for (const auto* key : keys) {
    if (!utf8::trim_white_space(*key).empty()) return true;
  }
  // With no key set, only the custom or ollama provider on a loopback endpoint counts as
  // configured.
  return custom_or_ollama(s.provider) && is_local_ollama_endpoint(s.custom_base_url);
}

}  // namespace vv::settings
