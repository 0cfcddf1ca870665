/*
 * SQL helpers for the skills, skill_usage and skill_revisions tables. Single statements go through
 * run, which reduces the result of execute to success or the database error. set_skill_pinned,
 * set_skill_usage_state and record_skill_patch issue several statements in order with no
 * transaction, so a later failure keeps the earlier writes. The config record is read with
 * read_skill_meta and written as JSON text by write_skill_meta. skill_id_from_name derives both
 * row ids and folder names.
 */
#include "skills/skill_rows.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "util/json/record.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::skills {
namespace {

// Whatever execute returns on success is discarded; only its error is passed on.
store::StoreResult<void> run(store::Connection& conn, std::string_view sql,
                             const store::Params& params) {
  auto done = store::execute(conn, sql, params);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

store::StoreResult<void> upsert_skill(store::Connection& conn, std::string_view id,
                                      std::string_view name, std::string_view description,
                                      std::string_view icon,
                                      const std::optional<std::string>& config) {
  // enabled is set to 1 only on insert. Example: an upsert with no config on a row whose config is
  // X keeps X, because the "{}" default fails the CASE test.
  return run(conn,
             "INSERT INTO skills (id, name, description, enabled, icon, config) "
             "VALUES (?1, ?2, ?3, 1, ?4, ?5) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
             "description=excluded.description, icon=excluded.icon, config=CASE WHEN "
             "excluded.config != '{}' THEN excluded.config ELSE skills.config END",
             {id, name, description, icon, config.value_or("{}")});
}

store::StoreResult<std::optional<store::SkillRow>> select_skill_by_id(store::Connection& conn,
                                                                      std::string_view id) {
  return store::query_one(conn, store::kSkillLayout, "FROM skills WHERE id = ?1", {id});
}

store::StoreResult<std::vector<store::SkillRow>> select_all_skills(store::Connection& conn) {
  return store::query_all(conn, store::kSkillLayout, "FROM skills ORDER BY name", {});
}

store::StoreResult<void> delete_skill_row(store::Connection& conn, std::string_view id) {
  return run(conn, "DELETE FROM skills WHERE id = ?1", {id});
}

store::StoreResult<void> set_skill_enabled(store::Connection& conn, std::string_view id,
                                           bool enabled) {
  return run(conn, "UPDATE skills SET enabled = ?1 WHERE id = ?2", {enabled, id});
}

store::SkillConfigMeta read_skill_meta(store::Connection& conn, std::string_view id) {
  auto row = select_skill_by_id(conn, id);
  // A database error and a missing row both give the empty record.
  if (!row || !*row) return store::empty_skill_config_meta();
  return store::skill_config_or_empty((*row)->config);
}

std::string write_skill_meta(const store::SkillConfigMeta& meta) {
  return json::to_text(meta);
}

store::StoreResult<void> ensure_skill_usage_row(store::Connection& conn, std::string_view skill_id,
                                                const std::optional<std::string>& created_by) {
  return run(conn,
             "INSERT INTO skill_usage (skill_id, created_by) VALUES (?1, ?2) "
             "ON CONFLICT(skill_id) DO NOTHING",
             {skill_id, created_by});
}

store::StoreResult<void> set_skill_usage_state(store::Connection& conn, std::string_view skill_id,
                                               std::string_view state) {
  // Making the row first guarantees that the UPDATE has a row to change.
  if (auto made = ensure_skill_usage_row(conn, skill_id, std::nullopt); !made) return made;
  return run(conn, "UPDATE skill_usage SET state = ?1 WHERE skill_id = ?2", {state, skill_id});
}

store::StoreResult<void> set_skill_pinned(store::Connection& conn, std::string_view id,
                                          bool pinned) {
  // The record is read before the row lookup. With no skills row, the record is not written, but
  // the usage row is still made and pinned.
  auto meta = read_skill_meta(conn, id);
  meta.pinned = pinned;
  auto row = select_skill_by_id(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    if (auto up = upsert_skill(conn, id, (*row)->name, (*row)->description, (*row)->icon,
                               write_skill_meta(meta));
        !up) {
      return up;
    }
  }
  if (auto made = ensure_skill_usage_row(conn, id, std::nullopt); !made) return made;
  return run(conn, "UPDATE skill_usage SET pinned = ?1 WHERE skill_id = ?2", {pinned, id});
}

store::StoreResult<void> set_skill_locked(store::Connection& conn, std::string_view id,
                                          bool locked) {
  auto meta = read_skill_meta(conn, id);
  meta.locked = locked;
  auto row = select_skill_by_id(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing row is a success with nothing written.
  if (!*row) return {};
  return run(conn, "UPDATE skills SET config = ?1 WHERE id = ?2", {write_skill_meta(meta), id});
}

store::StoreResult<void> record_skill_patch(store::Connection& conn, std::string_view skill_id,
                                            std::string_view origin, std::string_view diff_summary,
                                            std::string_view content_before_hash,
                                            std::string_view content_after_hash) {
  // One timestamp serves both the revision's created_at and the usage row's last_patched_at.
  const std::string now = db_time_text(utc_now());
  auto revision =
      run(conn,
          "INSERT INTO skill_revisions (id, skill_id, session_id, origin, diff_summary, "
          "content_before_hash, content_after_hash, created_at) VALUES (?1, ?2, ?3, ?4, "
          "?5, ?6, ?7, ?8)",
          {new_uuid_v4(), skill_id, std::optional<std::string>(), origin, diff_summary,
           content_before_hash, content_after_hash, now});
  if (!revision) return revision;
  // The first patch inserts patch_count 1; each later one adds 1, so two patches leave 2.
  return run(conn,
             "INSERT INTO skill_usage (skill_id, patch_count, last_patched_at) VALUES (?1, 1, ?2) "
             "ON CONFLICT(skill_id) DO UPDATE SET patch_count = patch_count + 1, "
             "last_patched_at = ?2",
             {skill_id, now});
}

store::StoreResult<std::vector<store::SkillUsage>> db_list_skill_usage(store::Connection& conn) {
  return store::query_all(conn, store::kSkillUsageLayout,
                          "FROM skill_usage ORDER BY use_count DESC, view_count DESC", {});
}

store::StoreResult<std::vector<store::SkillRevision>> db_list_skill_revisions_of_skill(
    store::Connection& conn, std::string_view skill_id, int64_t limit) {
  // The limit is bound as the parameter ?2, not written into the SQL text.
  return store::query_all(
      conn, store::kSkillRevisionLayout,
      "FROM skill_revisions WHERE skill_id = ?1 ORDER BY created_at DESC LIMIT ?2",
      {skill_id, limit});
}

store::StoreResult<std::vector<store::SkillRevision>> db_list_skill_revisions(
    store::Connection& conn, std::string_view session_id, int64_t limit) {
  return store::query_all(
      conn, store::kSkillRevisionLayout,
      "FROM skill_revisions WHERE session_id = ?1 ORDER BY created_at DESC LIMIT ?2",
      {session_id, limit});
}

std::string skill_id_from_name(std::string_view name) {
  icu::UnicodeString out;
  // Invalid bytes are repaired by to_valid first. Example: "My Skill!" becomes "My_Skill_", then
  // "my_skill_".
  for (char32_t c : utf8::scalars_of(utf8::to_valid(name)).value_or(std::u32string())) {
    const bool keep = c == '-' || utf8::is_alphanumeric(c);
    out.append(static_cast<UChar32>(keep ? c : U'_'));
  }
  // The root locale makes the lower-casing independent of the user's locale. It runs after the
  // replacement, so replaced characters are never lowered.
  out.toLower(icu::Locale::getRoot());
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace vv::skills
