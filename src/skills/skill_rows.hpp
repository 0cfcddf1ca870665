// The skill tables: `skills` rows with their config record, `skill_usage` rows and
// `skill_revisions` rows.
//
// Every operation runs on the main connection that the caller has locked and returns its
// result or the database error unchanged; none takes the lock itself, none emits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_records.hpp"
#include "store/sqlite.hpp"

namespace vv::skills {

// Inserts the row enabled with config "{}" (or the given config), or on an existing id
// replaces name, description and icon and keeps `enabled` and a stored config when the new
// one is "{}".
[[nodiscard]] store::StoreResult<void> upsert_skill(store::Connection& conn, std::string_view id,
                                                    std::string_view name,
                                                    std::string_view description,
                                                    std::string_view icon,
                                                    const std::optional<std::string>& config);

// The row with this id (compared exactly), or none.
[[nodiscard]] store::StoreResult<std::optional<store::SkillRow>> select_skill_by_id(
    store::Connection& conn, std::string_view id);

// Every row, by name (byte order).
[[nodiscard]] store::StoreResult<std::vector<store::SkillRow>> select_all_skills(
    store::Connection& conn);

// Deleting no row is success; usage and revision rows stay.
[[nodiscard]] store::StoreResult<void> delete_skill_row(store::Connection& conn,
                                                        std::string_view id);

// "UPDATE skills SET enabled": the number of changed rows is not examined.
[[nodiscard]] store::StoreResult<void> set_skill_enabled(store::Connection& conn,
                                                         std::string_view id, bool enabled);

// The config record of a row; the empty record when the row is missing, unreadable or its
// config does not read (failures are not reported).
store::SkillConfigMeta read_skill_meta(store::Connection& conn, std::string_view id);

// The compact JSON text with all seven keys ("{}" should writing fail).
std::string write_skill_meta(const store::SkillConfigMeta& meta);

// Creates the usage row when missing (an existing row keeps everything, created_by included).
[[nodiscard]] store::StoreResult<void> ensure_skill_usage_row(
    store::Connection& conn, std::string_view skill_id,
    const std::optional<std::string>& created_by);

[[nodiscard]] store::StoreResult<void> set_skill_usage_state(store::Connection& conn,
                                                             std::string_view skill_id,
                                                             std::string_view state);

// Record first (when the row exists), then the usage row; no transaction.
[[nodiscard]] store::StoreResult<void> set_skill_pinned(store::Connection& conn,
                                                        std::string_view id, bool pinned);

// Changes only the record of an existing row; no row is success with nothing changed.
[[nodiscard]] store::StoreResult<void> set_skill_locked(store::Connection& conn,
                                                        std::string_view id, bool locked);

// A rewrite of a skill's document: a revision row (new id, no session, now) and, in the usage
// row (made when missing), one more patch at the same time. No transaction.
[[nodiscard]] store::StoreResult<void> record_skill_patch(store::Connection& conn,
                                                          std::string_view skill_id,
                                                          std::string_view origin,
                                                          std::string_view diff_summary,
                                                          std::string_view content_before_hash,
                                                          std::string_view content_after_hash);

// By use_count, then view_count, both descending.
[[nodiscard]] store::StoreResult<std::vector<store::SkillUsage>> db_list_skill_usage(
    store::Connection& conn);

// Newest first; `limit` is already bounded by the caller.
[[nodiscard]] store::StoreResult<std::vector<store::SkillRevision>>
db_list_skill_revisions_of_skill(store::Connection& conn, std::string_view skill_id, int64_t limit);
[[nodiscard]] store::StoreResult<std::vector<store::SkillRevision>> db_list_skill_revisions(
    store::Connection& conn, std::string_view session_id, int64_t limit);

// The row id of a skill name: every character that is not a letter or digit of any script and
// not "-" becomes "_", then the whole is lower-cased (full Unicode lower-casing). The same
// rule names installed skill folders (`sanitize_folder_name`).
std::string skill_id_from_name(std::string_view name);
inline std::string sanitize_folder_name(std::string_view name) {
  return skill_id_from_name(name);
}

}  // namespace vv::skills
