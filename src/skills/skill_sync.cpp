// sync_skills_from_disk and uninstall_skill.
#include <set>
#include <unordered_set>

#include "skills/skill_catalogue.hpp"
#include "skills/skill_commands.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_registration.hpp"
#include "skills/skill_rows.hpp"
#include "skills/skills_log.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

// Picks the stored meta from the lifecycle text found on disk. "draft" and "learned" keep their
// lifecycle with source "sync" and are left unlocked. "builtin" gets source "builtin" and is
// pinned. Any other value, empty included, gets the plain "sync" meta as installed_skill_meta
// builds it.
store::SkillConfigMeta sync_meta(std::string_view lifecycle) {
  if (lifecycle == "draft" || lifecycle == "learned") {
    store::SkillConfigMeta m = installed_skill_meta("sync", std::nullopt, std::nullopt);
    m.lifecycle = std::string(lifecycle);
    m.locked = false;
    return m;
  }
  if (lifecycle == "builtin") {
    store::SkillConfigMeta m = installed_skill_meta("builtin", std::nullopt, std::nullopt);
    m.lifecycle = "builtin";
    m.pinned = true;
    return m;
  }
  return installed_skill_meta("sync", std::nullopt, std::nullopt);
}

// Whether the candidate, as found or resolved, is one of the root's lifecycle or bookkeeping
// folders: a name like "Installed" keys to one, and a stray SKILL.md makes one load as a skill.
bool is_root_folder(const fs::path& root, const fs::path& candidate, const fs::path& canon) {
  // Each reserved folder is matched two ways. Lexically, so a spelling like "root/./Installed"
  // still matches. By canonical path, so a link that resolves onto the folder matches too. A
  // folder that cannot be canonicalised only skips the second test.
  for (std::string_view name : kSkillRootFolders) {
    const fs::path folder = root / name;
    if (candidate.lexically_normal() == folder.lexically_normal()) return true;
    std::error_code ec;
    if (const auto resolved = fs::canonical(folder, ec); !ec && resolved == canon) return true;
  }
  return false;
}

}  // namespace

// Letter case is folded after sanitising, so two names that differ only in case share one row key.
std::string skill_name_key(std::string_view name) {
  return utf8::to_lower(sanitize_folder_name(name));
}

async::Task<std::expected<SkillSyncReply, SkillsError>> sync_skills_from_disk(
    std::shared_ptr<state::AppState> state) {
  const fs::path root = command_skills_root();
  // Reading the skill folders runs off the async thread. A load failure aborts the whole sync with
  // that error.
  auto loaded = co_await async::run_blocking([&] { return load_skill_list(root); });
  if (!loaded) co_return std::unexpected(loaded.error());
  std::unordered_set<std::string> ids;
  {
    auto conn = co_await state->db->lock();
    // If the select fails, the id set stays empty and every loaded skill goes on to the upsert
    // below.
    if (auto rows = select_all_skills(*conn)) {
      for (const auto& r : *rows) ids.insert(r.id);
    }
  }
  SkillSyncReply reply;
  for (const auto& skill : *loaded) {
    // Nameless skills and the placeholder "unnamed" are skipped and counted nowhere.
    if (skill.name.empty() || skill.name == "unnamed") continue;
    const std::string key = skill_name_key(skill.name);
    // Presence is judged by the name key against stored row ids, not by the skill's own id.
    if (ids.contains(key)) {
      ++reply.already_registered;
      continue;
    }
    const auto meta = sync_meta(skill.lifecycle);
    const std::string row_id = skill.id.empty() ? key : skill.id;
    // The lock is taken once per skill, so other database users can run between two registrations.
    auto conn = co_await state->db->lock();
    auto up = upsert_skill(*conn, row_id, skill.name, skill.description, kSkillIcon,
                           write_skill_meta(meta));
    // A failed upsert is recorded as "'name': error" and the loop continues, so one bad skill does
    // not stop the rest.
    if (!up) {
      reply.errors.push_back("'" + skill.name + "': " + up.error().text());
      continue;
    }
    (void)ensure_skill_usage_row(*conn, row_id, meta.source);
    conn.unlock();
    log::info(kLogTarget, "sync_skills_from_disk: registered '" + skill.name + "'");
    ++reply.synced;
  }
  // The change event fires only when at least one skill was newly registered.
  if (reply.synced > 0) emit_skills_changed(state->app_handle);
  co_return reply;
}

async::Task<std::expected<void, SkillsError>> uninstall_skill(
    std::shared_ptr<state::AppState> state, std::string skill_name) {
  using Err = SkillsError;
  const fs::path root = command_skills_root();
  const std::string key = skill_name_key(skill_name);
  {
    auto conn = co_await state->db->lock();
    // The row goes first. If deleting it fails, nothing on disk is touched; if the disk step fails
    // later, the row is already gone, as the error text says.
    if (auto del = delete_skill_row(*conn, key); !del) {
      co_return std::unexpected(Err{"Failed to remove skill from database: " + del.error().text()});
    }
  }
  auto removed = co_await async::run_blocking([&]() -> std::expected<void, Err> {
    std::error_code ec;
    // A missing skills root leaves nothing to delete and counts as success.
    if (!path_present(root)) return {};
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(Err{ec.message()});
    // The key's folder is always a candidate. Every loaded skill whose name equals skill_name
    // ignoring ASCII case, or shares its key, adds its path. The set drops duplicates, and a
    // failed load leaves only the key's folder.
    std::set<fs::path> candidates{root / key};
    if (auto skills = load_skill_list(root)) {
      for (const auto& s : *skills) {
        const bool same =
            (s.name.size() == skill_name.size() && utf8::ascii_iequals(s.name, skill_name)) ||
            skill_name_key(s.name) == key;
        if (same) candidates.insert(s.path);
      }
    }
    for (const auto& candidate : candidates) {
      // Links are followed: a dangling one names nothing to remove.
      if (fs::status(candidate, ec).type() == fs::file_type::not_found || ec) continue;
      const fs::path canon = fs::canonical(candidate, ec);
      if (ec) return std::unexpected(Err{ec.message()});
      // A path resolving outside the root, or onto the root itself, ends the whole removal;
      // candidates handled earlier in the loop may already be deleted.
      if (!stays_under_root(canon_root, canon) || canon == canon_root) {
        return std::unexpected(Err{"Path traversal attempt blocked"});
      }
      // A reserved folder is logged and kept rather than failing the uninstall.
      if (is_root_folder(root, candidate, canon)) {
        log::warn(kLogTarget, "Uninstall of '" + skill_name + "' keeps " + candidate.string() +
                                  ": a folder of the skills root, not a skill");
        continue;
      }
      // A link inside the root that points to another place inside it: only the link goes.
      fs::remove_all(candidate, ec);
      // The first deletion error stops the loop, with the row already removed.
      if (ec) {
        return std::unexpected(
            Err{"Skill removed from database but failed to delete files: " + ec.message()});
      }
    }
    return {};
  });
  if (!removed) co_return std::unexpected(removed.error());
  log::info(kLogTarget, "Uninstalled skill '" + skill_name + "'");
  // The event is sent only after the disk step succeeds.
  emit_skills_changed(state->app_handle);
  co_return std::expected<void, Err>{};
}

}  // namespace vv::skills
