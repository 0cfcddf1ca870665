/*
 * Turns a zip archive or a bare SKILL.md text into a staged payload. It then checks the parsed
 * skill for a name and runtime compatibility, picks the destination folder, and hands the staging
 * folder to commit_staged_skill with a Registration that writes the database row. File work
 * (validation, unpacking, staging writes and the final reset of the StagingDir) runs on the
 * blocking pool, while the commit runs on the coroutine. The StagingDir is reset after the commit
 * whether or not it succeeded, so its folder is removed unless it still holds a backup. Success
 * emits skills_changed and returns a record built by skill_info_of.
 */
#include "skills/skill_installers.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "skills/skill_catalogue.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_probe.hpp"
#include "skills/skill_registration.hpp"
#include "skills/skill_rows.hpp"
#include "skills/skill_zip.hpp"
#include "skills/skills_log.hpp"
#include "skills/trigger_enrichment.hpp"
#include "store/query.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

using Err = SkillsError;

// Where an archive installs: installed/<folder>, or a flat legacy folder of that name that
// still holds a SKILL.md (updated in place), never a reserved root folder.
fs::path archive_destination(const fs::path& root, const std::string& folder) {
  const fs::path installed = root / "installed" / folder;
  std::error_code ec;
  // Anything already at installed/<folder>, even a file, wins; a status error falls through to the
  // legacy check. Example: for folder pdf with no installed/pdf but an existing root pdf/SKILL.md,
  // the root folder is updated in place.
  if (fs::symlink_status(installed, ec).type() != fs::file_type::not_found && !ec) {
    return installed;
  }
  const fs::path legacy = root / folder;
  if (fs::is_regular_file(legacy / "SKILL.md", ec) && !is_reserved_skill_folder(folder)) {
    return legacy;
  }
  // Neither location applies, so the new skill goes to installed/<folder>.
  return installed;
}

std::expected<void, Err> write_provenance(const fs::path& payload, const std::string& id,
                                          const std::string& version) {
  // ordered_json keeps id before version in the written text. The file is written into the
  // payload, so it moves into place together with the skill.
  nlohmann::ordered_json doc;
  doc["id"] = id;
  doc["version"] = version;
  return write_private_file(payload / ".velmora-market.json", doc.dump());
}

// Steps of an archive installation up to the swap, on the blocking pool.
struct PreparedArchive {
  StagingDir staging;
  Skill skill;
  std::string folder;
};

std::expected<PreparedArchive, Err> prepare_archive(const fs::path& root,
                                                    const std::string& archive,
                                                    const ZipLimits& limits) {
  // This first validation rejects a bad archive before any staging folder or lock is taken; its
  // result is not kept.
  if (auto first = validate_skill_zip(archive, kSkillZipRule, limits); !first) {
    return std::unexpected(first.error());
  }
  auto staging = create_install_staging(root);
  // From here on, every error return destroys staging, which removes the half-filled folder on
  // this blocking thread.
  if (!staging) return std::unexpected(staging.error());
  // The second validation yields the plan that unpacking follows.
  auto plan = validate_skill_zip(archive, kSkillZipRule, limits);
  if (!plan) return std::unexpected(plan.error());
  auto manifest = unpack_skill_zip(archive, *plan, staging->payload, kSkillZipRule, limits);
  if (!manifest) return std::unexpected(manifest.error());
  if (!utf8::is_valid(*manifest)) {
    return std::unexpected(Err{"SKILL.md is not valid UTF-8"});
  }
  std::string_view text = *manifest;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  staging->manifest_text = std::string(text);
  auto skill = parse_skill_md(staging->manifest_text);
  if (!skill) return std::unexpected(skill.error());
  // Empty and "unnamed" names are both refused, matching the rows that list_skills filters out.
  if (skill->name.empty() || skill->name == "unnamed") {
    return std::unexpected(Err{"SKILL.md must declare a name"});
  }
  PreparedArchive out{std::move(*staging), std::move(*skill), {}};
  return out;
}

}  // namespace

SkillInfo skill_info_of(const Skill& skill, const std::string& path,
                        std::optional<std::string> market_id,
                        std::optional<std::string> market_version) {
  // source is always "installed". The skill's lists are copied, not moved, because skill is
  // borrowed.
  return SkillInfo{skill.name,
                   skill.description,
                   skill.version,
                   "installed",
                   path,
                   std::move(market_id),
                   std::move(market_version),
                   skill.tools,
                   skill.dependencies,
                   skill.permissions,
                   skill.platform};
}

async::Task<std::expected<SkillInfo, SkillsError>> install_skill_archive(state::AppState state,
                                                                         ArchiveInstall input) {
  auto root = skills_root(RootFallback::kNone);
  if (!root) co_return std::unexpected(root.error());
  auto prepared = co_await async::run_blocking(
      [&] { return prepare_archive(*root, input.archive, input.limits); });
  if (!prepared) co_return std::unexpected(prepared.error());
  // The zip is no longer needed after unpacking; clearing and shrinking it frees its memory before
  // the wait for the database and install locks.
  input.archive.clear();
  input.archive.shrink_to_fit();
  const Skill& skill = prepared->skill;
  const auto report = probe_skill_runtime(skill);
  if (!report.compatible) {
    co_return std::unexpected(Err{"Incompatible skill: " + util::join(report.issues, "\n")});
  }
  // The folder name is sanitised from the declared name and must still pass safe_zip_path, so an
  // unsafe result is refused before a destination is chosen.
  const std::string folder = sanitize_folder_name(skill.name);
  if (auto safe = safe_zip_path(folder); !safe) co_return std::unexpected(safe.error());
  // Creates installed/ as a real folder, refusing a link or file in its place.
  if (auto real = ensure_real_skill_dir(*root / "installed"); !real) {
    co_return std::unexpected(real.error());
  }
  const fs::path dest = archive_destination(*root, folder);
  std::optional<std::string> market_version;
  if (input.market_id) {
    // An empty input.version falls back to the front matter's version. Without a market id,
    // market_version stays unset and no provenance file is written.
    market_version = input.version.empty() ? skill.version : input.version;
    if (auto w = write_provenance(prepared->staging.payload, *input.market_id, *market_version);
        !w) {
      co_return std::unexpected(w.error());
    }
  }
  const auto meta = installed_skill_meta(input.source, input.source_url, std::nullopt);
  // The lambda captures locals by reference. It is called only while commit_staged_skill is
  // awaited below, when those locals are still alive.
  Registration reg = [&](store::Connection& conn) -> std::expected<void, Err> {
    // Registration runs inside with_transaction; its error text becomes the installation's error
    // and sends the swap into roll-back.
    auto done = store::with_transaction(conn, [&] {
      return register_installed_skill(conn, folder, skill.name, skill.description, meta,
                                      input.source);
    });
    if (!done) return std::unexpected(Err{done.error().text()});
    return {};
  };
  auto commit = commit_staged_skill(state, prepared->staging, dest, reg);
  auto committed = co_await std::move(commit);
  // The reset runs on the blocking pool because discard removes folders. It comes before the error
  // check, so a failed commit also clears its staging.
  co_await async::run_blocking([&] { prepared->staging = StagingDir(); });
  if (!committed) co_return std::unexpected(committed.error());
  emit_skills_changed(state.app_handle);
  co_return skill_info_of(skill, dest.string(), input.market_id, market_version);
}

async::Task<std::expected<SkillInfo, SkillsError>> install_skill_md_content(
    state::AppState state, std::string content, std::optional<std::string> source_url,
    std::string source) {
  const fs::path root = command_skills_root();
  auto skill = parse_skill_md(content);
  if (!skill) co_return std::unexpected(Err{"Failed to parse SKILL.md: " + skill.error().text()});
  if (skill->name.empty() || skill->name == "unnamed") {
    co_return std::unexpected(Err{"SKILL.md must declare a 'name' field in frontmatter"});
  }
  const auto report = probe_skill_runtime(*skill);
  if (!report.compatible) {
    co_return std::unexpected(
        Err{"技能 '" + skill->name + "' 与当前系统不兼容：\n" + util::join(report.issues, "\n")});
  }
  // Compatibility warnings do not block installation and are only logged, as are declared
  // permissions.
  for (const auto& w : report.warnings) {
    log::warn(kLogTarget, "Skill '" + skill->name + "' compatibility warning: " + w);
  }
  if (!skill->permissions.empty()) {
    log::warn(kLogTarget, "Installing skill '" + skill->name +
                              "' with permissions: " + quoted_name_list(skill->permissions));
  }
  const std::string id = sanitize_folder_name(skill->name);
  if (auto safe = safe_zip_path(id); !safe) co_return std::unexpected(safe.error());
  // The same content is written to payload/SKILL.md and kept as manifest_text; installed/ is
  // created inside this blocking step too.
  auto staged = co_await async::run_blocking([&]() -> std::expected<StagingDir, Err> {
    auto staging = create_install_staging(root);
    if (!staging) return staging;
    if (auto w = write_private_file(staging->payload / "SKILL.md", content); !w) {
      return std::unexpected(w.error());
    }
    staging->manifest_text = content;
    if (auto real = ensure_real_skill_dir(root / "installed"); !real) {
      return std::unexpected(real.error());
    }
    return staging;
  });
  if (!staged) co_return std::unexpected(staged.error());
  // Unlike the archive path, there is no legacy lookup: the destination is always installed/<id>.
  const fs::path dest = root / "installed" / id;
  Registration reg = [&](store::Connection& conn) {
    // This registration receives root and the raw content rather than the parsed skill.
    return register_installed_skill_md(conn, root, content, source, source_url);
  };
  auto commit = commit_staged_skill(state, *staged, dest, reg);
  auto committed = co_await std::move(commit);
  // The reset runs before the error check, so the staging folder is cleared on both outcomes.
  co_await async::run_blocking([&] { *staged = StagingDir(); });
  if (!committed) co_return std::unexpected(committed.error());
  log::info(kLogTarget, "Installed skill '" + skill->name + "' to " + dest.string());
  // Enrichment starts only after a successful commit and reads SKILL.md at its final path.
  start_trigger_enrichment(state, *skill, dest / "SKILL.md");
  emit_skills_changed(state.app_handle);
  co_return skill_info_of(*skill, dest.string(), std::nullopt, std::nullopt);
}

}  // namespace vv::skills
