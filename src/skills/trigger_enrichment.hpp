// Trigger enrichment: after a SKILL.md-only installation, one throw-away agent turn is asked
// for further trigger keywords, which are merged into the installed SKILL.md's `triggers`
// block. Runs as a detached task limited to 20 s on the application's clock; every failure is
// only logged.
//
// The agent turn is the agent runtime's transient turn (codex_runtime/transient_turn.hpp), the
// developer instructions handed over as its background context.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "platform/clock.hpp"
#include "skills/skill_md.hpp"
#include "state/app_state.hpp"

namespace vv::skills {

// One throw-away agent turn: (prompt, developer instructions) -> its final text, or an error
// text.
using TransientTurn = std::function<async::Task<std::expected<std::string, std::string>>(
    std::string prompt, std::string instructions)>;

inline constexpr std::string_view kEnrichmentInstructions =
    "Return only the requested JSON array. Do not call tools.";

std::string enrichment_prompt(const Skill& skill);

// The keywords of an answer: the JSON array of strings from its first "[" to its last "]".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_trigger_answer(
    std::string_view answer);

// Existing triggers, then each trimmed answer keyword that is not empty and not an existing
// trigger ignoring case.
std::vector<std::string> merge_triggers(const std::vector<std::string>& existing,
                                        const std::vector<std::string>& answer);

// The SKILL.md text with the merged block written in.
[[nodiscard]] std::expected<std::string, std::string> rewrite_triggers(
    std::string_view text, const std::vector<std::string>& merged);

// The whole enrichment of one installed skill; logs its outcome.
[[nodiscard]] async::Task<void> enrich_skill_triggers(TransientTurn turn, platform::Clock& clock,
                                                      Skill skill, std::filesystem::path path);

// Starts `enrich_skill_triggers` detached over the agent runtime's transient turn, on the
// application's clock.
void start_trigger_enrichment(const state::AppState& state, const Skill& skill,
                              const std::filesystem::path& path);

}  // namespace vv::skills
