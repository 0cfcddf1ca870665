/*
 * Builds the request body that asks a model for a music-prompt plan, and reads the answer text
 * back out of the reply. build_melvik_prompt_request packs the prepared brief as a compact JSON
 * user message beside fixed system instructions, adds an optional repair note, and attaches a
 * strict json_schema format from melvik_music_prompt_schema. read_response_output_text then picks
 * the answer text out of the reply's output items. The text helpers first make the input valid
 * UTF-8 and then work on Unicode scalars, so counting and clipping never split a character. The
 * functions share no state.
 */
#include "creative/melvik_prompt_request.hpp"

#include "util/utf8.hpp"

namespace vv::creative {
namespace {

// The limits stated here (under 900 characters, 2 to 5 instruments) match the schema below, so
// changing one without the other makes the model answer against the schema.
constexpr std::string_view kSystemText =
    "You are Ondrelle, Velmora Vido's Melvik music prompt assistant. Create a premium, "
    "instrumental-only Suno V5.5 BGM plan for a watch or brand campaign. Do not imitate named "
    "artists. Do not use lyrics, brand names as sung phrases, vocals, humming, speech, "
    "chanting, or markdown. Produce only JSON that matches the supplied schema. Evidence case "
    "IDs may only come from allowedEvidenceCaseIds. The English prompt must stay under 900 "
    "characters and include genre, mood, BPM, 2-5 instruments, a compact arrangement arc, "
    "premium advertising mix, and instrumental-only wording. The Chinese prompt is an accurate "
    "business explanation, not a literal translation. Match durationSeconds to the requested "
    "value.";
// On a retry this follows the instructions after a newline, and the caller's repair note follows
// it with no separator.
constexpr std::string_view kRepairLead = "上一次输出未能通过结构校验。仅修复 JSON 结构和无效字段：";

// True for exactly the code points of the Unicode White_Space property; compact_for_log uses it to
// find the runs it collapses.
bool is_white(char32_t c) {
  return (c >= 9 && c <= 13) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// min_items is optional so that lists which may be empty (negativeTags, evidenceCaseIds, warnings)
// leave minItems out entirely.
nlohmann::json string_array_schema(std::optional<int> min_items, int max_items) {
  nlohmann::json s = {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", max_items}};
  if (min_items) s["minItems"] = *min_items;
  return s;
}

nlohmann::json text_schema(int min_length, int max_length) {
  return {{"type", "string"}, {"minLength", min_length}, {"maxLength", max_length}};
}

// Null both when v is not an object and when the key is absent, so lookups on arbitrary reply
// shapes need no type check first.
const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A "type" member that is not a string counts as no match.
bool has_type(const nlohmann::json& v, std::string_view type) {
  const nlohmann::json* t = member(v, "type");
  return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

// The part's `text` string, else its `output_text` string.
std::optional<std::string> part_text(const nlohmann::json& part) {
  // "text" wins when both members are strings; a non-string "text" falls through to "output_text".
  for (std::string_view key : {"text", "output_text"}) {
    const nlohmann::json* t = member(part, key);
    if (t && t->is_string()) return t->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::string trim_text(std::string_view text) {
  return std::string(utf8::trim_white_space(utf8::to_valid(text)));
}

std::size_t char_count(std::string_view text) {
  return utf8::count_scalars(utf8::to_valid(text));
}

// Counts scalars, not bytes: first_chars("héllo", 2) gives "hé", which is three bytes long.
std::string first_chars(std::string_view text, std::size_t n) {
  const std::string valid = utf8::to_valid(text);
  return std::string(utf8::take_scalars(valid, n));
}

std::string clip_chars(std::string_view text, std::size_t n) {
  return first_chars(trim_text(text), n);
}

std::string normalize_provider_id(std::string_view provider) {
  return utf8::ascii_lower(trim_text(provider));
}

// The id is trimmed and lower-cased before the comparison, so " OpenAI " matches. An unknown or
// empty id yields the error text, which names the normalised id.
std::expected<std::string, std::string> melvik_prompt_endpoint(std::string_view provider) {
  const std::string id = normalize_provider_id(provider);
  if (id == "openai") return std::string(kOpenAiResponsesUrl);
  if (id == "velmora") return std::string(kGenerationApiBase) + "/responses";
  if (id == "deepseek") return std::string(kDeepSeekResponsesUrl);
  return std::unexpected(
      "Melvik 提示词助手需要 OpenAI、DeepSeek 或 Velmora Responses API，当前提供商“" + id +
      "”不受支持");
}

// The three BPM members share the 40 to 220 bound, but nothing here requires min ≤ recommended ≤
// max, so that order has to be checked after reading.
nlohmann::json melvik_music_prompt_schema() {
  const nlohmann::json bound = {{"type", "integer"}, {"minimum", 40}, {"maximum", 220}};
  nlohmann::json properties = {
      {"analysisZh", text_schema(8, 480)},
      {"genre", string_array_schema(1, 4)},
      {"mood", string_array_schema(1, 4)},
      {"instruments", string_array_schema(2, 5)},
      {"bpm",
       {{"type", "object"},
        {"additionalProperties", false},
        {"required", nlohmann::json::array({"min", "max", "recommended"})},
        {"properties", {{"min", bound}, {"max", bound}, {"recommended", bound}}}}},
      {"durationSeconds", {{"type", "integer"}, {"minimum", 10}, {"maximum", 360}}},
      {"sunoPromptEn", text_schema(30, 900)},
      {"sunoPromptZh", text_schema(12, 900)},
      {"negativeTags", string_array_schema(std::nullopt, 12)},
      {"evidenceCaseIds", string_array_schema(std::nullopt, 6)},
      {"confidence", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}},
      {"warnings", string_array_schema(std::nullopt, 6)},
  };
  // Every property is listed as required with additionalProperties false, so lists such as
  // warnings must be present even when they are empty.
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required",
           nlohmann::json::array({"analysisZh", "genre", "mood", "instruments", "bpm",
                                  "durationSeconds", "sunoPromptEn", "sunoPromptZh", "negativeTags",
                                  "evidenceCaseIds", "confidence", "warnings"})},
          {"properties", std::move(properties)}};
}

nlohmann::json build_melvik_prompt_request(std::string_view model, const MelvikPromptInput& input,
                                           const std::optional<std::string>& repair_note) {
  // Cases and ids are built in one pass, so allowedEvidenceCaseIds holds the same ids in the same
  // order as evidenceCases.
  nlohmann::json cases = nlohmann::json::array();
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& c : input.evidence_cases) {
    cases.push_back(evidence_case_to_value(c));
    ids.push_back(c.id);
  }
  // requestedBpm is written as JSON null when absent, so the key is always present. The two style
  // fields fall back to a fixed placeholder through text_or_default and are clipped to 160
  // characters.
  nlohmann::json brief = {
      {"businessLine", input.business_line},
      {"brand", input.brand},
      {"watchCollection", input.watch_collection},
      {"watchStyle", text_or_default(input.watch_style, "由助手判断")},
      {"desiredStyle", text_or_default(input.desired_style, "由助手判断")},
      {"requestedBpm",
       input.requested_bpm ? nlohmann::json(*input.requested_bpm) : nlohmann::json(nullptr)},
      {"durationSeconds", input.duration_seconds},
      {"campaignContext", input.campaign_context},
      {"evidenceCases", std::move(cases)},
      {"allowedEvidenceCaseIds", std::move(ids)},
  };
  // Without a repair note the system text is exactly kSystemText.
  std::string system(kSystemText);
  if (repair_note) {
    system += "\n";
    system += kRepairLead;
    system += *repair_note;
  }
  auto message = [](std::string_view role, std::string text) {
    return nlohmann::json{
        {"role", role},
        {"content", nlohmann::json::array({{{"type", "input_text"}, {"text", std::move(text)}}})}};
  };
  // The brief is dumped compactly (indent -1) with the replace error handler, so invalid UTF-8 in
  // a brief field becomes U+FFFD instead of throwing.
  return {
      {"model", model},
      {"input", nlohmann::json::array(
                    {message("system", std::move(system)),
                     message("user", brief.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace))})},
      {"text",
       {{"format",
         {{"type", "json_schema"},
          {"name", "melvik_music_prompt"},
          {"strict", true},
          {"schema", melvik_music_prompt_schema()}}}}},
      {"max_output_tokens", 1600},
      {"temperature", 0.45},
      {"reasoning", {{"effort", "low"}}},
  };
}

// Works in three tiers. It first takes the last output_text part of the last message item. Failing
// that, it takes the last text-bearing part of any item that is neither a message nor reasoning.
// Failing that, it takes a top-level output_text string.
std::optional<std::string> read_response_output_text(const nlohmann::json& reply) {
  const nlohmann::json* output = member(reply, "output");
  if (output && output->is_array()) {
    // Walking from the end prefers the final answer when a reply holds several messages; a message
    // whose parts have no string text falls back to earlier parts and items.
    for (auto item = output->rbegin(); item != output->rend(); ++item) {
      if (!has_type(*item, "message")) continue;
      const nlohmann::json* content = member(*item, "content");
      if (!content || !content->is_array()) continue;
      for (auto part = content->rbegin(); part != content->rend(); ++part) {
        if (!has_type(*part, "output_text")) continue;
        if (auto text = part_text(*part)) return text;
      }
    }
    for (auto item = output->rbegin(); item != output->rend(); ++item) {
      if (has_type(*item, "message") || has_type(*item, "reasoning")) continue;
      const nlohmann::json* content = member(*item, "content");
      if (!content || !content->is_array()) continue;
      for (auto part = content->rbegin(); part != content->rend(); ++part) {
        // Any object part other than reasoning_text qualifies, including an untyped part, as long
        // as it has a string text or output_text.
        if (!part->is_object() || has_type(*part, "reasoning_text")) continue;
        if (auto text = part_text(*part)) return text;
      }
    }
  }
  const nlohmann::json* top = member(reply, "output_text");
  if (top && top->is_string()) return top->get<std::string>();
  return std::nullopt;
}

// A whitespace-only text counts as blank and takes the fallback; clipping comes after the choice,
// so a long fallback is clipped as well.
std::string text_or_default(const std::optional<std::string>& text, std::string_view fallback) {
  std::string chosen;
  if (text) chosen = trim_text(*text);
  if (chosen.empty()) chosen = std::string(fallback);
  return first_chars(chosen, 160);
}

std::string compact_for_log(std::string_view text) {
  // If scalars_of yields nothing, the result is the empty string.
  const auto chars = utf8::scalars_of(utf8::to_valid(text)).value_or(std::u32string());
  std::string out;
  bool pending_blank = false;
  for (char32_t c : chars) {
    if (is_white(c)) {
      // Set only once something has been written, so leading white space is dropped. Trailing
      // white space is dropped too, because the blank is written only before a later non-white
      // character: "  a \n\t b  " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    utf8::append_scalar(out, c);
  }
  // The 180-scalar clip comes after collapsing, so it counts only the characters that remain.
  return first_chars(out, 180);
}

}  // namespace vv::creative
