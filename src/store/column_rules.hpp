// Column reading rules and the generic row layout built on them.
//
// Every field of a row record is read from one column, by position, under one rule that
// decides what NULL, a value of another type, text that is not UTF-8, an integer out of range
// or a missing column mean for that field: a failure of the row (with the column's
// StoreError) or a fallback value. A table's record is read through one RowLayout: for each
// field, the column (a name or an SQL expression, as it stands in the select list), the
// member and the rule. The layout is the table's one column list: it writes the select list
// and reads the row, in declared order, stopping at the first failure:
//
//   inline constexpr auto kZirLayout = row_layout<Zir>(
//       column("id", &Zir::id, rule::text), column("role", &Zir::role, rule::text_or("")));
//   query_all(conn, kZirLayout, "FROM kois ORDER BY created_at ASC");   // query.hpp
//
// column_at reads a column by a given position instead, for layouts applied to statements
// written elsewhere (their read order differs from the select list); such a layout writes no
// select list. A field that no column feeds keeps the record's default member initialiser.
// Rules never throw. Pure functions, any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "store/sqlite.hpp"
#include "util/time.hpp"

namespace vv::store {
namespace rule {

// TEXT only; NULL, another type or invalid UTF-8 fail the row.
struct Text {
  using value_type = std::string;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// TEXT, NULL as absent; anything else fails the row.
struct OptionalText {
  using value_type = std::optional<std::string>;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// TEXT; every failure, NULL included, gives the fallback.
struct TextOr {
  std::string_view fallback;
  using value_type = std::string;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// TEXT; every failure, NULL included, gives absent.
struct LenientOptionalText {
  using value_type = std::optional<std::string>;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// INTEGER only, as a signed 64-bit number.
struct Integer {
  using value_type = int64_t;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// INTEGER, NULL as absent.
struct OptionalInteger {
  using value_type = std::optional<int64_t>;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// REAL, or INTEGER converted to a 64-bit float.
struct Real {
  using value_type = double;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// INTEGER; anything but 0 is true.
struct Flag {
  using value_type = bool;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// INTEGER as a flag; every failure, NULL included, gives absent.
struct LenientOptionalFlag {
  using value_type = std::optional<bool>;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// INTEGER within 0..4294967295; outside it fails with the out-of-range error.
struct Unsigned32 {
  using value_type = uint32_t;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// INTEGER not below 0.
struct Unsigned64 {
  using value_type = uint64_t;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// INTEGER within 0..4294967295; every failure, NULL and out-of-range included, gives 0.
struct CountOrZero {
  using value_type = uint32_t;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// TEXT as an RFC 3339 time; text that does not parse gives the current time.
struct Timestamp {
  using value_type = UtcTime;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// TEXT as a time, NULL or unparseable text as absent; another type fails the row.
struct OptionalTimestamp {
  using value_type = std::optional<UtcTime>;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// TEXT as a time; every failure gives absent.
struct LenientOptionalTimestamp {
  using value_type = std::optional<UtcTime>;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};
// TEXT parsed as one JSON value; text that is not JSON gives null. NULL or another type fail.
struct JsonValue {
  using value_type = nlohmann::json;
  [[nodiscard]] StoreResult<value_type> read(const Row& row, int index) const;
};

inline constexpr Text text{};
inline constexpr OptionalText optional_text{};
constexpr TextOr text_or(std::string_view fallback) {
  return TextOr{fallback};
}
inline constexpr LenientOptionalText lenient_optional_text{};
inline constexpr Integer integer{};
inline constexpr OptionalInteger optional_integer{};
inline constexpr Real real{};
inline constexpr Flag flag{};
inline constexpr LenientOptionalFlag lenient_optional_flag{};
inline constexpr Unsigned32 unsigned32{};
inline constexpr Unsigned64 unsigned64{};
inline constexpr CountOrZero count_or_zero{};
inline constexpr Timestamp timestamp{};
inline constexpr OptionalTimestamp optional_timestamp{};
inline constexpr LenientOptionalTimestamp lenient_optional_timestamp{};
inline constexpr JsonValue json_value{};

}  // namespace rule

template <class R>
concept ColumnRule = requires(const R& r, const Row& row) {
  typename R::value_type;
  { r.read(row, 0) } -> std::same_as<StoreResult<typename R::value_type>>;
};

// One field of a record fed by one column. index < 0: the column's place in the layout.
template <class Record, class Member, ColumnRule Rule>
struct Column {
  std::string_view name;  // as in the select list; empty for column_at
  Member Record::*member;
  Rule rule;
  int index = -1;
};

template <class Record, class Member, ColumnRule Rule>
constexpr Column<Record, Member, Rule> column(std::string_view name, Member Record::*member,
                                              Rule rule) {
  static_assert(std::same_as<Member, typename Rule::value_type>,
                "the rule must produce exactly the member's type");
  return {name, member, rule, -1};
}

template <class Record, class Member, ColumnRule Rule>
constexpr Column<Record, Member, Rule> column_at(int index, Member Record::*member, Rule rule) {
  static_assert(std::same_as<Member, typename Rule::value_type>,
                "the rule must produce exactly the member's type");
  return {{}, member, rule, index};
}

namespace detail {
// Joins the names with ", "; panics on a column_at column, which has none.
std::string join_select_list(std::initializer_list<std::string_view> names);
}  // namespace detail

template <class Record, class... Columns>
struct RowLayout {
  using record_type = Record;
  std::tuple<Columns...> columns;

  // "id, name, COALESCE(role, '')": the columns in declared order.
  std::string select_list() const {
    return std::apply([](const auto&... col) { return detail::join_select_list({col.name...}); },
                      columns);
  }
  // "SELECT <select list> " + rest, e.g. rest = "FROM kois WHERE id = ?1".
  std::string select(std::string_view rest) const {
    std::string sql = "SELECT " + select_list();
    sql += ' ';
    sql += rest;
    return sql;
  }
};

template <class T>
inline constexpr bool is_row_layout_v = false;
template <class Record, class... Columns>
inline constexpr bool is_row_layout_v<RowLayout<Record, Columns...>> = true;
template <class T>
concept AnyRowLayout = is_row_layout_v<std::remove_cvref_t<T>>;

template <class Record, class... Columns>
constexpr RowLayout<Record, Columns...> row_layout(Columns... columns) {
  return {std::tuple<Columns...>(columns...)};
}

// Builds the record from the row under its layout; the first failing column fails the row.
template <class Record, class... Columns>
[[nodiscard]] StoreResult<Record> read_row(const Row& row,
                                           const RowLayout<Record, Columns...>& layout) {
  Record out{};
  std::optional<StoreError> failure;
  auto read_one = [&](const auto& col, int place) {
    int index = col.index >= 0 ? col.index : place;
    auto value = col.rule.read(row, index);
    if (!value) {
      failure.emplace(std::move(value.error()));
      return false;
    }
    out.*(col.member) = std::move(*value);
    return true;
  };
  [&]<size_t... I>(std::index_sequence<I...>) {
    (read_one(std::get<I>(layout.columns), static_cast<int>(I)) && ...);
  }
  (std::index_sequence_for<Columns...>{});
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

}  // namespace vv::store
