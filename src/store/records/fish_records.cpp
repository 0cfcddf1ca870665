/*
 * Declares the JSON forms of the fish definition records: `FishSource` as a text enum, and the
 * agent config, setting option, setting definition and definition as field schemas. In
 * `FishDefinition`, only id, name and description are declared without `kDefault`. The setting key
 * "default" maps to the member `default_value`, because `default` is a C++ keyword.
 */
#include "store/records/fish_records.hpp"

#include "util/json/record.hpp"
#include "util/json/text_enum.hpp"

namespace vv::store {

// `FishSource` appears in JSON only as one of three strings: `kBuiltin` as "builtin", `kSkill` as
// "skill", and `kUser` as "user".
VV_JSON_TEXT_ENUM(FishSource, "FishSource", {FishSource::kBuiltin, "builtin"},
                  {FishSource::kSkill, "skill"}, {FishSource::kUser, "user"})

VV_JSON_SCHEMA(FishAgentConfig, "FishAgentConfig",
               json::field("system_prompt", &FishAgentConfig::system_prompt, json::kDefault),
               json::field("max_iterations", &FishAgentConfig::max_iterations, json::kDefault),
               json::field("model", &FishAgentConfig::model, json::kDefault))

VV_JSON_SCHEMA(FishSettingOption, "FishSettingOption",
               json::field("value", &FishSettingOption::value),
               json::field("label", &FishSettingOption::label))

VV_JSON_SCHEMA(FishSettingDef, "FishSettingDef", json::field("key", &FishSettingDef::key),
               json::field("label", &FishSettingDef::label),
               json::field("setting_type", &FishSettingDef::setting_type, json::kDefault),
               json::field("default", &FishSettingDef::default_value, json::kDefault),
               json::field("placeholder", &FishSettingDef::placeholder, json::kDefault),
               json::field("options", &FishSettingDef::options, json::kDefault))

VV_JSON_SCHEMA(FishDefinition, "FishDefinition", json::field("id", &FishDefinition::id),
               json::field("name", &FishDefinition::name),
               json::field("description", &FishDefinition::description),
               json::field("icon", &FishDefinition::icon, json::kDefault),
               json::field("tools", &FishDefinition::tools, json::kDefault),
               json::field("agent", &FishDefinition::agent, json::kDefault),
               json::field("settings", &FishDefinition::settings, json::kDefault),
               json::field("builtin", &FishDefinition::builtin, json::kDefault),
               json::field("source", &FishDefinition::source, json::kDefault))

}  // namespace vv::store
