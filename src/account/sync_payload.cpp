/*
 * Sets which settings keys belong to which sync category and which keys never leave this computer,
 * and moves a settings object between the local store and the cloud payload. On upload,
 * settings_to_cloud_json strips local-only keys and group_settings_by_category files the rest into
 * category objects. On download, decode_cloud_payload and migrate_payload_version bring a payload
 * to version 2, collect_category_settings picks the chosen categories, and apply_cloud_settings
 * lays them over the current settings. build_sync_category_summaries turns a payload into the
 * per-category field lists for display. Local-only keys are filtered again at each grouping,
 * collecting and applying step, so such a key in a payload is dropped.
 */
#include "account/sync_payload.hpp"

#include <algorithm>
#include <array>

#include "settings/settings_file.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::account {

// clang-format off
VV_JSON_SCHEMA(SyncCategoryField, "SyncCategoryField",
    json::field("label", &SyncCategoryField::label),
    json::field("configured", &SyncCategoryField::configured),
    json::field("sensitive", &SyncCategoryField::sensitive))

VV_JSON_SCHEMA(SyncCategory, "SyncCategory",
    json::field("id", &SyncCategory::id),
    json::field("label", &SyncCategory::label),
    json::field("description", &SyncCategory::description),
    json::field("fields", &SyncCategory::fields),
    json::field("configuredFields", &SyncCategory::configured_fields))

VV_JSON_SCHEMA(CloudSettingsPayload, "CloudSettingsPayload",
    json::field("version", &CloudSettingsPayload::version),
    json::field("settings", &CloudSettingsPayload::settings),
    json::field("categories", &CloudSettingsPayload::categories, json::kDefault),
    json::field("memory_changes", &CloudSettingsPayload::memory_changes, json::kDefault))
// clang-format on

namespace {

// Keys filed under each category; when grouping, a key found in no list goes to the agent
// category.
constexpr std::string_view kAiProviderKeys[] = {"anthropic_api_key", "openai_api_key",
                                                "deepseek_api_key",  "qwen_api_key",
                                                "minimax_api_key",   "zhipu_api_key",
                                                "kimi_api_key",      "siliconflow_api_key",
                                                "velmora_api_key",   "memory_embedding_model",
                                                "provider",          "model",
                                                "custom_base_url",   "fallback_models",
                                                "enabled_models",    "available_models",
                                                "llm_providers",     "max_tokens"};
constexpr std::string_view kVisionKeys[] = {"vision_enabled",  "vision_use_main_llm",
                                            "vision_provider", "vision_model",
                                            "vision_api_key",  "vision_base_url"};
constexpr std::string_view kAgentKeys[] = {"context_window",
                                           "max_iterations",
                                           "auto_compact_input_tokens_threshold",
                                           "compaction_micro_percent",
                                           "compaction_auto_percent",
                                           "compaction_full_percent",
                                           "max_tool_result_tokens",
                                           "summary_model",
                                           "project_instruction_budget_chars",
                                           "enable_project_instructions",
                                           "ondrelle_personal_prompt",
                                           "llm_read_timeout_secs",
                                           "zir_timeout_secs",
                                           "heartbeat_enabled",
                                           "heartbeat_interval_mins",
                                           "heartbeat_prompt"};
constexpr std::string_view kToolKeys[] = {"builtin_tool_enabled", "skill_evolution",
                                          "browser_headless", "enable_streaming"};
constexpr std::string_view kSafetyKeys[] = {"language",
                                            "confirm_shell_commands",
                                            "confirm_file_writes",
                                            "confirm_mcp_tool_calls",
                                            "policy_mode",
                                            "tool_rate_limit_per_minute",
                                            "allow_multiple_instances"};

// This order is the order of summaries and of lookups. The memory category has no settings keys
// because its content travels in memory_changes.
constexpr SyncCategoryDef kCategories[] = {
    {"aiProvider", "AI 提供商与模型", "默认提供商、模型、API Key、已启用模型与命名提供商。",
     kAiProviderKeys},
    {"vision", "视觉与多模态", "视觉模型、视觉 API 配置和主模型复用偏好。", kVisionKeys},
    {"agent", "智能体偏好", "上下文、执行迭代、压缩、摘要与个人助手偏好。", kAgentKeys},
    {"toolPreferences", "工具与技能偏好", "内置工具开关、技能演进和浏览器执行偏好。", kToolKeys},
    {"interactionSafety", "安全与交互偏好", "确认策略、语言、界面行为与通用交互设置。",
     kSafetyKeys},
    {"memory", "Ondrelle记忆", "长期偏好和经验记录，包含删除同步；向量索引只留在本机。", {}},
};

// Keys that stay on this computer. They are removed before upload and skipped by every grouping
// and merge, even when a category list also names them, as kSafetyKeys does with
// allow_multiple_instances.
constexpr std::string_view kLocalOnlyKeys[] = {"workspace_root",
                                               "allow_outside_workspace",
                                               "runtime_paths",
                                               "mcp_servers",
                                               "ssh_servers",
                                               "user_tool_configs",
                                               "feishu_app_id",
                                               "feishu_app_secret",
                                               "feishu_domain",
                                               "feishu_enabled",
                                               "wecom_bot_id",
                                               "wecom_bot_secret",
                                               "wecom_enabled",
                                               "dingtalk_app_key",
                                               "dingtalk_app_secret",
                                               "dingtalk_robot_code",
                                               "dingtalk_corp_id",
                                               "dingtalk_agent_id",
                                               "dingtalk_mcp_url",
                                               "dingtalk_enabled",
                                               "telegram_bot_token",
                                               "telegram_enabled",
                                               "slack_webhook_url",
                                               "slack_enabled",
                                               "discord_webhook_url",
                                               "discord_enabled",
                                               "teams_webhook_url",
                                               "teams_enabled",
                                               "matrix_homeserver",
                                               "matrix_access_token",
                                               "matrix_room_id",
                                               "matrix_enabled",
                                               "webhook_outbound_url",
                                               "webhook_auth_token",
                                               "webhook_enabled",
                                               "wechat_enabled",
                                               "wechat_gateway_token",
                                               "wechat_gateway_port",
                                               "wechat_bot_token",
                                               "wechat_base_url",
                                               "wechat_bot_id",
                                               "smtp_host",
                                               "smtp_port",
                                               "smtp_username",
                                               "smtp_password",
                                               "imap_host",
                                               "imap_port",
                                               "smtp_from_name",
                                               "email_enabled",
                                               "overlay_x",
                                               "overlay_y",
                                               "allow_multiple_instances",
                                               "config_path"};
// Pins the list length, so adding or removing a key means changing this count too.
static_assert(std::size(kLocalOnlyKeys) == 53);

// Display groups for the local-only keys; they are never matched against keys.
constexpr std::string_view kLocalOnlyItems[] = {
    "工作区与工作区外文件访问权限", "IM、邮件和 Webhook 渠道凭据", "MCP、SSH 与用户工具连接",
    "运行环境路径与窗口位置"};

bool is_local_only(std::string_view key) {
  return std::find(std::begin(kLocalOnlyKeys), std::end(kLocalOnlyKeys), key) !=
         std::end(kLocalOnlyKeys);
}

}  // namespace

std::span<const SyncCategoryDef> sync_categories() {
  return kCategories;
}
std::span<const std::string_view> local_only_settings_keys() {
  return kLocalOnlyKeys;
}
std::span<const std::string_view> local_only_items() {
  return kLocalOnlyItems;
}

// Linear search by id; returns nullptr for an unknown id, including an empty one.
const SyncCategoryDef* settings_sync_category_by_key(std::string_view id) {
  for (const auto& c : kCategories) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::expected<std::vector<const SyncCategoryDef*>, AccountError> resolve_sync_categories(
    const std::vector<std::string>& ids) {
  // An empty selection is refused before any lookup.
  if (ids.empty()) return std::unexpected(fail("请至少选择一个可同步配置类别"));
  std::vector<const SyncCategoryDef*> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each id is compared only with those before it, so the second copy is the one reported:
    // ["vision", "agent", "vision"] fails at index 2. Otherwise the output keeps the caller's
    // order.
    if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
        ids.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(fail("同步类别不能重复"));
    }
    const SyncCategoryDef* found = settings_sync_category_by_key(ids[i]);
    // An unknown id ends the call with that id in the text, and the ids already resolved are
    // discarded.
    if (!found) return std::unexpected(fail("不支持的同步类别：" + ids[i]));
    out.push_back(found);
  }
  return out;
}

bool selects_memory(const std::vector<std::string>& ids) {
  return std::find(ids.begin(), ids.end(), kMemoryCategory) != ids.end();
}

nlohmann::json settings_to_cloud_json(const store::Settings& settings) {
  nlohmann::json object = settings::serialize_settings(settings);
  // A serializer result that is not an object is replaced by an empty object, so the caller always
  // gets an object.
  if (!object.is_object()) object = nlohmann::json::object();
  for (std::string_view key : kLocalOnlyKeys) object.erase(std::string(key));
  return object;
}

std::map<std::string, nlohmann::json> group_settings_by_category(const nlohmann::json& value) {
  std::map<std::string, nlohmann::json> out;
  // Every category, memory included, starts as an empty object, so even a non-object input yields
  // one entry per category.
  for (const auto& c : kCategories) out[std::string(c.id)] = nlohmann::json::object();
  if (!value.is_object()) return out;
  for (const auto& [key, item] : value.items()) {
    if (is_local_only(key)) continue;
    // agent is the fallback: a key found in no category list lands there.
    std::string_view home = "agent";
    for (const auto& c : kCategories) {
      if (std::find(c.settings_keys.begin(), c.settings_keys.end(), key) != c.settings_keys.end()) {
        home = c.id;
        break;
      }
    }
    out[std::string(home)][key] = item;
  }
  return out;
}

nlohmann::json collect_category_settings(
    const CloudSettingsPayload& payload,
    const std::optional<std::vector<const SyncCategoryDef*>>& categories) {
  // Starts empty, so a payload with none of the wanted categories yields an empty patch.
  nlohmann::json patch = nlohmann::json::object();
  auto take = [&](const nlohmann::json& object) {
    // A category entry that is not an object contributes nothing.
    if (!object.is_object()) return;
    for (const auto& [key, item] : object.items()) {
      if (!is_local_only(key)) patch[key] = item;
    }
  };
  // With a selection, categories are taken in the selection's order, and a key found in two of
  // them ends with the later one's value. Without a selection, every category in the payload is
  // taken.
  if (categories) {
    for (const SyncCategoryDef* c : *categories) {
      auto it = payload.categories.find(std::string(c->id));
      if (it != payload.categories.end()) take(it->second);
    }
  } else {
    for (const auto& [id, object] : payload.categories) take(object);
  }
  return patch;
}

std::expected<void, AccountError> apply_cloud_settings(store::Settings& settings,
                                                       const nlohmann::json& patch) {
  // The current settings are serialized, the patch is written over them key by key, and the result
  // is parsed back, so keys absent from the patch keep their values.
  nlohmann::json merged = settings::serialize_settings(settings);
  if (!merged.is_object() || !patch.is_object()) {
    return std::unexpected(fail("Cloud settings snapshot must be an object"));
  }
  for (const auto& [key, item] : patch.items()) {
    // Local-only keys are filtered here too, so a patch built anywhere else still cannot change
    // them.
    if (!is_local_only(key)) merged[key] = item;
  }
  auto next = store::settings_from_value(merged);
  if (!next) return std::unexpected(fail(next.error()));
  // settings_path is restored from the current settings rather than taken from the merged object.
  next->settings_path = settings.settings_path;
  settings::canonicalize_settings_service_urls(*next);
  // The caller's settings are replaced only after parsing succeeds; on any failure they stay as
  // they were.
  settings = std::move(*next);
  return {};
}

std::expected<CloudSettingsPayload, AccountError> decode_cloud_payload(std::string_view bytes) {
  auto payload = json::from_text<CloudSettingsPayload>(bytes);
  // Every parse error maps to one fixed text, and the parser's detail is dropped.
  if (!payload) return std::unexpected(fail("云端个人设置内容无效或已损坏"));
  return std::move(*payload);
}

std::expected<std::string, AccountError> encode_cloud_payload(const CloudSettingsPayload& payload) {
  // Serialization errors are thrown as exceptions; they are caught and returned with their text
  // appended.
  try {
    return json::to_text(payload);
  } catch (const std::exception& e) {
    return std::unexpected(fail(std::string("无法序列化个人设置：") + e.what()));
  }
}

std::expected<CloudSettingsPayload, AccountError> migrate_payload_version(
    CloudSettingsPayload payload) {
  // A version 2 payload is returned unchanged, including any flat settings it carries.
  if (payload.version == 2) return payload;
  // Any version other than 1 or 2, including 0, is refused.
  if (payload.version != 1) return std::unexpected(fail("云端个人设置版本暂不受支持"));
  // Version 1 held one flat settings object, which is split into categories and then dropped; an
  // absent object gives all-empty categories.
  payload.categories =
      group_settings_by_category(payload.settings.value_or(nlohmann::json::object()));
  payload.settings.reset();
  payload.version = 2;
  return payload;
}

// Version 2, with every category present as an empty object and no memory changes.
CloudSettingsPayload fresh_cloud_payload() {
  return {.version = 2,
          .settings = std::nullopt,
          .categories = group_settings_by_category(nlohmann::json::object()),
          .memory_changes = {}};
}

std::string settings_key_label(std::string_view key) {
  // Display names for the API key fields; any other key falls back to its own name.
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"anthropic_api_key", "Anthropic API Key"}, {"openai_api_key", "OpenAI API Key"},
      {"deepseek_api_key", "DeepSeek API Key"},   {"qwen_api_key", "通义千问 API Key"},
      {"minimax_api_key", "MiniMax API Key"},     {"zhipu_api_key", "智谱 API Key"},
      {"kimi_api_key", "Kimi API Key"},           {"siliconflow_api_key", "SiliconFlow API Key"},
      {"velmora_api_key", "Velmora API Key"},     {"vision_api_key", "视觉 API Key"}};
  for (const auto& [k, label] : kLabels) {
    if (k == key) return std::string(label);
  }
  // Example: "max_tokens" becomes "max tokens".
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

bool settings_value_configured(const nlohmann::json& value) {
  // Decides whether a value counts as set in the summary.
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case nlohmann::json::value_t::number_integer:
      // Negative integers count as unset: -1 gives false and 3 gives true.
      return value.get<int64_t>() > 0;
    case nlohmann::json::value_t::string:
      // A string counts as set only if it holds something besides white space.
      return !utf8::trim_white_space(value.get_ref<const std::string&>()).empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    // A value such as 0.5 counts as unset, because floating-point values fall here.
    default:  // null, numbers with a fraction or exponent
      return false;
  }
}

bool settings_key_sensitive(std::string_view key) {
  // Matched by suffix and substring, so "vision_api_key" and "smtp_password" are sensitive and
  // "heartbeat_prompt" is not.
  return key.ends_with("_api_key") || key.find("secret") != std::string_view::npos ||
         key.find("token") != std::string_view::npos ||
         key.find("password") != std::string_view::npos;
}

std::vector<SyncCategory> build_sync_category_summaries(const CloudSettingsPayload& payload) {
  std::vector<SyncCategory> out;
  // One summary per category, in kCategories order, whether or not the payload holds it.
  for (const auto& c : kCategories) {
    SyncCategory summary{.id = std::string(c.id),
                         .label = std::string(c.label),
                         .description = std::string(c.description),
                         .fields = {},
                         .configured_fields = {}};
    if (c.id == kMemoryCategory) {
      // Only live memories are counted; deletions in memory_changes are not. The single field is
      // marked sensitive and counts as configured when at least one memory is present.
      const auto count =
          std::count_if(payload.memory_changes.begin(), payload.memory_changes.end(),
                        [](const auto& change) { return change.memory.has_value(); });
      const std::string label = "长期记忆 " + std::to_string(count) + " 条";
      summary.fields.push_back({label, count > 0, true});
      if (count > 0) summary.configured_fields.push_back(label);
    } else if (auto it = payload.categories.find(std::string(c.id));
               it != payload.categories.end() && it->second.is_object()) {
      // Reached only for a category present as an object; a missing or non-object category leaves
      // the summary with no fields.
      for (const auto& [key, item] : it->second.items()) {
        SyncCategoryField field{settings_key_label(key), settings_value_configured(item),
                                settings_key_sensitive(key)};
        // configured_fields repeats the labels of the configured fields, in the same order as
        // fields.
        if (field.configured) summary.configured_fields.push_back(field.label);
        summary.fields.push_back(std::move(field));
      }
    }
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace vv::account
