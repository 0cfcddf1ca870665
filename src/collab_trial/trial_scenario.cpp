/*
 * Gives the trial's team and pool specs their JSON shape, builds the built-in three-Zir scenario,
 * and turns the spec variable into a scenario or an error text. The two functions that read the
 * environment do so at call time and pass the raw value to parse_trial_scenario and
 * keep_trial_artifacts, which depend only on their argument and so can be checked against given
 * text. An absent, blank or non-UTF-8 spec falls back to the built-in scenario instead of failing;
 * only text that is there and does not read as a scenario is an error.
 */
#include "collab_trial/trial_scenario.hpp"

#include <cstdlib>

#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::pool {

// The json::field entries follow the struct's declared order, which is the order the header gives
// for the array form of a spec.
VV_JSON_SCHEMA(TrialZirSpec, "TrialZirSpec", json::field("name", &TrialZirSpec::name),
               json::field("role", &TrialZirSpec::role), json::field("icon", &TrialZirSpec::icon),
               json::field("color", &TrialZirSpec::color),
               json::field("system_prompt", &TrialZirSpec::system_prompt),
               json::field("description", &TrialZirSpec::description),
               json::field("max_iterations", &TrialZirSpec::max_iterations),
               json::field("step_name", &TrialZirSpec::step_name),
               json::field("task_label", &TrialZirSpec::task_label))

VV_JSON_SCHEMA(TrialScenario, "TrialScenario", json::field("pool_name", &TrialScenario::pool_name),
               json::field("project_title", &TrialScenario::project_title),
               json::field("goal", &TrialScenario::goal),
               json::field("kickoff_phase", &TrialScenario::kickoff_phase),
               json::field("kickoff_detail", &TrialScenario::kickoff_detail),
               json::field("kickoff_message", &TrialScenario::kickoff_message),
               json::field("workflow", &TrialScenario::workflow),
               json::field("success_criteria", &TrialScenario::success_criteria),
               json::field("lead", &TrialScenario::lead),
               json::field("second", &TrialScenario::second),
               json::field("third", &TrialScenario::third),
               json::field("chain_timeout_secs", &TrialScenario::chain_timeout_secs),
               json::field("poll_interval_secs", &TrialScenario::poll_interval_secs),
               json::field("quiet_polls_needed", &TrialScenario::quiet_polls_needed))

TrialScenario builtin_trial_scenario() {
  TrialScenario s;
  s.pool_name = "Collaboration Trial";
  s.project_title = "Collaboration Trial";
  s.goal = "Test multi-agent collaboration by designing and reviewing a simple utility module.";
  s.kickoff_phase = "lead";
  s.kickoff_detail = "Ondrelle starts the collaboration by assigning the first specialist.";
  // The mention names the lead with the same text as lead.name below, so a change to one belongs
  // with a change to the other.
  s.kickoff_message =
      "@!Architect Design a small \"string utility\" module with 3 functions: 1) "
      "reverse_words(s) - reverses word order in a sentence 2) count_vowels(s) - counts vowels "
      "in a string 3) to_title_case(s) - converts a string to title case. Keep the spec "
      "practical: function signatures, parameter descriptions, expected behavior, and edge "
      "cases. Follow your coordination protocol to hand off to Coder when the spec is ready.";
  s.workflow = {
      "Ondrelle assigns the initial design task to Architect.",
      "Architect produces a specification, then hands off implementation to Coder.",
      "Coder implements based on the specification, then hands off to @!Reviewer.",
      "Reviewer requests follow-up work or signals `[ProjectStatus] ready_for_ondrelle_review` "
      "for Ondrelle to assess.",
  };
  s.success_criteria = {
      "Each task builds on the previous agent's output.",
      "Communication flows through the pool chat.",
      "If more work is needed, agents clearly signal `[ProjectStatus] follow_up_needed`.",
      "When the project may be ready for Ondrelle review, an agent signals `[ProjectStatus] "
      "ready_for_ondrelle_review` and the trial records that snapshot.",
  };
  // Positional aggregate initialisation in TrialZirSpec's declared order (name, role, icon, color,
  // system_prompt, description, max_iterations, step_name, task_label); reordering the struct's
  // string fields would shift these values with no compile error.
  s.lead = {"Architect",
            "架构师",
            "🏗️",
            "#7c6af7",
            "You are a software architect collaborating inside a multi-agent project. Your job is "
            "to produce clear, practical technical specifications that help the next specialist "
            "move the work forward. Be concise, structured, and explicit about assumptions, "
            "interfaces, and edge cases. Publish your design in pool_chat, then hand off clearly "
            "with `[ProjectStatus] follow_up_needed` and @!Coder if implementation should "
            "continue. Do not decide that the project is finished yourself.",
            "Architecture, system design, technical specification",
            0,
            "design_spec",
            "Design string utility module spec"};
  s.second = {"Coder",
              "程序员",
              "💻",
              "#45b7d1",
              "You are a software developer collaborating inside a multi-agent project. Given a "
              "specification or concrete handoff, produce a practical implementation summary or "
              "implementation-ready output that helps the project advance. Focus on correctness, "
              "actionable detail, and clear handoff notes. When implementation is ready for "
              "review, hand off to Reviewer with `[ProjectStatus] follow_up_needed` and an "
              "explicit @!mention. If more work is needed first, signal `[ProjectStatus] "
              "follow_up_needed` and @!mention the next actor. Only use `[ProjectStatus] "
              "ready_for_ondrelle_review` after reviewer-level verification is truly complete.",
              "Implementation, coding, development",
              0,
              "implement",
              "Implement string utility module"};
  // The reviewer's prompt demands the exact `[ProjectStatus] ready_for_ondrelle_review` text that
  // the success criteria above name as the snapshot the trial records, so the two texts must stay
  // identical.
  s.third = {"Reviewer",
             "代码审查员",
             "🔍",
             "#26de81",
             "You are a reviewer collaborating inside a multi-agent project. Given prior work, "
             "provide constructive feedback, identify risks, and state clearly whether follow-up "
             "is needed. Be specific and actionable. If more work is needed, signal "
             "`[ProjectStatus] follow_up_needed` and @!mention the responsible specialist. If the "
             "work looks acceptable, you MUST post a project message containing the exact text "
             "`[ProjectStatus] ready_for_ondrelle_review @ondrelle` before completing your review "
             "todo. Do not merely say \"ready for review\" in prose, and do not declare the "
             "project finished yourself.",
             "Review, quality assurance, feedback",
             0,
             "review",
             "Review the implementation"};
  // 900 seconds is fifteen minutes, checked every 5 seconds.
  s.chain_timeout_secs = 900;
  s.poll_interval_secs = 5;
  s.quiet_polls_needed = 2;
  return s;
}

std::expected<TrialScenario, std::string> parse_trial_scenario(
    std::optional<std::string_view> value) {
  // The presence test comes first because the other two tests dereference the value; the UTF-8
  // test precedes trimming. A value of only spaces and newlines gets the built-in scenario, not a
  // parse error.
  if (!value || !utf8::is_valid(*value) || utf8::trim_white_space(*value).empty()) {
    return builtin_trial_scenario();
  }
  // The whole text is read as one scenario; JSON that lacks a required key or has extra parts
  // fails here.
  auto parsed = json::from_text<TrialScenario>(*value);
  if (!parsed) {
    // For example "Failed to parse TORMALIND_COLLAB_TRIAL_SPEC_JSON as TrialScenario JSON: "
    // followed by the reader's own message.
    return std::unexpected(std::string("Failed to parse ") + kTrialSpecVariable +
                           " as TrialScenario JSON: " + parsed.error().to_string());
  }
  return std::move(*parsed);
}

namespace {
// The view points into the environment's storage rather than holding a copy, so each caller uses
// it at once.
std::optional<std::string_view> variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}
}  // namespace

std::expected<TrialScenario, std::string> load_trial_scenario() {
  return parse_trial_scenario(variable(kTrialSpecVariable));
}

bool keep_trial_artifacts(std::optional<std::string_view> value) {
  // An absent value compares unequal to "1", as do "true", "yes" and "1 "; only the exact
  // one-character text keeps the artifacts.
  return value == "1";
}

bool keep_trial_artifacts_now() {
  return keep_trial_artifacts(variable(kTrialKeepVariable));
}

}  // namespace vv::pool
