// The pool chat's mention protocol: "@!" + a Zir's name delegates work to that Zir (a todo
// that is activated at once), "@!" + a coordinator alias at the start of a line addresses the
// coordinator, and "[ProjectStatus]" markers at the start of a message declare a Zir's state.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"

namespace vv::pool {

inline constexpr const char* kArchivedPoolText =
    "🗄 项目已归档。项目进入只读状态，Zir 不再接受新任务。";

// A line that begins, after white space, with "@!Ondrelle", "@!ondrelle" or "@!nerivo" (the
// last two in any letter case) followed by the line's end, white space or one of
// , - . : — ， ：
bool has_direct_coordinator_mention(std::string_view text);
// The line-start test, or "@ondrelle" / "@nerivo" in any case, or "@Ondrelle", anywhere.
bool text_mentions_coordinator(std::string_view text);

enum class ProjectStatusMarker { kNone, kFollowUpNeeded, kWaiting, kReadyForReview };
ProjectStatusMarker parse_project_status(std::string_view text);

// The names after "@!" in the white-space separated pieces of the text, in order, without
// leading and trailing , : ; ， ： ；. Empty names are skipped; repeats stay.
std::vector<std::string> zir_mention_names(std::string_view text);

// True for the coordinator personas' names, which are no Zir names.
bool is_coordinator_name(std::string_view name);

// "[Priority: urgent|high|medium|low]", the first of these found in that order; "medium".
std::string mention_priority(std::string_view text);

// One todo per distinct Zir mentioned, each activated in a task of its own. Coordinator names
// are passed over; the first name that names no Zir (or several) stops the dispatch, keeping
// the todos made before it. A Zir on vacation gets no todo: a status line in the pool says so
// and, once the other names are done, the dispatch fails with that line's text. An archived
// pool refuses with kArchivedPoolText. In a paused pool the todos are made and wait for the
// resume: one status line (kPausedPoolQueueText) says so, and the answer tells it.
struct MentionDispatch {
  bool waits_for_resume = false;  // todos were made in a paused pool
};
[[nodiscard]] async::Task<std::expected<MentionDispatch, PoolError>> dispatch_zir_mentions(
    std::shared_ptr<state::AppState> state, std::string sender_id, std::string pool_id,
    std::string text);

// The dispatch in a task of its own; a failure is logged ("Auto @mention dispatch failed: ").
void spawn_zir_mention_dispatch(std::shared_ptr<state::AppState> state, std::string sender_id,
                                std::string pool_id, std::string text);

}  // namespace vv::pool
