/*
 * Checks how UpdateAppearance is read from JSON and written back: reread reads each text in the
 * table and returns either the rewritten JSON or the read error, and a value built in code is then
 * written directly.
 */
#include "updater/update_records.hpp"

#include <gtest/gtest.h>

#include "store/record_cases.hpp"
#include "util/json/record.hpp"

namespace vv::updater {
namespace {

using test::reread;

// Objects may list fields in any order and arrays give them by position; unknown or missing
// fields, wrong case, a number, a short array and a bare string are refused with these messages.
TEST(UpdateAppearanceRecord, RefusesUnknownKeysAndTexts) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({"theme":"gold","colorMode":"dark"})", R"({"theme":"gold","colorMode":"dark"})"},
      {R"({"colorMode":"light","theme":"violet"})", R"({"theme":"violet","colorMode":"light"})"},
      {R"(["gold","light"])", R"({"theme":"gold","colorMode":"light"})"},
      {R"({"theme":"gold","colorMode":"dark","extra":1})",
       "unknown field `extra`, expected `theme` or `colorMode`"},
      {R"({"theme":"gold"})", "missing field `colorMode`"},
      {R"({"theme":"silver","colorMode":"dark"})",
       "unknown variant `silver`, expected `violet` or `gold`"},
      {R"({"theme":"gold","colorMode":"Dark"})",
       "unknown variant `Dark`, expected `light` or `dark`"},
      {R"({"theme":1,"colorMode":"dark"})", "invalid type: integer `1`, expected enum UpdateTheme"},
      {R"(["gold"])", "invalid length 1, expected struct UpdateAppearance with 2 elements"},
      {R"("gold")", "invalid type: string \"gold\", expected struct UpdateAppearance"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread<UpdateAppearance>(c.text), c.want) << c.text;
  // The direct dump lists colorMode first, while reread's output lists theme first.
  EXPECT_EQ(vv::json::dump(
                vv::json::to_value(UpdateAppearance{UpdateTheme::kGold, UpdateColorMode::kDark})),
            R"({"colorMode":"dark","theme":"gold"})");
}

}  // namespace
}  // namespace vv::updater
