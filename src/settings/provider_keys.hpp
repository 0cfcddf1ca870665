// Which credential belongs to the configured provider, and whether any provider is usable.
// Pure functions of a `Settings` value; any thread.
#pragma once

#include <string>
#include <string_view>

#include "store/settings/settings.hpp"

namespace vv::settings {

// True for plain http to the loopback host (by name, 127.0.0.1 or [::1]) on port 11434,
// followed by nothing or a path; the text is trimmed, trailing "/" removed, ASCII lower-cased.
bool is_local_ollama_endpoint(std::string_view base_url);

// The API key of `provider` (exact match): qwen/tongyi, kimi/moonshot, zhipu, openai,
// custom/ollama (openai's key, or "ollama" for a blank key on a local Ollama endpoint),
// minimax, velmora, deepseek, siliconflow; any other value: anthropic's key.
std::string provider_api_key(const store::Settings& settings);

// Any of the nine provider keys is set, or the custom/ollama provider points at a local Ollama.
bool settings_api_key_configured(const store::Settings& settings);

}  // namespace vv::settings
