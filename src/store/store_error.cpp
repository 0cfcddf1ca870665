/*
 * Turns each StoreError source into its single display line and answers questions about SQLite
 * failures through the extended result code. The constructor formats the text once from the stored
 * source, so text() only returns it. A SQLite failure shows SQLite's message unchanged, while the
 * other sources are formatted with their index, type name and detail.
 */
#include "store/store_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace vv::store {
namespace {

// Merges the lambdas below into one callable, so std::visit calls the one whose parameter matches
// the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string display(const StoreError::Source& source) {
  return std::visit(
      Overloaded{
          [](const StoreError::SqliteFailure& e) { return e.message; },
          [](const StoreError::InvalidColumnType& e) {
            return fmt::format("Invalid column type {} at index: {}, name: {}",
                               column_type_name(e.type), e.index, e.name);
          },
          [](const StoreError::ConversionFailure& e) {
            return fmt::format("Conversion error from type {} at index: {}, {}",
                               column_type_name(e.type), e.index, e.detail);
          },
          [](const StoreError::IntegerOutOfRange& e) {
            return fmt::format("Integer {} out of range at index {}", e.value, e.index);
          },
          [](const StoreError::InvalidColumnIndex& e) {
            return fmt::format("Invalid column index: {}", e.index);
          },
          [](const StoreError::InvalidParameterCount& e) {
            return fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                               e.given, e.needed);
          },
          [](const StoreError::Message& e) { return e.text; },
      },
      source);
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kNull:
      return "Null";
    case ColumnType::kInteger:
      return "Integer";
    case ColumnType::kReal:
      return "Real";
    case ColumnType::kText:
      return "Text";
    case ColumnType::kBlob:
      return "Blob";
  }
  // Reached only for a value outside the five enumerators, for example one cast from an int; such
  // a value is shown as Null.
  return "Null";
}

// source_ is declared before text_, so it is initialised first and display reads the moved-in
// value, not the moved-from parameter.
StoreError::StoreError(Source source) : source_(std::move(source)), text_(display(source_)) {}

StoreError StoreError::message(std::string text) {
  return StoreError(Message{std::move(text)});
}

int StoreError::sqlite_extended_code() const {
  if (const auto* f = std::get_if<SqliteFailure>(&source_)) return f->extended_code;
  return 0;
}

// Any source other than a SQLite failure yields 0 from sqlite_extended_code, so it never counts as
// a missing reference.
bool StoreError::is_missing_reference() const {
  return sqlite_extended_code() == SQLITE_CONSTRAINT_FOREIGNKEY;
}

}  // namespace vv::store
