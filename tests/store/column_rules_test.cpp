/*
 * Tests each rule:: column reader and row_layout by selecting one literal SQL expression and
 * reading it under a rule. The show overloads turn every decoded type into comparable text, and a
 * time inside the current test's window shows as "now". ColumnRules::read runs `SELECT expr AS v`
 * through query_one and prefixes errors with "!". Strict rules fail on a wrong storage type, NULL
 * or a missing column, while lenient and fallback rules turn those into absent, a default or zero.
 * The last tests check that layouts report their first failing column and that store readers apply
 * these rules.
 */
#include "store/column_rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/session_store.hpp"
#include "store_test_support.hpp"

namespace vv::store {
namespace {

using testing::exec;
using testing::TempHome;

// Values as the tests compare them; a time within a minute of the read shows as "now".
std::string show(const std::string& v) {
  return v;
}
std::string show(int64_t v) {
  return std::to_string(v);
}
std::string show(uint32_t v) {
  return std::to_string(v);
}
std::string show(uint64_t v) {
  return std::to_string(v);
}
std::string show(double v) {
  // fmt's {} prints the shortest form, so a real 1 shows as "1" and 0.5 as "0.5".
  return fmt::format("{}", v);
}
std::string show(bool v) {
  return v ? "true" : "false";
}
std::string show(const nlohmann::json& v) {
  return v.dump();
}
// When the running test began: a time read as "now" lies between it and the moment shown.
UtcTime test_began{};
// Times outside the window print via db_time_text, which uses "+00:00" rather than "Z", for
// example 2001-01-02T02:00:00+00:00.
std::string show(UtcTime v) {
  if (v >= test_began && v <= utc_now()) return "now";
  return db_time_text(v);
}
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "absent";
}

class ColumnRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before anything reads, so a time decoded as now during this test falls inside
    // [test_began, utc_now()].
    test_began = utc_now();
    // The database is opened without migration; only the session test migrates its own schema.
    conn_ = std::make_unique<Connection>(testing::open_db(home_.db_folder()));
  }

  // Reads `SELECT <expr> AS v` (one column) under the rule at the given position.
  template <class Rule>
  std::string read(const Rule& rule, std::string_view expr, int index = 0) {
    // An index past the single selected column exercises missing-column handling.
    auto r = query_one(*conn_, fmt::format("SELECT {} AS v", expr), {},
                       [&](const Row& row) { return rule.read(row, index); });
    if (!r) return "!" + r.error().text();
    return show(**r);
  }

  struct Case {
    std::string_view expr;
    std::string_view want;  // the value shown, or "!" + the error text
  };

  template <class Rule>
  void check(const Rule& rule, std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(read(rule, c.expr), c.want) << c.expr;
  }

  TempHome home_;
  // Declared after home_, so the connection is destroyed before the temporary home.
  std::unique_ptr<Connection> conn_;
};

// Text values built from raw bytes; the expected errors place the bad sequence at byte index 1.
constexpr std::string_view kBadUtf8 = "CAST(x'61ff62' AS TEXT)";
constexpr std::string_view kCutUtf8 = "CAST(x'61e282' AS TEXT)";

TEST_F(ColumnRules, TextRules) {
  // Strict text accepts only valid UTF-8 TEXT and names the storage type it met. optional_text
  // turns only NULL into absent. text_or and lenient_optional_text turn every failure into their
  // fallback.
  check(rule::text, {
                        {"'abc'", "abc"},
                        {"''", ""},
                        {"NULL", "!Invalid column type Null at index: 0, name: v"},
                        {"5", "!Invalid column type Integer at index: 0, name: v"},
                        {"1.5", "!Invalid column type Real at index: 0, name: v"},
                        {"x'00'", "!Invalid column type Blob at index: 0, name: v"},
                        {kBadUtf8,
                         "!Conversion error from type Text at index: 0, invalid utf-8 sequence "
                         "of 1 bytes from index 1"},
                        {kCutUtf8,
                         "!Conversion error from type Text at index: 0, incomplete utf-8 byte "
                         "sequence from index 1"},
                        {"CAST(x'61eda080' AS TEXT)",  // an encoded surrogate
                         "!Conversion error from type Text at index: 0, invalid utf-8 sequence "
                         "of 1 bytes from index 1"},
                        {"CAST(x'61e2827a' AS TEXT)",
                         "!Conversion error from type Text at index: 0, invalid utf-8 sequence "
                         "of 2 bytes from index 1"},
                    });
  check(rule::optional_text, {
                                 {"'abc'", "abc"},
                                 {"NULL", "absent"},
                                 {"5", "!Invalid column type Integer at index: 0, name: v"},
                                 {kBadUtf8,
                                  "!Conversion error from type Text at index: 0, invalid utf-8 "
                                  "sequence of 1 bytes from index 1"},
                             });
  check(rule::text_or("user"), {
                                   {"'abc'", "abc"},
                                   {"NULL", "user"},
                                   {"5", "user"},
                                   {kBadUtf8, "user"},
                               });
  check(rule::lenient_optional_text, {
                                         {"'abc'", "abc"},
                                         {"NULL", "absent"},
                                         {"5", "absent"},
                                         {kBadUtf8, "absent"},
                                     });
}

TEST_F(ColumnRules, NumberAndFlagRules) {
  // integer does not convert '7' or 1.0, but real accepts the integer 1. flag treats every nonzero
  // value, -1 included, as true. unsigned32 spans 0 to 4294967295, and count_or_zero turns
  // anything outside that range, NULL or text into 0.
  check(rule::integer, {
                           {"7", "7"},
                           {"-9223372036854775808", "-9223372036854775808"},
                           {"'7'", "!Invalid column type Text at index: 0, name: v"},
                           {"1.0", "!Invalid column type Real at index: 0, name: v"},
                           {"NULL", "!Invalid column type Null at index: 0, name: v"},
                       });
  check(rule::optional_integer, {
                                    {"7", "7"},
                                    {"NULL", "absent"},
                                    {"'x'", "!Invalid column type Text at index: 0, name: v"},
                                });
  check(rule::real, {
                        {"1", "1"},
                        {"0.5", "0.5"},
                        {"'x'", "!Invalid column type Text at index: 0, name: v"},
                        {"NULL", "!Invalid column type Null at index: 0, name: v"},
                    });
  check(rule::flag, {
                        {"0", "false"},
                        {"2", "true"},
                        {"-1", "true"},
                        {"NULL", "!Invalid column type Null at index: 0, name: v"},
                        {"'1'", "!Invalid column type Text at index: 0, name: v"},
                    });
  check(rule::lenient_optional_flag, {
                                         {"0", "false"},
                                         {"3", "true"},
                                         {"NULL", "absent"},
                                         {"'x'", "absent"},
                                     });
  check(rule::unsigned32, {
                              {"4294967295", "4294967295"},
                              {"4294967296", "!Integer 4294967296 out of range at index 0"},
                              {"-1", "!Integer -1 out of range at index 0"},
                              {"NULL", "!Invalid column type Null at index: 0, name: v"},
                          });
  check(rule::unsigned64, {
                              {"9223372036854775807", "9223372036854775807"},
                              {"-5", "!Integer -5 out of range at index 0"},
                              {"'1'", "!Invalid column type Text at index: 0, name: v"},
                          });
  check(rule::count_or_zero, {
                                 {"7", "7"},
                                 {"4294967295", "4294967295"},
                                 {"4294967296", "0"},
                                 {"-1", "0"},
                                 {"NULL", "0"},
                                 {"'x'", "0"},
                             });
}

TEST_F(ColumnRules, TimeAndJsonRules) {
  // Offsets normalize to UTC, so 10:00+08:00 becomes 02:00, and milliseconds are kept. Zoneless or
  // unparsable text reads as now, and only non-text storage fails. optional_timestamp turns bad
  // text into absent instead of now. json_value trims surrounding spaces, turns unparsable text or
  // trailing garbage into null, and fails on non-text.
  check(rule::timestamp,
        {
            {"'2001-01-02T10:00:00+08:00'", "2001-01-02T02:00:00+00:00"},
            {"'2001-01-02 10:00:00Z'", "2001-01-02T10:00:00+00:00"},
            {"'2001-01-02T10:00:00.120Z'", "2001-01-02T10:00:00.120+00:00"},
            {"'2001-01-02 10:00:00'", "now"},  // SQLite's datetime() form has no zone
            {"'garbage'", "now"},
            {"NULL", "!Invalid column type Null at index: 0, name: v"},
            {"5", "!Invalid column type Integer at index: 0, name: v"},
        });
  check(rule::optional_timestamp, {
                                      {"'2001-01-02T10:00:00Z'", "2001-01-02T10:00:00+00:00"},
                                      {"NULL", "absent"},
                                      {"'garbage'", "absent"},
                                      {"5", "!Invalid column type Integer at index: 0, name: v"},
                                  });
  check(rule::lenient_optional_timestamp,
        {
            {"'2001-01-02T10:00:00Z'", "2001-01-02T10:00:00+00:00"},
            {"NULL", "absent"},
            {"'garbage'", "absent"},
            {"5", "absent"},
        });
  check(rule::json_value, {
                              {R"('{"a":[1,true]}')", R"({"a":[1,true]})"},
                              {"' 3 '", "3"},
                              {"'not json'", "null"},
                              {"'[1,2] x'", "null"},
                              {"''", "null"},
                              {"NULL", "!Invalid column type Null at index: 0, name: v"},
                              {"5", "!Invalid column type Integer at index: 0, name: v"},
                          });
}

TEST_F(ColumnRules, AMissingColumnFailsStrictRulesAndFallsBackInLenientOnes) {
  // Strict rules report "Invalid column index" even for -1, while lenient rules and count_or_zero
  // return their fallback.
  EXPECT_EQ(read(rule::text, "'a'", 1), "!Invalid column index: 1");
  EXPECT_EQ(read(rule::optional_text, "'a'", 1), "!Invalid column index: 1");
  EXPECT_EQ(read(rule::integer, "1", 3), "!Invalid column index: 3");
  EXPECT_EQ(read(rule::timestamp, "'a'", -1), "!Invalid column index: -1");
  EXPECT_EQ(read(rule::text_or("fact"), "'a'", 1), "fact");
  EXPECT_EQ(read(rule::lenient_optional_text, "'a'", 1), "absent");
  EXPECT_EQ(read(rule::lenient_optional_timestamp, "'a'", 1), "absent");
  EXPECT_EQ(read(rule::count_or_zero, "1", 1), "0");
}

struct Probe {
  std::string a;
  int64_t b = 0;
  std::optional<std::string> c;
  // No column feeds this field, so read_row leaves its default in place.
  std::string fixed = "personal";  // fed by no column
};

// a is declared with the name "a". A failing select below calls that column "first" and the error
// still reports index 0, so the name does not locate the column.
constexpr auto kProbeLayout =
    row_layout<Probe>(column("a", &Probe::a, rule::text), column_at(2, &Probe::b, rule::integer),
                      column_at(1, &Probe::c, rule::lenient_optional_text));

TEST_F(ColumnRules, LayoutReadsByPositionInDeclaredOrderAndStopsAtTheFirstFailure) {
  auto map = [](const Row& row) { return read_row(row, kProbeLayout); };
  // NULL at index 1 makes c absent through the lenient rule, and 5 at index 2 fills b.
  auto ok = query_one(*conn_, "SELECT 'x', NULL, 5", {}, map);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->a, "x");
  EXPECT_EQ((*ok)->b, 5);
  EXPECT_EQ((*ok)->c, std::nullopt);
  EXPECT_EQ((*ok)->fixed, "personal");

  // Both a and b fail: the first declared column's error is reported.
  auto bad = query_one(*conn_, "SELECT 1 AS first, 'y', 'z' AS third", {}, map);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid column type Integer at index: 0, name: first");
  // Here a reads, and b's text 'z' at index 2 is the first failure, though c's 'y' would have
  // read.
  auto bad_b = query_one(*conn_, "SELECT 'x', 'y', 'z' AS third", {}, map);
  ASSERT_FALSE(bad_b);
  EXPECT_EQ(bad_b.error().text(), "Invalid column type Text at index: 2, name: third");
}

// A text message_count at index 6 fails both the single-session read and the paged listing, not
// just the one row.
TEST_F(ColumnRules, SessionWithTextMessageCountFailsEveryRead) {
  ASSERT_TRUE(db_migrate_schema(*conn_));
  exec(*conn_,
       "INSERT INTO sessions (id, title, status, created_at, updated_at, message_count) "
       "VALUES ('s1', 't', 'idle', '2001-01-01T00:00:00+00:00', '2001-01-01T00:00:00+00:00', "
       "'many');");
  auto one = db_get_session(*conn_, "s1");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(), "Invalid column type Text at index: 6, name: message_count");
  auto page = db_list_sessions_page(*conn_, 20, 0, false);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "Invalid column type Text at index: 6, name: message_count");
}

TEST_F(ColumnRules, TurnEventWithBadPayloadAndZonelessTimeStillReads) {
  // The lenient fields of the turn event layout absorb bad input: unparsable payload text reads as
  // JSON null and a zoneless created_at as now, while sequence comes from the integer at index 3.
  auto event =
      query_one(*conn_, "SELECT 'e1', 's1', 't1', 3, 'tool', 'not json', '2001-01-02 10:00:00'", {},
                kTurnExecutionEventLayout);
  ASSERT_TRUE(event && *event) << (event ? "" : event.error().text());
  EXPECT_TRUE((*event)->payload.is_null());
  EXPECT_EQ(show((*event)->created_at), "now");
  EXPECT_EQ((*event)->sequence, 3);
}

}  // namespace
}  // namespace vv::store
