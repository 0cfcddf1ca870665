/*
 * Checks how the creative argument records are read and written back. `reread` parses a JSON text
 * as the named record and yields either the record written out again or the reader's error text,
 * so each case compares one string. The cases cover a missing required field, optional fields
 * written back as null, a `details` map that defaults to empty but refuses null, and a wrong-typed
 * boolean. A second test checks that a BPM value is written with its keys sorted.
 */
#include "creative/creative_inputs.hpp"

#include <gtest/gtest.h>

#include "creative/melvik_records.hpp"
#include "store/record_cases.hpp"
#include "util/json/record.hpp"

namespace vv::creative {
namespace {

using test::reread;

TEST(CreativeArguments, ReadWithTheirOptionalsAndDefaults) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {reread<MarketingCreativeMusicPromptRequest>(
           R"({"businessLine":"b","brand":"B","watchCollection":"w"})"),
       "missing field `duration`"},
      {reread<MarketingCreativeMusicPromptRequest>(
           R"({"businessLine":"b","brand":"B","watchCollection":"w","duration":30,"bpm":90})"),
       R"({"businessLine":"b","brand":"B","watchCollection":"w","model":null,"theme":null,)"
       R"("watchStyle":null,"desiredStyle":null,"bpm":90,"duration":30,"details":{}})"},
      {reread<MarketingCreativeMusicPromptRequest>(
           R"({"businessLine":"b","brand":"B","watchCollection":"w","duration":30,"details":null})"),
       "invalid type: null, expected a map"},
      {reread<MarketingCreativeReferenceUploadRequest>(
           R"({"fileName":"a.png","mediaType":"image/png"})"),
       "missing field `dataBase64`"},
      {reread<VelmoraCutPrepareInput>(R"({"mediaDir":"/m"})"),
       R"({"mediaDir":"/m","title":null,"requirement":null,"autoRotateLandscape":null})"},
      {reread<VelmoraCutContinueInput>("{}"),
       R"({"projectId":null,"skipPreview":null,"skipDraft":null})"},
      {reread<VelmoraCutContinueInput>(R"({"skipDraft":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {reread<MelvikBpm>(R"({"min":60,"max":120})"), "missing field `recommended`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CreativeArguments, BpmValueIsSortedByKey) {
  EXPECT_EQ(vv::json::dump(vv::json::to_value<MelvikBpm>({60, 120, 90})),
            R"({"max":120,"min":60,"recommended":90})");
}

}  // namespace
}  // namespace vv::creative
