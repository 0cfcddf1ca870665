#include "pool/coordinator/project_digest.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent_core/id_prefix.hpp"
#include "pool/mentions.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::pool {
namespace {

using Marker = ProjectStatusMarker;

struct Signal {
  Marker marker = Marker::kNone;
  bool mentions_coordinator = false;
};

// needs_review counts as active but not as unfinished, so review work alone never yields the
// unfinished-work decision.
bool is_active(std::string_view status) {
  return status == "todo" || status == "in_progress" || status == "blocked" ||
         status == "needs_review";
}

bool is_unfinished(std::string_view status) {
  return status == "todo" || status == "in_progress" || status == "blocked";
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || utf8::trim_white_space(*text).empty();
}

// Trimmed and ASCII case-insensitive, so " Merged " counts as merged; a missing status is not
// merged.
bool is_merged(const store::ZirTodo& todo) {
  return todo.integration_status &&
         utf8::ascii_iequals(utf8::trim_white_space(*todo.integration_status), "merged");
}

std::optional<Signal> metadata_signal(const std::string& metadata) {
  // Parsing does not throw; malformed JSON yields a discarded value that fails the object check
  // and returns none.
  auto value = nlohmann::json::parse(metadata, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto coordination = value.find("coordination");
  if (coordination == value.end() || !coordination->is_object()) return std::nullopt;
  auto signal = coordination->find("signal");
  if (signal == coordination->end() || !signal->is_string()) return std::nullopt;
  const auto& text = signal->get_ref<const std::string&>();
  Signal out;
  // Only these three exact strings become signals; any other metadata signal returns none, and
  // signal_of then falls back to the content.
  if (text == "[projectstatus] follow_up_needed") {
    out.marker = Marker::kFollowUpNeeded;
  } else if (text == "[projectstatus] waiting") {
    out.marker = Marker::kWaiting;
  } else if (text == "[projectstatus] ready_for_ondrelle_review") {
    out.marker = Marker::kReadyForReview;
  } else {
    return std::nullopt;
  }
  // An explicit boolean flag wins. Otherwise "ondrelle" is read, and "nerivo" is read only when
  // "ondrelle" is absent: {"ondrelle":false,"nerivo":true} yields false.
  if (auto flag = coordination->find("mentions_coordinator");
      flag != coordination->end() && flag->is_boolean()) {
    out.mentions_coordinator = flag->get<bool>();
  } else if (auto mentions = value.find("mentions");
             mentions != value.end() && mentions->is_object()) {
    auto member = mentions->find("ondrelle");
    if (member == mentions->end()) member = mentions->find("nerivo");
    out.mentions_coordinator =
        member != mentions->end() && member->is_boolean() && member->get<bool>();
  }
  return out;
}

std::optional<Signal> signal_of(const store::PoolMessage& message) {
  // Metadata wins over the message text whenever it carries one of the three signals.
  if (auto from_metadata = metadata_signal(message.metadata)) return from_metadata;
  const Marker marker = parse_project_status(message.content);
  if (marker == Marker::kNone) return std::nullopt;
  return Signal{marker, text_mentions_coordinator(message.content)};
}

// The todo its trimmed `depends_on` names: the exact id, else the only prefix match.
const store::ZirTodo* upstream_of(std::string_view reference,
                                  const std::vector<store::ZirTodo>& todos) {
  for (const auto& t : todos) {
    if (t.id == reference) return &t;
  }
  const store::ZirTodo* found = nullptr;
  for (const auto& t : todos) {
    if (!agent_core::matches_id_prefix(reference, t.id)) continue;
    if (found) return nullptr;
    found = &t;
  }
  return found;
}

bool dependency_blocked(const store::ZirTodo& todo, const std::vector<store::ZirTodo>& todos) {
  if (todo.status != "todo" || todo.claimed_by || is_blank(todo.depends_on)) return false;
  const auto* upstream = upstream_of(utf8::trim_white_space(*todo.depends_on), todos);
  // A missing or ambiguous upstream blocks as surely as one not yet done; a done upstream still
  // blocks while its branch is set and not merged.
  if (!upstream || upstream->status != "done") return true;
  return !is_blank(upstream->git_branch) && !is_merged(*upstream);
}

std::string n(std::uint64_t value) {
  return std::to_string(value);
}

}  // namespace

std::string_view decision_name(ProjectDecision decision) {
  switch (decision) {
    case ProjectDecision::kContinue:
      return "Continue";
    case ProjectDecision::kSupervisorDecisionRequired:
      return "SupervisorDecisionRequired";
    case ProjectDecision::kEscalateToHuman:
      return "EscalateToHuman";
    case ProjectDecision::kReadyForCoordinatorReview:
      return "ReadyForCoordinatorReview";
  }
  // Reached only for a value outside the listed enumerators.
  return "Continue";
}

ProjectStateDigest project_state_digest(const std::vector<store::PoolMessage>& messages,
                                        const std::vector<store::ZirTodo>& todos) {
  ProjectStateDigest d;
  if (messages.empty() && todos.empty()) {
    d.assessment =
        "Project state is fully quiescent: no todos, no signals, and no observed coordination "
        "pressure.";
    return d;
  }

  std::uint64_t unfinished = 0;
  std::optional<UtcTime> review_time;
  for (const auto& t : todos) {
    if (is_active(t.status)) ++d.active_todos;
    if (is_unfinished(t.status)) ++unfinished;
    if (t.status == "blocked") ++d.blocked_todos;
    if (t.status == "needs_review") {
      ++d.review_todos;
      review_time = std::max(review_time.value_or(t.updated_at), t.updated_at);
    }
    if ((t.status == "needs_review" || t.status == "done") && !is_blank(t.git_branch) &&
        !is_merged(t)) {
      ++d.integration_ready_branches;
    }
    if (dependency_blocked(t, todos)) ++d.dependency_blocked_todos;
  }

  std::optional<UtcTime> failure_time;
  std::vector<const store::PoolMessage*> ordered;
  ordered.reserve(messages.size());
  for (const auto& m : messages) {
    ordered.push_back(&m);
    // The comparison is false when the event type is empty.
    if (m.event_type == "task_failed") {
      ++d.task_failed_events;
      failure_time = std::max(failure_time.value_or(m.created_at), m.created_at);
    }
  }
  // Ordering by time, then id, makes the map below keep each sender's newest signal; ties on both
  // keep input order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    return a->id < b->id;
  });
  struct Latest {
    Signal signal;
    UtcTime at;
  };
  std::map<std::string, Latest> by_sender;
  for (const auto* m : ordered) {
    // A later signal replaces an earlier one from the same sender, so "ready" followed by
    // "waiting" counts only as waiting.
    if (auto s = signal_of(*m)) by_sender[m->sender_id] = {*s, m->created_at};
  }
  std::optional<UtcTime> handoff_time;
  // Counts are per sender, not per message: three ready signals from one sender count once.
  for (const auto& [sender, latest] : by_sender) {
    const Marker marker = latest.signal.marker;
    if (marker == Marker::kFollowUpNeeded || marker == Marker::kWaiting) ++d.follow_up_signals;
    if (marker != Marker::kReadyForReview) continue;
    ++d.ready_signals;
    if (!latest.signal.mentions_coordinator) continue;
    ++d.coordinator_handoffs;
    handoff_time = std::max(handoff_time.value_or(latest.at), latest.at);
  }

  // Only the newest failure is compared with the newest handoff and the newest review update, and
  // each must be strictly later. A failure at 10:00 followed by a handoff at 10:05 is superseded.
  const bool superseded = failure_time && handoff_time && *handoff_time > *failure_time;
  const bool reviewed = failure_time && review_time && *review_time > *failure_time;
  const bool unresolved = failure_time && !superseded && !reviewed;

  auto& a = d.attention;
  if (unfinished > 0) a.push_back(n(unfinished) + " unfinished todo(s) remain");
  if (d.blocked_todos > 0) a.push_back(n(d.blocked_todos) + " todo(s) are blocked");
  if (d.review_todos > 0) a.push_back(n(d.review_todos) + " todo(s) are waiting for review");
  if (d.task_failed_events > 0) {
    a.push_back(n(d.task_failed_events) + " task_failed event(s) were observed" +
                (unresolved ? " without a later resolution signal"
                            : " (superseded by a later resolution signal)"));
  }
  if (unresolved) {
    a.push_back("an unresolved failure requires human judgment before the project can continue");
  }
  if (d.follow_up_signals > 0) {
    a.push_back(n(d.follow_up_signals) + " follow-up/waiting signal(s) request more work");
  }
  if (d.ready_signals > 0 && d.coordinator_handoffs == 0) {
    a.push_back(n(d.ready_signals) +
                " ready-for-review signal(s) did not explicitly hand off to @ondrelle");
  }
  if (d.integration_ready_branches > 0) {
    a.push_back(n(d.integration_ready_branches) +
                " branch(es) are done on the board but not merged into main — prefer "
                "incremental merge_branches, not end-of-project batch merge");
  }
  if (d.dependency_blocked_todos > 0) {
    a.push_back(n(d.dependency_blocked_todos) +
                " todo(s) are waiting on an upstream branch merge (depends_on gate)");
  }
  // Added only when every pressure count is zero, so a quiet board still demands a coordinator
  // decision.
  if (!unresolved && unfinished == 0 && d.blocked_todos == 0 && d.review_todos == 0 &&
      d.integration_ready_branches == 0 && d.coordinator_handoffs == 0 &&
      d.follow_up_signals == 0) {
    a.push_back(
        "worker-visible work appears exhausted; Ondrelle must make the next global decision");
  }

  if (unfinished > 0) {
    std::vector<std::string> details;
    if (d.blocked_todos > 0) details.push_back(n(d.blocked_todos) + " blocked");
    if (d.review_todos > 0) details.push_back(n(d.review_todos) + " needs_review");
    if (d.task_failed_events > 0) {
      details.push_back(n(d.task_failed_events) +
                        " task_failed event(s) — a Zir may have timed out or crashed");
    }
    d.decision = ProjectDecision::kContinue;
    d.assessment = "Project state shows " + n(unfinished) + " unfinished todo(s)" +
                   (details.empty() ? "" : " (" + util::join(details, ", ") + ")") +
                   ". More work is still in progress.";
  } else if (unresolved) {
    d.decision = ProjectDecision::kEscalateToHuman;
    d.assessment = "Project state shows no unfinished todos, but " + n(d.task_failed_events) +
                   " task_failed event(s) still have no later resolution signal. This should be "
                   "escalated to the user for a human decision.";
  } else if (d.review_todos > 0) {
    d.decision = ProjectDecision::kReadyForCoordinatorReview;
    d.assessment = "Project state shows " + n(d.review_todos) +
                   " todo(s) waiting for review and no unfinished implementation work.";
  } else if (d.coordinator_handoffs > 0) {
    d.decision = ProjectDecision::kReadyForCoordinatorReview;
    d.assessment = "Project state shows " + n(d.coordinator_handoffs) +
                   " ready-for-review handoff(s) to @ondrelle and no unfinished todos.";
  } else if (d.follow_up_signals > 0) {
    d.decision = ProjectDecision::kContinue;
    d.assessment = "Project state shows no unfinished todos, but " + n(d.follow_up_signals) +
                   " sender(s) are still asking for follow-up or waiting.";
  } else if (d.integration_ready_branches > 0) {
    d.decision = ProjectDecision::kReadyForCoordinatorReview;
    d.assessment = "Project state shows " + n(d.integration_ready_branches) +
                   " completed branch(es) awaiting integration. Ondrelle should review the "
                   "reported deliverables before marking the project complete.";
  } else if (d.ready_signals == 0) {
    d.decision = ProjectDecision::kSupervisorDecisionRequired;
    d.assessment =
        "Project state shows no unfinished todos, but there is still no explicit "
        "ready-for-review handoff to @ondrelle. Ondrelle must inspect the project and decide "
        "what happens next.";
  } else {
    // Reached when ready signals exist but none mentioned the coordinator and no other count
    // applied.
    d.decision = ProjectDecision::kSupervisorDecisionRequired;
    d.assessment = "Project state shows " + n(d.ready_signals) +
                   " ready-for-review signal(s), but there is still no explicit handoff to "
                   "@ondrelle. Ondrelle must inspect the project and make the next global "
                   "decision.";
  }
  return d;
}

}  // namespace vv::pool
