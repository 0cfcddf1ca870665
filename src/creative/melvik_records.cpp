/*
 * Binds the record types to their JSON key names through the record layer and wraps its writers
 * and readers. Each VV_JSON_SCHEMA maps every member to one key. Fields marked kDefault may be
 * missing when read and then keep their default value; the other fields must be present. The read_
 * functions turn the reader's error into its text description.
 */
#include "creative/melvik_records.hpp"

#include <cmath>

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::creative {

// clang-format off
VV_JSON_SCHEMA(MelvikBpm, "MelvikBpm",
    json::field("min", &MelvikBpm::min),
    json::field("max", &MelvikBpm::max),
    json::field("recommended", &MelvikBpm::recommended))

VV_JSON_SCHEMA(MelvikEvidenceCase, "MelvikEvidenceCase",
    json::field("id", &MelvikEvidenceCase::id),
    json::field("title", &MelvikEvidenceCase::title),
    json::field("genre", &MelvikEvidenceCase::genre, json::kDefault),
    json::field("mood", &MelvikEvidenceCase::mood, json::kDefault),
    json::field("instruments", &MelvikEvidenceCase::instruments, json::kDefault),
    json::field("bpmRange", &MelvikEvidenceCase::bpm_range, json::kDefault))

VV_JSON_SCHEMA(MelvikMusicPrompt, "MelvikMusicPrompt",
    json::field("prompt", &MelvikMusicPrompt::prompt),
    json::field("analysisZh", &MelvikMusicPrompt::analysis_zh),
    json::field("genre", &MelvikMusicPrompt::genre),
    json::field("mood", &MelvikMusicPrompt::mood),
    json::field("instruments", &MelvikMusicPrompt::instruments),
    json::field("bpm", &MelvikMusicPrompt::bpm),
    json::field("durationSeconds", &MelvikMusicPrompt::duration_seconds),
    json::field("promptZh", &MelvikMusicPrompt::prompt_zh),
    json::field("negativeTags", &MelvikMusicPrompt::negative_tags),
    json::field("evidenceCaseIds", &MelvikMusicPrompt::evidence_case_ids),
    json::field("confidence", &MelvikMusicPrompt::confidence),
    json::field("warnings", &MelvikMusicPrompt::warnings),
    json::field("model", &MelvikMusicPrompt::model),
    json::field("evidenceCases", &MelvikMusicPrompt::evidence_cases),
    json::field("degraded", &MelvikMusicPrompt::degraded))

VV_JSON_SCHEMA(RawMelvikPromptResult, "RawMelvikPromptResult",
    json::field("analysisZh", &RawMelvikPromptResult::analysis_zh),
    json::field("genre", &RawMelvikPromptResult::genre),
    json::field("mood", &RawMelvikPromptResult::mood),
    json::field("instruments", &RawMelvikPromptResult::instruments),
    json::field("bpm", &RawMelvikPromptResult::bpm),
    json::field("durationSeconds", &RawMelvikPromptResult::duration_seconds),
    json::field("sunoPromptEn", &RawMelvikPromptResult::suno_prompt_en),
    json::field("sunoPromptZh", &RawMelvikPromptResult::suno_prompt_zh),
    json::field("negativeTags", &RawMelvikPromptResult::negative_tags, json::kDefault),
    json::field("evidenceCaseIds", &RawMelvikPromptResult::evidence_case_ids, json::kDefault),
    json::field("confidence", &RawMelvikPromptResult::confidence),
    json::field("warnings", &RawMelvikPromptResult::warnings, json::kDefault))
// clang-format on

nlohmann::json melvik_bpm_to_value(const MelvikBpm& bpm) {
  return json::to_value(bpm);
}

nlohmann::json evidence_case_to_value(const MelvikEvidenceCase& c) {
  return json::to_value(c);
}

nlohmann::json music_prompt_to_value(const MelvikMusicPrompt& p) {
  nlohmann::json out = json::to_value(p);
  // NaN and infinity have no JSON form, so the value itself holds null rather than a non-finite
  // number.
  if (!std::isfinite(p.confidence)) out["confidence"] = nullptr;
  return out;
}

std::expected<MelvikEvidenceCase, std::string> read_evidence_case(const nlohmann::json& v) {
  auto r = json::from_value<MelvikEvidenceCase>(v);
  // Only the description text survives; the structured error is dropped.
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::expected<RawMelvikPromptResult, std::string> read_raw_result(const nlohmann::json& v) {
  auto r = json::from_value<RawMelvikPromptResult>(v);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace vv::creative
