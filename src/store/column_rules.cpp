/*
 * Implements each column rule by checking the index, then the column's storage type, then any
 * further condition (UTF-8 validity, integer range, JSON parse), and returning either the value or
 * a StoreError. Strict rules pass the first error on unchanged. Optional rules answer NULL as
 * absent before reading, and lenient rules turn every error into their fallback. The shared
 * readers in the unnamed namespace hold the checks, so rules differ only in how they treat NULL
 * and failures. join_select_list builds a layout's select list.
 */
#include "store/column_rules.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "store/store_text.hpp"
#include "util/json/decoder.hpp"
#include "util/panic.hpp"

namespace vv::store::rule {
namespace {

// Valid indexes run from 0 to column_count() - 1, so with 3 columns an index of 3 or -1 gives
// InvalidColumnIndex; nullopt means the index may be read.
std::optional<StoreError> index_error(const Row& row, int index) {
  if (index < 0 || index >= row.column_count()) {
    return StoreError(StoreError::InvalidColumnIndex{index});
  }
  return std::nullopt;
}

// Every caller checks the index first, since this error reads the column's name.
[[nodiscard]] StoreError wrong_type(const Row& row, int index, ColumnType type) {
  return StoreError(StoreError::InvalidColumnType{index, row.column_name(index), type});
}

// The lenient rules answer NULL, their common case, before reading: the error that reading
// it would build (with the column's name) is thrown away anyway.
bool is_null(const Row& row, int index) {
  // The bounds check keeps a bad index from counting as NULL, so it falls through to the reader,
  // which reports the index error (or, in a lenient rule, gives the fallback).
  return index >= 0 && index < row.column_count() && row.type(index) == ColumnType::kNull;
}

[[nodiscard]] StoreResult<std::string> read_text(const Row& row, int index) {
  if (auto e = index_error(row, index)) return std::unexpected(std::move(*e));
  ColumnType type = row.type(index);
  if (type != ColumnType::kText) return std::unexpected(wrong_type(row, index, type));
  std::string_view bytes = row.text_bytes(index);
  // Only TEXT whose bytes pass utf8_error_detail is copied out; otherwise the detail goes into a
  // ConversionFailure for this column.
  if (auto detail = utf8_error_detail(bytes)) {
    return std::unexpected(
        StoreError(StoreError::ConversionFailure{index, ColumnType::kText, std::move(*detail)}));
  }
  return std::string(bytes);
}

[[nodiscard]] StoreResult<int64_t> read_int(const Row& row, int index) {
  if (auto e = index_error(row, index)) return std::unexpected(std::move(*e));
  ColumnType type = row.type(index);
  if (type != ColumnType::kInteger) return std::unexpected(wrong_type(row, index, type));
  return row.int64(index);
}

// Accepts 0..max inclusive: with max 4294967295, both -1 and 4294967296 give IntegerOutOfRange
// with the index and value, while index and type errors pass through unchanged.
[[nodiscard]] StoreResult<int64_t> read_int_in(const Row& row, int index, int64_t max) {
  auto v = read_int(row, index);
  if (!v) return v;
  if (*v < 0 || *v > max) {
    return std::unexpected(StoreError(StoreError::IntegerOutOfRange{index, *v}));
  }
  return v;
}

}  // namespace

StoreResult<std::string> Text::read(const Row& row, int index) const {
  return read_text(row, index);
}

StoreResult<std::optional<std::string>> OptionalText::read(const Row& row, int index) const {
  if (is_null(row, index)) return std::nullopt;
  auto v = read_text(row, index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(*v);
}

StoreResult<std::string> TextOr::read(const Row& row, int index) const {
  // The fallback is copied into a new string for NULL and for every error from read_text alike, so
  // this rule never fails.
  if (is_null(row, index)) return std::string(fallback);
  auto v = read_text(row, index);
  if (!v) return std::string(fallback);
  return v;
}

StoreResult<std::optional<std::string>> LenientOptionalText::read(const Row& row, int index) const {
  if (is_null(row, index)) return std::nullopt;
  auto v = read_text(row, index);
  if (!v) return std::nullopt;
  return std::move(*v);
}

StoreResult<int64_t> Integer::read(const Row& row, int index) const {
  return read_int(row, index);
}

StoreResult<std::optional<int64_t>> OptionalInteger::read(const Row& row, int index) const {
  if (is_null(row, index)) return std::nullopt;
  auto v = read_int(row, index);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v;
}

StoreResult<double> Real::read(const Row& row, int index) const {
  if (auto e = index_error(row, index)) return std::unexpected(std::move(*e));
  ColumnType type = row.type(index);
  if (type == ColumnType::kReal) return row.real(index);
  // INTEGER is widened to double, so integers beyond 2^53 in magnitude may round.
  if (type == ColumnType::kInteger) return static_cast<double>(row.int64(index));
  return std::unexpected(wrong_type(row, index, type));
}

StoreResult<bool> Flag::read(const Row& row, int index) const {
  auto v = read_int(row, index);
  if (!v) return std::unexpected(std::move(v.error()));
  // NULL or any non-INTEGER fails the row here; 0 gives false and any other integer, say 2 or -1,
  // gives true.
  return *v != 0;
}

StoreResult<std::optional<bool>> LenientOptionalFlag::read(const Row& row, int index) const {
  if (is_null(row, index)) return std::nullopt;
  auto v = read_int(row, index);
  if (!v) return std::nullopt;
  return *v != 0;
}

StoreResult<uint32_t> Unsigned32::read(const Row& row, int index) const {
  auto v = read_int_in(row, index, std::numeric_limits<uint32_t>::max());
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<uint32_t>(*v);
}

StoreResult<uint64_t> Unsigned64::read(const Row& row, int index) const {
  // The bound is the int64_t maximum, so results only cover 0..9223372036854775807.
  auto v = read_int_in(row, index, std::numeric_limits<int64_t>::max());
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<uint64_t>(*v);
}

StoreResult<uint32_t> CountOrZero::read(const Row& row, int index) const {
  // NULL, a bad index, a wrong type and out-of-range values all give 0, so this rule never fails.
  if (is_null(row, index)) return 0u;
  auto v = read_int_in(row, index, std::numeric_limits<uint32_t>::max());
  if (!v) return 0u;
  return static_cast<uint32_t>(*v);
}

StoreResult<UtcTime> Timestamp::read(const Row& row, int index) const {
  auto v = read_text(row, index);
  if (!v) return std::unexpected(std::move(v.error()));
  return parse_rfc3339_or_now(*v);
}

StoreResult<std::optional<UtcTime>> OptionalTimestamp::read(const Row& row, int index) const {
  if (is_null(row, index)) return std::nullopt;
  auto v = read_text(row, index);
  if (!v) return std::unexpected(std::move(v.error()));
  return parse_optional_rfc3339(std::move(*v));
}

StoreResult<std::optional<UtcTime>> LenientOptionalTimestamp::read(const Row& row,
                                                                   int index) const {
  if (is_null(row, index)) return std::nullopt;
  auto v = read_text(row, index);
  if (!v) return std::nullopt;
  return parse_optional_rfc3339(std::move(*v));
}

StoreResult<nlohmann::json> JsonValue::read(const Row& row, int index) const {
  auto v = read_text(row, index);
  if (!v) return std::unexpected(std::move(v.error()));
  // The one JSON reader of the code base: same number forms and nesting limit as every
  // other JSON the program reads.
  auto parsed = json::parse(*v);
  // Text that does not parse gives a default-constructed nlohmann::json, which is null, rather
  // than an error.
  if (!parsed) return nlohmann::json();
  return std::move(*parsed);
}

}  // namespace vv::store::rule

namespace vv::store::detail {

// Adds ", " only between names, so {"id", "role"} gives "id, role"; an empty name, which is what
// column_at leaves, panics instead of leaving an empty slot.
std::string join_select_list(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (name.empty()) vv::panic("a column_at layout has no select list");
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace vv::store::detail
