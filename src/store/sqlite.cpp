#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/statement_cache.hpp"

namespace vv::store {
namespace {

[[nodiscard]] StoreError sqlite_error(sqlite3* db, int rc) {
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The handle's message belongs to the last failing call; fall back to the code's text when
  // the handle has none (or when rc came from somewhere else).
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if ((extended & 0xff) != (rc & 0xff)) {
    extended = rc;
    message = sqlite3_errstr(rc);
  }
  return StoreError(StoreError::SqliteFailure{rc & 0xff, extended, std::move(message)});
}

int open_flags(OpenFlags flags) {
  struct Entry {
    OpenFlags flag;
    int sqlite_flag;
  };
  static constexpr Entry kTable[] = {
      {OpenFlags::kReadOnly, SQLITE_OPEN_READONLY}, {OpenFlags::kReadWrite, SQLITE_OPEN_READWRITE},
      {OpenFlags::kCreate, SQLITE_OPEN_CREATE},     {OpenFlags::kUri, SQLITE_OPEN_URI},
      {OpenFlags::kNoMutex, SQLITE_OPEN_NOMUTEX},   {OpenFlags::kFullMutex, SQLITE_OPEN_FULLMUTEX},
      {OpenFlags::kNoFollow, SQLITE_OPEN_NOFOLLOW},
  };
  int out = 0;
  for (const auto& e : kTable)
    if (has_flag(flags, e.flag)) out |= e.sqlite_flag;
  return out;
}

bool only_blanks(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

// Prepares exactly one statement; trailing text other than blanks or semicolons fails.
[[nodiscard]] StoreResult<sqlite3_stmt*> prepare_one(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  if (stmt == nullptr) return std::unexpected(StoreError::message("Empty query"));
  if (tail != nullptr && !only_blanks(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return std::unexpected(StoreError::message("Multiple statements provided"));
  }
  return stmt;
}

}  // namespace

// One connection's prepared statements, by their SQL text. Used only by the one thread that
// holds the connection at a time, like the connection itself.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  // Finalises the idle statements before the handle closes. One still lent out is finalised
  // when it comes back (SQLite keeps a closed handle until its last statement goes).
  void close() {
    for (auto& slot : slots_) {
      if (!slot.lent) sqlite3_finalize(slot.stmt);
    }
    slots_.clear();
  }

  // A statement for `sql`, marked lent until `give_back`. A text already lent out (a
  // statement run inside the visit of its own rows) gets a statement of its own, not kept.
  StoreResult<sqlite3_stmt*> lend(std::string_view sql) {
    bool lent_already = false;
    for (auto& slot : slots_) {
      if (slot.sql.size() != sql.size() || slot.sql != sql) continue;
      if (slot.lent) {
        lent_already = true;
        continue;
      }
      slot.lent = true;
      slot.last_use = ++clock_;
      return slot.stmt;
    }
    auto fresh = prepare_one(db_, sql);
    if (!fresh || lent_already) return fresh;
    evict_to(kStatementCacheSize - 1);
    slots_.push_back(Slot{std::string(sql), *fresh, true, ++clock_});
    return fresh;
  }

  // Takes a statement back reset, its bindings cleared: a statement that stopped early would
  // otherwise keep its read transaction open. One that is not kept is finalised.
  void give_back(sqlite3_stmt* stmt) {
    for (auto& slot : slots_) {
      if (slot.stmt != stmt) continue;
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      slot.lent = false;
      return;
    }
    sqlite3_finalize(stmt);
  }

  std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
    std::uint64_t last_use = 0;
  };

  // Finalises the least recently used idle statements until at most `count` are kept.
  void evict_to(std::size_t count) {
    while (slots_.size() > count) {
      auto oldest = slots_.end();
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (!it->lent && (oldest == slots_.end() || it->last_use < oldest->last_use)) oldest = it;
      }
      if (oldest == slots_.end()) return;  // every one is lent out
      sqlite3_finalize(oldest->stmt);
      slots_.erase(oldest);
    }
  }

  sqlite3* db_;
  std::vector<Slot> slots_;
  std::uint64_t clock_ = 0;
};

std::size_t cached_statement_count(const Connection& conn) {
  return conn.cache_ == nullptr ? 0 : conn.cache_->size();
}

// ---- Connection ----

StoreResult<Connection> Connection::open(const std::filesystem::path& path, OpenFlags flags) {
  // SQLite's memory statistics take a process-wide mutex around every allocation it makes,
  // which with this build's lookaside left out is many per statement run; nothing reads them.
  // Only possible before SQLite initialises: later it refuses and the statistics stay on.
  static const bool statistics_off = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)statistics_off;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, open_flags(flags), nullptr);
  if (rc != SQLITE_OK) {
    StoreError err = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db, std::make_shared<StatementCache>(db));
}

Connection::Connection(sqlite3* db, std::shared_ptr<StatementCache> cache)
    : db_(db), cache_(std::move(cache)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

// Drops the idle statements, then the handle.
void Connection::close() {
  if (cache_ != nullptr) cache_->close();
  cache_.reset();
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

StoreResult<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

StoreResult<void> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return {};
  std::string message = errmsg != nullptr ? errmsg : sqlite3_errstr(rc);
  sqlite3_free(errmsg);
  int extended = sqlite3_extended_errcode(db_);
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  return std::unexpected(StoreError(StoreError::SqliteFailure{rc & 0xff, extended, message}));
}

int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

// ---- Row ----

int Row::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

ColumnType Row::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kReal;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

int64_t Row::int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

double Row::real(int index) const {
  return sqlite3_column_double(stmt_, index);
}

std::string_view Row::text_bytes(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(n)};
}

std::span<const std::uint8_t> Row::blob(int index) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(n)};
}

// ---- Statement ----

StoreResult<Statement> Statement::prepare(Connection& conn, std::string_view sql) {
  sqlite3* db = conn.handle();
  auto stmt = conn.cache_ != nullptr ? conn.cache_->lend(sql) : prepare_one(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return Statement(db, *stmt, conn.cache_);
}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache)
    : db_(db), stmt_(stmt), cache_(std::move(cache)) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// Hands the statement back to its connection's cache (or finalises it).
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->give_back(std::exchange(stmt_, nullptr));
  } else {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
  }
  cache_.reset();
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

StoreResult<void> Statement::bind(const Params& params) {
  auto values = params.values();
  int needed = parameter_count();
  if (static_cast<int>(values.size()) != needed) {
    return std::unexpected(
        StoreError(StoreError::InvalidParameterCount{static_cast<int>(values.size()), needed}));
  }
  for (int i = 0; i < needed; ++i) {
    int index = i + 1;
    const auto& v = values[static_cast<size_t>(i)].value();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, index, *d);
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
      // An empty view may have no data pointer, which SQLite would bind as NULL.
      const char* p = s->data() != nullptr ? s->data() : "";
      rc = sqlite3_bind_text64(stmt_, index, p, s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&v)) {
      if (b->bytes.empty()) {
        rc = sqlite3_bind_zeroblob(stmt_, index, 0);
      } else {
        rc = sqlite3_bind_blob64(stmt_, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
      }
    }
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  }
  return {};
}

StoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

StoreResult<void> Statement::run_to_end() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

StoreResult<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

}  // namespace vv::store
