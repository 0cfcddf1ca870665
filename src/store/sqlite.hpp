// A thin RAII layer over the SQLite C API.
//
// Connection owns one sqlite3 handle and its statement cache and closes both when destroyed.
// Statement is lent from the connection's statement cache and handed back, reset, when it goes
// out of scope (see statement_cache.hpp). Row is a view of the statement's current result row,
// valid until the next step. Param carries one value bound to a numbered positional parameter
// (?1, ?2, ...).
//
// A Connection is not safe for concurrent use: the main connection sits behind the
// application's asynchronous lock, and the caller holding that lock is the only one using it.
// Every failing call returns a StoreError with SQLite's own message unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vv::store {

class StatementCache;

enum class OpenFlags : unsigned {
  kReadOnly = 1u << 0,
  kReadWrite = 1u << 1,
  kCreate = 1u << 2,
  kUri = 1u << 3,
  kNoMutex = 1u << 4,
  kFullMutex = 1u << 5,
  kNoFollow = 1u << 6,  // refuse a database path that is a symbolic link
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(OpenFlags set, OpenFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}
inline constexpr OpenFlags kDefaultOpenFlags =
    OpenFlags::kReadWrite | OpenFlags::kCreate | OpenFlags::kUri | OpenFlags::kNoMutex;

class Connection {
 public:
  // Opens (and with kCreate creates) the database file.
  [[nodiscard]] static StoreResult<Connection> open(const std::filesystem::path& path,
                                                    OpenFlags flags = kDefaultOpenFlags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // How long a statement waits for another connection's lock before failing as busy.
  [[nodiscard]] StoreResult<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs several statements in order, outside any transaction of its own. Stops at the first
  // failing statement; the statements before it stay applied. Result rows are discarded.
  [[nodiscard]] StoreResult<void> execute_batch(std::string_view sql);

  int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // True while an explicit transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  friend std::size_t cached_statement_count(const Connection& conn);

  Connection(sqlite3* db, std::shared_ptr<StatementCache> cache);
  void close();

  sqlite3* db_ = nullptr;
  // Shared with the statements lent out: one that outlives the connection still finds the
  // cache, closed, and finalises itself.
  std::shared_ptr<StatementCache> cache_;
};

// Bytes bound as a BLOB.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// One bound value. Texts and blobs are copied by SQLite when bound, so a Param may refer to
// a temporary that lives until the end of the full expression.
class Param {
 public:
  using Value = std::variant<std::monostate, int64_t, double, std::string_view, Blob>;

  Param(std::nullptr_t) {}  // NULL
  Param(std::string_view text) : value_(text) {}
  Param(const std::string& text) : value_(std::string_view(text)) {}
  Param(const char* text) : value_(std::string_view(text)) {}
  Param(const std::optional<std::string>& text) {
    if (text) value_ = std::string_view(*text);
  }
  Param(std::optional<std::string_view> text) {
    if (text) value_ = *text;
  }
  Param(int64_t v) : value_(v) {}
  Param(int32_t v) : value_(int64_t{v}) {}
  Param(uint32_t v) : value_(int64_t{v}) {}  // zero-extended
  Param(std::optional<int64_t> v) {
    if (v) value_ = *v;
  }
  Param(bool v) : value_(int64_t{v ? 1 : 0}) {}
  Param(double v) : value_(v) {}
  Param(Blob blob) : value_(blob) {}
  Param(const std::vector<std::uint8_t>& bytes) : value_(Blob{bytes}) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// The values of ?1..?N, in order. Built from a braced list at the call site or from a vector
// for statements assembled at run time; it refers to the caller's values.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<Param> list) : values_(list.begin(), list.size()) {}
  Params(std::span<const Param> values) : values_(values) {}
  Params(const std::vector<Param>& values) : values_(values) {}

  std::span<const Param> values() const { return values_; }

 private:
  std::span<const Param> values_;
};

// The current result row of a statement. Reading rules live in column_rules.hpp; these are
// the raw accessors they build on.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  // The column's name as the statement declares it ("COALESCE(source, 'chat')" for an
  // unnamed expression).
  std::string column_name(int index) const;
  ColumnType type(int index) const;
  int64_t int64(int index) const;
  double real(int index) const;
  // The raw bytes of a TEXT value; not checked for UTF-8.
  std::string_view text_bytes(int index) const;
  std::span<const std::uint8_t> blob(int index) const;

 private:
  sqlite3_stmt* stmt_;
};

class Statement {
 public:
  // Prepares exactly one statement; trailing text other than blanks or semicolons fails.
  [[nodiscard]] static StoreResult<Statement> prepare(Connection& conn, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // The highest parameter number used in the statement (?3 twice and ?1 give 3).
  int parameter_count() const;

  // Binds ?1..?N. Fails with the parameter-count error, before anything runs, when the number
  // of values differs from parameter_count().
  [[nodiscard]] StoreResult<void> bind(const Params& params);

  // Advances to the next row: true when a row is available, false when done.
  [[nodiscard]] StoreResult<bool> step();

  // Steps until done, discarding rows.
  [[nodiscard]] StoreResult<void> run_to_end();

  // Makes the statement ready to be bound and run again (prepared once, run many times).
  [[nodiscard]] StoreResult<void> reset();

  Row row() const { return Row(stmt_); }
  int column_count() const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache);
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // where the statement goes back to
};

}  // namespace vv::store
