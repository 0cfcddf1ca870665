/*
 * Exercises the one-request asset upload: the origin check on the direct-upload address, then,
 * through a signed-in account fixture and a fake portal, the multipart body sent with the upload
 * ticket, the refusals made before any request, and how the transfer authorization's fields and a
 * redirect end the call.
 */
#include "account/single_upload.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "account_fixture.hpp"
#include "net/service_urls.hpp"

namespace vv::account {
namespace {

using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::parse_multipart;

TEST(DirectUploadOrigin, OnlyTheMediaServerOnItsPort) {
  // Accepted origins are https on port 8443 with at most a bare trailing slash; the host compares
  // without regard to case, as the upper-cased spelling shows.
  const std::string host(net::kDirectUploadHost);
  for (const std::string& ok :
       std::vector<std::string>{"https://" + host + ":8443", "https://" + host + ":8443/",
                                "https://MEDIA.velmora.AI:8443"}) {
    EXPECT_TRUE(validate_direct_upload_origin(ok)) << ok;
  }
  // Every refusal here shares one text: a missing or different port, plain http, any path, query,
  // fragment or user info, or another host.
  for (const std::string& refused :
       std::vector<std::string>{"https://" + host, "https://" + host + ":443",
                                "http://" + host + ":8443", "https://" + host + ":8443/x",
                                "https://" + host + ":8443/?a=1", "https://" + host + ":8443/#f",
                                "https://u:p@" + host + ":8443", "https://evil.example:8443"}) {
    auto r = validate_direct_upload_origin(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().text(), "素材直连地址不受信任") << refused;
  }
  // Text that does not parse as a URL gets its own message, distinct from an untrusted but
  // well-formed one.
  auto bad = validate_direct_upload_origin("not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "素材直连地址无效");
}

class SingleUpload : public AccountFixture {
 protected:
  SingleUpload() { sign_in(); }
  // Each file lands in its own numbered folder, so two files may share a name, as the first test
  // needs.
  std::string file(const std::string& name, size_t size, char fill = 'x') {
    auto dir = profile.root / "files" / std::to_string(counter_++);
    std::filesystem::create_directories(dir);
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << std::string(size, fill);
    return p.string();
  }
  int counter_ = 0;
};

TEST_F(SingleUpload, SendsTheFolderThenEachFileWithTheTicket) {
  // 26214400 is 25 × 1024 × 1024, accepted at exactly that size; the second file is empty and is
  // sent too.
  const auto a = file("same.bin", 26214400, 'a');
  const auto b = file("same.bin", 0);
  // A folder of two spaces comes back unchanged, so the folder name is not trimmed.
  auto answer = run(marketing_upload_assets(account, {a, b}, "  "));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["folder"], "  ");
  EXPECT_EQ((*answer)["files"][0]["size"], 26214400);
  EXPECT_EQ((*answer)["files"][1]["size"], 0);
  auto sent = portal.requests_to("/api/assets/direct/upload");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + portal.upload_ticket());
  EXPECT_FALSE(sent[0].header("Cookie"));
  // The body holds the folder part first, then one part per file in the order given, the file
  // parts without a content type.
  auto parts = parse_multipart(sent[0]);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "folder");
  EXPECT_EQ(parts[1].file_name, "same.bin");
  EXPECT_EQ(parts[2].file_name, "same.bin");
  EXPECT_FALSE(parts[1].content_type);
  EXPECT_EQ(parts[1].data, std::string(26214400, 'a'));
}

TEST_F(SingleUpload, RefusalsBeforeAnythingIsSent) {
  const auto big = file("big.bin", 26214401);
  const auto missing = (profile.root / "missing.bin").string();
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  };
  // Nine paths fail on the count before any size is read, even though each one is oversized; a
  // directory is refused with the size text, and a missing file's text carries the operating
  // system's error.
  const Case cases[] = {
      {{}, "请选择 1 到 8 个文件上传"},
      {std::vector<std::string>(9, big), "请选择 1 到 8 个文件上传"},
      {{big}, "文件必须小于 25 MB：" + big},
      {{profile.root.string()}, "文件必须小于 25 MB：" + profile.root.string()},
      {{missing}, "无法读取文件 " + missing + "：No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = run(marketing_upload_assets(account, c.paths, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_TRUE(portal.requests_to("/api/assets/direct/upload").empty());
}

TEST_F(SingleUpload, TheAuthorizationDecidesWhereAndWhether) {
  const auto a = file("a.txt", 3);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"origin":5,"uploadTicket":"t"})", "Marketing transfer origin is missing"},
      {R"({"origin":"https://media.velmora.ai","uploadTicket":"t"})", "素材直连地址不受信任"},
      {R"({"origin":"https://media.velmora.ai:8443","uploadTicket":""})",
       "Marketing upload ticket is missing"},
  };
  for (const auto& [auth, message] : cases) {
    // Each authorization replaces the transfer route: a non-string origin counts as missing, an
    // origin without port 8443 fails the origin check, and an empty ticket counts as missing.
    portal.server().route("GET", "/api/assets/transfer",
                          [auth](const FakeRequest&) { return FakeResponse::json(200, auth); });
    auto r = run(marketing_upload_assets(account, {a}, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), message);
  }
  EXPECT_TRUE(portal.requests_to("/api/assets/direct/upload").empty());
  // A redirect from the media server is not followed.
  portal.server().route("GET", "/api/assets/transfer", [](const FakeRequest&) {
    return FakeResponse::json(200,
                              R"({"origin":"https://media.velmora.ai:8443","uploadTicket":"t"})");
  });
  portal.server().route("POST", "/api/assets/direct/upload", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::text(302, "");
    r.headers.emplace_back("Location", "/elsewhere");
    return r;
  });
  // The 302 becomes an error with its status line and the empty body instead of being followed.
  auto moved = run(marketing_upload_assets(account, {a}, std::nullopt));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "Marketing asset upload returned HTTP 302 Found: ");
}

}  // namespace
}  // namespace vv::account
