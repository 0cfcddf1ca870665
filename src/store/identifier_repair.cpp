#include "store/identifier_repair.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "store/column_rules.hpp"
#include "store/pool_store.hpp"
#include "store/query.hpp"
#include "store/zir_store.hpp"
#include "util/utf8.hpp"

namespace vv::store {
namespace {

// The owner id that stands for the assistant itself, never a Zir reference.
constexpr std::string_view kAssistantOwner = "ondrelle";

struct TodoRefs {
  std::string id;
  std::string owner_id;
  std::optional<std::string> claimed_by;
  std::optional<std::string> pool_session_id;
};

struct MemoryRefs {
  std::string id;
  std::string owner_id;
  std::string scope_type;
  std::string scope_id;
  std::optional<std::string> project_scope_id;
};

constexpr auto kTodoRefsLayout = row_layout<TodoRefs>(
    column("id", &TodoRefs::id, rule::text), column("owner_id", &TodoRefs::owner_id, rule::text),
    column("claimed_by", &TodoRefs::claimed_by, rule::optional_text),
    column("pool_session_id", &TodoRefs::pool_session_id, rule::optional_text));

constexpr auto kMemoryRefsLayout = row_layout<MemoryRefs>(
    column("id", &MemoryRefs::id, rule::text),
    column("owner_id", &MemoryRefs::owner_id, rule::text),
    column("scope_type", &MemoryRefs::scope_type, rule::text),
    column("scope_id", &MemoryRefs::scope_id, rule::text),
    column("project_scope_id", &MemoryRefs::project_scope_id, rule::optional_text));

// Sets one text column of one row when the resolved id differs; counts the change.
class Rewriter {
 public:
  explicit Rewriter(Connection& conn) : conn_(conn) {}

  [[nodiscard]] StoreResult<void> set(std::string_view table, std::string_view column,
                                      const std::string& row_id, const std::string& stored,
                                      const std::string& resolved) {
    // Skipping equal values keeps the count to rows actually changed and avoids writing ids that
    // are already full.
    if (resolved == stored) return {};
    // Table and column are formatted into the SQL text, not bound, and every call here passes
    // literal names; ?1 binds the row id, ?2 the new value.
    auto r = execute(conn_, fmt::format("UPDATE {} SET {} = ?2 WHERE id = ?1", table, column),
                     {row_id, resolved});
    if (!r) return std::unexpected(std::move(r.error()));
    ++count_;
    return {};
  }

  int count() const { return count_; }

 private:
  Connection& conn_;
  int count_ = 0;
};

// Three outcomes: a store error, nullopt when the reference matches no Zir, or the matched Zir's
// id.
[[nodiscard]] StoreResult<std::optional<std::string>> zir_id_of(Connection& conn,
                                                                std::string_view ref) {
  auto zir = resolve_zir(conn, ref);
  if (!zir) return std::unexpected(std::move(zir.error()));
  if (!*zir) return std::nullopt;
  return std::move((*zir)->id);
}

[[nodiscard]] StoreResult<std::optional<std::string>> pool_id_of(Connection& conn,
                                                                 std::string_view ref) {
  auto pool = resolve_pool_session(conn, ref);
  if (!pool) return std::unexpected(std::move(pool.error()));
  if (!*pool) return std::nullopt;
  return std::move((*pool)->id);
}

[[nodiscard]] StoreResult<void> repair_todos(Connection& conn, Rewriter& rw) {
  // All rows are loaded before any update, so the rewrites do not disturb the list being iterated.
  auto todos = query_all(conn, kTodoRefsLayout, "FROM zir_todos");
  if (!todos) return std::unexpected(std::move(todos.error()));
  for (const auto& todo : *todos) {
    auto owner = zir_id_of(conn, todo.owner_id);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // An unresolved owner keeps its stored text; only a match is written back.
    if (*owner) {
      if (auto r = rw.set("zir_todos", "owner_id", todo.id, todo.owner_id, **owner); !r) return r;
    }
    if (todo.claimed_by) {
      auto claimer = zir_id_of(conn, *todo.claimed_by);
      if (!claimer) return std::unexpected(std::move(claimer.error()));
      if (*claimer) {
        if (auto r = rw.set("zir_todos", "claimed_by", todo.id, *todo.claimed_by, **claimer); !r)
          return r;
      }
    }
    if (todo.pool_session_id) {
      auto pool = pool_id_of(conn, *todo.pool_session_id);
      if (!pool) return std::unexpected(std::move(pool.error()));
      if (*pool) {
        if (auto r = rw.set("zir_todos", "pool_session_id", todo.id, *todo.pool_session_id, **pool);
            !r)
          return r;
      }
    }
  }
  return {};
}

// Older files gain the memory owner and scope columns only later in the start-up.
[[nodiscard]] StoreResult<bool> memories_have_reference_columns(Connection& conn) {
  auto count = query_one(conn,
                         "SELECT COUNT(*) FROM pragma_table_info('memories') WHERE name IN "
                         "('owner_id', 'scope_type', 'scope_id', 'project_scope_id')",
                         {}, [](const Row& row) { return rule::integer.read(row, 0); });
  if (!count) return std::unexpected(std::move(count.error()));
  // All four names must be present; a file with only owner_id counts 1, and the memory pass is
  // skipped.
  return count->value_or(0) == 4;
}

[[nodiscard]] StoreResult<void> repair_memories(Connection& conn, Rewriter& rw) {
  auto memories = query_all(conn, kMemoryRefsLayout, "FROM memories");
  if (!memories) return std::unexpected(std::move(memories.error()));
  for (const auto& memory : *memories) {
    if (memory.owner_id != kAssistantOwner) {
      auto owner = zir_id_of(conn, memory.owner_id);
      if (!owner) return std::unexpected(std::move(owner.error()));
      if (*owner) {
        if (auto r = rw.set("memories", "owner_id", memory.id, memory.owner_id, **owner); !r)
          return r;
        // A private memory's scope_id follows its owner, so it is set to the same resolved Zir id;
        // the comparison is against the stored scope_id, not the owner.
        if (memory.scope_type == "private") {
          if (auto r = rw.set("memories", "scope_id", memory.id, memory.scope_id, **owner); !r)
            return r;
        }
      }
    }
    // For project memories, scope_id names a pool and is resolved like project_scope_id below.
    if (memory.scope_type == "project") {
      auto pool = pool_id_of(conn, memory.scope_id);
      if (!pool) return std::unexpected(std::move(pool.error()));
      if (*pool) {
        if (auto r = rw.set("memories", "scope_id", memory.id, memory.scope_id, **pool); !r)
          return r;
      }
    }
    if (memory.project_scope_id) {
      auto pool = pool_id_of(conn, *memory.project_scope_id);
      if (!pool) return std::unexpected(std::move(pool.error()));
      if (*pool) {
        if (auto r =
                rw.set("memories", "project_scope_id", memory.id, *memory.project_scope_id, **pool);
            !r)
          return r;
      }
    }
  }
  return {};
}

}  // namespace

StoreResult<std::optional<PoolSession>> resolve_pool_session(Connection& conn,
                                                             std::string_view identifier) {
  // Surrounding white space is ignored, and an identifier of only white space matches nothing.
  std::string_view wanted = utf8::trim_white_space(identifier);
  if (wanted.empty()) return std::nullopt;

  auto exact = db_get_pool_session(conn, wanted);
  // Returns straight away on an error or an exact id match.
  if (!exact || *exact) return exact;

  // Finds ids matching the pattern built from the identifier, newest updated first; backslash is
  // the LIKE escape character.
  auto prefixed =
      query_all(conn, kPoolSessionLayout,
                "FROM pool_sessions WHERE id LIKE ?1 ESCAPE '\\' ORDER BY updated_at DESC",
                {like_prefix_pattern(wanted)});
  if (!prefixed) return std::unexpected(std::move(prefixed.error()));
  // Two or more prefix matches are refused rather than picking the newest, for example "ab"
  // against ids "abc1" and "ab99".
  if (prefixed->size() > 1) {
    return std::unexpected(
        StoreError::message(fmt::format("Pool id prefix '{}' is ambiguous", wanted)));
  }
  if (prefixed->size() == 1) {
    PoolSession pool = std::move(prefixed->front());
    // member_zir_ids is filled from db_pool_member_ids before the pool is returned.
    auto members = db_pool_member_ids(conn, pool.id);
    if (!members) return std::unexpected(std::move(members.error()));
    pool.member_zir_ids = std::move(*members);
    return pool;
  }

  // Last comes an exact name match over every pool: a second pool with the same name is an
  // ambiguity error, and no match gives nullopt.
  auto pools = db_list_pool_sessions(conn);
  if (!pools) return std::unexpected(std::move(pools.error()));
  std::optional<PoolSession> named;
  for (auto& pool : *pools) {
    if (pool.name != wanted) continue;
    if (named) {
      return std::unexpected(
          StoreError::message(fmt::format("Pool identifier '{}' is ambiguous", wanted)));
    }
    named = std::move(pool);
  }
  return named;
}

StoreResult<int> repair_legacy_identifiers(Connection& conn) {
  Rewriter rw(conn);
  if (auto r = repair_todos(conn, rw); !r) return std::unexpected(std::move(r.error()));
  auto ready = memories_have_reference_columns(conn);
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (*ready) {
    if (auto r = repair_memories(conn, rw); !r) return std::unexpected(std::move(r.error()));
  }
  // The number of UPDATE statements run across both passes.
  return rw.count();
}

}  // namespace vv::store
