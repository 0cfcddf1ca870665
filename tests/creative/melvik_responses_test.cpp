// Answers of the generation API turned into task records.
#include "creative/melvik_responses.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vv::creative {
namespace {

using nlohmann::json;

// Status text is trimmed and matched without regard to case, so " COMPLETED " counts as finished.
// The media address comes from the first output entry holding a url, passing over {"x":1}. A
// success reports progress 100, and job_id repeats the given task id.
TEST(MelvikResponses, StatusVocabularyAndSuccessWithMedia) {
  const json answer = json::parse(
      R"({"status":" COMPLETED ","output":[{"x":1},{"url":"https://cdn.example.com/a.png"}]})");
  EXPECT_EQ(normalize_task_response(answer, "image", "t1"),
            json::parse(R"({"error_message":"","job_id":"t1","kind":"image","progress":100,
                            "result_url":"https://cdn.example.com/a.png","status":"succeeded",
                            "task_id":"t1"})"));
  struct Case {
    json status;
    const char* mapped;
  };
  // Traced cases: a non-string status (5) and an empty string both fall through to "processing".
  // Both spellings of cancelled map to "failed", and "submitted" maps to "pending".
  const Case cases[] = {{" In_Progress ", "processing"},
                        {5, "processing"},
                        {"CaNcElEd", "failed"},
                        {"cancelled", "failed"},
                        {"submitted", "pending"},
                        {"", "processing"},
                        {"done", "failed"}};  // done without media: failed
  // Only a status is supplied, so no media is ever present here.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_task_response({{"status", c.status}}, "video", "t")["status"], c.mapped)
        << c.status;
  }
}

TEST(MelvikResponses, FinishedWithoutMediaAndNonObjects) {
  // The only address is plain http, which normalize_media_url rejects. A finished status then has
  // no media, so the record fails. kFinishedWithoutMedia replaces the answer's own error message
  // "own".
  const json r = normalize_task_response(
      json::parse(R"({"status":"success","progress":0.4,"error":{"message":"own"},
                      "output":[{"url":"http://cdn.example.com/a.png"}]})"),
      "image", "t");
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["error_message"], kFinishedWithoutMedia);
  // The fraction 0.4 is scaled by 100 to give 40.
  EXPECT_EQ(r["progress"], 40);
  EXPECT_EQ(r["result_url"], nullptr);
  // A string, a number or null gives a processing record with null progress and null result,
  // keeping the kind and id passed in.
  for (const json& v : {json("x"), json(3), json(nullptr)}) {
    EXPECT_EQ(normalize_task_response(v, "music", "id"),
              json::parse(R"({"error_message":"","job_id":"id","kind":"music","progress":null,
                              "result_url":null,"status":"processing","task_id":"id"})"));
  }
  // The progress string "0.35" is parsed and scaled to 35. The error message is read from
  // data.error and kept untrimmed.
  const json nested = normalize_task_response(
      json::parse(R"({"status":"failed","data":{"status":"queued","progress":"0.35",
                      "error":{"message":" inner "}}})"),
      "music", "t");
  EXPECT_EQ(nested["status"], "failed");  // the top-level status wins
  EXPECT_EQ(nested["progress"], 35);
  EXPECT_EQ(nested["error_message"], " inner ");
  // With no top-level status, the nested data.status "queued" is used and maps to "pending".
  EXPECT_EQ(normalize_task_response(json::parse(R"({"data":{"status":"queued"}})"), "music",
                                    "t")["status"],
            "pending");
}

TEST(MelvikResponses, Progress) {
  struct Case {
    json value;
    std::optional<int> progress;
  };
  // Traced: 1 stays 1, while 100 and 99.6 both cap at 99. Values up to 1 with a fraction scale by
  // 100, so 0.5 gives 50 and 0.005 gives 1. Negatives give nothing, and -0.0 gives 0. An
  // unparsable "50%" or a boolean is skipped for the next key, so "12.5" gives 13 and 7 gives 7.
  // The nested data.progressPercent "0.25" gives 25, and an array gives nothing.
  const Case cases[] = {
      {{{"progress", 1}}, 1},
      {{{"progress", 0.5}}, 50},
      {{{"progress", 100}}, 99},
      {{{"progress", 99.6}}, 99},
      {{{"progress", 0.005}}, 1},
      {{{"progress", -3}}, std::nullopt},
      {{{"progress", -0.0}}, 0},
      {{{"progress", "50%"}}, std::nullopt},
      {{{"progress", "50%"}, {"percentComplete", "12.5"}}, 13},
      {{{"progress", true}, {"percent_complete", 7}}, 7},
      {{{"data", {{"progressPercent", "0.25"}}}}, 25},
      {json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_progress(c.value), c.progress) << c.value;
}

TEST(MelvikResponses, MediaAddresses) {
  // The value is trimmed, and one level of &amp; is decoded per call.
  EXPECT_EQ(normalize_media_url(" https://cdn.example.com/a?x=1&amp;y=2 "),
            "https://cdn.example.com/a?x=1&y=2");
  // "&amp;amp;" loses only its outer level and becomes "&amp;".
  EXPECT_EQ(normalize_media_url("https://cdn.example.com/a?x=1&amp;amp;y=2"),
            "https://cdn.example.com/a?x=1&amp;y=2");
  // The numeric entity &#38; also decodes to "&".
  EXPECT_EQ(normalize_media_url("https://cdn.example.com/?q=&#38;"),
            "https://cdn.example.com/?q=&");
  // Rejected inputs: plain http, any user or password part (even an empty user), non-image data
  // URLs, "data:image" without a slash, other schemes, text with no scheme, and the empty string.
  for (const char* bad : {"http://cdn.example.com/a.png", "https://u@cdn.example.com/a.png",
                          "https://u:p@cdn.example.com/a", "https://:p@cdn.example.com/a",
                          "data:text/plain;base64,QQ==", "data:image", "ftp://x/y", "nope", ""}) {
    EXPECT_EQ(normalize_media_url(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(normalize_media_url("data:image/png;base64,QQ=="), "data:image/png;base64,QQ==");
  // Any "data:image/" prefix passes unchanged, even with nothing after the slash.
  EXPECT_EQ(normalize_media_url("data:image/"), "data:image/");

  // An img src is read from HTML text whatever the tag's case and the spacing around "=", and also
  // inside single quotes.
  const json html = {{"text", "<p><IMG class=x SRC = 'https://cdn.example.com/i.png'></p>"}};
  EXPECT_EQ(find_media_url(html, "image"), "https://cdn.example.com/i.png");
  // An HTML image tag answers only the image kind.
  EXPECT_EQ(find_media_url(html, "music"), std::nullopt);
  // Keys are chosen by kind: mp3_url answers music and image_url answers image. Neither key
  // answers video.
  const json mp3 = {{"mp3_url", "https://cdn.example.com/s.mp3"},
                    {"image_url", "https://cdn.example.com/i.png"}};
  EXPECT_EQ(find_media_url(mp3, "music"), "https://cdn.example.com/s.mp3");
  EXPECT_EQ(find_media_url(mp3, "video"), std::nullopt);
  EXPECT_EQ(find_media_url(mp3, "image"), "https://cdn.example.com/i.png");
  // In a list, the first entry's http url is rejected and the search moves on to the next entry.
  const json list =
      json::array({{{"url", "http://x/a"}}, {{"video_url", "https://cdn.example.com/v.mp4"}}});
  EXPECT_EQ(find_media_url(list, "video"), "https://cdn.example.com/v.mp4");
  // A bare string at the top level is not searched.
  EXPECT_EQ(find_media_url(json("https://cdn.example.com/a.png"), "image"), std::nullopt);
  // The search goes down through nested objects and arrays, and the camel-case audioUrl counts for
  // music.
  const json deep = {
      {"data",
       {{"items",
         json::array({{{"artifacts", {{"audioUrl", "https://cdn.example.com/m.wav"}}}}})}}}};
  EXPECT_EQ(find_media_url(deep, "music"), "https://cdn.example.com/m.wav");
}

}  // namespace
}  // namespace vv::creative
