/*
 * Turns the model's raw prompt result into the record the user gets, checked against the user's
 * own input. Only an English prompt that is too short fails. Every other gap is filled or clamped,
 * and most corrections add a warning that then counts toward the cap of six warnings.
 */
#include "creative/melvik_prompt_checks.hpp"

#include <algorithm>

#include "creative/melvik_prompt_request.hpp"

namespace vv::creative {

// Blankness is judged after trimming, but kept entries stay untrimmed; for example, {"", " a",
// "b"} with limit 1 gives {" a"}.
std::vector<std::string> keep_first_non_blank(const std::vector<std::string>& items,
                                              std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (out.size() >= limit) break;
    if (!trim_text(item).empty()) out.push_back(item);
  }
  return out;
}

std::expected<MelvikMusicPrompt, std::string> finalize_melvik_prompt_result(
    const MelvikPromptInput& input, const RawMelvikPromptResult& raw, std::string_view model) {
  MelvikMusicPrompt out;
  out.prompt = trim_text(raw.suno_prompt_en);
  if (char_count(out.prompt) < 30) {
    return std::unexpected(std::string("模型返回的英文 Suno 提示词过短"));
  }
  // Warnings start from the model's own list, so the ones added here come after them and can be
  // cut off by the final limit of six.
  std::vector<std::string> warnings = raw.warnings;
  const std::string ws = text_or_default(input.watch_style, "腕表细节");
  const std::string ds = text_or_default(input.desired_style, "高级纯音乐");

  out.analysis_zh = trim_text(raw.analysis_zh);
  if (char_count(out.analysis_zh) < 8) {
    warnings.emplace_back("模型未返回中文创作分析，已按已选业务信息补齐。");
    out.analysis_zh = "已根据" + input.business_line + "业务线、" + input.brand + " " +
                      input.watch_collection + "、" + ws + "和" + ds +
                      "风格生成可执行的纯音乐 Suno 提示词；中文创作说明由已选业务信息补齐。";
  }
  out.prompt_zh = trim_text(raw.suno_prompt_zh);
  if (char_count(out.prompt_zh) < 12) {
    warnings.emplace_back("模型未返回中文提示词说明，已按已选业务信息补齐。");
    out.prompt_zh = "面向 " + input.brand + " " + input.watch_collection + " 的 " +
                    input.business_line + " 宣传短片，围绕" + ws + "塑造" + ds +
                    "的纯音乐氛围；不使用人声、口白或品牌唱词。";
  }
  // The duration always comes from the user, clamped to 10–360 seconds. An input of 400 with the
  // model's 45 gives 360 and a warning.
  out.duration_seconds = std::clamp<uint32_t>(input.duration_seconds, 10, 360);
  if (out.duration_seconds != raw.duration_seconds) {
    warnings.emplace_back("模型返回时长已按用户选择校正");
  }

  // At most six ids from the model are considered, and only those the input offered are kept. They
  // are then sorted and deduplicated, and the matching cases are copied in input order.
  std::vector<std::string> ids;
  for (const auto& id : raw.evidence_case_ids) {
    if (ids.size() >= 6) break;
    const bool offered = std::any_of(input.evidence_cases.begin(), input.evidence_cases.end(),
                                     [&](const MelvikEvidenceCase& c) { return c.id == id; });
    if (offered) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& c : input.evidence_cases) {
    if (std::binary_search(ids.begin(), ids.end(), c.id)) out.evidence_cases.push_back(c);
  }
  out.evidence_case_ids = std::move(ids);

  out.bpm.min = std::clamp<uint32_t>(raw.bpm.min, 40, 220);
  // max never falls below min and never exceeds 220, and recommended is clamped into [min, max]. A
  // raw 30/200/250 gives 40/200/200.
  out.bpm.max = raw.bpm.max < out.bpm.min ? out.bpm.min : std::min<uint32_t>(raw.bpm.max, 220);
  out.bpm.recommended = std::clamp(raw.bpm.recommended, out.bpm.min, out.bpm.max);

  out.genre = keep_first_non_blank(raw.genre, 4);
  out.mood = keep_first_non_blank(raw.mood, 4);
  out.instruments = keep_first_non_blank(raw.instruments, 5);
  out.negative_tags = keep_first_non_blank(raw.negative_tags, 12);
  out.warnings = keep_first_non_blank(warnings, 6);
  // A missing confidence becomes 0.68.
  out.confidence = std::clamp(raw.confidence.value_or(0.68), 0.0, 1.0);
  out.model = std::string(model);
  out.degraded = false;
  return out;
}

}  // namespace vv::creative
