// The store operations behind a Zir's profile change and its removal.
//
// Every function takes the main connection, locked by the caller for the whole call. A
// failure is a StoreError with SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace vv::store {

// What a profile change sets; an absent member keeps the stored value.
struct ZirProfileChange {
  std::optional<std::string> name;  // already checked and trimmed by the caller
  std::optional<std::string> role;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::optional<std::string> system_prompt;
  std::optional<std::string> description;
  // Absent: kept. Present and empty: cleared (NULL). Present with a text: replaced.
  std::optional<std::optional<std::string>> llm_provider_id;
  std::optional<uint32_t> max_iterations;
  std::optional<uint32_t> task_timeout_secs;
};

// Writes the change and updated_at. An id that names no Zir changes nothing and is no error.
[[nodiscard]] StoreResult<void> db_update_zir_profile(Connection& conn, std::string_view id,
                                                      const ZirProfileChange& change);

// Deletes the Zir row, then its todos, then its memories, stopping at the first failing
// statement (no transaction: what was deleted stays deleted). The row's deletion already
// takes its pool seats and owned todos with it and clears its claims on other todos.
[[nodiscard]] StoreResult<void> db_delete_zir_rows(Connection& conn, std::string_view id);

}  // namespace vv::store
