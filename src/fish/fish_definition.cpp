/*
 * Gives the fish records their JSON schemas and reads a FISH.toml into a FishDefinition.
 * parse_fish_definition lets toml++ parse the text. read_definition then walks the document
 * through Table, a view of one TOML table plus its dotted path. Table's helpers fill a field,
 * leave it at its default when the key is absent, or return an error naming the full key.
 * read_agent, read_setting and read_option treat nested tables the same way. VV_FISH_TRY passes
 * the first error upward, so reading stops at the first bad key in the order the reader asks for
 * keys, not the order of the file.
 */
#include "fish/fish_definition.hpp"

#include <toml++/toml.h>

#include <limits>
#include <optional>

#include "util/json/record.hpp"
#include "util/json/text_enum.hpp"

namespace vv::fish {

// These JSON spellings are the same ones read_source accepts from TOML.
VV_JSON_TEXT_ENUM(FishSource, "FishSource", {FishSource::kBuiltin, "builtin"},
                  {FishSource::kSkill, "skill"}, {FishSource::kUser, "user"})

VV_JSON_SCHEMA(FishAgentConfig, "FishAgentConfig",
               json::field("system_prompt", &FishAgentConfig::system_prompt),
               json::field("max_iterations", &FishAgentConfig::max_iterations),
               json::field("model", &FishAgentConfig::model))

VV_JSON_SCHEMA(FishSettingOption, "FishSettingOption",
               json::field("value", &FishSettingOption::value),
               json::field("label", &FishSettingOption::label))

VV_JSON_SCHEMA(FishSettingDef, "FishSettingDef", json::field("key", &FishSettingDef::key),
               json::field("label", &FishSettingDef::label),
               json::field("setting_type", &FishSettingDef::setting_type),
               json::field("default", &FishSettingDef::default_value),
               json::field("placeholder", &FishSettingDef::placeholder),
               json::field("options", &FishSettingDef::options))

VV_JSON_SCHEMA(FishDefinition, "FishDefinition", json::field("id", &FishDefinition::id),
               json::field("name", &FishDefinition::name),
               json::field("description", &FishDefinition::description),
               json::field("icon", &FishDefinition::icon),
               json::field("tools", &FishDefinition::tools),
               json::field("agent", &FishDefinition::agent),
               json::field("settings", &FishDefinition::settings),
               json::field("builtin", &FishDefinition::builtin),
               json::field("source", &FishDefinition::source))

namespace {

using Failure = std::unexpected<std::string>;

// One table of the document and where it sits ("" for the top level, "agent",
// "settings[0].options[1]"), so that messages name the key in full.
struct Table {
  // Refers into the parsed document, so a Table must not outlive the toml::table it was made from.
  const toml::table& table;
  std::string where;

  // With where "settings[0]", name_of("label") gives "settings[0].label"; at the top level it
  // gives just "label".
  std::string name_of(std::string_view key) const {
    return where.empty() ? std::string(key) : where + "." + std::string(key);
  }
  std::string wrong(std::string_view key, std::string_view expected) const {
    return "invalid type for `" + name_of(key) + "`: expected " + std::string(expected);
  }
  std::string missing(std::string_view key) const { return "missing field `" + name_of(key) + "`"; }

  // Absent: none. Present with another type: the error.
  std::expected<std::optional<std::string>, std::string> text(std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    const auto* value = node->as_string();
    if (value == nullptr) return Failure(wrong(key, "a string"));
    // Only TOML strings count: an integer or boolean under a text key is a type error and is not
    // converted.
    return value->get();
  }
  // A wrong type is reported before presence is checked, so "missing field" comes only from a key
  // that is truly absent.
  std::expected<std::string, std::string> required_text(std::string_view key) const {
    auto value = text(key);
    if (!value) return Failure(std::move(value.error()));
    if (!*value) return Failure(missing(key));
    return std::move(**value);
  }
  // Fills `out` when the key is present.
  std::expected<void, std::string> text_into(std::string_view key, std::string& out) const {
    auto value = text(key);
    if (!value) return Failure(std::move(value.error()));
    // An absent key leaves out untouched, so struct defaults such as setting_type "text" survive.
    if (*value) out = std::move(**value);
    return {};
  }
  // toml++ integers are signed 64-bit, so the range is checked here; a float is a type error. For
  // example, max_iterations = -1 inside [agent] fails with "invalid value for
  // `agent.max_iterations`: -1 is not from 0 to 4294967295".
  std::expected<void, std::string> u32_into(std::string_view key, uint32_t& out) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return {};
    const auto* integer = node->as_integer();
    if (integer == nullptr) return Failure(wrong(key, "an integer from 0 to 4294967295"));
    const int64_t v = integer->get();
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) {
      return Failure("invalid value for `" + name_of(key) + "`: " + std::to_string(v) +
                     " is not from 0 to 4294967295");
    }
    out = static_cast<uint32_t>(v);
    return {};
  }
  std::expected<void, std::string> bool_into(std::string_view key, bool& out) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return {};
    const auto* flag = node->as_boolean();
    if (flag == nullptr) return Failure(wrong(key, "a boolean"));
    out = flag->get();
    return {};
  }
  std::expected<void, std::string> texts_into(std::string_view key,
                                              std::vector<std::string>& out) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return {};
    const auto* array = node->as_array();
    if (array == nullptr) return Failure(wrong(key, "an array of strings"));
    // Filled into a local vector first, so a bad element leaves out unchanged; one non-string item
    // fails the whole array.
    std::vector<std::string> texts;
    for (const auto& item : *array) {
      const auto* s = item.as_string();
      if (s == nullptr) return Failure(wrong(key, "an array of strings"));
      texts.push_back(s->get());
    }
    out = std::move(texts);
    return {};
  }
  // The tables of an array of tables, each with its place; absent: none.
  std::expected<std::vector<Table>, std::string> tables(std::string_view key) const {
    std::vector<Table> out;
    const toml::node* node = table.get(key);
    if (node == nullptr) return out;
    const auto* array = node->as_array();
    if (array == nullptr) return Failure(wrong(key, "an array of tables"));
    for (size_t i = 0; i < array->size(); ++i) {
      const auto* t = array->get(i)->as_table();
      if (t == nullptr) return Failure(wrong(key, "an array of tables"));
      // Each element's place is the key plus its index. Nested messages extend it, e.g.
      // "settings[1].options[0].value".
      out.push_back(Table{*t, name_of(key) + "[" + std::to_string(i) + "]"});
    }
    return out;
  }
};

// On an error from any std::expected-returning step, returns that error as this function's
// Failure. The do/while makes the macro a single statement, and it is undefined after
// read_definition.
#define VV_FISH_TRY(expr)                                                            \
  do {                                                                               \
    if (auto vv_done = (expr); !vv_done) return Failure(std::move(vv_done.error())); \
  } while (false)

// Both keys are required, and value is read first, so an option lacking both reports only the
// missing value.
std::expected<FishSettingOption, std::string> read_option(const Table& t) {
  FishSettingOption option;
  auto value = t.required_text("value");
  if (!value) return Failure(std::move(value.error()));
  auto label = t.required_text("label");
  if (!label) return Failure(std::move(label.error()));
  option.value = std::move(*value);
  option.label = std::move(*label);
  return option;
}

// key and label are required; absent setting_type, default and placeholder keep their struct
// defaults. Options are read in array order, and the first bad one fails the whole setting.
std::expected<FishSettingDef, std::string> read_setting(const Table& t) {
  FishSettingDef setting;
  auto key = t.required_text("key");
  if (!key) return Failure(std::move(key.error()));
  auto label = t.required_text("label");
  if (!label) return Failure(std::move(label.error()));
  setting.key = std::move(*key);
  setting.label = std::move(*label);
  VV_FISH_TRY(t.text_into("setting_type", setting.setting_type));
  VV_FISH_TRY(t.text_into("default", setting.default_value));
  VV_FISH_TRY(t.text_into("placeholder", setting.placeholder));
  auto options = t.tables("options");
  if (!options) return Failure(std::move(options.error()));
  for (const auto& o : *options) {
    auto option = read_option(o);
    if (!option) return Failure(std::move(option.error()));
    setting.options.push_back(std::move(*option));
  }
  return setting;
}

// A present agent table takes the per-key defaults; an absent one leaves the empty block.
std::expected<void, std::string> read_agent(const Table& top, FishAgentConfig& agent) {
  const toml::node* node = top.table.get("agent");
  if (node == nullptr) return {};
  const auto* table = node->as_table();
  if (table == nullptr) return Failure(top.wrong("agent", "a table"));
  const Table t{*table, "agent"};
  // Defaults are written only once `agent` is known to be a table. An empty [agent] therefore gets
  // the default prompt, 30 iterations and no model, and only keys the table itself holds override
  // them.
  agent.system_prompt = std::string(kDefaultFishSystemPrompt);
  agent.max_iterations = kDefaultFishMaxIterations;
  agent.model.clear();
  VV_FISH_TRY(t.text_into("system_prompt", agent.system_prompt));
  VV_FISH_TRY(t.u32_into("max_iterations", agent.max_iterations));
  VV_FISH_TRY(t.text_into("model", agent.model));
  return {};
}

std::expected<void, std::string> read_source(const Table& top, FishSource& source) {
  auto text = top.text("source");
  if (!text) return Failure(std::move(text.error()));
  // Absent: the definition keeps kBuiltin. Matching is exact and case-sensitive, so "User" is
  // rejected.
  if (!*text) return {};
  static constexpr std::pair<std::string_view, FishSource> kSources[] = {
      {"builtin", FishSource::kBuiltin},
      {"skill", FishSource::kSkill},
      {"user", FishSource::kUser}};
  for (const auto& [spelling, value] : kSources) {
    if (**text == spelling) {
      source = value;
      return {};
    }
  }
  return Failure("unknown variant `" + **text +
                 "` for `source`, expected `builtin`, `skill` or `user`");
}

// id, name and description are checked in that order before anything optional; builtin stays false
// when absent.
std::expected<FishDefinition, std::string> read_definition(const toml::table& doc) {
  const Table top{doc, ""};
  FishDefinition fish;
  auto id = top.required_text("id");
  if (!id) return Failure(std::move(id.error()));
  auto name = top.required_text("name");
  if (!name) return Failure(std::move(name.error()));
  auto description = top.required_text("description");
  if (!description) return Failure(std::move(description.error()));
  fish.id = std::move(*id);
  fish.name = std::move(*name);
  fish.description = std::move(*description);
  VV_FISH_TRY(top.text_into("icon", fish.icon));
  VV_FISH_TRY(top.texts_into("tools", fish.tools));
  VV_FISH_TRY(read_agent(top, fish.agent));
  auto settings = top.tables("settings");
  if (!settings) return Failure(std::move(settings.error()));
  for (const auto& s : *settings) {
    auto setting = read_setting(s);
    if (!setting) return Failure(std::move(setting.error()));
    fish.settings.push_back(std::move(*setting));
  }
  VV_FISH_TRY(top.bool_into("builtin", fish.builtin));
  VV_FISH_TRY(read_source(top, fish.source));
  return fish;
}

#undef VV_FISH_TRY

}  // namespace

std::expected<FishDefinition, FishError> parse_fish_definition(std::string_view text) {
  toml::table doc;
  try {
    // toml::parse throws on a syntax error; only its description, not the source position, becomes
    // the kInvalid text.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(FishError(FishErrorCode::kInvalid, std::string(e.description())));
  }
  auto fish = read_definition(doc);
  // Schema errors use the same kInvalid code, so the code does not tell a syntax error from a
  // schema error.
  if (!fish) return std::unexpected(FishError(FishErrorCode::kInvalid, std::move(fish.error())));
  return std::move(*fish);
}

}  // namespace vv::fish
