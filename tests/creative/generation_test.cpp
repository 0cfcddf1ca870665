// Starting, querying, previewing and saving generation tasks against the fake generation API
// and a fake media host (TLS, their real names through the resolve map).
#include "creative/generation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "creative/generation_results.hpp"
#include "creative_fixture.hpp"
#include "util/base64.hpp"

namespace vv::creative {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
using testing::read_file;

// Fixture whose constructor stores a padded API key and a padded image model, so every test in
// this suite also checks that both are trimmed before use. The music and video models are stored
// unpadded.
class Generation : public testing::CreativeFixture {
 protected:
  Generation() {
    edit_settings([](store::Settings& s) {
      s.velmora_api_key = " vk-1 ";
      s.melvik_image_model = " img-m ";
      s.melvik_music_model = "mus-m";
      s.melvik_video_model = "vid-m";
    });
  }
  // Runs one start request to completion through run() and hands back its result. The caller's
  // JSON is passed along as is.
  CreativeResult<json> generate(json request) {
    return run(melvik_generate(state, http, std::move(request)));
  }
  CreativeResult<json> query(std::string id, std::string kind) {
    return run(melvik_query_task(state, http, std::move(id), std::move(kind)));
  }
  // Reads the most recent request the fake API recorded. Call it only after at least one request
  // was sent, because it uses back().
  json last_body() { return json::parse(api.requests().back().body); }
};

// Covers one start request per kind. For each kind it checks both the reply mapping and the exact
// body that goes out.
TEST_F(Generation, StartsImageMusicAndVideoTasks) {
  api.route("POST", "/v1/responses", [](const FakeRequest&) {
    // The reply is mapped: the id " resp_1 " is trimmed and becomes both task_id and job_id,
    // progress 0.1 becomes 10, and status "queued" becomes "pending".
    return FakeResponse::json(200, R"({"id":" resp_1 ","status":"queued","progress":0.1})");
  });
  // The kind and prompt are padded to check trimming. The &amp; in the reference URL reaches the
  // body unchanged. A width of 800 with no height produces "800x1024", and the string duration "5"
  // is passed through.
  auto image = generate({{"kind", " image "},
                         {"prompt", " a watch "},
                         {"referenceUrls", {"https://cdn.example.com/r.png?a=1&amp;b=2"}},
                         {"outputWidth", 800},
                         {"duration", "5"}});
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(*image, json::parse(R"({"error_message":"","job_id":"resp_1","kind":"image",
                                   "progress":10,"result_url":null,"status":"pending",
                                   "task_id":"resp_1"})"));
  const FakeRequest sent = api.requests().back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer vk-1");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The body is compared as a raw string, which pins the compact form and the key order as dumped.
  EXPECT_EQ(
      sent.body,
      R"({"background":true,"duration":"5","images":["https://cdn.example.com/r.png?a=1&amp;b=2"],)"
      R"("input":"a watch","model":"img-m","size":"800x1024"})");

  // A 1000-character prompt goes in whole as "input". The tags are cut to 900 characters. Music
  // requests also get fixed fields: the "[Instrumental]" prompt, instrumental mode and a default
  // title.
  ASSERT_TRUE(generate({{"kind", "music"}, {"prompt", std::string(1000, 'a')}}));
  EXPECT_EQ(
      last_body(),
      json::parse(R"({"background":true,"customMode":true,"input":")" + std::string(1000, 'a') +
                  R"(","inputType":"20","makeInstrumental":true,"model":"mus-m",)"
                  R"("mvVersion":"chirp-v5-5","prompt":"[Instrumental]",)"
                  R"("tags":")" +
                  std::string(900, 'a') + R"(","title":"Melvik Music"})"));
  // The input is 500 four-byte emoji, 2000 bytes in all. They are cut to 450 whole emoji (1800
  // bytes). The 900 limit above therefore counts neither bytes (that would give 225) nor code
  // points (all 500 would fit); 450 matches counting each emoji as two UTF-16 units. A
  // caller-supplied title replaces the default.
  std::string emoji;
  for (int i = 0; i < 500; ++i) emoji += "\xF0\x9F\x8E\xB5";
  ASSERT_TRUE(generate({{"kind", "music"}, {"prompt", "p"}, {"tags", emoji}, {"title", "T"}}));
  EXPECT_EQ(last_body()["tags"].get<std::string>().size(), 450u * 4);
  EXPECT_EQ(last_body()["title"], "T");

  // For video, a null duration is sent as null and the unknown "size" key is dropped. The body has
  // no "images" key at all.
  ASSERT_TRUE(generate({{"kind", "video"}, {"prompt", "p"}, {"duration", nullptr}, {"size", "x"}}));
  EXPECT_EQ(api.requests().back().body,
            R"({"background":true,"duration":null,"input":"p","model":"vid-m"})");
}

// Each case is refused by the first check it reaches. The fake API answers without an id, so only
// the last case gets as far as the network, and it fails there for lack of a task id.
TEST_F(Generation, StartRefusalsInTheirOrder) {
  api.respond_all(FakeResponse::json(200, R"({"status":"queued"})"));
  struct Case {
    json request;
    std::string message;
  };
  // One message covers both reference failures: more than four entries, and a URL that is not
  // https.
  const std::string refs = "参考图地址无效，最多可使用 4 张参考图";
  const Case cases[] = {
      {json::array(), "缺少生成任务类型"},
      {{{"kind", "audio"}}, "暂不支持该创作类型"},
      {{{"kind", "image"}, {"prompt", "p"}, {"mode", "image"}, {"referenceUrls", json::array()}},
       "参考图已失效，请重新添加参考图后生成"},
      {{{"kind", "image"}, {"prompt", "p"}, {"referenceUrls", json::array({1, 2, 3, 4, 5})}}, refs},
      {{{"kind", "image"}, {"prompt", "p"}, {"referenceUrls", {"http://cdn.example.com/a.png"}}},
       refs},
      {{{"kind", "image"}, {"prompt", "p"}, {"outputWidth", 0}}, "图片尺寸须在 1 至 8192 像素之间"},
      {{{"kind", "image"}, {"prompt", "p"}, {"outputHeight", 8193}},
       "图片尺寸须在 1 至 8192 像素之间"},
      {{{"kind", "video"}, {"prompt", "  "}}, "请填写生成提示词"},
      {{{"kind", "video"}, {"prompt", "p"}}, "渠道未返回任务 ID，无法追踪生成进度"},
  };
  // The request is streamed into each failure so the failing case can be identified.
  for (const auto& c : cases) {
    auto r = generate(c.request);
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(r.error().text(), c.message) << c.request;
  }
  // Loose sizes count as 1024; no mode sends an empty image list.
  api.respond_all(FakeResponse::json(200, R"({"id":"x"})"));
  // Width 0 and height 8193 were refused above. Here a float 1024.0 and a negative -5 are not
  // refused; both end up as 1024. An empty reference list without a mode still sends "images" as
  // [].
  ASSERT_TRUE(generate({{"kind", "image"},
                        {"prompt", "p"},
                        {"outputWidth", 1024.0},
                        {"outputHeight", -5},
                        {"referenceUrls", json::array()}}));
  EXPECT_EQ(last_body()["size"], "1024x1024");
  EXPECT_EQ(last_body()["images"], json::array());

  // A blank model setting is refused with a settings message before any request is sent. A blank
  // key is checked the same way.
  edit_settings([](store::Settings& s) { s.melvik_video_model = "  "; });
  EXPECT_EQ(generate({{"kind", "video"}, {"prompt", "p"}}).error().text(),
            "请先在设置中选择 Melvik video 模型");
  edit_settings([](store::Settings& s) { s.velmora_api_key = ""; });
  EXPECT_EQ(generate({{"kind", "music"}, {"prompt", "p"}}).error().text(),
            "请先在设置中配置 Velmora API Key");
}

// One prefix route answers every GET with a completed task and echoes the target. That lets each
// query's path be read back from the recorded requests.
TEST_F(Generation, QueriesByIdAndKind) {
  api.route_prefix("GET", "/", [](const FakeRequest& r) {
    return FakeResponse::json(200, json{{"status", "completed"},
                                        {"data",
                                         {{"audio_url", "https://cdn.example.com/s.mp3"},
                                          {"video_url", "https://cdn.example.com/v.mp4"}}},
                                        {"echo", r.target}}
                                       .dump());
  });
  // A music id like "resp_9" is queried under /v1/responses. A completed status gives progress
  // 100, and result_url is taken from data.audio_url.
  auto music = query("resp_9", "music");
  ASSERT_TRUE(music) << music.error().text();
  EXPECT_EQ(api.requests().back().target, "/v1/responses/resp_9");
  EXPECT_EQ((*music)["result_url"], "https://cdn.example.com/s.mp3");
  EXPECT_EQ((*music)["progress"], 100);
  // An id of another shape goes to /suno/fetch, sent as a single percent-encoded path segment: the
  // space becomes %20 and the slash becomes %2F.
  ASSERT_TRUE(query("a b/c", "music"));
  EXPECT_EQ(api.requests().back().target, "/suno/fetch/a%20b%2Fc");
  EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer vk-1");
  // Video ids are not trimmed. The leading space is encoded in the path and kept in task_id.
  auto video = query(" v1", "video");
  ASSERT_TRUE(video);
  EXPECT_EQ(api.requests().back().target, "/v1/videos/%20v1");
  EXPECT_EQ((*video)["task_id"], " v1");

  // None of the next three refusals may reach the network; the request count is compared
  // afterwards.
  const std::size_t before = api.requests().size();
  // The kind is matched exactly, so " music " with spaces is refused.
  EXPECT_EQ(query("r", " music ").error().text(), "不支持的任务类型");
  // An image id that is not a response id is refused with the old-task message even though a key
  // is set. With a blank key, a response id is refused for the missing key instead.
  EXPECT_EQ(query("old-1", "image").error().text(),
            "旧图片任务没有可查询的异步 ID，请查看已有成品");
  edit_settings([](store::Settings& s) { s.velmora_api_key = std::string(" "); });
  EXPECT_EQ(query("resp_1", "image").error().text(), "请先在设置中配置 Velmora API Key");
  EXPECT_EQ(api.requests().size(), before);

  edit_settings([](store::Settings& s) { s.velmora_api_key = std::string("k"); });
  // A non-2xx reply produces an error carrying the status, its reason phrase and the raw body.
  api.route_prefix("GET", "/v1/videos/", [](const FakeRequest&) {
    return FakeResponse::json(401, R"({"error":{"message":"bad key"}})");
  });
  EXPECT_EQ(query("v2", "video").error().text(),
            R"(Velmora 请求失败（401 Unauthorized）：{"error":{"message":"bad key"}})");
  // A 200 reply that is not JSON produces a parse-failure message whose prefix is checked here.
  api.route_prefix("GET", "/v1/videos/",
                   [](const FakeRequest&) { return FakeResponse::text(200, "<html>"); });
  EXPECT_TRUE(query("v3", "video").error().text().starts_with("Velmora 响应解析失败："));
}

// --- preview and save ---------------------------------------------------------------

class Results : public testing::CreativeFixture {
 protected:
  // Preview and save take only the HTTP client, with no settings state. That fits the missing
  // Authorization header checked below.
  CreativeResult<json> preview(std::string url, std::string kind) {
    return run(melvik_preview_result(http, std::move(url), std::move(kind)));
  }
  CreativeResult<json> save(std::string url, std::string target) {
    return run(melvik_save_result(http, std::move(url), std::move(target)));
  }
  // Temporary files of saves (hidden, ".part").
  std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    // Only the folder's own entries are listed. A leftover counts when its name starts with a dot
    // and ends in ".part".
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".") && name.ends_with(".part")) out.push_back(e.path().string());
    }
    return out;
  }
  // Creates profile.root/out if needed and returns it. Repeated calls reuse the same folder.
  fs::path folder() {
    auto f = profile.root / "out";
    fs::create_directories(f);
    return f;
  }
};

TEST_F(Results, PreviewsImagesAndAudioWithinTheirLimits) {
  // The body is exactly 16 MiB and is accepted, while one byte more (big.png) is refused. The
  // image limit is therefore inclusive.
  const std::string exact(16 * 1024 * 1024, 'i');
  api.route("GET", "/exact.png", [&](const FakeRequest&) {
    // A mixed-case type with a parameter still counts as image/png. The data URL built from it
    // uses the lower-case type with no parameters.
    return FakeResponse{200, {{"Content-Type", "Image/PNG; charset=x"}}, exact};
  });
  api.route("GET", "/big.png", [&](const FakeRequest&) {
    return FakeResponse{200, {{"Content-Type", "image/png"}}, exact + "!"};
  });
  // The streamed body is sent as sixteen 1 MiB writes plus one byte. It must be refused while it
  // is being read, just like the single oversized body.
  api.route_stream("GET", "/stream.png", [&](const FakeRequest&, test_support::ResponseStream& s) {
    s.begin(200, {{"Content-Type", "image/png"}});
    for (int i = 0; i < 16; ++i) s.write(std::string(1024 * 1024, 's'));
    s.write("!");
    s.end();
  });
  api.route("GET", "/plain", [](const FakeRequest&) { return FakeResponse{200, {}, "abc"}; });
  api.route("GET", "/empty.mp3", [](const FakeRequest&) {
    return FakeResponse{200, {{"Content-Type", "audio/mpeg"}}, ""};
  });
  api.route("GET", "/gone.png", [](const FakeRequest&) { return FakeResponse::text(404, "no"); });

  // Surrounding spaces in the URL are trimmed before fetching.
  auto ok = preview(" https://cdn.example.com/exact.png ", "image");
  ASSERT_TRUE(ok) << ok.error().text();
  const std::string url = (*ok)["dataUrl"];
  EXPECT_TRUE(url.starts_with("data:image/png;base64,"));
  // The offset 22 is the length of "data:image/png;base64,". The decoded payload must equal the
  // served bytes exactly.
  EXPECT_EQ(*base64::decode_standard(url.substr(22)), exact);
  // The media fetch carries no Authorization header, so the API key is not sent to the media host.
  EXPECT_FALSE(api.requests().back().header("Authorization"));

  struct Case {
    std::string url, kind, message;
  };
  // The cases cover, in order: a body over the limit, delivered whole and then streamed; a reply
  // with no content type; a content type that does not match the requested kind; an empty body; a
  // kind that cannot be previewed; a non-https URL; a data URL with no comma; a data type that
  // does not match the kind; an extra parameter; and base64 text one character over the music text
  // limit.
  const Case cases[] = {
      {"https://cdn.example.com/big.png", "image", "成品超过预览大小限制，请下载查看"},
      {"https://cdn.example.com/stream.png", "image", "成品超过预览大小限制，请下载查看"},
      {"https://cdn.example.com/plain", "image", "成品链接没有返回可预览的媒体文件"},
      {"https://cdn.example.com/exact.png", "music", "成品链接没有返回可预览的媒体文件"},
      {"https://cdn.example.com/empty.mp3", "music", "成品内容为空"},
      {"https://cdn.example.com/exact.png", "video", "不支持预览此类成品"},
      {"http://cdn.example.com/exact.png", "image", "成品地址无效或已过期"},
      {"data:image/png;base64", "image", "成品数据格式无效"},
      {"data:image/png;base64,QQ==", "music", "成品类型无效或超过预览大小限制"},
      {"data:image/png;base64;x=1,QQ==", "image", "成品类型无效或超过预览大小限制"},
      {"data:audio/mp3;base64," + std::string(base64_text_limit(kMusicPreviewLimit) + 1, 'A'),
       "music", "成品类型无效或超过预览大小限制"},
  };
  for (const auto& c : cases) {
    auto r = preview(c.url, c.kind);
    ASSERT_FALSE(r) << c.url.substr(0, 60);
    EXPECT_EQ(r.error().text(), c.message) << c.url.substr(0, 60);
  }
  // A valid data URL of the right kind comes back unchanged, without any fetch.
  EXPECT_EQ(preview("data:image/png;base64,QQ==", "image")->at("dataUrl"),
            "data:image/png;base64,QQ==");
  // These pin the three base64 text limits, so any change to a byte limit or to the formula shows
  // up here.
  EXPECT_EQ(base64_text_limit(kImagePreviewLimit), 22369625u);
  EXPECT_EQ(base64_text_limit(kMusicPreviewLimit), 44739246u);
  EXPECT_EQ(base64_text_limit(kSaveLimit), 357913945u);
  // A 404 from the media host surfaces with its status in the message.
  EXPECT_TRUE(preview("https://cdn.example.com/gone.png", "image").error().text().find("404") !=
              std::string::npos);
}

// Covers the temporary-file save path for both an https source and a data source.
TEST_F(Results, SavesFromDataAndHttpsThroughATemporaryFile) {
  const fs::path dir = folder();
  const fs::path target = dir / "song.mp3";
  api.route("GET", "/s.mp3", [](const FakeRequest&) {
    // The path ends in .mp3 but the reply type is TEXT/HTML, and the save still succeeds. By
    // contrast, /page in the next test is refused for a text/html type.
    return FakeResponse{200, {{"Content-Type", "TEXT/HTML"}}, "new bytes"};
  });
  // The URL is trimmed, and &amp; is turned into & before the request; the target checked next
  // shows this.
  auto web = save(" https://cdn.example.com/s.mp3?a=1&amp;b=2 ", target.string());
  ASSERT_TRUE(web) << web.error().text();
  EXPECT_EQ(api.requests().back().target, "/s.mp3?a=1&b=2");
  // sizeBytes is the number of bytes written: "new bytes" is 9.
  EXPECT_EQ(*web, json::parse(R"({"localPath":")" + target.string() + R"(","sizeBytes":9})"));
  EXPECT_EQ(read_file(target), "new bytes");

  // Over an existing file: replaced whole, no temporary left.
  auto data = save("data:audio/mpeg;base64,aGVsbG8=", target.string());
  // The data payload decodes to "hello" (5 bytes) and replaces the earlier 9-byte file completely.
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ((*data)["sizeBytes"], 5);
  EXPECT_EQ(read_file(target), "hello");
  EXPECT_TRUE(leftovers(dir).empty());
}

// Every refused save must leave the existing target holding "old" and leave no hidden .part file
// behind.
TEST_F(Results, RefusedSavesLeaveTheTargetAndNoTemporary) {
  const fs::path dir = folder();
  const fs::path target = dir / "keep.bin";
  std::ofstream(target) << "old";
  api.route("GET", "/page", [](const FakeRequest&) {
    return FakeResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<html>"};
  });
  api.route("GET", "/json", [](const FakeRequest&) {
    return FakeResponse{200, {{"Content-Type", "application/json"}}, "{}"};
  });
  api.route("GET", "/empty", [](const FakeRequest&) { return FakeResponse{200, {}, ""}; });
  // Only 64 bytes are served, but the announced length is over the save limit. The refusal must
  // therefore come from the declared length alone.
  api.route("GET", "/huge", [](const FakeRequest&) {
    FakeResponse r{200, {{"Content-Type", "video/mp4"}}, std::string(64, 'v')};
    r.announced_length = kSaveLimit + 1;
    return r;
  });
  api.route("GET", "/missing", [](const FakeRequest&) { return FakeResponse::text(404, "x"); });
  // The body announces 4096 bytes but the connection is cut after 100. This must fail, not save a
  // short file.
  api.route("GET", "/cut", [](const FakeRequest&) {
    FakeResponse r{200, {{"Content-Type", "video/mp4"}}, std::string(4096, 'c')};
    r.cut_after = 100;
    return r;
  });
  struct Case {
    std::string url, message;
  };
  // The cases cover: http, credentials in the URL, a non-media data type, HTML and JSON replies,
  // an empty reply, an announced size over 256MB, a data URL with no comma, a data URL that is not
  // base64, and an empty base64 payload.
  const Case cases[] = {
      {"http://cdn.example.com/a.mp4", "不支持的下载地址，仅接受 HTTPS 或媒体数据"},
      {"https://user:pw@cdn.example.com/a.mp4", "不支持的下载地址，仅接受 HTTPS 或媒体数据"},
      {"data:text/plain;base64,QQ==", "不支持的下载地址，仅接受 HTTPS 或媒体数据"},
      {"https://cdn.example.com/page", "下载地址未返回媒体文件，链接可能已过期"},
      {"https://cdn.example.com/json", "下载地址未返回媒体文件，链接可能已过期"},
      {"https://cdn.example.com/empty", "下载返回了空文件，请稍后重试"},
      {"https://cdn.example.com/huge", "成品超过 256MB 下载限制"},
      {"data:video/mp4;base64", "成品数据格式无效"},
      {"data:video/mp4,QQ==", "成品数据无效或超过 256MB 限制"},
      {"data:video/mp4;base64,", "下载返回了空文件，请稍后重试"},
  };
  for (const auto& c : cases) {
    auto r = save(c.url, target.string());
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text(), c.message) << c.url;
  }
  // For bad base64 padding, a 404 and a cut body, only a non-empty message is required.
  for (const char* url : {"data:video/mp4;base64,QQ=", "https://cdn.example.com/missing",
                          "https://cdn.example.com/cut"}) {
    auto r = save(url, target.string());
    ASSERT_FALSE(r) << url;
    EXPECT_FALSE(r.error().text().empty()) << url;
  }
  // Checked once after every refusal above: the target is untouched and nothing temporary remains.
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(leftovers(dir).empty());

  // Target paths that are relative, the root, inside a missing folder, or ending in ".." are all
  // refused with the same path message. The data source itself is valid.
  for (const std::string& bad : {std::string("relative.bin"), std::string("/"),
                                 (dir / "no-such" / "x.bin").string(), (dir / "..").string()}) {
    EXPECT_EQ(save("data:video/mp4;base64,QQ==", bad).error().text(),
              "请选择有效的完整文件保存路径")
        << bad;
  }
}

}  // namespace
}  // namespace vv::creative
