/*
 * Looks up Zirs and pools on the main connection. Pool reads fetch rows with the shared pool
 * layout and then fill each one's member ids through fill_members, one extra query per pool.
 * resolve_zir tries db_find_zir first and falls back to scanning every Zir by name.
 */
#include "store/pool_store.hpp"

#include <fmt/format.h>

#include "store/query.hpp"
#include "store/zir_store.hpp"
#include "util/utf8.hpp"

namespace vv::store {
namespace {

[[nodiscard]] StoreResult<void> fill_members(Connection& conn, PoolSession& pool) {
  // On error the pool's member list is left as it was, and the caller's whole look-up fails.
  auto members = db_pool_member_ids(conn, pool.id);
  if (!members) return std::unexpected(std::move(members.error()));
  pool.member_zir_ids = std::move(*members);
  return {};
}

}  // namespace

StoreResult<std::optional<Zir>> resolve_zir(Connection& conn, std::string_view identifier) {
  std::string_view wanted = utf8::trim_white_space(identifier);
  if (wanted.empty()) return std::nullopt;
  auto found = db_find_zir(conn, wanted);
  // An error or a hit returns at once; only a clean miss goes on to the name scan.
  if (!found || *found) return found;

  auto kois = db_list_kois(conn);
  if (!kois) return std::unexpected(std::move(kois.error()));
  std::optional<Zir> named;
  for (auto& zir : *kois) {
    if (zir.name != wanted) continue;
    // The scan keeps going after a first match, so two Zirs both named ops give the ambiguity
    // error rather than either one of them.
    if (named) {
      return std::unexpected(
          StoreError::message(fmt::format("Zir identifier '{}' is ambiguous", wanted)));
    }
    named = std::move(zir);
  }
  return named;
}

StoreResult<std::optional<PoolSession>> db_get_pool_session(Connection& conn,
                                                            std::string_view pool_id) {
  auto pool = query_one(conn, kPoolSessionLayout, "FROM pool_sessions WHERE id = ?1", {pool_id});
  // An error or a missing pool returns before the member query runs.
  if (!pool || !*pool) return pool;
  if (auto filled = fill_members(conn, **pool); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return pool;
}

StoreResult<std::vector<PoolSession>> db_list_pool_sessions(Connection& conn) {
  auto pools = query_all(conn, kPoolSessionLayout, "FROM pool_sessions ORDER BY updated_at DESC");
  if (!pools) return pools;
  for (auto& pool : *pools) {
    if (auto filled = fill_members(conn, pool); !filled) {
      return std::unexpected(std::move(filled.error()));
    }
  }
  return pools;
}

StoreResult<std::vector<std::string>> db_pool_member_ids(Connection& conn,
                                                         std::string_view pool_id) {
  return query_all(conn,
                   "SELECT zir_id FROM pool_members WHERE pool_session_id = ?1 ORDER BY "
                   "joined_at ASC",
                   {pool_id}, next_text_column_row);
}

}  // namespace vv::store
