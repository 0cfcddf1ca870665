/*
 * Asks one throw-away agent turn for extra trigger keywords for an installed skill and writes them
 * into its SKILL.md. start_trigger_enrichment wraps the runtime's transient turn and spawns
 * enrich_skill_triggers detached. That coroutine sends the prompt and waits up to 20 seconds for
 * the answer. It then extracts the JSON array, merges it with the skill's triggers, rereads the
 * file and rewrites its triggers block. A failure at any step is logged as a warning and ends the
 * task before the file is written.
 */
#include "skills/trigger_enrichment.hpp"

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "codex_runtime/transient_turn.hpp"
#include "host/app_handle.hpp"
#include "platform/file_read.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skills_log.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

// Renders the YAML list with a leading newline and no trailing one, escaping double quotes: {ppt,
// a"b} gives a newline, then triggers:, then - "ppt" and - "a\"b" on their own lines, each
// indented by two spaces.
std::string block_of(const std::vector<std::string>& merged) {
  std::string out = "\ntriggers:\n";
  for (size_t i = 0; i < merged.size(); ++i) {
    if (i) out += "\n";
    std::string escaped;
    for (char c : merged[i]) {
      if (c == '"') escaped += '\\';
      escaped += c;
    }
    out += "  - \"" + escaped + "\"";
  }
  return out;
}

}  // namespace

std::string enrichment_prompt(const Skill& skill) {
  const std::string existing =
      skill.triggers.empty() ? "" : "\nExisting triggers: " + util::join(skill.triggers, ", ");
  return "You are a multilingual keyword expert. Given this skill:\nName: " + skill.name +
         "\nDescription: " + skill.description + existing +
         "\n\nGenerate 10-20 trigger keywords in both Chinese and English that a user might say "
         "when they need this skill. Include synonyms, abbreviations, and common phrases. Return "
         "ONLY a JSON array of strings, no explanation, no markdown fences.\nExample: "
         "[\"pptx\",\"PPT\",\"幻灯片\",\"演示文稿\",\"presentation\",\"slideshow\"]";
}

std::expected<std::vector<std::string>, std::string> parse_trigger_answer(std::string_view answer) {
  // Takes the first [ and the last ], so "Sure: ["a","b"]." yields a and b, while two separate
  // arrays in one answer are spanned together and fail to parse.
  const size_t open = answer.find('[');
  if (open == std::string_view::npos) return std::unexpected("No JSON array in response");
  const size_t close = answer.rfind(']');
  if (close == std::string_view::npos || close < open) {
    return std::unexpected("No closing ] in response");
  }
  try {
    auto doc = nlohmann::json::parse(answer.substr(open, close - open + 1));
    return doc.get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to parse trigger JSON: ") + e.what());
  }
}

std::vector<std::string> merge_triggers(const std::vector<std::string>& existing,
                                        const std::vector<std::string>& answer) {
  std::vector<std::string> out = existing;
  std::vector<std::string> lowered;
  // The comparison list holds only the existing triggers, lowered once; existing entries stay
  // first and untrimmed. Example: existing {PPT} and answer {" ppt ", "slides", " "} give {PPT,
  // slides}.
  for (const auto& t : existing) lowered.push_back(utf8::to_lower(t));
  for (const auto& k : answer) {
    const std::string trimmed(utf8::trim_white_space(utf8::to_valid(k)));
    if (trimmed.empty()) continue;
    if (std::ranges::find(lowered, utf8::to_lower(trimmed)) != lowered.end()) continue;
    out.push_back(trimmed);
  }
  return out;
}

std::expected<std::string, std::string> rewrite_triggers(std::string_view text,
                                                         const std::vector<std::string>& merged) {
  const std::string block = block_of(merged);
  std::string out(text);
  // An existing triggers key is replaced; without one, the block goes before the first "\n---\n",
  // and failing that, after "---" fences.
  if (out.find("triggers:") != std::string::npos) {
    // The first "triggers:" at a line start with the "  - " item lines right below it.
    for (size_t at = out.find("triggers:"); at != std::string::npos;
         at = out.find("triggers:", at + 1)) {
      // Skips occurrences that do not start a line, such as an indented key.
      if (at != 0 && out[at - 1] != '\n') continue;
      // 9 is the length of "triggers:". Each following line starting with "  - " belongs to the
      // old list, and end moves to that line's end. So "triggers:\n  - "a"\n---" is cut just
      // before "\n---", and the fence stays.
      size_t end = at + 9;
      while (out.compare(end, 5, "\n  - ") == 0) {
        const size_t next = out.find('\n', end + 5);
        end = next == std::string::npos ? out.size() : next;
      }
      out.replace(at, end - at, block);
      return out;
    }
    return out;
  }
  if (const size_t close = out.find("\n---\n"); close != std::string::npos) {
    // Example: "---\nname: x\n---\nbody" first matches at the closing fence, giving "---\nname:
    // x\n\ntriggers:…" and then "\n---\nbody".
    out.insert(close, "\n" + block);
    return out;
  }
  for (size_t n = 0, at = 0; n < 2; ++n) {
    at = out.find("---", at);
    if (at == std::string::npos) break;
    const std::string with = "---\n" + block;
    out.replace(at, 3, with);
    // at moves past the written text, so the next search cannot meet the fence just inserted.
    at += with.size();
  }
  return out;
}

async::Task<void> enrich_skill_triggers(TransientTurn turn, platform::Clock& clock, Skill skill,
                                        std::filesystem::path path) {
  auto fail = [&](const std::string& why) {
    log::warn(kLogTarget, "Trigger enrichment failed (non-fatal): " + why);
  };
  if (!turn) {
    fail("Codex error: Codex runtime is not initialized");
    co_return;
  }
  auto turn_task = turn(enrichment_prompt(skill), std::string(kEnrichmentInstructions));
  auto limited = platform::with_time_limit(clock, std::chrono::seconds(20), std::move(turn_task));
  auto answer = co_await std::move(limited);
  // An empty outer result is taken as the time limit running out; the inner expected carries the
  // turn's own error.
  if (!answer) {
    fail("Codex trigger enrichment timed out");
    co_return;
  }
  if (!*answer) {
    fail("Codex error: " + answer->error());
    co_return;
  }
  auto keywords = parse_trigger_answer(**answer);
  if (!keywords) {
    fail(keywords.error());
    co_return;
  }
  // With no keywords, the file is neither read nor written.
  if (keywords->empty()) co_return;
  const auto merged = merge_triggers(skill.triggers, *keywords);
  // Reread from disk rather than rebuilt from skill, so the rest of the file keeps its current
  // text.
  auto text = platform::read_file(path);
  if (!text) {
    fail("Failed to read SKILL.md: " + text.error().reason);
    co_return;
  }
  auto rewritten = rewrite_triggers(*text, merged);
  if (!rewritten) {
    fail(rewritten.error());
    co_return;
  }
  if (auto w = write_private_file(path, *rewritten); !w) {
    fail("Failed to write enriched SKILL.md: " + w.error().text());
    co_return;
  }
  log::info(kLogTarget, "Enriched triggers for skill '" + skill.name +
                            "': " + std::to_string(merged.size()) + " keywords");
}

void start_trigger_enrichment(const state::AppState& state, const Skill& skill,
                              const std::filesystem::path& path) {
  host::AppHandle* app = state.app_handle;
  // Without an application handle, nothing starts and nothing is logged.
  if (!app) return;
  TransientTurn turn;
  // Without the managed state, turn stays empty and the task logs the not-initialized failure.
  if (auto shared = app->states().get<state::AppState>()) {
    turn = [shared](
               std::string prompt,
               std::string instructions) -> async::Task<std::expected<std::string, std::string>> {
      // The coroutine reads shared from the closure inside the std::function, which
      // enrich_skill_triggers keeps in its frame while it waits. Instructions go before the prompt
      // here, the reverse of the turn's order.
      auto running = codex_runtime::run_transient_codex_turn(shared, std::move(instructions),
                                                             std::move(prompt));
      auto out = co_await std::move(running);
      if (!out) co_return std::unexpected(std::move(out.error()));
      co_return std::move(out->text);
    };
  }
  // skill and path are copied into the coroutine's by-value parameters, so the detached task keeps
  // them after this call returns.
  async::spawn_detached(app->runtime(), enrich_skill_triggers(turn, app->clock(), skill, path));
}

}  // namespace vv::skills
