/*
 * Checks and merges a JSON object of updates into a settings record. Field tables pair each key
 * with a record member and give both passes one rule per kind: text, credential, switch, bounded
 * count, port, percent. check_settings_updates refuses an unknown key or a value of the wrong
 * kind, such as a list where a switch belongs, before anything changes. apply_settings_updates
 * then copies each present value of the right kind, with its own rules for lists, tool maps and
 * skill settings. check_usable_settings takes the stored and the merged record, so it runs after
 * the merge and judges only values that changed. Every refusal ends with "nothing was saved" and
 * never repeats a value.
 */
#include "settings/settings_merge.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "util/utf8.hpp"

namespace vv::settings {
namespace {

using store::Settings;

// Returns a copy trimmed of white space at both ends.
std::string trimmed(const std::string& s) {
  return std::string(utf8::trim_white_space(s));
}
// True for empty text and for text of white space only.
bool blank(const std::string& s) {
  return utf8::trim_white_space(s).empty();
}

// A JSON integer of 0 or more (no fraction, no exponent).
std::optional<uint64_t> non_negative(const nlohmann::json& v) {
  // Integers only: 5 gives 5, while -1, 1.5 and a numeric string give nullopt.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

// Saturates at T's maximum: clamp_to<uint16_t>(70000) gives 65535.
template <class T>
T clamp_to(uint64_t v) {
  return T(std::min<uint64_t>(v, std::numeric_limits<T>::max()));
}

// Returns nullptr when the key is absent, otherwise a pointer into `updates` that lives as long as
// it.
const nlohmann::json* find(const nlohmann::json& updates, std::string_view key) {
  auto it = updates.find(key);
  return it == updates.end() ? nullptr : &*it;
}

// A non-empty text replaces the credential; an empty text leaves it; null clears it, but only in
// the last loop of apply_settings_updates.
constexpr std::pair<std::string_view, std::string Settings::*> kCredentials[] = {
    {"anthropic_api_key", &Settings::anthropic_api_key},
    {"openai_api_key", &Settings::openai_api_key},
    {"deepseek_api_key", &Settings::deepseek_api_key},
    {"qwen_api_key", &Settings::qwen_api_key},
    {"minimax_api_key", &Settings::minimax_api_key},
    {"zhipu_api_key", &Settings::zhipu_api_key},
    {"kimi_api_key", &Settings::kimi_api_key},
    {"siliconflow_api_key", &Settings::siliconflow_api_key},
    {"velmora_api_key", &Settings::velmora_api_key},
    {"feishu_app_secret", &Settings::feishu_app_secret},
    {"wecom_bot_secret", &Settings::wecom_bot_secret},
    {"dingtalk_app_secret", &Settings::dingtalk_app_secret},
    {"dingtalk_robot_code", &Settings::dingtalk_robot_code},
    {"telegram_bot_token", &Settings::telegram_bot_token},
    {"matrix_access_token", &Settings::matrix_access_token},
    {"webhook_auth_token", &Settings::webhook_auth_token},
    {"wechat_gateway_token", &Settings::wechat_gateway_token},
    {"wechat_bot_token", &Settings::wechat_bot_token},
    {"smtp_password", &Settings::smtp_password},
    {"vision_api_key", &Settings::vision_api_key},
};

// Any string, empty included, replaces the value; null or a wrong kind leaves it.
constexpr std::pair<std::string_view, std::string Settings::*> kTexts[] = {
    {"melvik_image_model", &Settings::melvik_image_model},
    {"melvik_video_model", &Settings::melvik_video_model},
    {"melvik_music_model", &Settings::melvik_music_model},
    {"melvik_tts_model", &Settings::melvik_tts_model},
    {"provider", &Settings::provider},
    {"model", &Settings::model},
    {"custom_base_url", &Settings::custom_base_url},
    {"language", &Settings::language},
    {"im_message_mode", &Settings::im_message_mode},
    {"policy_mode", &Settings::policy_mode},
    {"feishu_app_id", &Settings::feishu_app_id},
    {"feishu_domain", &Settings::feishu_domain},
    {"wecom_bot_id", &Settings::wecom_bot_id},
    {"dingtalk_app_key", &Settings::dingtalk_app_key},
    {"dingtalk_corp_id", &Settings::dingtalk_corp_id},
    {"dingtalk_agent_id", &Settings::dingtalk_agent_id},
    {"dingtalk_mcp_url", &Settings::dingtalk_mcp_url},
    {"slack_webhook_url", &Settings::slack_webhook_url},
    {"discord_webhook_url", &Settings::discord_webhook_url},
    {"teams_webhook_url", &Settings::teams_webhook_url},
    {"matrix_homeserver", &Settings::matrix_homeserver},
    {"matrix_room_id", &Settings::matrix_room_id},
    {"webhook_outbound_url", &Settings::webhook_outbound_url},
    {"wechat_base_url", &Settings::wechat_base_url},
    {"wechat_bot_id", &Settings::wechat_bot_id},
    {"smtp_host", &Settings::smtp_host},
    {"smtp_username", &Settings::smtp_username},
    {"imap_host", &Settings::imap_host},
    {"smtp_from_name", &Settings::smtp_from_name},
    {"heartbeat_prompt", &Settings::heartbeat_prompt},
    {"vision_provider", &Settings::vision_provider},
    {"vision_model", &Settings::vision_model},
    {"vision_base_url", &Settings::vision_base_url},
};

// Only true or false changes the value.
constexpr std::pair<std::string_view, bool Settings::*> kSwitches[] = {
    {"allow_outside_workspace", &Settings::allow_outside_workspace},
    {"confirm_shell_commands", &Settings::confirm_shell_commands},
    {"confirm_file_writes", &Settings::confirm_file_writes},
    {"confirm_mcp_tool_calls", &Settings::confirm_mcp_tool_calls},
    {"browser_headless", &Settings::browser_headless},
    {"im_auto_minimal_mode", &Settings::im_auto_minimal_mode},
    {"feishu_enabled", &Settings::feishu_enabled},
    {"wecom_enabled", &Settings::wecom_enabled},
    {"dingtalk_enabled", &Settings::dingtalk_enabled},
    {"telegram_enabled", &Settings::telegram_enabled},
    {"slack_enabled", &Settings::slack_enabled},
    {"discord_enabled", &Settings::discord_enabled},
    {"teams_enabled", &Settings::teams_enabled},
    {"matrix_enabled", &Settings::matrix_enabled},
    {"webhook_enabled", &Settings::webhook_enabled},
    {"wechat_enabled", &Settings::wechat_enabled},
    {"email_enabled", &Settings::email_enabled},
    {"allow_multiple_instances", &Settings::allow_multiple_instances},
    {"enable_project_instructions", &Settings::enable_project_instructions},
    {"heartbeat_enabled", &Settings::heartbeat_enabled},
    {"vision_enabled", &Settings::vision_enabled},
    {"vision_use_main_llm", &Settings::vision_use_main_llm},
    {"enable_streaming", &Settings::enable_streaming},
};

// Counts: the smallest value kept (larger ones pass), the largest (smaller ones pass).
struct Count32 {
  std::string_view key;
  uint32_t Settings::*member;
  // Smaller values are raised to this bound: llm_read_timeout_secs of 10 is stored as 30, and 0
  // means no bound.
  uint64_t at_least;
};
// Values above the uint32 maximum saturate rather than wrap.
constexpr Count32 kCounts32[] = {
    {"max_tokens", &Settings::max_tokens, 0},
    {"context_window", &Settings::context_window, 0},
    {"tool_rate_limit_per_minute", &Settings::tool_rate_limit_per_minute, 0},
    {"max_iterations", &Settings::max_iterations, 0},
    {"auto_compact_input_tokens_threshold", &Settings::auto_compact_input_tokens_threshold, 0},
    {"max_tool_result_tokens", &Settings::max_tool_result_tokens, 0},
    {"heartbeat_interval_mins", &Settings::heartbeat_interval_mins, 0},
    {"project_instruction_budget_chars", &Settings::project_instruction_budget_chars, 512},
    {"llm_read_timeout_secs", &Settings::llm_read_timeout_secs, 30},
    {"zir_timeout_secs", &Settings::zir_timeout_secs, 60},
};
// No lower bound; values saturate at 65535, so 70000 becomes 65535.
constexpr std::pair<std::string_view, uint16_t Settings::*> kPorts[] = {
    {"wechat_gateway_port", &Settings::wechat_gateway_port},
    {"smtp_port", &Settings::smtp_port},
    {"imap_port", &Settings::imap_port},
};
// Capped at 100: 250 is stored as 100.
constexpr std::pair<std::string_view, uint8_t Settings::*> kPercents[] = {
    {"compaction_micro_percent", &Settings::compaction_micro_percent},
    {"compaction_auto_percent", &Settings::compaction_auto_percent},
    {"compaction_full_percent", &Settings::compaction_full_percent},
};

using Skill = store::SkillEvolutionSettings;
// Switches inside the skill_evolution object.
constexpr std::pair<std::string_view, bool Skill::*> kSkillSwitches[] = {
    {"review_enabled", &Skill::review_enabled},
    {"review_every_turn", &Skill::review_every_turn},
    {"curator_llm_merge_enabled", &Skill::curator_llm_merge_enabled},
};
// Same lower bound rule as Count32, applied inside skill_evolution.
struct SkillCount {
  std::string_view key;
  uint32_t Skill::*member;
  uint64_t at_least;
};
// Most of these raise 0 to 1; curator_min_idle_hours alone accepts 0.
constexpr SkillCount kSkillCounts[] = {
    {"create_skill_min_tool_calls", &Skill::create_skill_min_tool_calls, 1},
    {"umbrella_skill_interval_turns", &Skill::umbrella_skill_interval_turns, 1},
    {"curator_interval_hours", &Skill::curator_interval_hours, 1},
    {"stale_after_days", &Skill::stale_after_days, 1},
    {"archive_after_days", &Skill::archive_after_days, 1},
    {"curator_min_idle_hours", &Skill::curator_min_idle_hours, 0},
};

// A credential of a list entry: a non-empty string as given, null clears, anything else keeps
// the previous entry's value.
std::string entry_credential(const nlohmann::json& element, std::string_view key,
                             const std::string* previous) {
  // `previous` is the stored entry with the same id, so a list that omits a credential, or sends
  // it empty, keeps the stored one; a new id starts empty.
  if (element.is_object()) {
    if (auto v = find(element, key)) {
      if (v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
      if (v->is_null()) return {};
    }
  }
  return previous ? *previous : std::string();
}

std::string entry_text(const nlohmann::json& element, std::string_view key,
                       std::string fallback = {}) {
  // A missing key, a non-string value or a non-object element gives `fallback`.
  if (!element.is_object()) return fallback;
  auto v = find(element, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

template <class T>
T entry_count(const nlohmann::json& element, std::string_view key, T fallback) {
  // A missing key, a negative or fractional number or a non-number gives `fallback`; large values
  // saturate at T's maximum.
  if (!element.is_object()) return fallback;
  auto v = find(element, key);
  if (!v) return fallback;
  auto n = non_negative(*v);
  return n ? clamp_to<T>(*n) : fallback;
}

std::vector<std::string> entry_models(const nlohmann::json& element, std::string_view key) {
  // Blanks and repeats are dropped from the list, and names are trimmed.
  if (!element.is_object()) return {};
  auto v = find(element, key);
  return v && v->is_array() ? collect_distinct_model_names(*v) : std::vector<std::string>{};
}

template <class Entry>
const Entry* previous_with_id(const std::vector<Entry>& list, const std::string& id) {
  // Returns the first entry with this id, or nullptr.
  auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
  return it == list.end() ? nullptr : &*it;
}

void apply_ssh_servers(Settings& s, const nlohmann::json& array) {
  // The array replaces the whole list: stored servers that are absent from it are removed, and
  // elements without an id are dropped.
  std::vector<store::SshServerConfig> out;
  for (const auto& element : array) {
    store::SshServerConfig e;
    e.id = entry_text(element, "id");
    if (e.id.empty()) continue;
    // Looked up in the stored list, which is replaced only at the end, so every element, a
    // repeated id included, sees the record's credentials as they were before.
    const auto* previous = previous_with_id(s.ssh_servers, e.id);
    e.label = entry_text(element, "label");
    e.host = entry_text(element, "host");
    // The port defaults to 22 when it is missing or not a whole number.
    e.port = entry_count<uint16_t>(element, "port", 22);
    e.username = entry_text(element, "username");
    e.password = entry_credential(element, "password", previous ? &previous->password : nullptr);
    e.private_key =
        entry_credential(element, "private_key", previous ? &previous->private_key : nullptr);
    out.push_back(std::move(e));
  }
  s.ssh_servers = std::move(out);
}

void apply_llm_providers(Settings& s, const nlohmann::json& array) {
  // Same replacement rules as apply_ssh_servers; the provider defaults to "openai" and max_tokens
  // to 0.
  std::vector<store::LlmProviderConfig> out;
  for (const auto& element : array) {
    store::LlmProviderConfig e;
    e.id = entry_text(element, "id");
    if (e.id.empty()) continue;
    const auto* previous = previous_with_id(s.llm_providers, e.id);
    e.label = entry_text(element, "label");
    e.provider = entry_text(element, "provider", "openai");
    e.model = entry_text(element, "model");
    e.enabled_models = entry_models(element, "enabled_models");
    e.available_models = entry_models(element, "available_models");
    e.api_key = entry_credential(element, "api_key", previous ? &previous->api_key : nullptr);
    e.base_url = entry_text(element, "base_url");
    e.max_tokens = entry_count<uint32_t>(element, "max_tokens", 0);
    out.push_back(std::move(e));
  }
  s.llm_providers = std::move(out);
}

void apply_skill_evolution(Skill& skill, const nlohmann::json& object) {
  // A merge, not a replacement: keys that are absent or of the wrong kind keep their values.
  for (const auto& [key, member] : kSkillSwitches) {
    if (auto v = find(object, key); v && v->is_boolean()) skill.*member = v->get<bool>();
  }
  for (const auto& c : kSkillCounts) {
    auto v = find(object, c.key);
    if (!v) continue;
    if (auto n = non_negative(*v)) skill.*c.member = clamp_to<uint32_t>(std::max(*n, c.at_least));
  }
}

// What a key of an update may hold besides null.
enum class Takes : std::uint8_t { kText, kSwitch, kCount, kList, kObject, kAnything };

template <class Table>
bool listed(const Table& table, std::string_view key) {
  // Works for tables of pairs only, since it reads row.first.
  return std::any_of(std::begin(table), std::end(table),
                     [&](const auto& row) { return std::string_view(row.first) == key; });
}

// Keys that the merge reads with rules of their own.
constexpr std::pair<std::string_view, Takes> kSpecialKeys[] = {
    {"memory_embedding_model", Takes::kText},
    {"workspace_root", Takes::kText},
    {"ondrelle_personal_prompt", Takes::kText},
    {"nerivo_personal_prompt", Takes::kText},
    {"summary_model", Takes::kText},
    {"enabled_models", Takes::kList},
    {"available_models", Takes::kList},
    {"fallback_models", Takes::kList},
    {"ssh_servers", Takes::kList},
    {"llm_providers", Takes::kList},
    {"builtin_tool_enabled", Takes::kObject},
    {"user_tool_configs", Takes::kObject},
    {"skill_evolution", Takes::kObject},
};

std::optional<Takes> what_key_takes(std::string_view key) {
  // Returns nullopt for a key no setting has.
  if (listed(kCredentials, key) || listed(kTexts, key)) return Takes::kText;
  if (listed(kSwitches, key)) return Takes::kSwitch;
  if (listed(kPorts, key) || listed(kPercents, key)) return Takes::kCount;
  if (std::any_of(std::begin(kCounts32), std::end(kCounts32),
                  [&](const Count32& c) { return c.key == key; })) {
    return Takes::kCount;
  }
  for (const auto& [name, takes] : kSpecialKeys) {
    if (name == key) return takes;
  }
  // Keys of the record that other commands change: the merge leaves them whatever they hold.
  if (store::identify_settings_key(key)) return Takes::kAnything;
  return std::nullopt;
}

std::optional<Takes> what_skill_key_takes(std::string_view key) {
  // Any key under skill_evolution outside these two tables is unknown.
  if (listed(kSkillSwitches, key)) return Takes::kSwitch;
  if (std::any_of(std::begin(kSkillCounts), std::end(kSkillCounts),
                  [&](const SkillCount& c) { return c.key == key; })) {
    return Takes::kCount;
  }
  return std::nullopt;
}

bool holds(Takes takes, const nlohmann::json& v) {
  // Null passes every key. apply then ignores it, except for credentials and summary_model, which
  // it clears.
  if (v.is_null()) return true;
  switch (takes) {
    case Takes::kText:
      return v.is_string();
    case Takes::kSwitch:
      return v.is_boolean();
    case Takes::kCount:
      // 3 passes, -1 or 1.5 is refused.
      return non_negative(v).has_value();
    case Takes::kList:
      return v.is_array();
    case Takes::kObject:
      return v.is_object();
    case Takes::kAnything:
      return true;
  }
  // Reached only for a value outside the enum.
  return true;
}

std::string_view described(Takes takes) {
  // The wording after "takes" in a refusal.
  switch (takes) {
    case Takes::kText:
      return "a text";
    case Takes::kSwitch:
      return "true or false";
    case Takes::kCount:
      return "a whole number of 0 or more";
    case Takes::kList:
      return "a list";
    case Takes::kObject:
      return "an object";
    case Takes::kAnything:
      break;
  }
  return "any value";
}

// The value's kind only: a credential's value is never repeated in an answer.
std::string_view kind_of(const nlohmann::json& v) {
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "a negative number";
  if (v.is_number()) return "a number with a fraction";
  if (v.is_array()) return "a list";
  return "an object";
}

// Every refusal ends in "; nothing was saved".
SettingsError refused(SettingsErrorCode code, std::string text) {
  return SettingsError(code, std::move(text) + "; nothing was saved");
}

std::expected<void, SettingsError> check_key(std::string_view prefix, std::string_view key,
                                             std::optional<Takes> takes,
                                             const nlohmann::json& value) {
  // A nested key is named with its prefix, such as "skill_evolution.stale_after_days".
  const std::string name = std::string(prefix) + std::string(key);
  if (!takes) {
    return std::unexpected(
        refused(SettingsErrorCode::kUnknownKey, "unknown setting '" + name + "'"));
  }
  // "setting 'smtp_port' takes a whole number of 0 or more, not a text; nothing was saved".
  if (!holds(*takes, value)) {
    return std::unexpected(
        refused(SettingsErrorCode::kUnusableValue, "setting '" + name + "' takes " +
                                                       std::string(described(*takes)) + ", not " +
                                                       std::string(kind_of(value))));
  }
  return {};
}

// The provider names the program can send with (the keys of `provider_api_key`).
constexpr std::string_view kProviderNames[] = {
    "anthropic", "custom", "deepseek",    "kimi",   "minimax", "moonshot", "ollama",
    "openai",    "qwen",   "siliconflow", "tongyi", "velmora", "zhipu",
};
// "named:work" picks the llm_providers entry whose id is "work".
constexpr std::string_view kNamedProviderPrefix = "named:";

// Reads the merged record, so a provider added in the same update makes "named:<id>" acceptable.
bool known_provider(const Settings& s) {
  const std::string& p = s.provider;
  if (p.empty()) return true;  // left to the default provider
  if (std::find(std::begin(kProviderNames), std::end(kProviderNames), p) !=
      std::end(kProviderNames)) {
    return true;
  }
  if (!p.starts_with(kNamedProviderPrefix)) return false;
  const std::string id = p.substr(kNamedProviderPrefix.size());
  return previous_with_id(s.llm_providers, id) != nullptr;
}

// Service addresses: empty (none), or http(s) with a host.
constexpr std::pair<std::string_view, std::string Settings::*> kServiceAddresses[] = {
    {"custom_base_url", &Settings::custom_base_url},
    {"vision_base_url", &Settings::vision_base_url},
    {"dingtalk_mcp_url", &Settings::dingtalk_mcp_url},
    {"slack_webhook_url", &Settings::slack_webhook_url},
    {"discord_webhook_url", &Settings::discord_webhook_url},
    {"teams_webhook_url", &Settings::teams_webhook_url},
    {"matrix_homeserver", &Settings::matrix_homeserver},
    {"webhook_outbound_url", &Settings::webhook_outbound_url},
    {"wechat_base_url", &Settings::wechat_base_url},
};

bool web_address(std::string_view text) {
  const std::string_view trimmed_text = utf8::trim_white_space(text);
  if (trimmed_text.empty()) return true;
  auto url = boost::urls::parse_uri(trimmed_text);
  if (!url) return false;
  // The scheme is compared without ASCII case: "HTTPS" passes.
  const std::string scheme = utf8::ascii_lower(url->scheme());
  return (scheme == "http" || scheme == "https") && url->has_authority() &&
         !url->encoded_host().empty();
}

}  // namespace

std::expected<void, SettingsError> check_settings_updates(const nlohmann::json& updates) {
  // Anything but an object passes here, and apply_settings_updates ignores it as well.
  if (!updates.is_object()) return {};
  for (const auto& [key, value] : updates.items()) {
    // Stops at the first bad key; with the library's default sorted objects, that is the smallest
    // such key by byte.
    if (auto ok = check_key("", key, what_key_takes(key), value); !ok) return ok;
  }
  // Nested keys are checked only when skill_evolution is an object; null passes.
  if (auto skill = find(updates, "skill_evolution"); skill && skill->is_object()) {
    for (const auto& [key, value] : skill->items()) {
      if (auto ok = check_key("skill_evolution.", key, what_skill_key_takes(key), value); !ok) {
        return ok;
      }
    }
  }
  return {};
}

std::expected<void, SettingsError> check_usable_settings(const Settings& stored,
                                                         const Settings& merged) {
  // Only a changed provider is checked, so a stored one that is no longer known does not block
  // other updates.
  if (merged.provider != stored.provider && !known_provider(merged)) {
    std::string names;
    // Produces "anthropic, custom, deepseek, …" for the refusal text.
    for (auto name : kProviderNames) {
      names += names.empty() ? "" : ", ";
      names += name;
    }
    return std::unexpected(refused(SettingsErrorCode::kUnusableValue,
                                   "setting 'provider': unknown provider '" + merged.provider +
                                       "' (one of " + names + ", or named:<id> of llm_providers)"));
  }
  for (const auto& [key, member] : kServiceAddresses) {
    // Compared against the stored value, so only an address this update changes must be a web
    // address.
    if (merged.*member != stored.*member && !web_address(merged.*member)) {
      // The address itself is not repeated: a webhook's address is its secret.
      return std::unexpected(refused(
          SettingsErrorCode::kUnusableValue,
          "setting '" + std::string(key) + "' takes an http:// or https:// address with a host"));
    }
  }
  return {};
}

// Names are trimmed, blanks and non-strings are skipped, and the first of each repeat is kept: ["
// a", "a", "", 3, "b"] gives ["a", "b"].
std::vector<std::string> collect_distinct_model_names(const nlohmann::json& array) {
  std::vector<std::string> out;
  for (const auto& element : array) {
    if (!element.is_string()) continue;
    std::string name = trimmed(element.get<std::string>());
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

void apply_settings_updates(Settings& s, const nlohmann::json& updates) {
  // A value of the wrong kind is skipped here without error; check_settings_updates refuses it
  // first.
  if (!updates.is_object()) return;
  for (const auto& [key, member] : kCredentials) {
    auto v = find(updates, key);
    // An empty string does not clear a credential; only null does.
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty())
      s.*member = v->get<std::string>();
  }
  for (const auto& [key, member] : kTexts) {
    if (auto v = find(updates, key); v && v->is_string()) s.*member = v->get<std::string>();
  }
  for (const auto& [key, member] : kSwitches) {
    if (auto v = find(updates, key); v && v->is_boolean()) s.*member = v->get<bool>();
  }
  for (const auto& c : kCounts32) {
    auto v = find(updates, c.key);
    if (!v) continue;
    // The table's lower bound is applied before the uint32 clamp: context_window of 2^40 saturates
    // to 4294967295.
    if (auto n = non_negative(*v)) s.*c.member = clamp_to<uint32_t>(std::max(*n, c.at_least));
  }
  for (const auto& [key, member] : kPorts) {
    auto v = find(updates, key);
    if (!v) continue;
    if (auto n = non_negative(*v)) s.*member = clamp_to<uint16_t>(*n);
  }
  for (const auto& [key, member] : kPercents) {
    auto v = find(updates, key);
    if (!v) continue;
    // 250 is stored as 100.
    if (auto n = non_negative(*v)) s.*member = uint8_t(std::min<uint64_t>(*n, 100));
  }

  if (auto v = find(updates, "memory_embedding_model"); v && v->is_string()) {
    // The model name is trimmed before storing, unlike the kTexts keys.
    s.memory_embedding_model = trimmed(v->get<std::string>());
  }
  if (auto v = find(updates, "workspace_root"); v && v->is_string()) {
    const auto& root = v->get_ref<const std::string&>();
    // A blank root resets to the default workspace instead of being stored.
    s.workspace_root = blank(root) ? store::default_workspace_root() : root;
  }
  // The ondrelle key wins; the nerivo key is used only when the ondrelle key is absent or not a
  // text.
  if (auto v = find(updates, "ondrelle_personal_prompt"); v && v->is_string()) {
    s.ondrelle_personal_prompt = v->get<std::string>();
  } else if (auto alt = find(updates, "nerivo_personal_prompt"); alt && alt->is_string()) {
    s.ondrelle_personal_prompt = alt->get<std::string>();
  }
  // An empty text and null both leave summary_model unset.
  if (auto v = find(updates, "summary_model")) {
    if (v->is_string()) {
      const auto& text = v->get_ref<const std::string&>();
      s.summary_model = text.empty() ? std::nullopt : std::optional<std::string>(text);
    } else if (v->is_null()) {
      s.summary_model.reset();
    }
  }

  if (auto v = find(updates, "enabled_models"); v && v->is_array()) {
    s.enabled_models = collect_distinct_model_names(*v);
  }
  if (auto v = find(updates, "available_models"); v && v->is_array()) {
    s.available_models = collect_distinct_model_names(*v);
  }
  // Blanks are skipped, but, unlike enabled_models, names are not trimmed or made unique.
  if (auto v = find(updates, "fallback_models"); v && v->is_array()) {
    s.fallback_models.clear();
    for (const auto& element : *v) {
      if (element.is_string() && !blank(element.get_ref<const std::string&>())) {
        s.fallback_models.push_back(element.get<std::string>());
      }
    }
  }

  // The map is replaced as a whole; entries that are not booleans are dropped.
  if (auto v = find(updates, "builtin_tool_enabled"); v && v->is_object()) {
    s.builtin_tool_enabled.clear();
    for (const auto& [name, on] : v->items()) {
      if (on.is_boolean()) s.builtin_tool_enabled[name] = on.get<bool>();
    }
  }
  // Replaced as a whole; a config that is not an object is dropped.
  if (auto v = find(updates, "user_tool_configs"); v && v->is_object()) {
    s.user_tool_configs.clear();
    for (const auto& [id, config] : v->items()) {
      if (config.is_object()) s.user_tool_configs[id] = config;
    }
  }
  if (auto v = find(updates, "skill_evolution"); v && v->is_object()) {
    apply_skill_evolution(s.skill_evolution, *v);
  }
  if (auto v = find(updates, "ssh_servers"); v && v->is_array()) apply_ssh_servers(s, *v);
  if (auto v = find(updates, "llm_providers"); v && v->is_array()) apply_llm_providers(s, *v);

  // Clearing a credential runs after every other key.
  for (const auto& [key, member] : kCredentials) {
    // Null is the only way to empty a top-level credential; list entries clear theirs through null
    // in their own elements.
    if (auto v = find(updates, key); v && v->is_null()) (s.*member).clear();
  }
}

}  // namespace vv::settings
