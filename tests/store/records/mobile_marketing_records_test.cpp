/*
 * Checks how the mobile bridge, share request and marketing command records are read from JSON and
 * written back. Most rows pass a parsed argument through the local argument helper, so a success
 * compares the written text and a failure compares the reader's message. These messages carry no
 * line and column, because the reader works on an already parsed value. Share requests are read
 * from text and keep the position. The file also checks that the bpm record's value form orders
 * keys by name, and that the field visitors map exact key names.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/records/marketing_records.hpp"
#include "store/records/mobile_records.hpp"
#include "support/temp_profile.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

namespace fs = std::filesystem;

// Reads a command argument and writes what was read, or gives the reader's message.
template <class T>
std::string argument(std::string_view text) {
  // nlohmann::json::parse throws on malformed text, so each argument given here must be valid
  // JSON. Only type and shape errors come back through r.
  auto r = json::from_value<T>(nlohmann::json::parse(text));
  return r ? json::to_text(*r) : r.error().to_string();
}

TEST(MobileRecords, ReadThePanelStateAndItsPhones) {
  // Unknown keys such as extra are dropped on the way back, and non-ASCII names pass through
  // unchanged. phones must be an array and may not be left off, and each phone needs all three
  // keys. The array form needs all six members, so five are refused.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {argument<MobileBridgePanelState>(
           R"({"pairingUri":"velmora://pair?c=1","status":"linked","error":"","busy":false,"linked":true,)"
           R"("phones":[{"desktopDeviceId":"d","mobileDeviceId":"m","mobileName":"小米"}],"extra":1})"),
       R"({"pairingUri":"velmora://pair?c=1","status":"linked","error":"","busy":false,"linked":true,)"
       R"("phones":[{"desktopDeviceId":"d","mobileDeviceId":"m","mobileName":"小米"}]})"},
      {argument<MobileBridgePanelState>(
           R"({"pairingUri":"","status":"","error":"","busy":false,"linked":false,"phones":{}})"),
       "invalid type: map, expected a sequence"},
      {argument<MobileBridgePanelState>(
           R"({"pairingUri":"","status":"","error":"","busy":false,"linked":false,)"
           R"("phones":[{"desktopDeviceId":"d","mobileDeviceId":"m"}]})"),
       "missing field `mobileName`"},
      {argument<MobileBridgePanelState>(
           R"({"pairingUri":"","status":"","error":"","busy":false,"linked":false})"),
       "missing field `phones`"},
      {argument<MobileBridgePanelState>(R"(["u","s","e",true,true])"),
       "invalid length 5, expected struct MobileBridgePanelState with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // A bare vector reads each phone from a positional array in the order desktop id, mobile id,
  // name. An object where the sequence should be is refused with the same message as inside the
  // panel state.
  auto phones = json::from_value<std::vector<MobileBridgePhone>>(
      nlohmann::json::parse(R"([["d","m","n"],["d2","m2","n2"]])"));
  ASSERT_TRUE(phones);
  EXPECT_EQ(*phones, (std::vector<MobileBridgePhone>{{"d", "m", "n"}, {"d2", "m2", "n2"}}));
  EXPECT_EQ(json::from_value<std::vector<MobileBridgePhone>>(nlohmann::json::parse(R"({"d":1})"))
                .error()
                .to_string(),
            "invalid type: map, expected a sequence");
}

TEST(MobileRecords, ReadsShareRequestFiles) {
  test_support::TempProfile profile;
  // Runs the text through test_support::through_file under the profile's root and reads the
  // result. Path and display name are joined with a bar, so one string checks both fields.
  auto read_file = [&](const std::string& text) {
    auto r = json::from_text<ShareRequest>(test_support::through_file(profile.root, text));
    return r ? r->path + "|" + r->display_name : r.error().to_string();
  };
  struct Case {
    // Pretty-printed text with newlines and a trailing newline reads fine, as does the two-element
    // array form. A second value after the object, or a third array element, is refused as
    // trailing characters, with the column at which the extra input begins.
    const char* text;
    const char* want;
  } cases[] = {
      {"{\n  \"path\": \"/w/报告.pdf\",\n  \"displayName\": \"报告\"\n}\n", "/w/报告.pdf|报告"},
      {R"(["/w/a","a"])", "/w/a|a"},
      {R"({"path":"/w/a"})", "missing field `displayName` at line 1 column 15"},
      {R"({"path":"/w/a","displayName":"a"}{})", "trailing characters at line 1 column 34"},
      {R"(["/w/a","a","b"])", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_file(c.text), c.want) << c.text;
}

TEST(MarketingArguments, ReadWithTheirOptionalsAndDefaults) {
  // remember is not a login field and is dropped. The asset query writes all ten absent optionals
  // as null. Its limit is an unsigned 32-bit value: 4294967295 is accepted, while -1 and
  // 4294967296 are refused. The library request fills an absent query with {}, writes query keys
  // sorted (b,a comes back as a,b) and accepts only string query values. The music prompt request
  // needs duration, writes members in its own order whatever the input order, and refuses null for
  // details. A string where a boolean belongs is refused.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {argument<MarketingLoginRequest>(R"({"email":"a@b.c","password":"pw","remember":true})"),
       R"({"email":"a@b.c","password":"pw"})"},
      {argument<MarketingLoginRequest>(R"({"email":"a@b.c"})"), "missing field `password`"},
      {argument<MarketingAssetQuery>("{}"),
       R"({"folder":null,"assetType":null,"extension":null,"formatGroup":null,"contentClass":null,)"
       R"("includeAuxiliary":null,"q":null,"sort":null,"limit":null,"offset":null})"},
      {argument<MarketingAssetQuery>(
           R"({"q":"表盘","includeAuxiliary":true,"limit":4294967295,"offset":0})"),
       R"({"folder":null,"assetType":null,"extension":null,"formatGroup":null,"contentClass":null,)"
       R"("includeAuxiliary":true,"q":"表盘","sort":null,"limit":4294967295,"offset":0})"},
      {argument<MarketingAssetQuery>(R"({"limit":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {argument<MarketingAssetQuery>(R"({"limit":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {argument<MarketingAssetQuery>(R"([null,null])"),
       "invalid length 2, expected struct MarketingAssetQuery with 10 elements"},
      {argument<MarketingSaveAssetRequest>(R"({"assetId":"a","targetPath":"/t"})"),
       R"({"assetId":"a","fileName":null,"targetPath":"/t"})"},
      {argument<MarketingAssetDataUrlRequest>(R"({"assetId":"a","maxBytes":1048576})"),
       R"({"assetId":"a","fileName":null,"maxBytes":1048576})"},
      {argument<MarketingPrepareAssetRequest>(R"({"fileName":"x"})"), "missing field `assetId`"},
      {argument<LibraryRequest>(R"({"resource":"watches","body":null})"),
       R"({"resource":"watches","id":null,"query":{},"body":null})"},
      {argument<LibraryRequest>(
           R"({"resource":"watch","id":"7","query":{"b":"2","a":"1"},"body":{"k":[1]}})"),
       R"({"resource":"watch","id":"7","query":{"a":"1","b":"2"},"body":{"k":[1]}})"},
      {argument<LibraryRequest>(R"({"resource":"watches","query":{"page":2}})"),
       "invalid type: integer `2`, expected a string"},
      // In the array form only the defaulted query may be left off; the optional body may not.
      {argument<LibraryRequest>(R"(["watches",null])"),
       "invalid length 3, expected struct LibraryRequest with 4 elements"},
      {argument<MarketingCreativeMusicPromptRequest>(
           R"({"businessLine":"b","brand":"B","watchCollection":"w"})"),
       "missing field `duration`"},
      {argument<MarketingCreativeMusicPromptRequest>(
           R"({"businessLine":"b","brand":"B","watchCollection":"w","duration":30,"bpm":90})"),
       R"({"businessLine":"b","brand":"B","watchCollection":"w","model":null,"theme":null,)"
       R"("watchStyle":null,"desiredStyle":null,"bpm":90,"duration":30,"details":{}})"},
      {argument<MarketingCreativeMusicPromptRequest>(
           R"({"businessLine":"b","brand":"B","watchCollection":"w","duration":30,"details":null})"),
       "invalid type: null, expected a map"},
      {argument<MarketingCreativeReferenceUploadRequest>(
           R"({"fileName":"a.png","mediaType":"image/png"})"),
       "missing field `dataBase64`"},
      {argument<VelmoraCutPrepareInput>(R"({"mediaDir":"/m"})"),
       R"({"mediaDir":"/m","title":null,"requirement":null,"autoRotateLandscape":null})"},
      {argument<VelmoraCutContinueInput>("{}"),
       R"({"projectId":null,"skipPreview":null,"skipDraft":null})"},
      {argument<VelmoraCutContinueInput>(R"({"skipDraft":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {argument<MelvikBpm>(R"({"min":60,"max":120})"), "missing field `recommended`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// to_value builds the value form, whose keys come out sorted. The aggregate {60, 120, 90} sets
// min, max and recommended, yet dump writes max first.
TEST(MarketingArguments, BpmValueIsSortedByKey) {
  EXPECT_EQ(json::dump(json::to_value<MelvikBpm>({60, 120, 90})),
            R"({"max":120,"min":60,"recommended":90})");
}

// The visitors compare keys exactly. A different case, such as Password, or a snake_case spelling,
// such as file_name, maps to kSkip rather than to a field.
TEST(MarketingArguments, VisitorsNameFieldsByKey) {
  EXPECT_EQ(visit_marketing_login_request_field("email"), MarketingLoginRequestField::kEmail);
  EXPECT_EQ(visit_marketing_login_request_field("password"), MarketingLoginRequestField::kPassword);
  EXPECT_EQ(visit_marketing_login_request_field("Password"), MarketingLoginRequestField::kSkip);
  EXPECT_EQ(visit_reference_upload_request_field("dataBase64"),
            ReferenceUploadRequestField::kDataBase64);
  EXPECT_EQ(visit_reference_upload_request_field("fileName"),
            ReferenceUploadRequestField::kFileName);
  EXPECT_EQ(visit_reference_upload_request_field("file_name"), ReferenceUploadRequestField::kSkip);
}

}  // namespace
}  // namespace vv::store
