// The error of every operation on the main database.
//
// A StoreError owns its source: a failing SQLite call (with its codes), a column that could
// not be read under its reading rule, a parameter count that does not match, or a message of
// the operation itself. It displays one line of text, which reaches the front end unchanged;
// callers should not parse that text but may look at the source. Plain value, thread-safe to
// copy.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace vv::store {

// The storage class of one column value, as SQLite reports it.
enum class ColumnType { kNull, kInteger, kReal, kText, kBlob };

// "Null", "Integer", "Real", "Text" or "Blob".
std::string_view column_type_name(ColumnType type);

class [[nodiscard]] StoreError {
 public:
  struct SqliteFailure {
    int code;           // primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...)
    int extended_code;  // extended result code (SQLITE_CONSTRAINT_FOREIGNKEY, ...)
    std::string message;
  };
  struct InvalidColumnType {
    int index;
    std::string name;
    ColumnType type;
  };
  struct ConversionFailure {
    int index;
    ColumnType type;
    std::string detail;
  };
  struct IntegerOutOfRange {
    int index;
    int64_t value;
  };
  struct InvalidColumnIndex {
    int index;
  };
  struct InvalidParameterCount {
    int given;
    int needed;
  };
  struct Message {
    std::string text;
  };
  using Source =
      std::variant<SqliteFailure, InvalidColumnType, ConversionFailure, IntegerOutOfRange,
                   InvalidColumnIndex, InvalidParameterCount, Message>;

  explicit StoreError(Source source);

  // An error of the operation itself, shown as the text given.
  [[nodiscard]] static StoreError message(std::string text);

  const Source& source() const { return source_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

  // The extended SQLite result code for a SQLite failure, 0 for every other source.
  int sqlite_extended_code() const;
  // True for a write refused because a row it refers to does not exist.
  bool is_missing_reference() const;

 private:
  Source source_;
  std::string text_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace vv::store
