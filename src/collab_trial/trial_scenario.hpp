// What a collaboration trial runs on: a three-Zir team, the pool it works in, the kickoff and
// the watch's limits. Supplied as JSON through the environment, else the built-in one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::pool {

inline constexpr const char* kTrialSpecVariable = "TORMALIND_COLLAB_TRIAL_SPEC_JSON";
inline constexpr const char* kTrialKeepVariable = "TORMALIND_COLLAB_TRIAL_KEEP_ARTIFACTS";

// Every key is required (object form), or all values in this order (array form).
struct TrialZirSpec {
  std::string name;
  std::string role;
  std::string icon;
  std::string color;
  std::string system_prompt;
  std::string description;
  uint32_t max_iterations = 0;
  std::string step_name;   // carried, not read by the run
  std::string task_label;  // carried, not read by the run
};
VV_JSON_RECORD(TrialZirSpec);

struct TrialScenario {
  std::string pool_name;
  std::string project_title;
  std::string goal;
  std::string kickoff_phase;
  std::string kickoff_detail;
  std::string kickoff_message;
  std::vector<std::string> workflow;
  std::vector<std::string> success_criteria;
  TrialZirSpec lead;
  TrialZirSpec second;
  TrialZirSpec third;
  uint64_t chain_timeout_secs = 0;
  uint64_t poll_interval_secs = 0;
  uint32_t quiet_polls_needed = 0;
};
VV_JSON_RECORD(TrialScenario);

TrialScenario builtin_trial_scenario();

// `value` is the variable's raw value (absent when unset). Absent, not UTF-8 or blank: the
// built-in scenario; otherwise the whole text is read as one JSON scenario, and a failure is
// "Failed to parse ... as TrialScenario JSON: " + the reader's message.
[[nodiscard]] std::expected<TrialScenario, std::string> parse_trial_scenario(
    std::optional<std::string_view> value);

// parse_trial_scenario over the variable as it is now.
[[nodiscard]] std::expected<TrialScenario, std::string> load_trial_scenario();

// Only the one-character value "1" keeps what a trial made.
bool keep_trial_artifacts(std::optional<std::string_view> value);
bool keep_trial_artifacts_now();

}  // namespace vv::pool
