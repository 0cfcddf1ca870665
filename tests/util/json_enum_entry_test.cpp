/*
 * Tests text-mapped enums and record schemas. Shade reads and writes only its listed names, and
 * Paint adds a defaulted enum, an optional enum and a field with a second read key. Further tests
 * check entry writing, key lookup by field index, and the wording of unknown-key errors.
 */
#include <gtest/gtest.h>

#include "util/json/entry.hpp"
#include "util/json/record.hpp"
#include "util/json/text_enum.hpp"

namespace vv::json_enum_test {

enum class Shade { kPale, kDeep, kDark };
VV_JSON_RECORD(Shade);
// Each value maps to one text. Reads are case-sensitive and accept only these three strings.
VV_JSON_TEXT_ENUM(Shade, "Shade", {Shade::kPale, "pale"}, {Shade::kDeep, "deep"},
                  {Shade::kDark, "dark"})

struct Paint {
  std::string name;
  Shade shade = Shade::kPale;
  std::optional<Shade> trim;
  std::string old_name;
};
VV_JSON_RECORD(Paint);
// "label" is written under that key and is also read from "old_label". shade and label fall back
// to their member defaults when absent.
VV_JSON_SCHEMA(
    Paint, "Paint", vv::json::field("name", &Paint::name),
    vv::json::field("shade", &Paint::shade, vv::json::kDefault),
    vv::json::field("trim", &Paint::trim),
    vv::json::field("label", &Paint::old_name, vv::json::kDefault).also_read_as("old_label"))

namespace {

// Returns the written text on success or the error text on failure, so a single expected string
// covers both outcomes.
std::string text_outcome(std::string_view text) {
  auto r = vv::json::from_text<Paint>(text);
  return r ? vv::json::to_text(*r) : r.error().to_string();
}

TEST(JsonEnum, ReadsAndWritesListedTexts) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({"name":"n","shade":"dark","trim":"deep"})",
       R"({"name":"n","shade":"dark","trim":"deep","label":""})"},
      {R"({"name":"n","trim":null})", R"({"name":"n","shade":"pale","trim":null,"label":""})"},
      {R"({"name":"n","shade":"Dark"})",
       "unknown variant `Dark`, expected one of `pale`, `deep`, `dark` at line 1 column 26"},
      {R"({"name":"n","shade":2})",
       "invalid type: integer `2`, expected enum Shade at line 1 column 21"},
      {R"({"name":"n","shade":null})",
       "invalid type: null, expected enum Shade at line 1 column 24"},
  };
  // An absent shade becomes "pale" and an explicit null trim stays null. "Dark", 2 and null are
  // each rejected with the column where the value ends.
  for (const auto& c : cases) EXPECT_EQ(text_outcome(c.text), c.want) << c.text;

  EXPECT_EQ(vv::json::dump(vv::json::to_value(std::vector<Shade>{Shade::kDeep, Shade::kPale})),
            R"(["deep","pale"])");
  // A value outside the list is written as the first listed text rather than causing an error.
  EXPECT_EQ(vv::json::to_text(static_cast<Shade>(9)), R"("pale")");
}

TEST(JsonEntry, WritesEntriesAndFindsFieldsByKey) {
  std::string out;
  // The Writer appends to out in call order. A nested record keeps its schema's key order, and an
  // empty optional is written as null.
  vv::json::Writer w(out);
  w.begin_object();
  vv::json::write_entry(w, "paints", std::vector<Paint>{{"n", Shade::kDeep, std::nullopt, "x"}});
  vv::json::write_entry(w, "count", uint8_t{1});
  vv::json::write_entry(w, "none", std::optional<std::string>());
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"paints":[{"name":"n","shade":"deep","trim":null,"label":"x"}],"count":1,"none":null})");

  struct Case {
    const char* key;
    std::optional<size_t> want;
  } cases[] = {
      {"name", 0},       {"trim", 2}, {"label", 3}, {"old_label", 3}, {"Name", std::nullopt},
      {"", std::nullopt}};
  // field_index finds a key's position in the schema. The alias "old_label" gives 3, the same as
  // "label", while a key in another case or an empty key finds nothing.
  for (const auto& c : cases)
    EXPECT_EQ(vv::json::field_index(VV_JSON_SCHEMA_OF(Paint), c.key), c.want) << c.key;
}

// The message grammar depends on how many keys are expected: none, one, "a or b" for two, and a
// list for three or more.
TEST(JsonErrors, NameExpectedKeysAsOneTwoOrMany) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(vv::json::unknown_field("x", {}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(vv::json::unknown_field("x", one).message, "unknown field `x`, expected `a`");
  EXPECT_EQ(vv::json::unknown_field("x", two).message, "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(vv::json::unknown_field("x", three).message,
            "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(vv::json::unknown_variant("x", {}).message,
            "unknown variant `x`, there are no variants");
  EXPECT_EQ(vv::json::unknown_variant("x", two).message,
            "unknown variant `x`, expected `a` or `b`");
}

}  // namespace
}  // namespace vv::json_enum_test
