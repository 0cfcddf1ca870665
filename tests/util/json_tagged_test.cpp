/*
 * Tests the JSON mapping that the record macros generate for a tagged variant, a text enum and
 * nested records with defaults. to_text writes the tag first and then the fields in declared
 * order, while to_value followed by dump gives the keys sorted. Reading from text reports errors
 * with a line and column; reading from a parsed Value reports them without one. A present nested
 * object starts from its own type's defaults, but an absent one keeps the value its parent starts
 * it with.
 */
#include <gtest/gtest.h>

#include "util/json/tagged.hpp"
#include "util/json/text_enum.hpp"

namespace vv::json_tagged_test {

enum class Colour { kRed, kDarkBlue };
VV_JSON_RECORD(Colour);
// Names are matched exactly, so "Red" is rejected in ReaderErrors while "red" is accepted.
VV_JSON_TEXT_ENUM(Colour, "Colour", {Colour::kRed, "red"}, {Colour::kDarkBlue, "dark_blue"})

namespace ev {
struct Step {
  uint32_t iteration = 0;
  std::string phase;
  // Because of kOmitAbsent, a nullopt note writes no "note" key at all, as the first Step case
  // expects.
  std::optional<std::string> note;
};
struct Paint {
  Colour colour = Colour::kRed;
  // An arbitrary Value is written with its keys sorted in both output forms, so {"z":1,"a":[null]}
  // comes out with "a" first.
  vv::json::Value input;
};
// Has no fields, so it is written as the tag alone, {"type":"stop"}.
struct Stop {};
}  // namespace ev
using Event = std::variant<ev::Step, ev::Paint, ev::Stop>;
namespace ev {
VV_JSON_RECORD(Event);
// The "type" key selects the alternative by its name, and each alternative lists the fields that
// follow the tag.
VV_JSON_TAGGED(Event, "Event", "type",
               vv::json::alternative<Step>("step", vv::json::field("iteration", &Step::iteration),
                                           vv::json::field("phase", &Step::phase),
                                           vv::json::field("note", &Step::note,
                                                           vv::json::kOmitAbsent)),
               vv::json::alternative<Paint>("paint", vv::json::field("colour", &Paint::colour),
                                            vv::json::field("input", &Paint::input)),
               vv::json::alternative<Stop>("stop"))
}  // namespace ev

struct Log {
  std::vector<Event> events;
};
VV_JSON_RECORD(Log);
VV_JSON_SCHEMA(Log, "Log", vv::json::field("events", &Log::events))

// A nested record whose defaults differ from the value its parent starts it with.
struct Inner {
  std::string prompt = "default prompt";
  uint32_t limit = 30;
};
VV_JSON_RECORD(Inner);
VV_JSON_SCHEMA(Inner, "Inner", vv::json::field("prompt", &Inner::prompt, vv::json::kDefault),
               vv::json::field("limit", &Inner::limit, vv::json::kDefault))

struct Parent {
  std::string id;
  // Starts from {"", 0}, not from Inner's own defaults, so a missing "inner" key leaves the fields
  // empty and zero.
  Inner inner{"", 0};
};
VV_JSON_RECORD(Parent);
VV_JSON_SCHEMA(Parent, "Parent", vv::json::field("id", &Parent::id),
               vv::json::field("inner", &Parent::inner, vv::json::kDefault))

namespace {

// Returns "ok" on success, or the error text, which carries a line and column.
template <class T>
std::string text_error(std::string_view text) {
  auto r = vv::json::from_text<T>(text);
  return r ? "ok" : r.error().to_string();
}

// Parses the text into a Value first, so any error comes from from_value and carries no position.
template <class T>
std::string value_error(std::string_view text) {
  auto r = vv::json::from_value<T>(vv::json::Value::parse(text));
  return r ? "ok" : r.error().to_string();
}

TEST(JsonTagged, WritesTagFirstAndValueSorted) {
  struct Case {
    Event event;
    std::string text;
    std::string value;
  } cases[] = {
      {ev::Step{3, "run", std::nullopt}, R"({"type":"step","iteration":3,"phase":"run"})",
       R"({"iteration":3,"phase":"run","type":"step"})"},
      {ev::Step{0, "", "n"}, R"({"type":"step","iteration":0,"phase":"","note":"n"})",
       R"({"iteration":0,"note":"n","phase":"","type":"step"})"},
      {ev::Paint{Colour::kDarkBlue, vv::json::Value::parse(R"({"z":1,"a":[null]})")},
       R"({"type":"paint","colour":"dark_blue","input":{"a":[null],"z":1}})",
       R"({"colour":"dark_blue","input":{"a":[null],"z":1},"type":"paint"})"},
      {ev::Stop{}, R"({"type":"stop"})", R"({"type":"stop"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vv::json::to_text(c.event), c.text);
    EXPECT_EQ(vv::json::dump(vv::json::to_value(c.event)), c.value);
    // Reading the text back and writing it again must give the same text, and so must reading from
    // to_value's output.
    auto back = vv::json::from_text<Event>(c.text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(vv::json::to_text(*back), c.text);
    auto from_value = vv::json::from_value<Event>(vv::json::to_value(c.event));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(vv::json::to_text(*from_value), c.text);
  }
  // The events are written in vector order, and each one uses the same tagged form.
  Log log{{ev::Stop{}, ev::Step{1, "a", std::nullopt}}};
  EXPECT_EQ(vv::json::to_text(log),
            R"({"events":[{"type":"stop"},{"type":"step","iteration":1,"phase":"a"}]})");
}

TEST(JsonTagged, ReaderErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"iteration":1,"phase":"p","type":"step"})", "ok"},
      {R"({"type":"stop","extra":1})", "ok"},
      {R"("step")", "invalid type: string \"step\", expected struct Event at line 1 column 6"},
      {R"(["step"])", "invalid type: sequence, expected struct Event at line 1 column 8"},
      {R"({"phase":"p"})", "missing field `type` at line 1 column 13"},
      {R"({"type":7})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 10"},
      {R"({"type":"jump"})",
       "unknown variant `jump`, expected one of `step`, `paint`, `stop` at line 1 column 15"},
      {R"({"type":"step","phase":"p"})", "missing field `iteration` at line 1 column 27"},
      {R"({"type":"paint","colour":"Red","input":1})",
       "unknown variant `Red`, expected `red` or `dark_blue` at line 1 column 41"},
      {R"({"events":[{"type":"stop"},{"type":"x"}]})",
       "unknown variant `x`, expected one of `step`, `paint`, `stop` at line 1 column 39"},
  };
  for (const auto& c : cases) {
    // Log inputs are told apart by their prefix, so the last case reports a nested error at column
    // 39 of the outer text.
    std::string got =
        c.text.starts_with(R"({"events")") ? text_error<Log>(c.text) : text_error<Event>(c.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A negative number is refused for the uint32_t field instead of wrapping.
  EXPECT_EQ(value_error<Event>(R"({"type":"step","iteration":-1,"phase":""})"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(value_error<Colour>(R"(1)"), "invalid type: integer `1`, expected enum Colour");
}

TEST(JsonRecordDefaults, PresentNestedRecordStartsFromItsOwnDefaults) {
  // With "inner" absent, the parent's {"", 0} remains.
  auto missing = vv::json::from_text<Parent>(R"({"id":"a"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->inner.prompt, "");
  EXPECT_EQ(missing->inner.limit, 0u);
  // An empty object starts from Inner's defaults, "default prompt" and 30, because both fields are
  // kDefault.
  auto empty = vv::json::from_text<Parent>(R"({"id":"a","inner":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->inner.prompt, "default prompt");
  EXPECT_EQ(empty->inner.limit, 30u);
  // Only "limit" is given here, so prompt still comes from Inner's default.
  auto partial =
      vv::json::from_value<Parent>(vv::json::Value::parse(R"({"id":"a","inner":{"limit":2}})"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->inner.prompt, "default prompt");
  EXPECT_EQ(partial->inner.limit, 2u);
}

}  // namespace
}  // namespace vv::json_tagged_test
