// The generic store helpers every store operation is written with.
//
// Each helper takes its statement from the connection's cache, binds ?1..?N (the parameter
// count must match), runs it and hands it back reset before returning. A row mapper is any callable
// taking `const Row&` and returning StoreResult<T>, or a RowLayout (read with read_row).
// A table's reads pass its layout and the rest of the statement; the layout writes the
// select list:
//
//   query_one(conn, kSessionLayout, "FROM sessions WHERE id = ?1", {id});
//
// Callers hold the connection's asynchronous lock for the whole call; the helpers never wait
// on anything but SQLite's busy timeout and never emit events.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/column_rules.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

namespace detail {
template <class Mapper>
decltype(auto) as_mapper(Mapper&& map) {
  if constexpr (AnyRowLayout<Mapper>) {
    return [&map](const Row& row) { return read_row(row, map); };
  } else {
    return std::forward<Mapper>(map);
  }
}
}  // namespace detail

template <class Mapper>
using mapped_t = typename std::invoke_result_t<decltype(detail::as_mapper(std::declval<Mapper>()))&,
                                               const Row&>::value_type;

// Runs a statement once (stepping past any result rows); returns the number of rows changed.
[[nodiscard]] StoreResult<int64_t> execute(Connection& conn, std::string_view sql,
                                           const Params& params = {});

// Calls `visit` for each result row until it returns false or fails.
template <class Visit>
[[nodiscard]] StoreResult<void> for_each_row(Connection& conn, std::string_view sql,
                                             const Params& params, Visit&& visit) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(params); !bound) return std::unexpected(std::move(bound.error()));
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    StoreResult<bool> go_on = visit(stmt->row());
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on) return {};
  }
}

// Every row, mapped, in the statement's order. The first row that fails to map fails the
// whole read; no partial list is returned.
template <class Mapper>
[[nodiscard]] StoreResult<std::vector<mapped_t<Mapper>>> query_all(Connection& conn,
                                                                   std::string_view sql,
                                                                   const Params& params,
                                                                   Mapper&& map) {
  std::vector<mapped_t<Mapper>> out;
  auto&& read = detail::as_mapper(std::forward<Mapper>(map));
  auto done = for_each_row(conn, sql, params, [&](const Row& row) -> StoreResult<bool> {
    auto record = read(row);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The first row, mapped; absent when there is none. Further rows are not read.
template <class Mapper>
[[nodiscard]] StoreResult<std::optional<mapped_t<Mapper>>> query_one(Connection& conn,
                                                                     std::string_view sql,
                                                                     const Params& params,
                                                                     Mapper&& map) {
  std::optional<mapped_t<Mapper>> out;
  auto&& read = detail::as_mapper(std::forward<Mapper>(map));
  auto done = for_each_row(conn, sql, params, [&](const Row& row) -> StoreResult<bool> {
    auto record = read(row);
    if (!record) return std::unexpected(std::move(record.error()));
    out.emplace(std::move(*record));
    return false;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The same reads over a table's layout: "SELECT <the layout's select list> " + rest.
template <AnyRowLayout Layout>
[[nodiscard]] StoreResult<std::vector<typename Layout::record_type>> query_all(
    Connection& conn, const Layout& layout, std::string_view rest, const Params& params = {}) {
  return query_all(conn, layout.select(rest), params, layout);
}

template <AnyRowLayout Layout>
[[nodiscard]] StoreResult<std::optional<typename Layout::record_type>> query_one(
    Connection& conn, const Layout& layout, std::string_view rest, const Params& params = {}) {
  return query_one(conn, layout.select(rest), params, layout);
}

// The LIKE pattern that matches every text beginning with `prefix` taken literally: '%', '_'
// and the escape character itself are escaped. Use it as "LIKE ?N ESCAPE '\'".
std::string like_prefix_pattern(std::string_view prefix);

namespace detail {
// "BEGIN IMMEDIATE" for a transaction that writes, "BEGIN DEFERRED" for one that only reads.
[[nodiscard]] StoreResult<void> begin(Connection& conn, bool writes);
// Commits; on failure rolls back when a transaction is still open and returns the error.
[[nodiscard]] StoreResult<void> commit_or_rollback(Connection& conn);
// Rolls back when a transaction is still open, ignoring the rollback's own failure.
void rollback_quietly(Connection& conn);

template <class Body>
auto run_transaction(Connection& conn, bool writes, Body& body) -> std::invoke_result_t<Body&> {
  if (auto begun = begin(conn, writes); !begun) return std::unexpected(std::move(begun.error()));
  auto result = body();
  if (!result) {
    rollback_quietly(conn);
    return result;
  }
  if (auto committed = commit_or_rollback(conn); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return result;
}
}  // namespace detail

// Runs `body` (returning StoreResult<T>) inside BEGIN IMMEDIATE ... COMMIT. The write lock is
// taken at the start, where the busy timeout waits for another connection's writer (the IM
// bridge, the MCP host process); a transaction that read first and then wrote would fail at
// once with "database is locked" instead. On the first failure (of the body or of COMMIT) it
// rolls back if the connection is still inside a transaction, ignoring the rollback's own
// error, and returns that first error. A failing BEGIN (for example inside another
// transaction) returns at once and changes nothing.
template <class Body>
auto with_transaction(Connection& conn, Body&& body) -> std::invoke_result_t<Body&> {
  return detail::run_transaction(conn, true, body);
}

// The same for a body that only reads: several reads see one snapshot and take the read locks
// once, without holding the write lock.
template <class Body>
auto with_read_transaction(Connection& conn, Body&& body) -> std::invoke_result_t<Body&> {
  return detail::run_transaction(conn, false, body);
}

// Prepares the statement once and runs it for each item in order, with the parameters that
// `to_params(item)` gives (a container of Param). Stops at the first failure and returns it;
// the rows already written stay for the caller's transaction to keep or roll back.
template <class Range, class ToParams>
[[nodiscard]] StoreResult<void> execute_each(Connection& conn, std::string_view sql,
                                             const Range& items, ToParams&& to_params) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (const auto& item : items) {
    const auto params = to_params(item);
    if (auto bound = stmt->bind(Params(std::span<const Param>(params))); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    if (auto ran = stmt->run_to_end(); !ran) return std::unexpected(std::move(ran.error()));
    if (auto reset = stmt->reset(); !reset) return std::unexpected(std::move(reset.error()));
  }
  return {};
}

}  // namespace vv::store
