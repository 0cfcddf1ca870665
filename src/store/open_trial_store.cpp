/*
 * Keeps open-trial records as JSON text in app_meta, one row per pool, under a key that
 * open_trial_key builds for both the write and the delete. db_open_trials finds the rows by that
 * prefix and strips it again to recover the key's pool id.
 */
#include "store/open_trial_store.hpp"

#include <nlohmann/json.hpp>

#include "store/query.hpp"

namespace vv::store {
namespace {

constexpr std::string_view kOpenTrialPrefix = "collab_trial_open:";

std::string open_trial_key(std::string_view pool_id) {
  return std::string(kOpenTrialPrefix) + std::string(pool_id);
}

}  // namespace

StoreResult<void> db_record_open_trial(Connection& conn, std::string_view pool_id,
                                       const std::vector<std::string>& zir_ids) {
  const std::string value =
      nlohmann::json{{"pool_id", std::string(pool_id)}, {"zir_ids", zir_ids}}.dump();
  auto r = execute(conn, "INSERT OR REPLACE INTO app_meta (key, value) VALUES (?1, ?2)",
                   {open_trial_key(pool_id), value});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> db_forget_open_trial(Connection& conn, std::string_view pool_id) {
  auto r = execute(conn, "DELETE FROM app_meta WHERE key = ?1", {open_trial_key(pool_id)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<std::vector<OpenTrial>> db_open_trials(Connection& conn) {
  // The prefix compared byte for byte (LIKE would ignore the case of its letters), so that
  // each record listed is one db_forget_open_trial removes.
  return query_all(
      conn, "SELECT key, value FROM app_meta WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key",
      {kOpenTrialPrefix}, [](const Row& row) -> StoreResult<OpenTrial> {
        // The pool id is taken from the key, so the record stays removable even when its value
        // cannot be read.
        OpenTrial trial{std::string(row.text_bytes(0).substr(kOpenTrialPrefix.size())), {}, {}};
        // Parsing without exceptions yields a discarded value on bad JSON; is_object then rejects
        // it, and the trial keeps empty fields instead of failing the whole listing.
        const auto record = nlohmann::json::parse(row.text_bytes(1), nullptr, false);
        if (record.is_object() && record.contains("pool_id") && record["pool_id"].is_string()) {
          trial.pool_id = record["pool_id"];
        }
        if (record.is_object() && record.contains("zir_ids") && record["zir_ids"].is_array()) {
          for (const auto& id : record["zir_ids"]) {
            // Entries that are not strings are skipped one by one.
            if (id.is_string()) trial.zir_ids.push_back(id);
          }
        }
        return trial;
      });
}

}  // namespace vv::store
