// list_skills, toggle_skill and scan_skill_catalog.
#include <unordered_set>

#include "skills/skill_catalogue.hpp"
#include "skills/skill_commands.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_rows.hpp"

namespace vv::skills {

async::Task<std::expected<SkillListReply, SkillsError>> list_skills(
    std::shared_ptr<state::AppState> state) {
  const fs::path root = command_skills_root();
  // Skill folders are read on the blocking pool before the connection is taken, so the database
  // lock is never held during this file work.
  auto loaded = co_await async::run_blocking([&] { return load_skill_list(root); });
  if (!loaded) co_return std::unexpected(loaded.error());
  std::unordered_set<std::string> ids;
  for (const auto& s : *loaded) ids.insert(s.id);
  auto conn = co_await state->db->lock();
  auto rows = select_all_skills(*conn);
  // The lock is released before the rows are filtered and the reply is built.
  conn.unlock();
  if (!rows) co_return std::unexpected(SkillsError{rows.error().text()});
  SkillListReply reply;
  for (auto& r : *rows) {
    // Only rows whose id matches a folder on disk are listed, and rows named or identified as
    // "unnamed" are dropped. total counts what is left.
    if (r.name == "unnamed" || r.id == "unnamed" || !ids.contains(r.id)) continue;
    reply.skills.push_back({std::move(r.id), std::move(r.name), std::move(r.description), r.enabled,
                            std::move(r.icon), std::move(r.config)});
  }
  reply.total = reply.skills.size();
  co_return reply;
}

async::Task<std::expected<void, SkillsError>> toggle_skill(std::shared_ptr<state::AppState> state,
                                                           std::string skill_id, bool enabled) {
  auto conn = co_await state->db->lock();
  auto done = set_skill_enabled(*conn, skill_id, enabled);
  // The connection is released before the event is emitted; nothing is emitted on failure.
  conn.unlock();
  if (!done) co_return std::unexpected(SkillsError{done.error().text()});
  emit_skills_changed(state->app_handle);
  co_return std::expected<void, SkillsError>{};
}

async::Task<std::expected<std::vector<SkillInfo>, SkillsError>> scan_skill_catalog(
    std::shared_ptr<state::AppState>) {
  const fs::path root = command_skills_root();
  // Builds the catalogue from disk alone on the blocking pool; the state is not used.
  co_return co_await async::run_blocking([&] { return build_skill_catalog(root); });
}

}  // namespace vv::skills
