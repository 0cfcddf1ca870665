// Front-end commands of the skills subsystem.
#include "commands/register/registrations.hpp"
#include "net/http_client.hpp"
#include "skills/catalogue_commands.hpp"
#include "skills/clawhub.hpp"
#include "skills/compat_command.hpp"
#include "skills/curator.hpp"
#include "skills/install_command.hpp"
#include "skills/lifecycle_commands.hpp"
#include "skills/market.hpp"
#include "skills/skill_commands.hpp"
#include "state/app_state.hpp"

namespace vv::commands {

// Adds the skills rows, all asynchronous. Install, search, list, detail and compatibility rows
// also take the HTTP client. The local lifecycle rows such as promote, lock and pin take only the
// state and a skillId.
void register_skills_commands(CommandRegistry& r) {
  using state::AppState;
  constexpr Owner kOwner = Owner::kSkills;
  r.add(kAsync, "list_skills", kOwner, skills::list_skills, state<AppState>("state"));
  r.add(kAsync, "toggle_skill", kOwner, skills::toggle_skill, state<AppState>("state"),
        arg<std::string>("skillId"), arg<bool>("enabled"));
  r.add(kAsync, "scan_skill_catalog", kOwner, skills::scan_skill_catalog, state<AppState>("state"));
  r.add(kAsync, "sync_skills_from_disk", kOwner, skills::sync_skills_from_disk,
        state<AppState>("state"));
  r.add(kAsync, "verify_skill_runtime", kOwner, skills::verify_skill_runtime,
        state<AppState>("state"), arg<std::string>("id"));
  // install_skill takes one source string. check_skill_compat takes the same key, but with the
  // HTTP client and no state.
  r.add(kAsync, "install_skill", kOwner, skills::install_skill, state<AppState>("state"),
        state<net::HttpClient>("http"), arg<std::string>("source"));
  r.add(kAsync, "uninstall_skill", kOwner, skills::uninstall_skill, state<AppState>("state"),
        arg<std::string>("skillName"));
  // The search and list rows share an optional unsigned 32-bit limit.
  r.add(kAsync, "clawhub_search", kOwner, skills::clawhub_search, state<AppState>("state"),
        state<net::HttpClient>("http"), arg<std::string>("query"),
        arg<std::optional<uint32_t>>("limit"));
  r.add(kAsync, "clawhub_install", kOwner, skills::clawhub_install, state<AppState>("state"),
        state<net::HttpClient>("http"), arg<std::string>("slug"),
        arg<std::optional<std::string>>("version"));
  // This is one of two rows in this file without the application state; check_skill_compat is the
  // other.
  r.add(kAsync, "velmora_market_search", kOwner, skills::velmora_market_search,
        state<net::HttpClient>("http"), arg<std::string>("query"),
        arg<std::optional<uint32_t>>("limit"));
  r.add(kAsync, "velmora_market_install", kOwner, skills::velmora_market_install,
        state<AppState>("state"), state<net::HttpClient>("http"), arg<std::string>("slug"));
  r.add(kAsync, "claude_plugins_list", kOwner, skills::claude_plugins_list,
        state<AppState>("state"), state<net::HttpClient>("http"), arg<std::string>("query"),
        arg<std::optional<uint32_t>>("limit"));
  r.add(kAsync, "claude_plugins_detail", kOwner, skills::claude_plugins_detail,
        state<AppState>("state"), state<net::HttpClient>("http"), arg<std::string>("pluginId"));
  // skillDirs is an optional list of strings that a caller may omit.
  r.add(kAsync, "claude_plugins_install", kOwner, skills::claude_plugins_install,
        state<AppState>("state"), state<net::HttpClient>("http"), arg<std::string>("pluginId"),
        arg<std::optional<std::vector<std::string>>>("skillDirs"));
  r.add(kAsync, "openai_skills_list", kOwner, skills::openai_skills_list, state<AppState>("state"),
        state<net::HttpClient>("http"), arg<std::string>("query"),
        arg<std::optional<uint32_t>>("limit"));
  r.add(kAsync, "openai_skills_detail", kOwner, skills::openai_skills_detail,
        state<AppState>("state"), state<net::HttpClient>("http"), arg<std::string>("skillId"));
  // Unlike the plugin install, this row takes no single id, only an optional skillIds list.
  r.add(kAsync, "openai_skills_install", kOwner, skills::openai_skills_install,
        state<AppState>("state"), state<net::HttpClient>("http"),
        arg<std::optional<std::vector<std::string>>>("skillIds"));
  r.add(kAsync, "check_skill_compat", kOwner, skills::check_skill_compat,
        state<net::HttpClient>("http"), arg<std::string>("source"));
  r.add(kAsync, "promote_skill", kOwner, skills::promote_skill, state<AppState>("state"),
        arg<std::string>("skillId"));
  r.add(kAsync, "discard_draft_skill", kOwner, skills::discard_draft_skill,
        state<AppState>("state"), arg<std::string>("skillId"));
  r.add(kAsync, "lock_skill", kOwner, skills::lock_skill, state<AppState>("state"),
        arg<std::string>("skillId"));
  r.add(kAsync, "unlock_skill", kOwner, skills::unlock_skill, state<AppState>("state"),
        arg<std::string>("skillId"));
  r.add(kAsync, "pin_skill", kOwner, skills::pin_skill, state<AppState>("state"),
        arg<std::string>("skillId"));
  r.add(kAsync, "unpin_skill", kOwner, skills::unpin_skill, state<AppState>("state"),
        arg<std::string>("skillId"));
  // All three filters are optional, and limit is a signed 64-bit value.
  r.add(kAsync, "list_skill_revisions", kOwner, skills::list_skill_revisions,
        state<AppState>("state"), arg<std::optional<std::string>>("skillId"),
        arg<std::optional<std::string>>("sessionId"), arg<std::optional<int64_t>>("limit"));
  r.add(kAsync, "list_skill_usage", kOwner, skills::list_skill_usage, state<AppState>("state"));
  r.add(kAsync, "curator_status", kOwner, skills::curator_status, state<AppState>("state"));
  // dryRun is optional. Status and rollback take nothing beyond the state.
  r.add(kAsync, "curator_run", kOwner, skills::curator_run, state<AppState>("state"),
        arg<std::optional<bool>>("dryRun"));
  r.add(kAsync, "curator_rollback", kOwner, skills::curator_rollback, state<AppState>("state"));
  // Restoring an archived skill is keyed by skillId, like the lifecycle rows above.
  r.add(kAsync, "restore_archived_skill", kOwner, skills::restore_archived_skill,
        state<AppState>("state"), arg<std::string>("skillId"));
}

}  // namespace vv::commands
