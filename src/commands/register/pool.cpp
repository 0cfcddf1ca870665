// Front-end commands of the agent pool and coordination subsystem.
#include "collab_trial/collab_trial.hpp"
#include "commands/register/registrations.hpp"
#include "fish/fish_catalogue.hpp"
#include "pool/pool_chat.hpp"
#include "pool/pool_commands.hpp"
#include "pool/pool_lifecycle.hpp"
#include "pool/pool_members.hpp"
#include "pool/todo_board.hpp"
#include "pool/zir_dispatch.hpp"
#include "pool/zir_duty.hpp"
#include "pool/zir_removal.hpp"
#include "pool/zir_update.hpp"
#include "state/app_state.hpp"
#include "store/records/pool_row_json.hpp"

namespace vv::commands {

// Adds the pool rows, all asynchronous. The two fish catalogue rows and get_zir_palette take no
// bindings, and every other row takes the application state. Several rows bind a whole typed
// struct under the single key input instead of separate fields.
void register_pool_commands(CommandRegistry& r) {
  using state::AppState;
  constexpr Owner kOwner = Owner::kPool;
  r.add(kAsync, "get_fish_dir", kOwner, fish::get_fish_dir);
  r.add(kAsync, "list_fish", kOwner, fish::list_fish);
  r.add(kAsync, "run_collaboration_trial", kOwner, pool::run_collaboration_trial,
        state<AppState>("state"));
  r.add(kAsync, "list_pool_sessions", kOwner, pool::list_pool_sessions, state<AppState>("state"));
  // projectDir and taskTimeoutSecs may be omitted at creation. The same keys reappear in
  // update_pool_session_dir and update_pool_session_config, which take the session id.
  r.add(kAsync, "create_pool_session", kOwner, pool::create_pool_session, state<AppState>("state"),
        arg<std::string>("name"), arg<std::optional<std::string>>("projectDir"),
        arg<std::optional<uint32_t>>("taskTimeoutSecs"));
  r.add(kAsync, "delete_pool_session", kOwner, pool::delete_pool_session, state<AppState>("state"),
        arg<std::string>("id"));
  // Messages are read and sent through GetPoolMessagesInput and SendPoolMessageInput, so their
  // field names come from those types rather than from keys listed here.
  r.add(kAsync, "get_pool_messages", kOwner, pool::get_pool_messages, state<AppState>("state"),
        arg<pool::GetPoolMessagesInput>("input"));
  r.add(kAsync, "send_pool_message", kOwner, pool::send_pool_message, state<AppState>("state"),
        arg<pool::SendPoolMessageInput>("input"));
  r.add(kAsync, "get_pool_org_spec", kOwner, pool::get_pool_org_spec, state<AppState>("state"),
        arg<std::string>("id"));
  r.add(kAsync, "update_pool_org_spec", kOwner, pool::update_pool_org_spec,
        state<AppState>("state"), arg<std::string>("id"), arg<std::string>("orgSpec"));
  r.add(kAsync, "update_pool_session_config", kOwner, pool::update_pool_session_config,
        state<AppState>("state"), arg<std::string>("id"),
        arg<std::optional<uint32_t>>("taskTimeoutSecs"));
  r.add(kAsync, "update_pool_session_dir", kOwner, pool::update_pool_session_dir,
        state<AppState>("state"), arg<std::string>("id"), arg<std::string>("projectDir"));
  r.add(kAsync, "list_pool_members", kOwner, pool::list_pool_members, state<AppState>("state"),
        arg<std::string>("poolId"));
  // Add and remove both key membership by the poolId and zirId pair.
  r.add(kAsync, "add_pool_member", kOwner, pool::add_pool_member, state<AppState>("state"),
        arg<std::string>("poolId"), arg<std::string>("zirId"));
  r.add(kAsync, "remove_pool_member", kOwner, pool::remove_pool_member, state<AppState>("state"),
        arg<std::string>("poolId"), arg<std::string>("zirId"));
  // Only zirId and task are required; poolSessionId, priority and timeoutSecs are optional. Cancel
  // takes the same zirId with an optional poolSessionId.
  r.add(kAsync, "dispatch_zir_task", kOwner, pool::dispatch_zir_task, state<AppState>("state"),
        arg<std::string>("zirId"), arg<std::string>("task"),
        arg<std::optional<std::string>>("poolSessionId"),
        arg<std::optional<std::string>>("priority"), arg<std::optional<uint32_t>>("timeoutSecs"));
  r.add(kAsync, "cancel_zir_task", kOwner, pool::cancel_zir_task, state<AppState>("state"),
        arg<std::string>("zirId"), arg<std::optional<std::string>>("poolSessionId"));
  // Here poolSessionId is required, unlike in the dispatch and cancel rows. senderId and content
  // are also required.
  r.add(kAsync, "handle_pool_mention", kOwner, pool::handle_pool_mention, state<AppState>("state"),
        arg<std::string>("senderId"), arg<std::string>("poolSessionId"),
        arg<std::string>("content"));
  // Pause, resume and archive each take only the session id.
  r.add(kAsync, "pause_pool_session", kOwner, pool::pause_pool_session, state<AppState>("state"),
        arg<std::string>("id"));
  r.add(kAsync, "resume_pool_session", kOwner, pool::resume_pool_session, state<AppState>("state"),
        arg<std::string>("id"));
  r.add(kAsync, "archive_pool_session", kOwner, pool::archive_pool_session,
        state<AppState>("state"), arg<std::string>("id"));
  r.add(kAsync, "list_kois", kOwner, pool::list_kois, state<AppState>("state"));
  r.add(kAsync, "get_zir", kOwner, pool::get_zir, state<AppState>("state"), arg<std::string>("id"));
  // Create and update bind the CreateZirInput and UpdateZirInput structs, while get, delete and
  // get_zir_delete_info take only the bare id.
  r.add(kAsync, "create_zir", kOwner, pool::create_zir, state<AppState>("state"),
        arg<pool::CreateZirInput>("input"));
  r.add(kAsync, "update_zir", kOwner, pool::update_zir, state<AppState>("state"),
        arg<pool::UpdateZirInput>("input"));
  r.add(kAsync, "delete_zir", kOwner, pool::delete_zir, state<AppState>("state"),
        arg<std::string>("id"));
  r.add(kAsync, "get_zir_delete_info", kOwner, pool::get_zir_delete_info, state<AppState>("state"),
        arg<std::string>("id"));
  // active is a required boolean, and force is optional.
  r.add(kAsync, "set_zir_active", kOwner, pool::set_zir_active, state<AppState>("state"),
        arg<std::string>("id"), arg<bool>("active"), arg<std::optional<bool>>("force"));
  r.add(kAsync, "get_zir_palette", kOwner, pool::get_zir_palette);
  r.add(kAsync, "dedup_kois", kOwner, pool::dedup_kois, state<AppState>("state"));
  r.add(kAsync, "list_zir_todos", kOwner, pool::list_zir_todos, state<AppState>("state"),
        arg<std::optional<std::string>>("ownerId"));
  r.add(kAsync, "create_zir_todo", kOwner, pool::create_zir_todo, state<AppState>("state"),
        arg<pool::CreateZirTodoInput>("input"));
  r.add(kAsync, "update_zir_todo", kOwner, pool::update_zir_todo, state<AppState>("state"),
        arg<pool::UpdateZirTodoInput>("input"));
  r.add(kAsync, "claim_zir_todo", kOwner, pool::claim_zir_todo, state<AppState>("state"),
        arg<std::string>("id"), arg<std::string>("claimedBy"));
  r.add(kAsync, "complete_zir_todo", kOwner, pool::complete_zir_todo, state<AppState>("state"),
        arg<std::string>("id"), arg<std::optional<int64_t>>("resultMessageId"));
  r.add(kAsync, "resume_zir_todo", kOwner, pool::resume_zir_todo, state<AppState>("state"),
        arg<std::string>("id"));
  r.add(kAsync, "delete_zir_todo", kOwner, pool::delete_zir_todo, state<AppState>("state"),
        arg<std::string>("id"));
}

}  // namespace vv::commands
