// The backup payload: categories, local-only keys, the payload's JSON form and versions, and
// the summaries that never show a value.
#include "account/sync_payload.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/settings_file.hpp"
#include "util/json/record.hpp"

namespace vv::account {
namespace {

using Json = nlohmann::json;

// Reduces the result to "ok" or the error text, so each case compares plain strings.
std::string resolve_error(std::vector<std::string> ids) {
  auto got = resolve_sync_categories(ids);
  return got ? std::string("ok") : got.error().text();
}

TEST(SyncPayload, CategoryChoicesAreCheckedInOrder) {
  // Each kind of bad choice has its own message: an empty list, a repeat, or an unknown id. Ids
  // are case-sensitive, so "Vision" is unknown.
  EXPECT_EQ(resolve_error({}), "请至少选择一个可同步配置类别");
  EXPECT_EQ(resolve_error({"vision", "vision"}), "同步类别不能重复");
  EXPECT_EQ(resolve_error({"Vision"}), "不支持的同步类别：Vision");
  // The reported error names 'nope', which comes before the repeated 'vision' in the list.
  EXPECT_EQ(resolve_error({"vision", "nope", "vision"}), "不支持的同步类别：nope");
  // The resolved categories keep the order they were requested in, not the table's order.
  auto resolved = resolve_sync_categories({"memory", "aiProvider"});
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)[0]->id, "memory");
  EXPECT_EQ((*resolved)[1]->id, "aiProvider");
  EXPECT_TRUE(selects_memory({"vision", "memory"}));
  EXPECT_FALSE(selects_memory({"Memory"}));
}

TEST(SyncPayload, SettingsAreGroupedWithoutLocalOnlyKeys) {
  // Even an empty settings object yields all six categories, each as an empty object, in the map's
  // key order.
  auto empty = group_settings_by_category(Json::object());
  std::vector<std::string> ids;
  for (const auto& [id, object] : empty) {
    ids.push_back(id);
    EXPECT_EQ(object, Json::object()) << id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"agent", "aiProvider", "interactionSafety", "memory",
                                           "toolPreferences", "vision"}));

  store::Settings settings = settings::default_settings();
  settings.workspace_root = "/home/ana/work";
  settings.wecom_bot_secret = "wecom-secret-1";
  settings.openai_api_key = "sk-open";
  settings.language = "en";
  const Json cloud = settings_to_cloud_json(settings);
  // Every key in local_only_settings_keys is missing from the cloud form, whatever its value was
  // locally.
  for (std::string_view key : local_only_settings_keys()) {
    EXPECT_FALSE(cloud.contains(std::string(key))) << key;
  }
  // The API key and language land in their categories. allow_multiple_instances is absent from
  // interactionSafety, and memory stays empty. The dump shows that neither the workspace path, the
  // bot secret nor any overlay_x key survives anywhere in the grouped form.
  auto grouped = group_settings_by_category(cloud);
  EXPECT_EQ(grouped["aiProvider"]["openai_api_key"], "sk-open");
  EXPECT_EQ(grouped["interactionSafety"]["language"], "en");
  EXPECT_FALSE(grouped["interactionSafety"].contains("allow_multiple_instances"));
  for (const char* key : {"starter_kois_initialized", "melvik_image_model", "melvik_video_model",
                          "melvik_music_model", "melvik_tts_model", "im_message_mode"}) {
    EXPECT_TRUE(grouped["agent"].contains(key)) << key;
  }
  EXPECT_EQ(grouped["memory"], Json::object());
  const std::string all = Json(grouped).dump();
  EXPECT_EQ(all.find("/home/ana/work"), std::string::npos);
  EXPECT_EQ(all.find("wecom-secret-1"), std::string::npos);
  EXPECT_EQ(all.find("overlay_x"), std::string::npos);
}

TEST(SyncPayload, RestorePatchesKeepLocalKeysAndFailWhole) {
  store::Settings settings = settings::default_settings();
  settings.settings_path = "/tmp/some/settings.json";
  settings.workspace_root = "/w";
  const bool instances = settings.allow_multiple_instances;
  CloudSettingsPayload payload = fresh_cloud_payload();
  // The payload puts local-only keys (allow_multiple_instances, workspace_root) into selected
  // categories, and adds a category id the table does not know.
  payload.categories["interactionSafety"] = {{"allow_multiple_instances", !instances},
                                             {"language", "fr"}};
  payload.categories["agent"] = {{"workspace_root", "/elsewhere"}, {"max_iterations", 77}};
  payload.categories["unknownId"] = {{"policy_mode", "strict-x"}};

  auto selected = resolve_sync_categories({"interactionSafety", "agent"});
  // Only keys from the selected categories enter the patch, minus local-only keys, which leaves
  // language and max_iterations. unknownId is not selected, so its key is left out.
  const Json patch = collect_category_settings(payload, *selected);
  EXPECT_EQ(patch, (Json{{"language", "fr"}, {"max_iterations", 77}}));
  // Applying the patch leaves the local-only fields and settings_path untouched, keeping this
  // machine's own values.
  ASSERT_TRUE(apply_cloud_settings(settings, patch));
  EXPECT_EQ(settings.language, "fr");
  EXPECT_EQ(settings.workspace_root, "/w");
  EXPECT_EQ(settings.allow_multiple_instances, instances);
  EXPECT_EQ(settings.settings_path, "/tmp/some/settings.json");
  // Everything: ids the table does not know are applied too.
  EXPECT_EQ(collect_category_settings(payload, std::nullopt)["policy_mode"], "strict-x");

  // A value of the wrong type fails the whole apply. Comparing the serialised forms proves that no
  // field changed, so a patch lands entirely or not at all.
  const store::Settings before = settings;
  auto wrong = apply_cloud_settings(settings, Json{{"max_tokens", "many"}});
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().text().empty());
  EXPECT_EQ(settings::serialize_settings(settings), settings::serialize_settings(before));
  EXPECT_EQ(apply_cloud_settings(settings, Json::array()).error().text(),
            "Cloud settings snapshot must be an object");
}

TEST(SyncPayload, PayloadFormAndVersions) {
  // Only the version is required; missing categories and memory changes decode as empty.
  auto minimal = decode_cloud_payload(R"({"version":2})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->categories.empty());
  EXPECT_TRUE(minimal->memory_changes.empty());
  // Rejected inputs: a missing version, a repeated key, trailing text, a negative version, and a
  // memory change missing its fields. All give the same generic error text.
  const char* broken[] = {R"({"categories":{}})", R"({"version":2,"version":2})",
                          R"({"version":2} x)", R"({"version":-1})",
                          R"({"version":2,"memory_changes":[{"id":"m"}]})"};
  for (const char* text : broken) {
    auto got = decode_cloud_payload(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), "云端个人设置内容无效或已损坏") << text;
  }
  // A version 1 payload with null settings migrates to version 2 with all six categories present.
  auto legacy = decode_cloud_payload(R"({"version":1,"settings":null})");
  auto migrated = migrate_payload_version(*legacy);
  ASSERT_TRUE(migrated);
  EXPECT_EQ(migrated->version, 2u);
  EXPECT_EQ(migrated->categories.size(), 6u);
  // The flat version 1 settings are split by key into categories and the flat field is cleared.
  // Version 3 is refused as unsupported.
  auto flat = migrate_payload_version(*decode_cloud_payload(
      R"({"version":1,"settings":{"language":"de","smtp_password":"p","model":"m"}})"));
  EXPECT_EQ(flat->categories["interactionSafety"], (Json{{"language", "de"}}));
  EXPECT_EQ(flat->categories["aiProvider"], (Json{{"model", "m"}}));
  EXPECT_FALSE(flat->settings);
  EXPECT_EQ(migrate_payload_version(*decode_cloud_payload(R"({"version":3})")).error().text(),
            "云端个人设置版本暂不受支持");

  CloudSettingsPayload written = fresh_cloud_payload();
  written.categories["vision"] = {{"vision_model", "v"}, {"vision_enabled", true}};
  // Encoding writes every field, with settings as null. Categories and the keys inside each
  // category come out sorted, so vision_enabled precedes vision_model.
  EXPECT_EQ(*encode_cloud_payload(written),
            R"({"version":2,"settings":null,"categories":{"agent":{},"aiProvider":{},)"
            R"("interactionSafety":{},"memory":{},"toolPreferences":{},)"
            R"("vision":{"vision_enabled":true,"vision_model":"v"}},"memory_changes":[]})");
}

TEST(SyncPayload, SummariesShowNoValues) {
  struct Case {
    Json value;
    bool configured;
  };
  // Numbers count as configured only when they are positive integers, so 3 counts while 3.0, 0.5,
  // 0 and -5 do not. Blank strings, null, false and an empty array do not count. Any non-empty
  // array or object counts, even one holding only a null or a zero.
  const Case cases[] = {{0, false},
                        {-5, false},
                        {0.5, false},
                        {"   ", false},
                        {Json(), false},
                        {false, false},
                        {3, true},
                        {"a", true},
                        {Json::array({0}), true},
                        {Json{{"k", nullptr}}, true},
                        {Json::array(), false},
                        {3.0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(settings_value_configured(c.value), c.configured) << c.value.dump();
  }
  for (const char* key :
       {"wecom_bot_secret", "webhook_auth_token", "smtp_password", "vision_api_key"}) {
    EXPECT_TRUE(settings_key_sensitive(key)) << key;
  }
  // Base URLs are not sensitive, unlike secrets, tokens, passwords and API keys.
  EXPECT_FALSE(settings_key_sensitive("custom_base_url"));
  // Keys without a fixed label get one by turning underscores into spaces; some keys, such as
  // qwen_api_key, have a fixed label.
  EXPECT_EQ(settings_key_label("max_tokens"), "max tokens");
  EXPECT_EQ(settings_key_label("qwen_api_key"), "通义千问 API Key");

  CloudSettingsPayload payload = fresh_cloud_payload();
  payload.categories["aiProvider"] = {{"openai_api_key", "sk-visible-nowhere"}, {"model", ""}};
  store::Memory memory;
  memory.id = "m1";
  memory.content = "likes tea";
  payload.memory_changes = {{"m1", {}, memory}, {"m2", {}, memory}, {"m3", {}, std::nullopt}};
  // There are six summaries, with aiProvider first and memory last. Fields follow key order, so
  // model comes before the API key. The memory label counts only live changes: two of the three,
  // since m3 is a deletion. It is always marked configured and sensitive. The serialised summaries
  // contain neither the key's value nor any memory content.
  const auto summaries = build_sync_category_summaries(payload);
  ASSERT_EQ(summaries.size(), 6u);
  EXPECT_EQ(summaries[0].id, "aiProvider");
  ASSERT_EQ(summaries[0].fields.size(), 2u);
  EXPECT_EQ(summaries[0].fields[0].label, "model");
  EXPECT_FALSE(summaries[0].fields[0].configured);
  EXPECT_EQ(summaries[0].fields[1].label, "OpenAI API Key");
  EXPECT_TRUE(summaries[0].fields[1].configured);
  EXPECT_TRUE(summaries[0].fields[1].sensitive);
  EXPECT_EQ(summaries[0].configured_fields, (std::vector<std::string>{"OpenAI API Key"}));
  EXPECT_EQ(summaries[5].id, "memory");
  ASSERT_EQ(summaries[5].fields.size(), 1u);
  EXPECT_EQ(summaries[5].fields[0].label, "长期记忆 2 条");
  EXPECT_TRUE(summaries[5].fields[0].configured && summaries[5].fields[0].sensitive);
  std::string all;
  for (const auto& s : summaries) all += vv::json::to_text(s);
  EXPECT_EQ(all.find("sk-visible-nowhere"), std::string::npos);
  EXPECT_EQ(all.find("likes tea"), std::string::npos);
}

}  // namespace
}  // namespace vv::account
