/*
 * Runs one scripted collaboration trial from start to clean-up. It loads a scenario, then in one
 * transaction creates three trial Kois under marked names, a pool with its org spec and
 * introduction, and an open-trial record. It posts and dispatches the kickoff mention. A `Watch`
 * then polls the database once per interval until a stop rule holds or the chain times out, posts
 * a snapshot, and keeps or removes what the trial made. Progress events carry the pool id through
 * `PoolIdCell` once it is set. `remove_unfinished_trials` uses the open-trial records to remove
 * what an interrupted trial left behind.
 */
#include "collab_trial/collab_trial.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "collab_trial/trial_scenario.hpp"
#include "host/app_handle.hpp"
#include "pool/coordinator/project_digest.hpp"
#include "pool/mentions.hpp"
#include "pool/zir_roster.hpp"
#include "state/app_state.hpp"
#include "store/open_trial_store.hpp"
#include "store/pool_lifecycle_store.hpp"
#include "store/query.hpp"
#include "store/records/pool_row_json.hpp"
#include "store/session_store.hpp"
#include "store/zir_change_store.hpp"
#include "store/zir_store.hpp"
#include "util/event_sink.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::pool {

VV_JSON_SCHEMA(TrialStep, "TrialStep", json::field("name", &TrialStep::name),
               json::field("zir_name", &TrialStep::zir_name), json::field("task", &TrialStep::task),
               json::field("success", &TrialStep::success),
               json::field("reply_preview", &TrialStep::reply_preview),
               json::field("reply_preview_key", &TrialStep::reply_preview_key),
               json::field("reply_preview_params", &TrialStep::reply_preview_params),
               json::field("duration_ms", &TrialStep::duration_ms))

VV_JSON_SCHEMA(TrialErrorParams, "TrialErrorParams",
               json::field("subject", &TrialErrorParams::subject))

VV_JSON_SCHEMA(TrialResult, "TrialResult", json::field("phase", &TrialResult::phase),
               json::field("pool_id", &TrialResult::pool_id),
               json::field("zir_ids", &TrialResult::zir_ids),
               json::field("steps", &TrialResult::steps),
               json::field("completed", &TrialResult::completed),
               json::field("error", &TrialResult::error),
               json::field("error_key", &TrialResult::error_key),
               json::field("error_params", &TrialResult::error_params))

namespace {

constexpr std::string_view kTarget = "ondrelle_tormalind_lib::commands::chat::collab_trial";
// Each poll reads one page of at most this many pool messages from offset 0, and only that page
// feeds the digest, the quiet count and the observed steps.
constexpr int64_t kPollMessages = 500;

using Clock = std::chrono::steady_clock;

// The pool id the progress events carry, empty until the pool exists.
class PoolIdCell {
 public:
  // The cell is guarded by a mutex, so the id can be set while another holder reads it for an
  // event.
  void set(std::string id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  // Mutable so that `get()` can lock while staying const.
  mutable std::mutex mutex_;
  std::string id_;
};

// Emits nothing when the state has no app handle. The emit result is discarded, so a failed event
// never stops the trial.
void emit_trial_progress(const state::AppState& state, const PoolIdCell& cell,
                         std::string_view phase, std::string_view detail) {
  if (!state.app_handle) return;
  nlohmann::ordered_json payload{{"phase", phase}, {"detail", detail}};
  // The `pool_id` key is added only once the cell holds an id, so events sent during set-up carry
  // just the phase and detail.
  if (std::string id = cell.get(); !id.empty()) payload["pool_id"] = id;
  (void)state.app_handle->events().emit_text(
      "collab_trial_progress",
      payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Steps built here leave the preview's key and params empty; only the plain preview text is
// filled.
void push_trial_step(std::vector<TrialStep>& steps, std::string name, std::string zir_name,
                     std::string task, bool success, std::string reply_preview,
                     uint64_t duration_ms) {
  steps.push_back({std::move(name), std::move(zir_name), std::move(task), success,
                   std::move(reply_preview), std::nullopt, std::nullopt, duration_ms});
}

// Numbers from 1: {"plan", "build"} becomes {"1. plan", "2. build"}.
std::vector<std::string> numbered_lines(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (size_t i = 0; i < items.size(); ++i) out.push_back(std::to_string(i + 1) + ". " + items[i]);
  return out;
}

std::vector<std::string> bulleted_lines(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back("- " + item);
  return out;
}

// Letters, digits, '_' and '-' count as part of a name, so a role only matches where it is not
// part of a longer word on either side.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// Every whole-word role name in `text` becomes the name of the trial's Zir for that role
// (longest role name first), so that a hand-off the trial's texts ask for ("@!Coder") names the
// trial's own Zir, never a namesake the user keeps.
std::string name_trial_kois(std::string_view text, const std::vector<const TrialZirSpec*>& specs,
                            const std::vector<std::string>& names) {
  // Longest first matters when one role name begins another and the text after the shorter one is
  // not a name character. For roles "Lead" and "Lead Dev" in the text "Lead Dev", "Lead" would
  // match first and stop at the space; sorting longest first picks "Lead Dev". The stable sort
  // keeps spec order between equal lengths.
  std::vector<size_t> longest_first;
  for (size_t i = 0; i < specs.size(); ++i) longest_first.push_back(i);
  std::stable_sort(longest_first.begin(), longest_first.end(), [&](size_t a, size_t b) {
    return specs[a]->name.size() > specs[b]->name.size();
  });
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    bool named = false;
    // A match may only start at the text's beginning or after a non-name character. In "@!Coder,
    // go", position 2 follows '!', "Coder" matches, and ',' ends it, giving
    // "@!Coder-trial-1a2b3c4d, go".
    if (at == 0 || !is_name_char(text[at - 1])) {
      for (size_t i : longest_first) {
        const std::string& role = specs[i]->name;
        // An empty role name is skipped, since it would match at every position.
        if (role.empty() || text.substr(at, role.size()) != role) continue;
        const size_t end = at + role.size();
        if (end < text.size() && is_name_char(text[end])) continue;
        out += names[i];
        at = end;
        named = true;
        break;
      }
    }
    // Characters outside any match are copied unchanged, one at a time. `names[i]` must exist for
    // every spec index.
    if (!named) out += text[at++];
  }
  return out;
}

// Each line is rewritten on its own, so a role name is never matched across two lines.
std::vector<std::string> name_trial_kois(const std::vector<std::string>& lines,
                                         const std::vector<const TrialZirSpec*>& specs,
                                         const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(name_trial_kois(line, specs, names));
  return out;
}

// The texts name each trial Zir by its stored name (its role's name with the trial's mark).
std::string org_spec_text(const TrialScenario& s, const std::vector<const TrialZirSpec*>& specs,
                          const std::vector<store::Zir>& team) {
  // `team` holds the stored Kois in spec order, so `team[i].name` is the marked name that
  // `names[i]` also carries. The loop reads exactly three entries, so both `specs` and `team` need
  // at least three.
  std::vector<std::string> names;
  for (const auto& zir : team) names.push_back(zir.name);
  std::string out = "## Project: " + s.project_title + "\n\n### Goal\n" + s.goal + "\n\n### Team";
  for (size_t i = 0; i < 3; ++i) {
    out += "\n- **" + team[i].name + "** (" + team[i].role +
           "): " + name_trial_kois(specs[i]->description, specs, names);
  }
  out += "\n\n### Workflow\n" +
         util::join(numbered_lines(name_trial_kois(s.workflow, specs, names)), "\n");
  out += "\n\n### Success Criteria\n" +
         util::join(bulleted_lines(name_trial_kois(s.success_criteria, specs, names)), "\n");
  return out;
}

// Reads `team[0]` to `team[2]` directly, so the team must have at least three Kois. The workflow
// line lists them in spec order: lead, second, third.
std::string introduction_text(const TrialScenario& s, const std::vector<store::Zir>& team) {
  return "🚀 **" + s.project_title + " started**\n\nTeam: " + team[0].icon + " " + team[0].name +
         ", " + team[1].icon + " " + team[1].name + ", " + team[2].icon + " " + team[2].name +
         "\nGoal: " + s.goal + "\n\nWorkflow: " + team[0].name + " → " + team[1].name + " → " +
         team[2].name;
}

// Each "@!" + a trial Zir's name becomes "@!" + its id, so that the dispatch hands the work to
// exactly that Zir.
std::string mentions_by_id(std::string text, const std::vector<store::Zir>& team) {
  // Longest names are replaced first. The replacement writes "@!\x01" + id, and the marker byte
  // after "@!" keeps any shorter name, or a name found inside an inserted id, from matching the
  // already replaced text. For names "Ann" and "Anna", "@!Anna" becomes "@!\x01<Anna's id>", and
  // "@!Ann" no longer finds a match there.
  std::vector<size_t> longest_first;
  for (size_t i = 0; i < team.size(); ++i) longest_first.push_back(i);
  std::stable_sort(longest_first.begin(), longest_first.end(),
                   [&](size_t a, size_t b) { return team[a].name.size() > team[b].name.size(); });
  for (size_t i : longest_first) {
    text = util::replace_all(std::move(text), "@!" + team[i].name, "@!\x01" + team[i].id);
  }
  // Once every name is replaced, the marker is stripped, leaving "@!" + id.
  return util::replace_all(std::move(text), "@!\x01", "@!");
}

// A trial Zir is stored under its role's name with the trial's mark appended, so that no name a
// user mentions ("@!Coder") ever resolves to it, or becomes ambiguous, while the trial runs.
// Its prompt names the trial's Kois the same way.
CreateZirInput zir_input(const TrialZirSpec& spec, const std::string& name,
                         const std::vector<const TrialZirSpec*>& specs,
                         const std::vector<std::string>& names) {
  // The prompt and description go through the same rewrite, so a Zir's own instructions name its
  // trial colleagues by their marked names.
  return {name,
          spec.role,
          spec.icon,
          spec.color,
          name_trial_kois(spec.system_prompt, specs, names),
          name_trial_kois(spec.description, specs, names),
          std::nullopt,
          spec.max_iterations,
          0};
}

// The trial is done with: its open-trial record goes. A failure leaves the record, and the
// next start removes what it names.
void forget_open_trial(store::Connection& conn, const std::string& pool_id) {
  // A failure is only logged. Callers go on, and the record stays for `remove_unfinished_trials`
  // at the next start.
  if (auto forgotten = store::db_forget_open_trial(conn, pool_id); !forgotten) {
    log::warn(kTarget, "[Trial] Could not forget the open trial of pool " + pool_id + ": " +
                           forgotten.error().text());
  }
}

// Removes what the trial made: its runs are flagged to stop, then the pool's todos and the pool
// (with its chat and sessions), then the trial's own Kois.
async::Task<void> remove_trial_artifacts(std::shared_ptr<state::AppState> state,
                                         std::string pool_id, std::vector<store::Zir> kois) {
  // Runs are cancelled only when a pool exists, since each cancel names the Zir together with the
  // pool. Cancel results are discarded.
  if (!pool_id.empty()) {
    for (const auto& zir : kois) (void)co_await state->running_tasks->cancel_zir(zir.id, pool_id);
  }
  // Set when the pool itself could not be deleted. This blocks forgetting the record, so the next
  // start tries again.
  bool pool_left = false;
  if (!pool_id.empty()) {
    // The database lock is held only for this block. Each Zir removal below takes it afresh, so
    // other tasks can use the connection in between.
    auto conn = co_await state->db->lock();
    auto removed = store::db_delete_pool_todos(*conn, pool_id);
    if (!removed) {
      log::warn(kTarget, "[Trial] Could not delete the todos of trial pool " + pool_id + ": " +
                             removed.error().text());
    } else if (*removed > 0) {
      log::info(kTarget, "[Trial] Cleaned up " + std::to_string(*removed) + " trial todos");
    }
    if (auto gone = store::db_delete_pool_session(*conn, pool_id); !gone) {
      pool_left = true;
      log::warn(kTarget,
                "[Trial] Could not delete trial pool " + pool_id + ": " + gone.error().text());
    }
    log::info(kTarget, "[Trial] Deleted trial pool " + pool_id);
  }
  std::set<std::string> done;
  bool all_gone = !pool_left;
  for (const auto& zir : kois) {
    // A Zir id listed twice is removed once.
    if (!done.insert(zir.id).second) continue;
    auto conn = co_await state->db->lock();
    if (auto gone = store::db_delete_zir_rows(*conn, zir.id); !gone) {
      all_gone = false;
      log::warn(kTarget, "[Trial] Could not remove trial Zir " + zir.name + " (" + zir.id +
                             "): " + gone.error().text());
    } else {
      log::info(kTarget, "[Trial] Removed trial Zir " + zir.name + " (" + zir.id + ")");
    }
  }
  // What could not be removed now is left to the next start.
  if (all_gone && !pool_id.empty()) {
    auto conn = co_await state->db->lock();
    forget_open_trial(*conn, pool_id);
  }
}

// Keeps or removes what the trial made, as the switch says.
async::Task<void> finish_artifacts(std::shared_ptr<state::AppState> state, std::string pool_id,
                                   std::vector<store::Zir> kois) {
  // Even when the artifacts are kept, the open-trial record is forgotten. Otherwise the next
  // start's clean-up would delete the pool and Kois that were deliberately kept.
  if (keep_trial_artifacts_now()) {
    log::info(kTarget, "[Trial] Keeping artifacts for inspection: pool=" + pool_id +
                           " remains active; todos remain available");
    std::string names;
    for (const auto& zir : kois) {
      names += (names.empty() ? "" : ", ") + zir.name + " (" + zir.id + ")";
    }
    if (!names.empty()) log::info(kTarget, "[Trial] Keeping trial Kois: " + names);
    // The trial ended: what it made stays, as asked.
    auto conn = co_await state->db->lock();
    forget_open_trial(*conn, pool_id);
    co_return;
  }
  co_await remove_trial_artifacts(std::move(state), std::move(pool_id), std::move(kois));
}

// A read of the watch that fails counts as an empty or negative answer; the poll goes on.
void warn_read(std::string_view what, const store::StoreError& error) {
  log::warn(kTarget, "[Trial] Could not read " + std::string(what) + ": " + error.text());
}

bool yes_or_warn(const store::StoreResult<bool>& answer, std::string_view what) {
  if (answer) return *answer;
  warn_read(what, answer.error());
  return false;
}

// Maps the event types that become observed steps to their step text. Any other type, including
// `coordination_signal`, yields no step.
std::optional<std::string_view> observed_task(std::string_view event_type) {
  static constexpr std::pair<std::string_view, std::string_view> kTasks[] = {
      {"task_failed", "A pool todo failed"},
      {"task_claimed", "Claimed a pool todo"},
      {"task_assigned", "A pool todo was assigned"},
      {"task_progress", "Reported task progress"},
      {"task_completed", "Completed a pool todo"},
      {"protocol_warning", "Protocol anomaly observed"},
  };
  for (const auto& [type, task] : kTasks) {
    if (type == event_type) return task;
  }
  return std::nullopt;
}

// `preview()` and the closing step show this assessment when the chain times out before any poll
// has run.
ProjectStateDigest first_digest() {
  ProjectStateDigest d;
  d.assessment = "No assessment yet.";
  return d;
}

// The watch: one poll per interval until a stop rule holds or the chain times out; then the
// closing step, the snapshot line and the clean-up.
struct Watch {
  // `scenario`, `team`, `cell` and `result` are references to locals of `run_collaboration_trial`,
  // which awaits `run()` before those locals go.
  std::shared_ptr<state::AppState> state;
  const TrialScenario& scenario;
  const std::vector<store::Zir>& team;
  const PoolIdCell& cell;
  TrialResult& result;
  // Taken just after the kickoff message is posted, before dispatch. Every step's duration is the
  // time since then.
  Clock::time_point started;

  // The status line last emitted. A poll emits a "chain" event only when its line differs.
  std::string last_line{};
  // Ids of messages already turned into steps. Each poll rereads the same page, so without this
  // set every poll would append the same events again.
  std::set<int64_t> seen{};
  int64_t newest_seen = 0;
  // Counts consecutive polls in which the newest message id did not grow. It resets to zero on any
  // newer message and stops at the type's maximum instead of wrapping.
  uint32_t quiet = 0;
  ProjectStateDigest digest = first_digest();
  // Filled by whichever stop rule ends the watch, and read by `snapshot_text()` and the closing
  // log line.
  std::string stop_reason{};
  std::string detail{};

  uint64_t elapsed_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  }

  // With attention reasons, the preview reads "<assessment> | attention: a; b".
  std::string preview() const {
    if (digest.attention.empty()) return digest.assessment;
    return digest.assessment + " | attention: " + util::join(digest.attention, "; ");
  }

  // Stop steps are recorded as unsuccessful "system" steps carrying the current preview, whatever
  // the rule.
  void stop_step(std::string name, std::string task) {
    push_trial_step(result.steps, std::move(name), "system", std::move(task), false, preview(),
                    elapsed_ms());
  }

  // Sleeps before each poll, so the first poll comes one interval after the call. The timeout is
  // checked before polling. With a 5 s interval and a 60 s timeout, polls run at about 5 s, 10 s
  // and so on, until a wake-up after 60 s breaks out without polling. `finish()` runs after either
  // exit.
  async::Task<void> run() {
    const auto timeout = std::chrono::seconds(scenario.chain_timeout_secs);
    const auto interval = std::chrono::seconds(scenario.poll_interval_secs);
    for (;;) {
      co_await async::sleep_for(interval);
      if (Clock::now() - started > timeout) {
        log::warn(kTarget, "[Trial] Chain timed out after " +
                               std::to_string(scenario.chain_timeout_secs) + "s");
        emit_trial_progress(*state, cell, "timeout",
                            "Trial reached the configured timeout boundary. Review the pool "
                            "snapshot for current project state.");
        stop_reason = "timeout";
        detail = "Collaboration reached the configured timeout boundary before a final snapshot.";
        break;
      }
      if (co_await poll()) break;
    }
    co_await finish();
  }

  // One poll; true when a stop rule holds.
  async::Task<bool> poll() {
    std::vector<store::PoolMessage> messages;
    std::vector<store::ZirTodo> todos;
    std::vector<std::string> statuses;
    std::vector<bool> checkpoints;
    {
      auto conn = co_await state->db->lock();
      // A failed read leaves `messages` empty. The newest id then counts as 0, so that poll also
      // counts toward `quiet`.
      if (auto page = store::db_list_pool_messages_page(*conn, result.pool_id, kPollMessages, 0)) {
        messages = std::move(*page);
      } else {
        warn_read("the chat of pool " + result.pool_id, page.error());
      }
      if (auto all = store::db_list_zir_todos(*conn, std::nullopt)) {
        for (auto& t : *all) {
          if (t.pool_session_id == result.pool_id) todos.push_back(std::move(t));
        }
      } else {
        warn_read("the todos", all.error());
      }
      std::vector<std::string> stored;
      for (const auto& zir : team) {
        auto found = store::db_find_zir(*conn, zir.id);
        if (!found) warn_read("trial Zir " + zir.id, found.error());
        // A Zir whose row cannot be read or is not found shows as "unknown", which blocks the
        // all-idle rule.
        stored.push_back(found && *found ? (*found)->status : "unknown");
      }
      for (const auto& zir : team) {
        // One checkpoint check per trial Zir, using the session id of that Zir in this pool.
        // `stored`, `checkpoints` and `statuses` all follow `team`'s order.
        const std::string session = state::zir_session_id(zir.id, result.pool_id);
        checkpoints.push_back(yes_or_warn(store::db_has_running_checkpoint(*conn, session),
                                          "the checkpoints of " + session));
      }
      for (size_t i = 0; i < team.size(); ++i) {
        const bool busy =
            checkpoints[i] || yes_or_warn(store::db_zir_has_in_progress_todo(*conn, team[i].id),
                                          "the todos of trial Zir " + team[i].id);
        statuses.push_back(busy ? "busy" : stored[i]);
      }
    }
    digest = project_state_digest(messages, todos);

    uint64_t coordination = 0;
    for (const auto& m : messages) coordination += m.event_type == "coordination_signal" ? 1 : 0;
    std::string line;
    // Builds a line such as "A: idle | B: busy | C: idle | checkpoints: [false, true, false] |
    // pool_messages: 12 | ...".
    for (size_t i = 0; i < team.size(); ++i) line += team[i].name + ": " + statuses[i] + " | ";
    line += "checkpoints: [";
    for (size_t i = 0; i < checkpoints.size(); ++i) {
      line += (i ? ", " : "") + std::string(checkpoints[i] ? "true" : "false");
    }
    line += "] | pool_messages: " + std::to_string(messages.size()) +
            " | coordination_signals: " + std::to_string(coordination) +
            " | active_todos: " + std::to_string(digest.active_todos) +
            " | blocked: " + std::to_string(digest.blocked_todos) +
            " | follow_up: " + std::to_string(digest.follow_up_signals) +
            " | ready: " + std::to_string(digest.ready_signals) +
            " | handoff_to_ondrelle: " + std::to_string(digest.coordinator_handoffs);
    if (line != last_line) {
      emit_trial_progress(*state, cell, "chain", line);
      last_line = std::move(line);
    }

    // The id of the page's last message is compared with the highest seen so far. If the last poll
    // saw up to 40 and this one again ends at 40, `quiet` becomes 1.
    const int64_t newest = messages.empty() ? 0 : messages.back().id;
    if (newest > newest_seen) {
      newest_seen = newest;
      quiet = 0;
    } else if (quiet < std::numeric_limits<uint32_t>::max()) {
      ++quiet;
    }

    // Only event types `observed_task` knows become steps. They must come from a trial Zir, except
    // `protocol_warning`, which is recorded as "system" whatever its sender.
    for (const auto& m : messages) {
      if (!m.event_type) continue;
      auto task = observed_task(*m.event_type);
      if (!task) continue;
      const bool warning = *m.event_type == "protocol_warning";
      const store::Zir* sender = nullptr;
      for (const auto& zir : team) {
        if (zir.id == m.sender_id) sender = &zir;
      }
      if ((!sender && !warning) || seen.contains(m.id)) continue;
      seen.insert(m.id);
      // Warnings and `task_failed` events are marked unsuccessful. The preview keeps at most 200
      // Unicode scalars of the message.
      const bool failed = warning || *m.event_type == "task_failed";
      push_trial_step(result.steps, *m.event_type, warning || !sender ? "system" : sender->name,
                      std::string(*task), !failed, std::string(utf8::take_scalars(m.content, 200)),
                      elapsed_ms());
    }

    // The stop rules are tried in order: escalation to a human, then ready for review, then an
    // all-idle settled state. The first two need only enough quiet polls.
    const bool quiet_enough = quiet >= scenario.quiet_polls_needed;
    if (quiet_enough && digest.decision == ProjectDecision::kEscalateToHuman) {
      stop_step("escalate_to_human", "Record human-escalation snapshot");
      stop_reason = "escalate_to_human";
      detail =
          "The trial reached a state that should be stopped and handed to the user for a human "
          "decision. " +
          digest.assessment;
      co_return true;
    }
    if (quiet_enough && digest.decision == ProjectDecision::kReadyForCoordinatorReview) {
      // This phase lasts only until `finish()`, which sets the phase to "completed".
      result.phase = "ondrelle_review";
      emit_trial_progress(*state, cell, "ondrelle_review", digest.assessment);
      stop_reason = "ready_for_ondrelle_review";
      detail = digest.assessment;
      co_return true;
    }
    // Every status must be exactly "idle"; "busy" or "unknown" keeps the watch going.
    const bool all_idle = std::all_of(statuses.begin(), statuses.end(),
                                      [](const std::string& s) { return s == "idle"; });
    if (all_idle && quiet_enough && digest.active_todos == 0 && digest.blocked_todos == 0) {
      if (digest.decision == ProjectDecision::kSupervisorDecisionRequired) {
        stop_step("supervisor_decision_required", "Record supervisor-decision snapshot");
        stop_reason = "supervisor_decision_required";
        detail =
            "Worker-visible work reached a locally terminal snapshot, but the next global "
            "decision belongs to Ondrelle. " +
            digest.assessment;
      } else {
        stop_step("idle_snapshot", "Record idle trial snapshot");
        stop_reason = "idle_quiet_snapshot";
        detail = "All trial agents became idle without reaching a final Ondrelle-review handoff. " +
                 digest.assessment;
      }
      co_return true;
    }
    co_return false;
  }

  // `finish()` sets `completed` before calling this, so the icon shows whether a ready-for-review
  // state was reached. One line is written per recorded step, and the durations are summed into
  // the total.
  std::string snapshot_text() const {
    std::string out = std::string(result.completed ? "✅" : "⏸️") +
                      " **Collaboration Trial Snapshot**\n\nStop reason: `" + stop_reason + "`\n" +
                      detail + "\n\nObserved events:\n";
    uint64_t total = 0;
    uint64_t coordination = 0;
    for (const auto& s : result.steps) {
      out += "- " + std::string(s.success ? "✅" : "❌") + " **" + s.zir_name + "** [" + s.name +
             "]: " + s.task + " (" + std::to_string(s.duration_ms) + "ms)\n";
      total += s.duration_ms;
      coordination += s.name == "coordination_signal" ? 1 : 0;
    }
    out += "\nCurrent assessment: " + digest.assessment + "\nAttention reasons: " +
           (digest.attention.empty() ? std::string("(none)") : util::join(digest.attention, "; ")) +
           "\n\nRecoverable todos: active=" + std::to_string(digest.active_todos) +
           ", blocked=" + std::to_string(digest.blocked_todos) +
           ", needs_review=" + std::to_string(digest.review_todos) +
           "\nContext-quality metrics: observations=" + std::to_string(result.steps.size()) +
           ", coordination_events=" + std::to_string(coordination) +
           ", ready_signals=" + std::to_string(digest.ready_signals) +
           ", follow_up_signals=" + std::to_string(digest.follow_up_signals) +
           ", task_failed_events=" + std::to_string(digest.task_failed_events) +
           "\n\nTotal time: " + std::to_string(total) + "ms";
    return out;
  }

  // The closing step and `completed` both follow the last digest's decision. Every stop other than
  // ready for review ends with `completed` false.
  async::Task<void> finish() {
    const bool ready = digest.decision == ProjectDecision::kReadyForCoordinatorReview;
    push_trial_step(result.steps, "ondrelle_assess", "Ondrelle",
                    "Observe whether the project reached a ready-for-review snapshot", ready,
                    digest.assessment, elapsed_ms());
    result.phase = "completed";
    result.completed = ready;
    {
      // The snapshot is posted as a pool message from "ondrelle". A failure is only logged, and
      // the trial still finishes.
      auto conn = co_await state->db->lock();
      auto posted =
          store::db_insert_pool_message(*conn, result.pool_id, "ondrelle", snapshot_text(), "text",
                                        "{}", std::nullopt, std::nullopt, std::nullopt);
      if (!posted) {
        log::warn(kTarget, "[Trial] Could not post the snapshot into pool " + result.pool_id +
                               ": " + posted.error().text());
      }
    }
    emit_trial_progress(*state, cell, "done",
                        ready ? "Trial observed a ready-for-review snapshot."
                              : "Trial stopped at a recoverable snapshot. Review the pool for "
                                "current state.");
    size_t ok = 0;
    for (const auto& s : result.steps) ok += s.success ? 1 : 0;
    log::info(kTarget, "=== Collaboration Trial snapshot stop_reason=" + stop_reason + " (" +
                           std::to_string(ok) + "/" + std::to_string(result.steps.size()) +
                           " observations marked ok) ===");
    // Runs last, so when the artifacts are removed, the pool and the snapshot just posted into it
    // go with them.
    co_await finish_artifacts(state, result.pool_id, team);
  }
};

}  // namespace

store::StoreResult<uint32_t> remove_unfinished_trials(store::Connection& conn) {
  auto open = store::db_open_trials(conn);
  if (!open) return std::unexpected(std::move(open.error()));
  uint32_t cleaned = 0;
  for (const auto& trial : *open) {
    // Step by step (the pool's deletion is no transaction of its own to nest); the record goes
    // last, so what a failure leaves is tried again at the next start.
    auto removed = [&]() -> store::StoreResult<void> {
      if (!trial.pool_id.empty()) {
        auto todos = store::db_delete_pool_todos(conn, trial.pool_id);
        if (!todos) return std::unexpected(std::move(todos.error()));
        if (auto gone = store::db_delete_pool_session(conn, trial.pool_id); !gone) return gone;
      }
      for (const auto& id : trial.zir_ids) {
        if (auto gone = store::db_delete_zir_rows(conn, id); !gone) return gone;
      }
      // The record is forgotten under its `key_pool_id`, which is read separately from the
      // `pool_id` used for the deletions above.
      return store::db_forget_open_trial(conn, trial.key_pool_id);
    }();
    if (!removed) return std::unexpected(std::move(removed.error()));
    log::info(kTarget, "[Trial] Removed what an unfinished trial left: pool=" + trial.pool_id +
                           ", " + std::to_string(trial.zir_ids.size()) + " Kois");
    // Counts only trials whose every step, the record's removal included, succeeded.
    ++cleaned;
  }
  return cleaned;
}

async::Task<std::expected<TrialResult, PoolError>> run_collaboration_trial(
    std::shared_ptr<state::AppState> state) {
  // A scenario that fails to load ends the trial before anything is created or emitted.
  auto loaded = load_trial_scenario();
  if (!loaded) co_return std::unexpected(PoolError(loaded.error()));
  const TrialScenario scenario = std::move(*loaded);

  log::info(kTarget, "=== Collaboration Trial: starting title=" + scenario.project_title + " ===");
  TrialResult result;
  PoolIdCell cell;
  emit_trial_progress(*state, cell, "setup",
                      "Checking required Zir roles and creating missing ones...");

  // Set-up under one hold of the lock and in one transaction: a failure, or the program's end
  // in the middle of it, leaves nothing. The open-trial record commits with it.
  std::vector<store::Zir> team;
  std::string pool_id;
  std::optional<PoolError> failure;
  // Spec order is lead, second, third. `names`, `team` and every index into them follow this
  // order.
  const std::vector<const TrialZirSpec*> specs = {&scenario.lead, &scenario.second,
                                                  &scenario.third};
  // Eight characters of a fresh UUID mark this run. Role "Coder" becomes, for example,
  // "Coder-trial-1a2b3c4d", so names differ between runs.
  const std::string mark = new_uuid_v4().substr(0, 8);
  std::vector<std::string> names;
  for (const TrialZirSpec* spec : specs) names.push_back(spec->name + "-trial-" + mark);
  // The kickoff text is rewritten once, outside the transaction. The same text is then posted and,
  // with ids in place of names, dispatched.
  const std::string kickoff_text = name_trial_kois(scenario.kickoff_message, specs, names);
  {
    auto conn = co_await state->db->lock();
    auto made = store::with_transaction(*conn, [&]() -> store::StoreResult<void> {
      // Keeps the `PoolError` for the caller and returns a `StoreError` carrying its text, so the
      // transaction sees a failure and none of the set-up is kept.
      const auto refuse = [&](PoolError e) -> store::StoreResult<void> {
        failure = std::move(e);
        return std::unexpected(store::StoreError::message(failure->text()));
      };
      // Only the unmarked role name is validated. The marked name that is stored adds "-trial-"
      // and the mark to it.
      for (size_t i = 0; i < specs.size(); ++i) {
        // The role's own name must be one the roster takes; the mark is added after it.
        if (auto name = validate_zir_name(specs[i]->name); !name)
          return refuse(std::move(name.error()));
        auto zir = db_insert_zir(*conn, zir_input(*specs[i], names[i], specs, names));
        if (!zir) return refuse(std::move(zir.error()));
        team.push_back(std::move(*zir));
      }
      auto pool = store::db_create_pool_session(*conn, scenario.pool_name, std::nullopt, 0);
      if (!pool) return refuse(PoolError(pool.error()));
      pool_id = pool->id;
      if (auto st =
              store::db_update_pool_org_spec(*conn, pool_id, org_spec_text(scenario, specs, team));
          !st) {
        return refuse(PoolError(st.error()));
      }
      if (auto posted = store::db_insert_pool_message(
              *conn, pool_id, "ondrelle", introduction_text(scenario, team), "text", "{}",
              std::nullopt, std::nullopt, std::nullopt);
          !posted) {
        return refuse(PoolError(posted.error()));
      }
      std::vector<std::string> zir_ids;
      for (const auto& zir : team) zir_ids.push_back(zir.id);
      if (auto recorded = store::db_record_open_trial(*conn, pool_id, zir_ids); !recorded) {
        return refuse(PoolError(recorded.error()));
      }
      return {};
    });
    // A store failure that did not come through `refuse`, such as one from the transaction itself,
    // is turned into a `PoolError` here.
    if (!made && !failure) failure = PoolError(made.error());
  }
  // Returned before the cell is set, so no artifacts exist and none are cleaned.
  if (failure) co_return std::unexpected(std::move(*failure));

  // From here on the set-up is committed with its open-trial record, and every failure path runs
  // `finish_artifacts`.
  result.pool_id = pool_id;
  for (const auto& zir : team) result.zir_ids.push_back(zir.id);
  cell.set(pool_id);
  emit_trial_progress(*state, cell, "pool_ready", "Pool session created, agents ready");
  log::info(kTarget, "Trial setup: pool=" + pool_id + ", lead=" + team[0].id +
                         ", second=" + team[1].id + ", third=" + team[2].id);

  result.phase = scenario.kickoff_phase;
  emit_trial_progress(*state, cell, scenario.kickoff_phase, scenario.kickoff_detail);
  {
    // The kickoff is stored as a "mention" message and announced on the pool's event channel, so
    // listeners see it before the dispatch.
    auto conn = co_await state->db->lock();
    auto kickoff =
        store::db_insert_pool_message(*conn, pool_id, "ondrelle", kickoff_text, "mention", "{}",
                                      std::nullopt, std::nullopt, std::nullopt);
    if (!kickoff) {
      failure = PoolError(kickoff.error());
    } else if (state->app_handle) {
      (void)state->app_handle->events().emit("pool_message_" + pool_id, json::to_value(*kickoff));
    }
  }
  // A failed kickoff post still returns an error. The pool and Kois are first kept or removed by
  // the switch.
  if (failure) {
    co_await finish_artifacts(state, pool_id, team);
    co_return std::unexpected(std::move(*failure));
  }

  const Clock::time_point started = Clock::now();
  auto elapsed = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  };
  const std::string& lead = scenario.lead.name;
  // The dispatch receives ids instead of names, so the mention reaches only this trial's Zir.
  auto dispatched = co_await dispatch_zir_mentions(state, "ondrelle", pool_id,
                                                   mentions_by_id(kickoff_text, team));
  const std::string preview =
      dispatched ? "Initial @!mention dispatched to " + lead +
                       ". Zir turn is running — results will stream via pool events."
                 : "Initial @mention dispatch failed: " + dispatched.error().text();
  push_trial_step(result.steps, "kickoff_dispatch", "Ondrelle",
                  "Kick off collaboration with @!" + lead, dispatched.has_value(), preview,
                  elapsed());
  // A failed dispatch is not an error result. The trial returns its result with error text, a key
  // and the lead's role name as the subject, after the artifacts are kept or removed.
  if (!dispatched) {
    result.error = "Initial dispatch to " + lead + " failed";
    result.error_key = "debug.multiAgentTrialTaskFailed";
    result.error_params = TrialErrorParams{lead};
    emit_trial_progress(*state, cell, "error", preview);
    co_await finish_artifacts(state, pool_id, team);
    co_return result;
  }

  result.phase = "chain";
  emit_trial_progress(
      *state, cell, "chain",
      "Waiting for collaboration to settle so Ondrelle can assess project state...");
  // The watch fills `result` with its steps, phase and completion. It is awaited here while the
  // locals it refers to still exist.
  Watch watch{state, scenario, team, cell, result, started};
  co_await watch.run();
  co_return result;
}

}  // namespace vv::pool
