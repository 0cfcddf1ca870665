// Adding Kois and folding namesakes together: the roster operations the start-up steps use.
//
// The caller holds the main connection's lock for the whole call. Failures are PoolErrors
// whose text is the validation message or the database's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pool/pool_error.hpp"
#include "store/pool_records.hpp"
#include "store/sqlite.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::pool {

inline constexpr std::string_view kPoolTarget = "ondrelle_tormalind_lib::pool";

// The argument of a Zir's creation (snake_case keys, unknown keys skipped; schema in
// zir_roster.cpp). Array form: 6 to 9 elements; the trailing provider is then absent and the
// counts 0.
struct CreateZirInput {
  std::string name;
  std::string role;
  std::string icon;
  std::string color;
  std::string system_prompt;
  std::string description;
  std::optional<std::string> llm_provider_id;
  uint32_t max_iterations = 0;
  uint32_t task_timeout_secs = 0;
};
VV_JSON_RECORD(CreateZirInput);

// The name without surrounding white space; an empty name, one with white space inside, or
// one with a pictographic character (checked in that order) is refused with the user's
// message.
[[nodiscard]] std::expected<std::string, PoolError> validate_zir_name(std::string_view name);

// Inserts a Zir under its checked, trimmed name with a new id, status "idle" and both times now (a
// count of 0: not set).
[[nodiscard]] std::expected<store::Zir, PoolError> db_insert_zir(store::Connection& conn,
                                                                 const CreateZirInput& zir);

// Folds away Kois that are true duplicates: a later Zir whose name (byte for byte), role, icon,
// colour, prompt, description, provider and limits all equal an older one's. Its todos,
// claims, memories and pool seats move to the older Zir in the same transaction as its
// removal; when that transaction fails the pair is left as it is and a warning is logged. A
// namesake that differs in anything else is the user's own Zir: it is kept and logged.
// Returns how many Kois were removed; fails only when the Kois cannot be listed.
[[nodiscard]] std::expected<uint32_t, PoolError> remove_duplicate_kois(store::Connection& conn);

}  // namespace vv::pool
