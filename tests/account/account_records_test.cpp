/*
 * Checks how the account command records read from JSON with their optional and defaulted fields.
 * Each case pairs the result of reread, which is either the record written back as JSON or the
 * error text, with the expected string.
 */
#include "account/account_records.hpp"

#include <gtest/gtest.h>

#include "store/record_cases.hpp"
#include "util/json/record.hpp"

namespace vv::account {
namespace {

using test::reread;

// The cases show that an unknown field (remember) is dropped and absent optionals are written as
// null. The query map comes back sorted by key, and a non-string query value is refused. limit
// takes 0 and 4294967295 but refuses -1 and 4294967296. The array form is checked against the
// field count.
TEST(MarketingArguments, ReadWithTheirOptionalsAndDefaults) {
  // got is filled while the table is built, so every reread runs before any comparison.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {reread<MarketingLoginRequest>(R"({"email":"a@b.c","password":"pw","remember":true})"),
       R"({"email":"a@b.c","password":"pw"})"},
      {reread<MarketingLoginRequest>(R"({"email":"a@b.c"})"), "missing field `password`"},
      {reread<MarketingAssetQuery>("{}"),
       R"({"folder":null,"assetType":null,"extension":null,"formatGroup":null,"contentClass":null,)"
       R"("includeAuxiliary":null,"q":null,"sort":null,"limit":null,"offset":null})"},
      {reread<MarketingAssetQuery>(
           R"({"q":"表盘","includeAuxiliary":true,"limit":4294967295,"offset":0})"),
       R"({"folder":null,"assetType":null,"extension":null,"formatGroup":null,"contentClass":null,)"
       R"("includeAuxiliary":true,"q":"表盘","sort":null,"limit":4294967295,"offset":0})"},
      {reread<MarketingAssetQuery>(R"({"limit":-1})"), "invalid value: integer `-1`, expected u32"},
      {reread<MarketingAssetQuery>(R"({"limit":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {reread<MarketingAssetQuery>(R"([null,null])"),
       "invalid length 2, expected struct MarketingAssetQuery with 10 elements"},
      {reread<MarketingSaveAssetRequest>(R"({"assetId":"a","targetPath":"/t"})"),
       R"({"assetId":"a","fileName":null,"targetPath":"/t"})"},
      {reread<MarketingAssetDataUrlRequest>(R"({"assetId":"a","maxBytes":1048576})"),
       R"({"assetId":"a","fileName":null,"maxBytes":1048576})"},
      {reread<MarketingPrepareAssetRequest>(R"({"fileName":"x"})"), "missing field `assetId`"},
      {reread<LibraryRequest>(R"({"resource":"watches","body":null})"),
       R"({"resource":"watches","id":null,"query":{},"body":null})"},
      {reread<LibraryRequest>(
           R"({"resource":"watch","id":"7","query":{"b":"2","a":"1"},"body":{"k":[1]}})"),
       R"({"resource":"watch","id":"7","query":{"a":"1","b":"2"},"body":{"k":[1]}})"},
      {reread<LibraryRequest>(R"({"resource":"watches","query":{"page":2}})"),
       "invalid type: integer `2`, expected a string"},
      // In the array form only the defaulted query may be left off; the optional body may not.
      {reread<LibraryRequest>(R"(["watches",null])"),
       "invalid length 3, expected struct LibraryRequest with 4 elements"},
  };
  // EXPECT_EQ, not ASSERT_EQ, so every mismatching case is reported in one run, in table order.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vv::account
