// The records of the music-prompt assistant: a reference case of the portal, the brief the
// command prepares, the model's answer as read, and the finished plan the front end receives.
//
// JSON forms come from the record layer; the front end gets every object with its keys in
// ascending byte order (`to_value`). Pure data; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "creative/creative_error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::creative {

// The beats-per-minute range of a composed music prompt.
struct MelvikBpm {
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t recommended = 0;

  bool operator==(const MelvikBpm&) const = default;
};
VV_JSON_RECORD(MelvikBpm);

// A reference case the portal offers; `id` and `title` are required when read.
struct MelvikEvidenceCase {
  std::string id;
  std::string title;
  std::string genre;
  std::string mood;
  std::string instruments;
  std::string bpm_range;

  bool operator==(const MelvikEvidenceCase&) const = default;
};
VV_JSON_RECORD(MelvikEvidenceCase);

// The plan answered to the front end.
struct MelvikMusicPrompt {
  std::string prompt;
  std::string analysis_zh;
  std::vector<std::string> genre;
  std::vector<std::string> mood;
  std::vector<std::string> instruments;
  MelvikBpm bpm;
  uint32_t duration_seconds = 0;
  std::string prompt_zh;
  std::vector<std::string> negative_tags;
  std::vector<std::string> evidence_case_ids;
  double confidence = 0;
  std::vector<std::string> warnings;
  std::string model;
  std::vector<MelvikEvidenceCase> evidence_cases;
  bool degraded = false;

  bool operator==(const MelvikMusicPrompt&) const = default;
};
VV_JSON_RECORD(MelvikMusicPrompt);

// The model's answer as read, before the checks against the brief.
struct RawMelvikPromptResult {
  std::string analysis_zh;
  std::vector<std::string> genre;
  std::vector<std::string> mood;
  std::vector<std::string> instruments;
  MelvikBpm bpm;
  uint32_t duration_seconds = 0;
  std::string suno_prompt_en;
  std::string suno_prompt_zh;
  std::vector<std::string> negative_tags;
  std::vector<std::string> evidence_case_ids;
  std::optional<double> confidence;
  std::vector<std::string> warnings;

  bool operator==(const RawMelvikPromptResult&) const = default;
};
VV_JSON_RECORD(RawMelvikPromptResult);

// The prepared brief (clipped, clamped, with the portal's cases).
struct MelvikPromptInput {
  std::string business_line;
  std::string brand;
  std::string watch_collection;
  std::optional<std::string> watch_style;
  std::optional<std::string> desired_style;
  std::optional<uint32_t> requested_bpm;
  uint32_t duration_seconds = 0;
  std::vector<std::string> campaign_context;
  std::vector<MelvikEvidenceCase> evidence_cases;
};

// {"max","min","recommended"} as integers.
nlohmann::json melvik_bpm_to_value(const MelvikBpm& bpm);
// The case written with all six members.
nlohmann::json evidence_case_to_value(const MelvikEvidenceCase& c);
// The plan's JSON object, keys sorted; a non-finite confidence is written as null.
nlohmann::json music_prompt_to_value(const MelvikMusicPrompt& p);

// Strict readings; the error is the record reader's description.
[[nodiscard]] std::expected<MelvikEvidenceCase, std::string> read_evidence_case(
    const nlohmann::json& v);
[[nodiscard]] std::expected<RawMelvikPromptResult, std::string> read_raw_result(
    const nlohmann::json& v);

}  // namespace vv::creative
