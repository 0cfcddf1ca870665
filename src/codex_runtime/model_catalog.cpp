/*
 * Builds the model catalogue JSON that the runtime reads, and points the runtime's config at it.
 * `model_record` turns each row of the fixed table into one record, with its priority taken from
 * its table position. `branded_model_catalog` then replaces the opening paragraph of every
 * template that starts with the runtime's own identity sentence. `apply_model_catalog` writes that
 * catalogue next to the config and adds or repairs the config key. It leaves the config alone when
 * the key names some other catalogue.
 */
#include "codex_runtime/model_catalog.hpp"

#include <array>
#include <span>
#include <string_view>

#include "codex_runtime/config_file.hpp"
#include "codex_runtime/toml_editor.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::codex_runtime {

namespace {

// Ordered from lightest to heaviest, so each row's level list is a prefix of this ladder (or the
// three-level list below).
constexpr std::array<std::string_view, 6> kLadder = {"low",   "medium", "high",
                                                     "xhigh", "max",    "ultra"};

// Any effort not matched above gets the last description, the same as "ultra".
std::string_view level_description(std::string_view effort) {
  if (effort == "low") return "Fast replies with light reasoning for simple, well-defined work.";
  if (effort == "medium") return "A balance of speed and depth that suits most everyday tasks.";
  if (effort == "high") return "Careful step-by-step reasoning for involved, multi-part problems.";
  if (effort == "xhigh") return "Extended reasoning for hard problems where accuracy matters most.";
  if (effort == "max") return "The deepest reasoning the model offers, for the toughest tasks.";
  return "Long, exhaustive deliberation reserved for exceptionally demanding work.";
}

// The guidance shared by every template, after its identity paragraph.
constexpr std::string_view kWorkingGuidance =
    "## How you work\n"
    "You work inside the user's chosen workspace folder. Read files before you change them, keep "
    "edits focused on what was asked, and prefer small, reviewable changes over sweeping "
    "rewrites. When a request is ambiguous, make a reasonable assumption, state it briefly and "
    "carry on.\n\n"
    "## Tools\n"
    "Use the shell to inspect the workspace and to run builds or tests. Apply file edits with "
    "the patch tool. Never run commands that delete data outside the workspace or that need "
    "credentials you were not given. If a command fails, read its output and adjust instead of "
    "repeating it unchanged.\n\n"
    "## Communication\n"
    "Answer in the language the user writes in. Be concise: lead with the result, then the few "
    "details the user needs to check it. Mention files by their path relative to the workspace "
    "and do not paste large unchanged blocks of code back to the user.\n\n"
    "## Finishing\n"
    "As Codex, you finish a task by checking your own work: rerun the relevant tests or "
    "commands, summarise what changed and why, and list anything left undone.";

// The identity paragraph, a blank line, then the shared guidance; `branded_model_catalog` splits
// at that first "\n\n".
std::string runtime_template(std::string_view family) {
  return "You are Codex, a coding and automation agent running on the " + std::string(family) +
         " model. You help the user get real work done on their computer.\n\n" +
         std::string(kWorkingGuidance);
}

// Used only for rows with `gateway_model`. Their first sentence differs from the runtime's, so
// branding leaves these templates as built.
std::string gateway_template(std::string_view model) {
  return "You are Ondrelle, the desktop AI work partner in Velmora Vido, served by the " +
         std::string(model) +
         " model that Velmora deploys locally. You help the user get real work done on their "
         "computer.\n\n" +
         std::string(kWorkingGuidance);
}

struct ModelRow {
  std::string_view slug;
  std::string_view display_name;
  std::string_view description;
  std::int64_t context_window;
  std::int64_t max_context_window;
  std::string_view default_level;
  std::span<const std::string_view> levels;
  bool image_input;
  bool hidden;
  bool gateway_review;  // carries the review override and the context-window percentage
  bool gateway_model;   // its template already presents Ondrelle
};

// `kToUltra` is all six levels, `kToMax` the first five (up to "max"), and `kToXhigh` the first
// four (up to "xhigh").
constexpr std::string_view kLowHighMax[] = {"low", "high", "max"};
constexpr auto kToUltra = std::span<const std::string_view>(kLadder);
constexpr auto kToMax = std::span<const std::string_view>(kLadder).first(5);
constexpr auto kToXhigh = std::span<const std::string_view>(kLadder).first(4);

// Table order is catalogue priority: the first row gets priority 1.
constexpr ModelRow kModels[] = {
    {"gpt-6-astra", "GPT-6-Astra", "Fast frontier model for everyday agent work.", 272000, 872000,
     "low", kToUltra, true, false, false, false},
    {"gpt-6-sol", "GPT-6-Sol", "Frontier model for demanding coding and analysis.", 272000, 872000,
     "medium", kToUltra, true, false, false, false},
    {"gpt-6-luna", "GPT-6-Luna", "Efficient frontier model for routine tasks.", 272000, 872000,
     "medium", kToMax, true, false, false, false},
    {"gpt-5.6-sol", "GPT-5.6-Sol", "Capable generalist for long agent sessions.", 272000, 872000,
     "low", kToUltra, true, false, false, false},
    {"gpt-5.6-terra", "GPT-5.6-Terra", "Steady all-rounder for coding and documents.", 272000,
     872000, "medium", kToUltra, true, false, false, false},
    {"gpt-5.6-luna", "GPT-5.6-Luna", "Lightweight model for quick edits and questions.", 272000,
     872000, "medium", kToMax, true, false, false, false},
    {"gpt-daybreak-blue-latest", "Daybreak Blue", "Preview model, blue channel.", 272000, 872000,
     "low", kToUltra, true, true, false, false},
    {"gpt-daybreak-red-latest", "Daybreak Red", "Preview model, red channel.", 372000, 372000,
     "medium", kToUltra, true, true, false, false},
    {"gpt-5.5", "GPT-5.5", "Proven model for general agent work.", 272000, 272000, "medium",
     kToXhigh, true, false, false, false},
    {"gpt-5.4", "GPT-5.4", "Earlier generation kept for compatibility.", 272000, 1000000, "medium",
     kToXhigh, true, true, false, false},
    {"codex-auto-review", "Codex Auto Review", "Reviews agent actions before they run.", 272000,
     872000, "medium", kToMax, true, true, false, false},
    {"deepseek-v4-flash", "DeepSeek-V4-Flash", "Fast DeepSeek model with a very long context.",
     1048576, 1048576, "high", kLowHighMax, true, false, true, false},
    {"deepseek-v4-flash-vision-exp", "DeepSeek-V4-Flash-Vision-Exp",
     "Experimental DeepSeek model that also reads images.", 1048576, 1048576, "high", kLowHighMax,
     true, false, true, false},
    {"deepseek-v4-pro", "DeepSeek-V4-Pro", "DeepSeek's strongest model for complex work.", 1048576,
     1048576, "high", kLowHighMax, false, false, true, false},
    {"kem-qwen3-235b", "Ondrelle · 本地 Qwen3-235B",
     "Velmora 网关上本地部署的 Qwen3-235B-A22B 模型。", 110000, 110000, "high", kLowHighMax, false,
     false, true, true},
    {"kem-brisel-vision", "Ondrelle · 本地 BriselVision",
     "Velmora 网关上本地部署的视觉模型，可读取图片。", 262144, 262144, "high", kLowHighMax, true,
     false, true, true},
};

nlohmann::json model_record(const ModelRow& row, std::size_t position) {
  // Each supported level becomes an effort with its description, in the row's order.
  nlohmann::json levels = nlohmann::json::array();
  for (std::string_view effort : row.levels) {
    levels.push_back({{"effort", effort}, {"description", level_description(effort)}});
  }
  nlohmann::json modalities =
      row.image_input ? nlohmann::json::array({"text", "image"}) : nlohmann::json::array({"text"});
  // Image input widens the input modalities and the web-search tool type. Gateway-review rows
  // switch verbosity support off.
  nlohmann::json record = {
      {"slug", row.slug},
      {"prefer_websockets", false},
      {"support_verbosity", !row.gateway_review},
      {"default_verbosity", "medium"},
      {"apply_patch_tool_type", "freeform"},
      {"web_search_tool_type", row.image_input ? "text_and_image" : "text"},
      {"input_modalities", std::move(modalities)},
      {"supports_image_detail_original", false},
      {"truncation_policy", {{"mode", "tokens"}, {"limit", 10000}}},
      {"supports_parallel_tool_calls", true},
      {"tool_mode", "default"},
      {"multi_agent_version", nullptr},
      {"use_responses_lite", false},
      {"include_skills_usage_instructions", true},
      {"context_window", row.context_window},
      {"max_context_window", row.max_context_window},
      {"auto_compact_token_limit", nullptr},
      {"comp_hash", nullptr},
      {"default_reasoning_summary", "auto"},
      {"display_name", row.display_name},
      {"description", row.description},
      {"default_reasoning_level", row.default_level},
      {"supported_reasoning_levels", std::move(levels)},
      {"shell_type", "shell_command"},
      {"visibility", row.hidden ? "hide" : "list"},
      {"minimal_client_version", "0.156.0"},
      {"supported_in_api", true},
      {"availability_nux", nullptr},
      {"upgrade", nullptr},
      {"priority", position},
      {"model_messages",
       {{"instructions_template", row.gateway_model ? gateway_template(row.display_name)
                                                    : runtime_template(row.display_name)}}},
      {"experimental_supported_tools", nlohmann::json::array()},
      {"supports_search_tool", false},
      {"default_service_tier", nullptr},
      {"supports_reasoning_summaries", true},
  };
  // Only gateway-review rows get the review model override and a 95 percent effective context
  // window.
  if (row.gateway_review) {
    record["auto_review_model_override"] = "deepseek-v4-pro";
    record["effective_context_window_percent"] = 95;
  }
  return record;
}

// The paragraph that replaces the runtime's identity paragraph in branded templates.
constexpr std::string_view kIdentity =
    "You are Ondrelle, the desktop AI work partner in Velmora Vido. The current turn supplies "
    "the configured model and provider. Do not infer your model from this template.";

// The path as the key names it: forward slashes only.
std::string catalogue_path_text(const std::filesystem::path& path) {
  // For example, C:\home\cfg.json becomes C:/home/cfg.json, so key texts compare the same on every
  // platform.
  return util::replace_all(utf8::to_valid(path.string()), "\\", "/");
}

}  // namespace

nlohmann::json carried_model_catalog() {
  nlohmann::json models = nlohmann::json::array();
  // `i + 1` makes priorities start at 1 and follow the table.
  for (std::size_t i = 0; i < std::size(kModels); ++i) {
    models.push_back(model_record(kModels[i], i + 1));
  }
  return {{"models", std::move(models)}};
}

nlohmann::json branded_model_catalog() {
  nlohmann::json catalogue = carried_model_catalog();
  for (auto& model : catalogue["models"]) {
    auto messages = model.find("model_messages");
    // Records without a template string are kept unchanged.
    if (messages == model.end() || !messages->is_object()) continue;
    auto tmpl = messages->find("instructions_template");
    if (tmpl == messages->end() || !tmpl->is_string()) continue;
    const std::string& old = tmpl->get_ref<const std::string&>();
    // Only templates that open with the runtime's identity sentence are rebranded; gateway
    // templates fail this test and are kept.
    if (old.size() < 13 || !old.starts_with("You are Codex")) continue;
    const auto split = old.find("\n\n");
    // Everything after the first paragraph is kept, and the name in the finishing sentence is
    // swapped. With no "\n\n", `rest` is empty and the template becomes the identity paragraph
    // plus a blank line.
    const std::string rest = split == std::string::npos ? "" : old.substr(split + 2);
    *tmpl = std::string(kIdentity) + "\n\n" + util::replace_all(rest, "As Codex,", "As Ondrelle,");
  }
  return catalogue;
}

std::expected<std::string, CodexServiceError> apply_model_catalog(
    const std::filesystem::path& codex_home, std::string config_text) {
  const auto catalogue_path = codex_home / kModelCatalogFile;
  const std::string wanted = catalogue_path_text(catalogue_path);
  const std::string key_line = "model_catalog_json = " + toml_string_literal(wanted) + "\n";

  TomlEditor editor(config_text);
  bool key_right = false;
  // An existing string key is compared after slash normalization and ASCII case folding. A
  // different path is the user's own catalogue: the config is returned unchanged and no catalogue
  // file is written.
  if (auto named = editor.string_value({"model_catalog_json"})) {
    if (!utf8::ascii_iequals(util::replace_all(*named, "\\", "/"), wanted)) {
      return config_text;  // the user's own catalogue
    }
    key_right = true;
  }

  // Written compact, with no indentation; `ensure_ascii` off keeps non-ASCII display names as
  // UTF-8 instead of escapes.
  const std::string bytes = branded_model_catalog().dump(-1, ' ', false);
  // The file is rewritten whenever its bytes differ, even when the key is already right, so it
  // follows the table.
  if (auto written = write_config_file_if_changed(catalogue_path, bytes); !written) {
    return std::unexpected(CodexServiceError::prepare_config(written.error()));
  }
  if (key_right) return config_text;
  // A key that is there but holds no text takes the new line in its own place: a second key
  // would make the file invalid.
  if (editor.kind({"model_catalog_json"}) != TomlEditor::Kind::kAbsent) {
    if (editor.replace_key_value({"model_catalog_json"}, key_line)) return editor.render();
    editor.remove({"model_catalog_json"});
    return key_line + editor.render();
  }
  // Prepending keeps the key at top level: in TOML, a key placed after a table header belongs to
  // that table.
  return key_line + config_text;
}

}  // namespace vv::codex_runtime
