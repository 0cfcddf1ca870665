// The creative job commands against the fake portal: paths and bodies, replies handed back,
// the save of a job's assets into the workspace and the reference-image upload.
#include "creative/creative_jobs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "account/account_commands.hpp"
#include "creative_fixture.hpp"
#include "util/base64.hpp"

namespace vv::creative {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeAsset;
using test_support::FakeRequest;
using test_support::FakeResponse;
using testing::read_file;

// `answer_all_creative` routes every GET and POST under both the creative and admin-creative
// prefixes to one fixed response, so each forwarder's reply can be compared with it. `last()` is
// the most recent request the portal saw.
class CreativeJobs : public testing::CreativeFixture {
 protected:
  void answer_all_creative(FakeResponse response) {
    for (const char* method : {"GET", "POST"}) {
      portal.server().route_prefix(method, "/api/creative/",
                                   [response](const FakeRequest&) { return response; });
      portal.server().route_prefix(method, "/api/admin/creative/",
                                   [response](const FakeRequest&) { return response; });
    }
  }
  FakeRequest last() { return portal.requests().back(); }
  // Adds a user and logs in through `marketing_login` so that later calls carry a session. The
  // ASSERT inside this void helper only returns from the helper, not from the test.
  void sign_in() {
    portal.add_user("ana@example.com", "pw-1", "u-1");
    account::MarketingLoginRequest login{"ana@example.com", "pw-1"};
    auto answer = run(account::marketing_login(account, login));
    ASSERT_TRUE(answer) << answer.error().text();
  }
};

// Ids are percent-encoded as one path segment: `/` becomes %2F, a space %20 and a non-ASCII
// character its UTF-8 bytes, while letters, digits and `-._~` stay. An empty id leaves an empty
// segment, as in `jobs//stage-for-chat`.
TEST_F(CreativeJobs, ForwardersBuildPathsAndBodies) {
  answer_all_creative(FakeResponse::json(200, R"(["any",{"b":1}])"));
  struct Case {
    std::function<async::Task<JsonAnswer>()> call;
    std::string method, target, body;
  };
  const Case cases[] = {
      {[&] { return marketing_creative_jobs(account); }, "GET", "/api/creative/jobs", ""},
      {[&] { return marketing_creative_job(account, "a/b c"); }, "GET",
       "/api/creative/jobs/a%2Fb%20c", ""},
      {[&] { return marketing_creative_job(account, "歌"); }, "GET", "/api/creative/jobs/%E6%AD%8C",
       ""},
      {[&] { return marketing_creative_job(account, "take-2.b_c~d"); }, "GET",
       "/api/creative/jobs/take-2.b_c~d", ""},
      {[&] { return marketing_creative_job(account, ""); }, "GET", "/api/creative/jobs/", ""},
      {[&] { return marketing_creative_stage_for_chat(account, ""); }, "POST",
       "/api/creative/jobs//stage-for-chat", "{}"},
      {[&] { return marketing_creative_music_config(account); }, "GET",
       "/api/creative/music/config", ""},
      {[&] { return marketing_creative_create_music(account, nullptr); }, "POST",
       "/api/creative/music/jobs", "null"},
      {[&] {
         // Bodies go out with keys sorted at every depth: {z, a:{y, b}} is sent as
         // {"a":{"b":3,"y":2},"z":1}.
         return marketing_creative_create_image(account,
                                                json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
       },
       "POST", "/api/creative/image/jobs", R"({"a":{"b":3,"y":2},"z":1})"},
      {[&] { return marketing_creative_adopt_music_artifact(account, "j/1", " art "); }, "POST",
       "/api/creative/music/jobs/j%2F1/adopt", R"({"artifactId":" art "})"},
      {[&] { return marketing_creative_music_feedback(account, "a1", 0, {}, std::nullopt, true); },
       "POST", "/api/creative/music/feedback",
       R"({"artifactId":"a1","comment":"","rating":1,"reasonTags":[],"submitToKnowledge":true})"},
      {[&] {
         // The feedback rating is clamped into 1..5: 0 is sent as 1, 9 as 5 and 3 unchanged. A
         // missing comment is sent as an empty string.
         return marketing_creative_music_feedback(account, "a1", 9, {"x", "y"}, "ok", false);
       },
       "POST", "/api/creative/music/feedback",
       R"({"artifactId":"a1","comment":"ok","rating":5,"reasonTags":["x","y"],"submitToKnowledge":false})"},
      {[&] { return marketing_creative_music_feedback(account, "a1", 3, {}, std::nullopt, false); },
       "POST", "/api/creative/music/feedback",
       R"({"artifactId":"a1","comment":"","rating":3,"reasonTags":[],"submitToKnowledge":false})"},
      {[&] { return marketing_creative_admin_upsert_music_brand(account, "b"); }, "POST",
       "/api/admin/creative/music/brands", R"("b")"},
      {[&] { return marketing_creative_admin_upsert_music_business_line(account, json::array()); },
       "POST", "/api/admin/creative/music/business-lines", "[]"},
  };
  // Every reply must equal the fixed response, and every POST must carry a JSON content type.
  for (const auto& c : cases) {
    auto answer = run(c.call());
    ASSERT_TRUE(answer) << c.target << ": " << answer.error().text();
    EXPECT_EQ(*answer, json::parse(R"(["any",{"b":1}])"));
    EXPECT_EQ(last().method, c.method);
    EXPECT_EQ(last().target, c.target);
    EXPECT_EQ(last().body, c.body) << c.target;
    if (c.method == "POST") {
      EXPECT_EQ(last().header("Content-Type"), "application/json");
    }
  }
}

// A non-2xx answer comes back as text holding the status and body. An empty 200 body is reported
// as invalid JSON. A bare JSON string is handed back as it is, not refused for not being an
// object.
TEST_F(CreativeJobs, PortalFailuresComeBackUnchanged) {
  answer_all_creative(FakeResponse::text(404, "missing job"));
  EXPECT_EQ(run(marketing_creative_job(account, "j")).error().text(),
            "Marketing API returned HTTP 404 Not Found: missing job");
  answer_all_creative(FakeResponse::text(200, ""));
  EXPECT_TRUE(run(marketing_creative_jobs(account))
                  .error()
                  .text()
                  .starts_with("Marketing API response is not valid JSON: "));
  answer_all_creative(FakeResponse::json(200, R"("bare")"));
  EXPECT_EQ(*run(marketing_creative_jobs(account)), json("bare"));
}

// Signs in and adds three assets: a1 with a media type and an attachment file name, a2 with
// neither, and a3 with a media type only. `stage` and `job` set the replies for the two routes,
// and `job_reads` shows whether the job was ever fetched.
class SaveToWorkspace : public CreativeJobs {
 protected:
  SaveToWorkspace() {
    sign_in();
    portal.add_asset("a1", {"first bytes", "image/png", "attachment; filename=\"announced.png\""});
    portal.add_asset("a2", {"second", std::nullopt, std::nullopt});
    portal.add_asset("a3", {"third", "audio/mpeg", std::nullopt});
    workspace = profile.root / "ws";
    fs::create_directories(workspace);
  }
  void stage(json reply) {
    portal.server().route(
        "POST", "/api/creative/jobs/j1/stage-for-chat",
        [reply](const FakeRequest&) { return FakeResponse::json(200, reply.dump()); });
  }
  void job(json reply) {
    portal.server().route("GET", "/api/creative/jobs/j1", [reply](const FakeRequest&) {
      return FakeResponse::json(200, reply.dump());
    });
  }
  std::size_t job_reads() { return portal.requests_to("/api/creative/jobs/j1").size(); }
  fs::path workspace;
};

// The id 5 and the artifact "junk" are skipped. a1 takes its first hint, cover.png, not
// second-hint.png. a2 has no hint and a3's hint is empty, so both fall back to marketing-asset and
// a3 overwrites a2 at the same path. The workspace path is trimmed before use.
TEST_F(SaveToWorkspace, SavesEveryStagedAssetWithItsHint) {
  stage({{"assetIds", {"a1", 5, "a2", "a3"}}, {"job", {{"id", "j1"}}}});
  job({{"job",
        {{"artifacts",
          {{{"assetId", "a1"}, {"fileName", "cover.png"}},
           {{"assetId", "a1"}, {"fileName", "second-hint.png"}},
           {{"assetId", "a3"}, {"fileName", ""}},
           "junk"}}}}});
  auto answer =
      run(marketing_creative_save_to_workspace(account, "j1", " " + workspace.string() + " "));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["job"], json({{"id", "j1"}}));
  const json& saved = (*answer)["saved"];
  ASSERT_EQ(saved.size(), 3u);
  const fs::path folder = workspace / "marketing-assets";
  EXPECT_EQ(saved[0]["fileName"], "cover.png");
  EXPECT_EQ(saved[0]["localPath"], (folder / "cover.png").string());
  EXPECT_EQ(read_file(folder / "cover.png"), "first bytes");
  EXPECT_EQ(saved[1]["fileName"], "marketing-asset");
  EXPECT_EQ(saved[2]["fileName"], "marketing-asset");  // empty hint, same name: overwritten
  EXPECT_EQ(saved[2]["localPath"], saved[1]["localPath"]);
  EXPECT_EQ(read_file(folder / "marketing-asset"), "third");
  EXPECT_EQ(saved[2]["mediaType"], "audio/mpeg");
  EXPECT_EQ(saved[0].size(), 6u);
}

// An empty id list, a missing key, an array reply and a non-array `assetIds` each give the
// nothing-to-save error before the job is read.
TEST_F(SaveToWorkspace, NothingToSaveAndFailuresMidway) {
  for (const json& reply : {json{{"assetIds", json::array()}}, json{{"x", 1}}, json::array(),
                            json{{"assetIds", "a1"}}}) {
    stage(reply);
    EXPECT_EQ(
        run(marketing_creative_save_to_workspace(account, "j1", workspace.string())).error().text(),
        "创作任务没有可保存的成品");
  }
  EXPECT_EQ(job_reads(), 0u);

  // The job reply is not an object, so no hints are used and a1 takes announced.png from its
  // download header. The 404 for "missing" stops the run: a1 stays on disk and a2, later in the
  // list, is never written.
  stage({{"assetIds", {"a1", "missing", "a2"}}});
  job("not an object");
  auto failed = run(marketing_creative_save_to_workspace(account, "j1", workspace.string()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Marketing asset download returned HTTP 404"))
      << failed.error().text();
  EXPECT_EQ(read_file(workspace / "marketing-assets" / "announced.png"), "first bytes");
  EXPECT_FALSE(fs::exists(workspace / "marketing-assets" / "marketing-asset"));

  // Without a workspace the profile's velmora folder takes the files.
  stage({{"assetIds", {"a2"}}});
  job(json::object());
  // A root that is unset or only spaces falls back to the profile's velmora folder. With no job in
  // the stage reply, the answer's job is null.
  for (const std::optional<std::string>& root :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    auto answer = run(marketing_creative_save_to_workspace(account, "j1", root));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["job"], nullptr);
    EXPECT_EQ(read_file(profile.home / "velmora" / "marketing-assets" / "marketing-asset"),
              "second");
  }
}

// A symlinked asset folder is refused and nothing lands outside. A symlink at the file's own name
// is replaced by the file, leaving the link's target untouched.
TEST_F(SaveToWorkspace, NeverWritesOutsideTheWorkspace) {
  const fs::path outside = profile.root / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, workspace / "marketing-assets");
  stage({{"assetIds", {"a2"}}});
  job(json::object());
  auto refused = run(marketing_creative_save_to_workspace(account, "j1", workspace.string()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Failed to create marketing asset cache dir: "));
  EXPECT_TRUE(fs::is_empty(outside));

  // A link at the file's own name is replaced, not followed.
  fs::remove(workspace / "marketing-assets");
  fs::create_directories(workspace / "marketing-assets");
  std::ofstream(outside / "victim") << "keep";
  fs::create_symlink(outside / "victim", workspace / "marketing-assets" / "marketing-asset");
  ASSERT_TRUE(run(marketing_creative_save_to_workspace(account, "j1", workspace.string())));
  EXPECT_EQ(read_file(outside / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(workspace / "marketing-assets" / "marketing-asset"));
  EXPECT_EQ(read_file(workspace / "marketing-assets" / "marketing-asset"), "second");
}

// The route answers 201 with one entry per multipart part: its name, file name, type and size, and
// whether a Cookie header came with the request.
class ReferenceUpload : public CreativeJobs {
 protected:
  ReferenceUpload() {
    portal.server().route("POST", "/api/creative/reference-images", [](const FakeRequest& r) {
      const auto parts = test_support::parse_multipart(r);
      json out = json::array();
      for (const auto& p : parts) {
        out.push_back({{"name", p.name},
                       {"fileName", p.file_name.value_or("")},
                       {"type", p.content_type.value_or("")},
                       {"size", p.data.size()},
                       {"cookie", r.header("Cookie").has_value()}});
      }
      return FakeResponse::json(201, out.dump());
    });
  }
  JsonAnswer upload(std::string name, std::string type, std::string data) {
    return run(marketing_creative_upload_reference(
        account, MarketingCreativeReferenceUploadRequest{std::move(name), std::move(type),
                                                         std::move(data)}));
  }
};

// Exactly 20 MiB (20×1024×1024 = 20971520 bytes) is accepted. `/` and `:` in the name become `_`,
// the media type is sent as given and no cookie goes with it. A blank name becomes
// marketing-asset, and a type with parameters is accepted.
TEST_F(ReferenceUpload, PostsOnePartAndChecksFirst) {
  const std::string max(20 * 1024 * 1024, '\x7f');
  auto answer = upload("a/b:c.png", "image/svg+xml", base64::encode_standard(max));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, json::parse(R"([{"cookie":false,"fileName":"a_b_c.png","name":"referenceImage",
                                    "size":20971520,"type":"image/svg+xml"}])"));
  EXPECT_EQ((*upload("  ", "application/pdf; q=\"a b\"", "QQ=="))[0]["fileName"],
            "marketing-asset");

  // `sent` is counted after the good uploads, so the check after the loop proves that none of the
  // refused cases reached the server.
  const std::size_t sent = portal.requests().size();
  struct Case {
    std::string type, data, starts;
  };
  // The base64 decoding is strict: missing padding, a trailing newline and a data-URL prefix are
  // all refused. Size is checked before media type, so the last case, with a bad type and no data,
  // reports the size error.
  const Case cases[] = {
      {"image/png", "", "Reference image must be between 1 byte and 20MB"},
      {"image/png", base64::encode_standard(max + "x"),
       "Reference image must be between 1 byte and 20MB"},
      {"image/png", "QQ", "Invalid reference image data: "},
      {"image/png", "QQ==\n", "Invalid reference image data: "},
      {"image/png", "data:image/png;base64,QQ==", "Invalid reference image data: "},
      {"plain words here", "QQ==", "Invalid reference image media type: "},
      {"image/", "QQ==", "Invalid reference image media type: "},
      {"plain words here", "", "Reference image must be between 1 byte and 20MB"},
  };
  for (const auto& c : cases) {
    auto r = upload("x.png", c.type, c.data);
    ASSERT_FALSE(r) << c.type;
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error().text();
  }
  EXPECT_EQ(portal.requests().size(), sent);

  // A refusal from the server comes back as the status and its body text.
  portal.server().route("POST", "/api/creative/reference-images", [](const FakeRequest&) {
    return FakeResponse::text(401, "sign in first");
  });
  EXPECT_EQ(upload("x.png", "image/png", "QQ==").error().text(),
            "Reference image upload returned HTTP 401 Unauthorized: sign in first");
}

}  // namespace
}  // namespace vv::creative
