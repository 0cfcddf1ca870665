/*
 * Tests the Marketing asset commands against the fake portal. It covers the pure helpers that
 * build transfer URLs, clean file names, pick media types and form query strings. It then covers
 * the signed-in commands that search, list, save, preview and prepare assets. The signed-in tests
 * register assets on the portal, run a command on the fixture runtime, and check both the answer
 * and the requests the portal recorded. Downloads go through a transfer URL built from the
 * portal's read ticket, so expected URLs are kOrigin plus that ticket.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "account/catalogue_commands.hpp"
#include "account/retrieval_commands.hpp"
#include "account/service_urls.hpp"
#include "account/transfer.hpp"
#include "account_fixture.hpp"

namespace vv::account {
namespace {

using test_support::FakeAsset;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::ResponseStream;

// An asset of `pieces` times 64 KiB with no announced length, which the server never holds.
void streamed_asset(ResponseStream& out, int pieces) {
  out.begin(200, {{"Content-Type", "image/png"}});
  const std::string piece(64 * 1024, 's');
  // The loop ends at the first write that returns false rather than always sending every piece.
  for (int i = 0; i < pieces && out.write(piece); ++i) {
  }
}

// Expected preview and source URLs in these tests start with this origin.
const std::string kOrigin = "https://" + std::string(kDirectUploadHost) + ":8443";

// Worked case: id a/b c~. becomes a%2Fb%20c~., with the slash and space escaped and the tilde and
// dot kept. The origin's /x/y?z=1 is replaced by /api/assets/direct/<id>/file, and ticket r t is
// form-encoded as r+t.
TEST(TransferUrl, EncodesTheIdAndKeepsOnlyTheTicket) {
  const nlohmann::json auth = {{"origin", kOrigin + "/x/y?z=1"}, {"readTicket", "r t"}};
  auto url = build_marketing_transfer_url(auth, "a/b c~.");
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, kOrigin + "/api/assets/direct/a%2Fb%20c~./file?ticket=r+t");

  struct Case {
    nlohmann::json auth;
    std::string message;
  };
  // A non-string origin and a non-object auth both read as a missing origin. A missing readTicket
  // has its own message, and an http origin is refused for not using HTTPS.
  const Case cases[] = {
      {{{"origin", 5}, {"readTicket", "t"}}, "Marketing transfer origin is missing"},
      {nlohmann::json::array(), "Marketing transfer origin is missing"},
      {{{"origin", kOrigin}}, "Marketing readTicket is missing"},
      {{{"origin", "http://media.velmora.ai"}, {"readTicket", "t"}},
       "Marketing transfer origin must use HTTPS"},
  };
  for (const auto& c : cases) {
    auto r = build_marketing_transfer_url(c.auth, "a1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // A string origin that does not parse as a URL gets past the type checks and fails with a
  // message of its own.
  auto bad = build_marketing_transfer_url({{"origin", "::nope"}, {"readTicket", "t"}}, "a1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Invalid Marketing transfer origin: "));
}

TEST(AssetFileNames, CleaningAndMediaTypes) {
  // Traced: :, ?, <, >, | and " become _, control bytes are dropped, and outer spaces are trimmed.
  // A slash is replaced (../x becomes .._x). A name left empty, . or .. falls back to
  // marketing-asset.
  const std::pair<std::string, std::string> names[] = {
      {"a:b?.PNG", "a_b_.PNG"},
      {"   ", "marketing-asset"},
      {"", "marketing-asset"},
      {".", "marketing-asset"},
      {"..", "marketing-asset"},
      {"../x", ".._x"},
      {"a\x01\x1f"
       "b.txt",
       "ab.txt"},
      {" <c>|\"d\" ", "_c___d_"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(sanitize_asset_file_name(in), out) << in;
  // Media types follow the extension case-insensitively. A name that is only .mp4 counts as having
  // no extension and gets application/octet-stream, as does a name with none; .md maps to
  // text/plain.
  EXPECT_EQ(media_type_for_name("a_b_.PNG"), "image/png");
  EXPECT_EQ(media_type_for_name("x.JPEG"), "image/jpeg");
  EXPECT_EQ(media_type_for_name(".mp4"), "application/octet-stream");
  EXPECT_EQ(media_type_for_name("notes.md"), "text/plain");
  EXPECT_EQ(media_type_for_name("marketing-asset"), "application/octet-stream");
}

// Whichever of filename and filename* comes first decides. filename* is percent-decoded as UTF-8,
// and an invalid sequence such as %FF yields nullopt without falling back to the later plain
// filename.
TEST(AssetFileNames, ContentDispositionTakesTheFirstNamingPart) {
  EXPECT_EQ(content_disposition_file_name("attachment; filename=\"a.png\"; filename*=UTF-8''b.png"),
            "a.png");
  EXPECT_EQ(content_disposition_file_name("attachment; filename*=UTF-8''%E5%9B%BE.png"), "图.png");
  EXPECT_EQ(content_disposition_file_name("attachment; filename*=UTF-8''%FF.png; filename=a"),
            std::nullopt);
  EXPECT_EQ(content_disposition_file_name("inline"), std::nullopt);
}

// Defaults are includeAuxiliary=false, limit 36 and offset 0. A blank folder is left out,
// asset_type is sent as type, and q keeps its spaces (++cat+). limit 500 is clamped to 120, while
// 0 stays 0.
TEST(AssetQueries, PairsInTheirOrderWithDefaultsAndBounds) {
  EXPECT_EQ(form_urlencode(marketing_asset_query_pairs({})),
            "includeAuxiliary=false&limit=36&offset=0");
  MarketingAssetQuery q;
  q.folder = "   ";
  q.asset_type = "video";
  q.q = "  cat ";
  q.sort = "new";
  q.include_auxiliary = true;
  q.limit = 500;
  q.offset = 72;
  EXPECT_EQ(form_urlencode(marketing_asset_query_pairs(q)),
            "type=video&includeAuxiliary=true&q=++cat+&sort=new&limit=120&offset=72");
  q = {};
  q.limit = 0;
  EXPECT_EQ(form_urlencode(marketing_asset_query_pairs(q)),
            "includeAuxiliary=false&limit=0&offset=0");
  // Campaign minutes default to 1440 and are held to 10..10080, so 3 becomes 10 and 20000 becomes
  // 10080. A blank platform is left out.
  EXPECT_EQ(form_urlencode(campaign_summary_query_pairs(std::nullopt, std::nullopt)),
            "minutes=1440");
  EXPECT_EQ(form_urlencode(campaign_summary_query_pairs(3, "  ")), "minutes=10");
  EXPECT_EQ(form_urlencode(campaign_summary_query_pairs(20000, "douyin")),
            "minutes=10080&platform=douyin");
  // Preview limits default to 12 MiB and are held to 128 KiB..40 MiB: 1000 rises to 131072 and
  // 50000000 falls to 41943040.
  EXPECT_EQ(inline_preview_limit(std::nullopt), 12582912u);
  EXPECT_EQ(inline_preview_limit(1000), 131072u);
  EXPECT_EQ(inline_preview_limit(50000000), 41943040u);
}

// Every test here starts signed in as the fixture's user.
class AssetCommands : public AccountFixture {
 protected:
  AssetCommands() { sign_in(); }
};

// Both results share one transfer authorization. Exactly one request reaches /api/assets/transfer,
// and each previewUrl carries the same read ticket.
TEST_F(AssetCommands, SearchSignsEveryPreviewWithOneAuthorization) {
  portal.add_asset("a1", FakeAsset{"x", std::nullopt, std::nullopt});
  portal.add_asset("a2", FakeAsset{"y", std::nullopt, std::nullopt});
  MarketingAssetQuery q;
  q.q = "  cat ";
  auto answer = run(marketing_assets(account, q));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["total"], 2);
  EXPECT_EQ((*answer)["assets"][0]["previewUrl"],
            kOrigin + "/api/assets/direct/a1/file?ticket=" + portal.read_ticket());
  EXPECT_EQ(portal.requests_to("/api/assets/transfer").size(), 1u);
  EXPECT_EQ(portal.requests_to("/api/assets").back().target,
            "/api/assets?includeAuxiliary=false&q=++cat+&limit=36&offset=0");

  // A failing authorization leaves every preview empty; the search still answers.
  portal.server().route("GET", "/api/assets/transfer",
                        [](const FakeRequest&) { return FakeResponse::json(500, "{}"); });
  answer = run(marketing_assets(account, {}));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["assets"][1]["previewUrl"], "");

  // Answers without an "assets" array come back unchanged.
  portal.server().route("GET", "/api/assets", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"assets":{"id":"a1"}})");
  });
  answer = run(marketing_assets(account, {}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, nlohmann::json::parse(R"({"assets":{"id":"a1"}})"));
}

// Each list returns the fake portal's JSON untouched. The campaign call also shows minutes 3
// raised to 10 in the request sent.
TEST_F(AssetCommands, CatalogueListsPassThePortalsJson) {
  EXPECT_EQ(run(marketing_asset_summary(account)).value(), nlohmann::json({{"count", 3}}));
  EXPECT_EQ(run(marketing_asset_folders(account)).value(), nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(run(marketing_asset_formats(account)).value(), nlohmann::json::array({"mp4"}));
  EXPECT_EQ(run(marketing_douyin_accounts(account)).value(), nlohmann::json::array());
  EXPECT_EQ(run(marketing_campaign_summary(account, 3, "douyin")).value(),
            nlohmann::json({{"views", 10}}));
  EXPECT_EQ(portal.requests_to("/api/campaign/summary").back().target,
            "/api/campaign/summary?minutes=10&platform=douyin");
}

TEST_F(AssetCommands, ASavedAssetArrivesByteForByteThroughTheTicket) {
  // 3 MiB is 48 whole 64 KiB blocks, so plus 17 the data ends 17 bytes into a last block. A
  // dropped or doubled tail would show in the byte comparison.
  const std::string bytes = random_bytes(3 * 1024 * 1024 + 17, 7);
  portal.add_asset("clip 1", FakeAsset{bytes, "video/mp4", "attachment; filename=\"clip.mp4\""});
  const auto target = profile.root / "out" / "nested" / "clip.mp4";
  // The target is padded with spaces; local_path comes back without them, so the save trims the
  // path.
  MarketingSaveAssetRequest request{"clip 1", std::nullopt, "  " + target.string() + " "};
  auto saved = run(marketing_save_asset(account, request));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(saved->local_path, target.string());
  EXPECT_EQ(saved->file_name, "clip.mp4");
  EXPECT_EQ(saved->media_type, "video/mp4");
  EXPECT_EQ(saved->byte_size, bytes.size());
  EXPECT_EQ(saved->source_url,
            kOrigin + "/api/assets/direct/clip%201/file?ticket=" + portal.read_ticket());
  // The download is authorized by its ticket alone: no Cookie header is sent, and the User-Agent
  // is the fixed Marketing one.
  auto download = portal.requests_to("/api/assets/direct/clip%201/file");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_FALSE(download[0].header("Cookie"));
  EXPECT_EQ(download[0].header("User-Agent"), "Velmora-Vido/1.0.9 Marketing");
}

TEST_F(AssetCommands, SavingReplacesALinkInsteadOfFollowingIt) {
  portal.add_asset("a1", FakeAsset{"new bytes", std::nullopt, std::nullopt});
  const auto victim = profile.root / "victim.txt";
  std::ofstream(victim) << "keep";
  const auto link = profile.root / "link.txt";
  // link points at victim. The save must replace link itself, leaving victim's keep untouched.
  std::filesystem::create_symlink(victim, link);
  auto saved = run(marketing_save_asset(account, {"a1", std::nullopt, link.string()}));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(link), "new bytes");
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(profile.root))
    files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

// Each target is refused before any request. The cases are a blank path, a relative path, the
// root, and /tmp/.., which ends without a file-name component.
TEST_F(AssetCommands, ARefusedTargetMakesNoRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "保存路径不能为空"},
      {"clip.mp4", "保存路径必须是绝对路径"},
      {"/", "保存路径必须包含文件名"},
      {"/tmp/..", "保存路径必须包含文件名"},
  };
  const size_t before = portal.requests().size();
  for (const auto& [path, message] : cases) {
    auto r = run(marketing_save_asset(account, {"a1", std::nullopt, path}));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), message) << path;
  }
  EXPECT_EQ(portal.requests().size(), before);
}

TEST_F(AssetCommands, InlinePreviewsAreBoundedAndEncoded) {
  // png carries a declared type, and empty has neither bytes nor type. big is one byte over
  // 131072, the limit a small maxBytes is raised to.
  portal.add_asset("png", FakeAsset{"\x89PNG", "image/png", std::nullopt});
  portal.add_asset("empty", FakeAsset{"", std::nullopt, std::nullopt});
  portal.add_asset("big", FakeAsset{std::string(131073, 'b'), std::nullopt, std::nullopt});
  auto png = run(marketing_asset_data_url(account, {"png", std::nullopt, std::nullopt}));
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->data_url, "data:image/png;base64,iVBORw==");
  // A blank file name falls back to marketing-asset. With no media type the data URL uses
  // application/octet-stream with an empty base64 body.
  auto empty = run(marketing_asset_data_url(account, {"empty", "  ", std::nullopt}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->file_name, "marketing-asset");
  EXPECT_EQ(empty->data_url, "data:application/octet-stream;base64,");
  EXPECT_EQ(empty->byte_size, 0u);
  // maxBytes 1000 is raised to 131072. 131073 bytes exceed it by one, and the message quotes both
  // numbers.
  auto big = run(marketing_asset_data_url(account, {"big", std::nullopt, 1000}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(),
            "素材过大，无法内联预览（131073 bytes > 131072 bytes）。请使用“打开文件”。");
}

TEST_F(AssetCommands, DownloadsStopReadingAtTheirLimit) {
  // The streamed route sends 8 MiB with no length, as 128 pieces of 64 KiB.
  portal.add_asset("announced", FakeAsset{std::string(2000, 'a'), std::nullopt, std::nullopt});
  portal.server().route_stream("GET", "/api/assets/direct/streamed/file",
                               [](const FakeRequest&, ResponseStream& out) {
                                 streamed_asset(out, 128);  // 8 MiB
                               });
  // kept lives on the heap and is copied into the write callback, so the sink and the test share
  // the same string.
  auto kept = std::make_shared<std::string>();
  auto download = [&](std::string id) {
    kept->clear();
    AssetSink sink;
    sink.write = [kept](std::string_view piece) -> std::optional<std::string> {
      kept->append(piece);
      return std::nullopt;
    };
    sink.max_bytes = 1000;
    sink.too_large = [](uint64_t size) { return "too large: " + std::to_string(size); };
    return run(download_marketing_asset(*account, std::move(id), std::nullopt, std::move(sink)));
  };
  // 2000 exceeds max_bytes 1000. too_large gets 2000 while kept stays empty, so the refusal comes
  // before any byte reaches the sink.
  auto announced = download("announced");
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().text(), "too large: 2000");
  EXPECT_TRUE(kept->empty());
  // Without a length the reader counts as it goes. At most 1000 bytes reach the sink, and the size
  // reported is above 1000 but below 8 MiB, so reading stopped early.
  auto streamed = download("streamed");
  ASSERT_FALSE(streamed);
  EXPECT_LE(kept->size(), 1000u);
  // substr(11) skips the 11-character "too large: " prefix, leaving the count.
  const uint64_t seen = std::stoull(streamed.error().text().substr(11));
  EXPECT_GT(seen, 1000u);
  EXPECT_LT(seen, 8u << 20);

  // The inline preview names the size it saw when it stopped.
  auto preview = run(marketing_asset_data_url(account, {"streamed", std::nullopt, 131072}));
  ASSERT_FALSE(preview);
  const std::string text = preview.error().text();
  const std::string prefix = "素材过大，无法内联预览（";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.ends_with(" bytes > 131072 bytes）。请使用“打开文件”。")) << text;
  const uint64_t size = std::stoull(text.substr(prefix.size()));
  EXPECT_GT(size, 131072u);
  EXPECT_LT(size, 8u << 20);
}

TEST_F(AssetCommands, SavesTakeEveryNameTheFolderTakesAndFailuresLeaveNoTrace) {
  portal.add_asset("a1", FakeAsset{"fresh", std::nullopt, std::nullopt});
  // The body is 4096 bytes but the response is cut after 100, so reading the bytes fails.
  portal.server().route("GET", "/api/assets/direct/cut/file", [](const FakeRequest&) {
    auto r = FakeResponse::text(200, std::string(4096, 'c'));
    r.cut_after = 100;
    return r;
  });
  const auto folder = profile.root / "long";
  // Target names of 214 and 255 bytes, extension included, both save whole.
  for (const size_t length : {214u, 255u}) {
    const auto target = folder / (std::string(length - 4, 'n') + ".mp4");
    auto saved = run(marketing_save_asset(account, {"a1", std::nullopt, target.string()}));
    ASSERT_TRUE(saved) << length << ": " << saved.error().text();
    EXPECT_EQ(read_file(target), "fresh");
    EXPECT_EQ(saved->byte_size, 5u);
  }

  const auto kept = folder / "kept.bin";
  write_file(kept, "old");
  // A 404 is quoted with its status and body. A cut body pins only a fixed prefix, since the rest
  // carries the read error.
  const std::pair<std::string, std::string> failures[] = {
      {"nope", "Marketing asset download returned HTTP 404 Not Found: no such asset: nope"},
      {"cut", "Failed to read Marketing asset bytes: "},
  };
  // Each failure is tried through both save and prepare-for-chat. The prepare writes into
  // folder/marketing-assets under the name kept.bin.
  for (const auto& [id, text] : failures) {
    auto r = run(marketing_save_asset(account, {id, std::nullopt, kept.string()}));
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().text().starts_with(text)) << r.error().text();
    auto p = run(marketing_prepare_asset_for_chat(account, {id, "kept.bin", folder.string()}));
    ASSERT_FALSE(p) << id;
    EXPECT_TRUE(p.error().text().starts_with(text)) << p.error().text();
  }
  // kept.bin keeps its old bytes through all four failures.
  EXPECT_EQ(read_file(kept), "old");
  // Taking the first 8 characters of each entry leaves only kept.bin, the marketing-assets folder
  // and the two long saves. No partial file from a failure remains.
  std::vector<std::string> names;
  for (const auto& dir : {folder, folder / "marketing-assets"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string().substr(0, 8));
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept.bin", "marketin", "nnnnnnnn", "nnnnnnnn"}));
}

// Without a workspace root the file goes to velmora/marketing-assets under the profile home.
// a:1.txt is cleaned to a_1.txt and typed text/plain by its extension.
TEST_F(AssetCommands, PreparedAssetsLandInTheWorkspaceOrTheProfile) {
  portal.add_asset("a1", FakeAsset{"abc", std::nullopt, std::nullopt});
  auto in_profile = run(marketing_prepare_asset_for_chat(account, {"a1", "a:1.txt", std::nullopt}));
  ASSERT_TRUE(in_profile) << in_profile.error().text();
  EXPECT_EQ(in_profile->local_path,
            (profile.home / "velmora" / "marketing-assets" / "a_1.txt").string());
  EXPECT_EQ(in_profile->media_type, "text/plain");
  const auto ws = profile.root / "ws";
  // A space-padded workspace root is trimmed and used. With no file name given, the file is stored
  // as marketing-asset.
  auto in_ws =
      run(marketing_prepare_asset_for_chat(account, {"a1", std::nullopt, " " + ws.string()}));
  ASSERT_TRUE(in_ws) << in_ws.error().text();
  EXPECT_EQ(read_file(ws / "marketing-assets" / "marketing-asset"), "abc");
}

// A 404 quotes its status line and body. After the portal drops sessions, the failure moves to the
// transfer authorization step with its 401 and JSON body.
TEST_F(AssetCommands, DownloadFailuresQuoteTheStatusAndBody) {
  auto missing = run(marketing_asset_data_url(account, {"nope", std::nullopt, std::nullopt}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Marketing asset download returned HTTP 404 Not Found: no such asset: nope");
  portal.drop_sessions();
  auto refused = run(marketing_asset_data_url(account, {"nope", std::nullopt, std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Marketing transfer authorization returned HTTP 401 Unauthorized: "
            "{\"error\":\"not signed in\"}");
}

}  // namespace
}  // namespace vv::account
