// The `skills` table rows the start-up sync writes: insert or refresh, list, delete.
// The caller holds the main connection's lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_records.hpp"
#include "store/sqlite.hpp"

namespace vv::skills {

// Inserts the row enabled with config "{}" (or the given config), or on an existing id
// replaces name, description and icon and keeps `enabled` and a stored config.
store::StoreResult<void> upsert_skill(store::Connection& conn, std::string_view id,
                                      std::string_view name, std::string_view description,
                                      std::string_view icon,
                                      const std::optional<std::string>& config);

// The row with this id, or none.
[[nodiscard]] store::StoreResult<std::optional<store::SkillRow>> select_skill_by_id(
    store::Connection& conn, std::string_view id);

// Every row, by name.
store::StoreResult<std::vector<store::SkillRow>> select_all_skills(store::Connection& conn);

store::StoreResult<void> delete_skill_row(store::Connection& conn, std::string_view id);

// The row id of a skill name: every character that is not a letter or digit of any script and
// not "-" becomes "_", then the whole is lower-cased (full Unicode lower-casing).
std::string skill_id_from_name(std::string_view name);

}  // namespace vv::skills
