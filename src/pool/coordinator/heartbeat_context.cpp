/*
 * Filters a pool's message window into the heartbeat inbox and decides, from that inbox and the
 * project digest, whether the pool gets a context at all. It then renders the text block with the
 * newest inbox lines, the trimmed org spec and the newest message id, which a patrol turn later
 * raises the pool's marks to.
 */
#include "pool/coordinator/heartbeat_context.hpp"

#include <algorithm>
#include <array>

#include "pool/mentions.hpp"
#include "util/utf8.hpp"

namespace vv::pool {
namespace {

// Event types that enter the inbox whatever their text, once they are past the watermark and come
// from neither coordinator id.
constexpr std::array<std::string_view, 7> kInboxEvents = {
    "task_failed",    "task_claimed",   "task_blocked",     "task_progress",
    "task_completed", "task_cancelled", "protocol_reminder"};

constexpr std::size_t kListedInboxMessages = 6;
constexpr std::size_t kExcerptChars = 240;
constexpr std::size_t kOrgSpecChars = 4000;

}  // namespace

// Counts Unicode scalars, not bytes, so a multi-byte character is never split; with n = 240, a
// 300-scalar text comes back as 240 scalars plus "...".
std::string cut_chars(std::string_view text, std::size_t n) {
  if (utf8::count_scalars(text) <= n) return std::string(text);
  return std::string(utf8::take_scalars(text, n)) + "...";
}

bool is_heartbeat_inbox_message(int64_t watermark, const std::vector<std::string>& zir_ids,
                                const store::PoolMessage& message) {
  if (message.id <= watermark) return false;
  // Lines from either coordinator id never count, so the coordinator's own posts cannot make news
  // for it.
  if (message.sender_id == "nerivo" || message.sender_id == "ondrelle") return false;
  if (text_mentions_coordinator(message.content)) return true;
  // A project-status marker counts only when a listed Zir sends it; from anyone else the line
  // falls through to the event-type check.
  if (std::find(zir_ids.begin(), zir_ids.end(), message.sender_id) != zir_ids.end() &&
      parse_project_status(message.content) != ProjectStatusMarker::kNone) {
    return true;
  }
  return message.event_type && std::find(kInboxEvents.begin(), kInboxEvents.end(),
                                         *message.event_type) != kInboxEvents.end();
}

std::optional<PoolHeartbeatContext> build_pool_heartbeat_context(
    const store::PoolSession& pool, const std::vector<store::PoolMessage>& messages,
    const std::vector<store::ZirTodo>& todos, const std::vector<std::string>& zir_ids,
    int64_t watermark) {
  std::vector<const store::PoolMessage*> inbox;
  for (const auto& m : messages) {
    if (is_heartbeat_inbox_message(watermark, zir_ids, m)) inbox.push_back(&m);
  }
  ProjectStateDigest digest = project_state_digest(messages, todos);
  // With an empty inbox a context is still built when the digest has attention reasons or a
  // decision other than continue. The exception is a window in which some message mentions the
  // coordinator while the digest asks for a human.
  if (inbox.empty()) {
    const bool mentioned = std::any_of(messages.begin(), messages.end(), [](const auto& m) {
      return text_mentions_coordinator(m.content);
    });
    if (mentioned && digest.decision == ProjectDecision::kEscalateToHuman) return std::nullopt;
    if (digest.attention.empty() && digest.decision == ProjectDecision::kContinue) {
      return std::nullopt;
    }
  }

  std::string text = "Pool: " + pool.name + " (" + pool.id + ")\nStatus: " + pool.status +
                     "\nRecent attention events: " + std::to_string(inbox.size()) +
                     "\nAssessment: " + digest.assessment;
  if (pool.project_dir) text += "\nProject dir: " + *pool.project_dir;
  text += "\nRecent pool events:";
  // Only the newest six inbox lines are listed, with their newlines flattened; for 10 inbox lines
  // the loop starts at index 4.
  const std::size_t first =
      inbox.size() > kListedInboxMessages ? inbox.size() - kListedInboxMessages : 0;
  for (std::size_t i = first; i < inbox.size(); ++i) {
    const auto& m = *inbox[i];
    std::string content = m.content;
    std::replace(content.begin(), content.end(), '\n', ' ');
    text += "\n- #" + std::to_string(m.id) + " [" + m.event_type.value_or(m.msg_type) + "] " +
            m.sender_id + ": " + cut_chars(content, kExcerptChars);
  }

  PoolHeartbeatContext context;
  context.pool_id = pool.id;
  context.pool_name = pool.name;
  context.session_id = std::string(kCoordinatorSessionPrefix) + pool.id;
  context.context_text = std::move(text);
  context.digest = std::move(digest);
  const auto spec = utf8::trim_white_space(pool.org_spec);
  if (!spec.empty()) context.org_spec = cut_chars(spec, kOrgSpecChars);
  // `messages` is oldest first, so its last id is the newest one seen; an empty window keeps the
  // watermark.
  context.latest_message_id = messages.empty() ? watermark : messages.back().id;
  return context;
}

}  // namespace vv::pool
