/*
 * Runs one coordinator patrol turn for one pool and builds the prompt, instructions and follow-up
 * note around it. heartbeat_patrol takes the session's turn lock, and heartbeat_patrol_locked
 * registers the run so the cancel flag it gets can stop it. registered_patrol then marks the news
 * as patrolled, ensures the session exists, alerts or clears the escalation memo, and runs the
 * background agent. After the run it posts a mention reply, checks for a coordinator post and may
 * post a state-trigger note. Last it raises the handled and patrolled marks past everything the
 * turn posted. The escalation memo in the coordinator book is shared across turns and holds each
 * pool's last alert.
 */
#include "pool/coordinator/patrol_turn.hpp"

#include <algorithm>
#include <array>

#include "codex_runtime/background_run.hpp"
#include "pool/notify.hpp"
#include "pool/pool_chat.hpp"
#include "state/app_state.hpp"
#include "store/heartbeat_store.hpp"
#include "store/pool_store.hpp"
#include "store/zir_store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::pool {
namespace {

// Escalation messages are cut to 240 Unicode scalars before they are stored in the memo and sent.
constexpr std::size_t kEscalationChars = 240;
// Only replies up to this many scalars are checked for the "nothing to do" phrases; longer replies
// are taken as real coordination.
constexpr std::size_t kShortReplyChars = 240;
// Size of the message page read after the run to see whether the coordinator posted; a post
// outside that page is not seen.
constexpr int64_t kStateTriggerWindow = 100;

// Attention reasons joined with "; ", or the assessment when the digest derived none.
std::string attention_or_assessment(const ProjectStateDigest& d) {
  return d.attention.empty() ? d.assessment : util::join(d.attention, "; ");
}

// Appends guidance lines chosen by the decision; an enum value not listed adds nothing.
void add_guidance(std::vector<std::string>& lines, const ProjectStateDigest& d) {
  switch (d.decision) {
    case ProjectDecision::kContinue:
      lines.push_back(
          "The project snapshot still shows active coordination pressure. Inspect "
          "staff_task_list for this project and its org_spec before deciding whether Ondrelle "
          "should act now or continue waiting.");
      if (d.active_todos == 0 && d.task_failed_events + d.follow_up_signals != 0) {
        lines.push_back(
            "There is coordination pressure without a clear active owner. Treat this as an "
            "attention gap to investigate, not as permission to pick a specific next actor "
            "automatically.");
      }
      lines.push_back(
          "Do not assume a fixed reviewer or handoff target. Use the current pool evidence and "
          "org_spec to decide the smallest effective coordination action.");
      break;
    case ProjectDecision::kSupervisorDecisionRequired:
      lines.push_back(
          "Workers look locally finished; the task board alone is NOT proof the project "
          "converged under org_spec.");
      lines.push_back(
          "Mandatory before HEARTBEAT_OK: call staff_project_list and "
          "staff_task_list(project_id=...). Compare every orgSpec requirement against the task "
          "evidence.");
      lines.push_back(
          "If orgSpec still has uncovered work, use staff_list and staff_task_create for the "
          "next concrete step. Do not reply HEARTBEAT_OK while the specification is unfinished.");
      lines.push_back(
          "If user input is required, explain the exact decision and evidence in the final "
          "response; the host will surface it in the project UI.");
      break;
    case ProjectDecision::kEscalateToHuman:
      lines.push_back(
          "The project reached a state that should NOT be resolved by further autonomous "
          "retries or automatic routing.");
      lines.push_back(
          "Treat this as a human-escalation state: inspect the failure evidence, summarize what "
          "became impossible or unsafe to decide automatically, and stop short of inventing a "
          "new worker plan unless the user explicitly approves it.");
      lines.push_back(
          "Your role here is to surface the situation clearly for the user, not to silently "
          "convert an unrecoverable failure into a normal project continuation.");
      lines.push_back(
          "Return a concise critical summary explaining why human judgment is required; the "
          "host will surface it to the user.");
      break;
    case ProjectDecision::kReadyForCoordinatorReview:
      lines.push_back(
          "The snapshot is compatible with Ondrelle review, but HEARTBEAT_OK is forbidden as "
          "the only action when needs_review tasks exist.");
      if (d.integration_ready_branches != 0) {
        lines.push_back(std::to_string(d.integration_ready_branches) +
                        " branch(es) are done on the board but not merged. Review the reported "
                        "result and update the corresponding Corbelin task; do not claim "
                        "completion without integration evidence.");
      }
      lines.push_back(
          "Mandatory closeout: call staff_task_list(project_id=...), inspect reported "
          "deliverables, then use staff_task_update or create a focused rework task.");
      lines.push_back(
          "Do not say \"no change\", \"无需干预\", or HEARTBEAT_OK until you have taken a concrete "
          "closeout action or clearly explained why no autonomous action is safe.");
      lines.push_back(
          "During heartbeat, do NOT archive the project automatically. Leave the pool active "
          "until the user explicitly asks to archive it.");
      lines.push_back(
          "If you discover unresolved work, keep the project open and coordinate the next step "
          "explicitly.");
      break;
  }
}

// Alerts the user, unless this pool's last alert said the same.
async::Task<void> escalate(state::AppState& state, const PoolHeartbeatContext& context) {
  const auto& d = context.digest;
  const std::string reason = attention_or_assessment(d);
  // The mark doubles as the memo key content, so the next alert is skipped only when both the
  // title and the cut reason match.
  EscalationMark mark{"需要人工决策 · " + context.pool_name,
                      std::string(utf8::take_scalars(reason, kEscalationChars))};
  {
    // The memo lock is held only for the compare-and-store and is released before the database
    // read and the delivery awaits.
    auto memo = co_await coordinator_book(state).memo().lock();
    // A new pool inserts the mark; an existing entry with an equal mark means this exact alert
    // went out already. A different mark is overwritten and alerted. registered_patrol erases the
    // entry on any non-escalation turn, so a repeated escalation after that alerts again.
    auto [it, added] = memo->escalated.try_emplace(context.pool_id, mark);
    if (!added && it->second == mark) {
      log::debug(kHeartbeatTarget,
                 "auto-escalation: pool " + context.pool_id + " raised this escalation already");
      co_return;
    }
    it->second = mark;
  }

  Notification n;
  n.level = NotifyLevel::kCritical;
  n.title = mark.title;
  n.message = mark.message;
  n.source = "heartbeat_auto";
  n.targets.push_back(UiTarget{});
  n.pool_id = context.pool_id;
  n.duration_ms = 0;
  {
    // The pool is reloaded only to find its IM origin; a load failure is logged and the alert
    // still goes to the UI target.
    std::optional<store::StoreResult<std::optional<store::PoolSession>>> pool;
    {
      auto conn = co_await state.db->lock();
      pool = store::db_get_pool_session(*conn, context.pool_id);
    }
    if (!*pool) {
      log::warn(kHeartbeatTarget, "auto-escalation: failed to load pool " + context.pool_id +
                                      " for IM origin lookup: " + pool->error().text());
    } else if (**pool && (**pool)->origin_im_binding_key) {
      n.targets.push_back(ImBindingTarget{*(**pool)->origin_im_binding_key});
    }
  }
  const NotifyContext delivery{state.app_handle, state.gateway, state.db};
  // notify yields one result per target; undelivered ones are logged and never turn into an error
  // of the turn.
  for (const auto& result : co_await notify(delivery, std::move(n))) {
    if (result.delivered) continue;
    log::warn(kHeartbeatTarget, "auto-escalation: failed to deliver to " +
                                    notify_delivery_target_key(result.target) + " for pool " +
                                    context.pool_id + ": " + result.detail);
  }
}

// Only the "ondrelle" id counts here, and only for ids above `last_seen`, which is taken just
// before the run.
bool coordinator_spoke_since(const std::vector<store::PoolMessage>& messages, int64_t last_seen) {
  return std::any_of(messages.begin(), messages.end(), [&](const store::PoolMessage& m) {
    return m.id > last_seen && m.sender_id == "ondrelle";
  });
}

}  // namespace

// Sections follow a fixed order: base prompt, inbox, snapshot counts, attention reasons, the
// optional org_spec, then guidance and a closing reminder. The org_spec section appears only when
// the context kept a non-blank spec, already cut to 4000 scalars.
std::string patrol_prompt(std::string_view base_prompt, const PoolHeartbeatContext& context) {
  const auto& d = context.digest;
  std::vector<std::string> lines = {
      std::string(base_prompt),
      "",
      "## Heartbeat Inbox",
      context.context_text,
      "",
      "## Current Project State",
      "- The fields below are a host-generated snapshot of observable state, not a final "
      "project judgment.",
      "- Decision: " + std::string(decision_name(d.decision)),
      "- Active todos: " + std::to_string(d.active_todos),
      "- Blocked todos: " + std::to_string(d.blocked_todos),
      "- Needs-review todos: " + std::to_string(d.review_todos),
      "- Integration-ready branches: " + std::to_string(d.integration_ready_branches),
      "- Dependency-blocked todos: " + std::to_string(d.dependency_blocked_todos),
      "- task_failed events: " + std::to_string(d.task_failed_events),
      "- Follow-up signals: " + std::to_string(d.follow_up_signals),
      "- Assessment: " + d.assessment,
      "",
      "## Attention Reasons"};
  for (const auto& reason : d.attention) lines.push_back("- " + reason);
  if (d.attention.empty()) {
    lines.push_back(
        "- No explicit attention reason was derived; inspect the latest pool state before "
        "acting.");
  }
  if (context.org_spec) {
    lines.push_back("");
    lines.push_back("## Project org_spec (convergence reference)");
    lines.push_back(
        "- Compare all phases, milestones and deliverables against Corbelin task evidence, not "
        "just whether existing tasks are done.");
    lines.push_back(*context.org_spec);
  }
  lines.push_back("");
  lines.push_back("## Guidance");
  add_guidance(lines, d);
  lines.push_back("");
  lines.push_back(
      "Do not treat a quiet board as success. Read orgSpec via staff_project_list, compare "
      "staff_task_list evidence, then act or document why HEARTBEAT_OK is justified.");
  return util::join(lines, "\n");
}

std::string patrol_instructions(const PoolHeartbeatContext& context, std::string_view trigger) {
  const auto& d = context.digest;
  std::string out = "You are reviewing pool '" + context.pool_name + "' (" + context.pool_id +
                    ") during a heartbeat scan.\nAssessment: " + d.assessment +
                    " | Decision: " + std::string(decision_name(d.decision)) + "\n";
  // Only the "mention" trigger adds the mandatory-reply section; every other trigger gets the
  // plain instructions.
  if (trigger == "mention") {
    out +=
        "\n## Direct Ondrelle mention (mandatory visible reply)\nA human explicitly @!mentioned "
        "you in this project. Give a clear final reply to the request.\nDo not reply with only "
        "HEARTBEAT_OK. If blocked, explain the exact reason and required input.\n";
  }
  out +=
      "Available coordination tools: staff_project_list, staff_task_list, staff_list, "
      "staff_task_create, staff_task_update and staff_status_set.\nUse project_id='" +
      context.pool_id +
      "' when listing or creating Corbelin tasks. A created task is executed by the Codex "
      "Corbelin dispatcher.\nIf you decide a human must be notified through IM, resolve the "
      "route explicitly: use im_channel_list, im_channel_connect if required, then "
      "im_channel_binding_lookup(pool_id=\"" +
      context.pool_id +
      "\") before im_send_message. If no binding exists, explain that gap instead of pretending "
      "the IM notification was sent.\nDuring heartbeat, NEVER archive a pool automatically — "
      "only the user can explicitly request archiving.\nReply HEARTBEAT_OK only after orgSpec "
      "convergence is verified and any required staff_* actions are taken, not because the "
      "board is quiet or todos are all done.";
  return out;
}

// Decides whether the host must post a nudge because the turn left nothing visible in the pool.
std::optional<std::string> state_trigger_note(const ProjectStateDigest& d, std::string_view trigger,
                                              std::string_view reply, bool coordinator_spoke) {
  // Any coordinator post during the turn counts as visible coordination, so no note follows.
  if (coordinator_spoke) return std::nullopt;
  // A continue decision with nothing in review and nothing blocked never needs a note.
  if (d.decision == ProjectDecision::kContinue && d.review_todos == 0 && d.blocked_todos == 0) {
    return std::nullopt;
  }
  const std::string_view trimmed = utf8::trim_white_space(reply);
  // A note is due for every mention turn and every empty reply. A short reply is due only when it
  // contains one of the phrases case-insensitively: "HEARTBEAT_OK" lowercases to "heartbeat_ok"
  // and is due, while a 300-scalar reply containing "no change" is not.
  bool due = trigger == "mention" || trimmed.empty();
  if (!due && utf8::count_scalars(trimmed) <= kShortReplyChars) {
    const std::string lower = utf8::to_lower(trimmed);
    for (std::string_view phrase : {"heartbeat_ok", "无需干预", "no intervention", "no change"}) {
      if (lower.find(phrase) != std::string::npos) due = true;
    }
  }
  if (!due) return std::nullopt;
  return "[Heartbeat patrol · state trigger]\nDecision: " + std::string(decision_name(d.decision)) +
         "\nAssessment: " + d.assessment + "\nAttention: " + attention_or_assessment(d) +
         "\nThis note was posted because the heartbeat turn did not produce observable project "
         "coordination. Compare org_spec against Corbelin task evidence and use "
         "staff_task_create or staff_task_update as appropriate.";
}

async::Task<std::expected<void, std::string>> heartbeat_patrol(
    std::shared_ptr<state::AppState> state, std::string base_prompt, PoolHeartbeatContext context,
    std::string trigger) {
  // `held` lives until the awaited turn finishes, so the lock covers the whole turn, the run and
  // the mark writes included.
  auto held = co_await coordinator_book(*state).lock_session(context.session_id);
  co_return co_await heartbeat_patrol_locked(std::move(state), std::move(base_prompt),
                                             std::move(context), std::move(trigger), held);
}

namespace {

async::Task<std::expected<void, std::string>> registered_patrol(
    std::shared_ptr<state::AppState> state, std::string base_prompt, PoolHeartbeatContext context,
    std::string trigger, state::CancelFlag cancel) {
  auto& book = coordinator_book(*state);
  {
    // Taken whatever the outcome: a failing pool waits for its next news instead of paying a
    // turn at every pass. A failed write only means the same news may be offered again.
    auto conn = co_await state->db->lock();
    (void)store::db_raise_heartbeat_patrolled(*conn, context.pool_id, context.latest_message_id);
  }
  const std::string title = coordinator_session_title(context.pool_name);
  // A failure to create the coordinator session ends the turn with that error, before any alert or
  // run.
  auto session = co_await ensure_pool_session_exists(*state, context.pool_id, title, cancel);
  if (!session) co_return std::unexpected(session.error());

  // Escalation decisions alert the user. Any other decision clears the pool's memo entry so a
  // later escalation is reported again.
  if (context.digest.decision == ProjectDecision::kEscalateToHuman) {
    co_await escalate(*state, context);
  } else {
    auto memo = co_await book.memo().lock();
    memo->escalated.erase(context.pool_id);
  }

  codex_runtime::BackgroundRunOptions options;
  options.title = title;
  options.source = std::string(kCoordinatorSessionSource);
  options.background_context = patrol_instructions(context, trigger);
  options.cancel = cancel;
  std::string prompt = patrol_prompt(base_prompt, context);
  // Taken before the run so that any coordinator post made during the run has a higher id.
  const int64_t last_seen = co_await latest_pool_message_id(*state, context.pool_id);
  auto run = co_await codex_runtime::run_background_agent(
      state, context.session_id, std::move(prompt), trigger, std::move(options));
  // A failed run returns its error; the handled mark stays where it was and only the patrolled
  // mark moved.
  if (!run) co_return std::unexpected(run.error().text());
  const std::string reply(utf8::trim_white_space(run->text));

  // Only a non-empty mention reply is posted; a failed post ends the turn before the note check
  // and the handled mark.
  if (trigger == "mention" && !reply.empty()) {
    auto posted = co_await post_coordinator_status_notice(state, context.pool_id, reply);
    if (!posted) co_return std::unexpected(posted.error().text());
  }

  bool spoke = false;
  {
    auto conn = co_await state->db->lock();
    auto recent = store::db_list_pool_messages_page(*conn, context.pool_id, kStateTriggerWindow, 0);
    // If the page read fails, `spoke` stays false and the note may be posted.
    spoke = recent && coordinator_spoke_since(*recent, last_seen);
  }
  // A note that fails to post is only logged; the marks are raised regardless.
  if (auto note = state_trigger_note(context.digest, trigger, reply, spoke)) {
    auto posted = co_await post_coordinator_status_notice(state, context.pool_id, *note);
    if (!posted) {
      log::warn(kHeartbeatTarget,
                "heartbeat state trigger: failed to post coordination gap for pool " +
                    context.pool_id + ": " + posted.error().text());
    }
  }

  const int64_t now = co_await latest_pool_message_id(*state, context.pool_id);
  // For a context at id 120 whose turn posted a reply at 121 and a note at 122, `now` is 122 and
  // both marks become 122. The max keeps the mark from ever falling below what the context saw.
  const int64_t handled = std::max(now, context.latest_message_id);
  {
    // What the turn itself posted (its reply, its note) is no news for the next pass.
    auto conn = co_await state->db->lock();
    // A failed handled write fails the turn; the patrolled write after it ignores its own result.
    auto raised = store::db_raise_heartbeat_handled(*conn, context.pool_id, handled);
    if (!raised) co_return std::unexpected(raised.error().text());
    (void)store::db_raise_heartbeat_patrolled(*conn, context.pool_id, handled);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

async::Task<std::expected<void, std::string>> heartbeat_patrol_locked(
    std::shared_ptr<state::AppState> state, std::string base_prompt, PoolHeartbeatContext context,
    std::string trigger, const CoordinatorBook::TurnLock&) {
  // Registered while it runs, so deleting the pool stops the turn, also one still starting.
  const std::string pool_id = context.pool_id;
  // Registration comes before the session lock's work starts, so deleting the pool sets this flag
  // even while the turn is still setting up.
  const state::CancelFlag flag =
      co_await state->running_tasks->register_session_run(context.session_id, pool_id);
  auto turn = co_await registered_patrol(state, std::move(base_prompt), std::move(context),
                                         std::move(trigger), flag);
  // Read before release, so a cancel that arrived during the turn is still seen.
  const bool stopped = flag->load();
  co_await state->running_tasks->release(flag);
  // A stopped turn means the pool went away; its coordinator session is dropped, and the turn's
  // own result is still returned.
  if (stopped) co_await drop_session_of_gone_pool(*state, pool_id);
  co_return turn;
}

}  // namespace vv::pool
