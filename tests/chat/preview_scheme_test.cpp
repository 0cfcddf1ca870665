// The preview handler on real files: grants made by create_preview_grant over a workspace and
// a folder outside it (links included), ages moved by a manual clock.
#include "chat/preview_scheme.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::write_file;

// Keeps only the names, in order, so a test can pin the exact header sequence.
std::vector<std::string> header_names(const PreviewResponse& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers) out.push_back(name);
  return out;
}

// The seven headers that every answer starts with, refusals included; served files add
// Accept-Ranges after them.
const std::vector<std::string> kCommonHeaders = {
    "Content-Type",    "Content-Security-Policy",     "X-Content-Type-Options",
    "Referrer-Policy", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
    "Cache-Control"};

class PreviewScheme : public ::testing::Test {
 protected:
  // Sets up files for each refusal route: a symbolic link and a hard link to outside files, a
  // directory link to the whole outside folder, and one link that stays inside. id_ is a grant for
  // page.html inside the workspace, so its root is ws_.
  PreviewScheme() {
    write_file(ws_ / "page.html", "<link rel=stylesheet href=s.css>");
    write_file(ws_ / "s.css", "body{color:red}");
    write_file(ws_ / "sub" / "img.png", "PNG");
    write_file(ws_ / "a" / "b.txt", "slash");
    write_file(ws_ / "ten.bin", "0123456789");
    write_file(ws_ / "empty.txt", "");
    write_file(out_ / "o.html", "<p>outside</p>");
    write_file(out_ / "o.css", "secret");
    write_file(out_ / "shared.css", "shared");
    fs::create_symlink(out_ / "o.css", ws_ / "link.css");
    fs::create_hard_link(out_ / "shared.css", ws_ / "hard.css");
    fs::create_directory_symlink(out_, ws_ / "dirlink");
    fs::create_symlink(ws_ / "s.css", ws_ / "inlink.css");
    id_ = grant(ws_ / "page.html");
  }

  // The grant id of a new grant for `page`.
  std::string grant(const fs::path& page, bool allow_network = false,
                    bool allow_directory = false) {
    // No origin is set on this store, so the URL starts with the portless preview host, and the 32
    // characters after that prefix are the grant id.
    auto url = create_preview_grant(store_, page, ws_.string(), allow_network, allow_directory);
    EXPECT_TRUE(url) << url.error().text();
    const std::string prefix = "http://velmora-preview.localhost/";
    EXPECT_TRUE(url->starts_with(prefix)) << *url;
    return url->substr(prefix.size(), 32);
  }

  PreviewResponse get(const std::string& target, std::optional<std::string> range = std::nullopt,
                      std::string method = "GET") {
    // Calls the handler directly with a method, a target and an optional Range value; no server or
    // socket is involved.
    return handle_preview_request(store_, {std::move(method), target, std::move(range)});
  }

  test_support::TempProfile profile_;
  fs::path ws_ = fs::canonical(profile_.root) / "ws";
  fs::path out_ = fs::canonical(profile_.root) / "out";
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(utc_now());
  PreviewGrantStore store_{clock_};
  std::string id_;
};

TEST_F(PreviewScheme, RefusesWhatItMustNotServeWithItsOwnTexts) {
  // An upper-case copy of a valid id. It is still well-formed hex, but ids are lower-case, so it
  // matches no grant.
  std::string upper = id_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // Each refusal text names its cause. /0123 and 31 a's followed by g are malformed ids, while the
  // upper-case id and 32 e's are well formed but unknown, which reads as expired. Resource paths
  // that are empty or contain dot segments (raw or encoded, %2F included), or that have a leading
  // empty segment, a backslash, a drive-style colon or an encoded NUL, are invalid. link.css,
  // dirlink, hard.css and the directory sub all get the outside text.
  const std::vector<Case> cases = {
      {"POST", "/" + id_ + "/s.css", 405, "Read-only preview"},
      {"PUT", "/" + id_ + "/s.css", 405, "Read-only preview"},
      {"GET", "/" + id_ + "/%FF.css", 403, "Invalid preview encoding"},
      {"GET", "/" + id_ + "/%zz.css", 403, "Invalid preview encoding"},
      {"GET", "/" + id_, 403, "Missing preview grant"},
      {"GET", "/", 403, "Missing preview grant"},
      {"GET", "/0123/s.css", 403, "Invalid preview grant"},
      {"GET", "/" + std::string(31, 'a') + "g/s.css", 403, "Invalid preview grant"},
      {"GET", "/" + id_ + "/", 403, "Invalid preview resource path"},
      {"GET", "/" + id_ + "/x/../s.css", 403, "Invalid preview resource path"},
      {"GET", "/" + id_ + "/sub/%2e%2e/s.css", 403, "Invalid preview resource path"},
      {"GET", "/" + id_ + "/..%2F..%2Fout/o.css", 403, "Invalid preview resource path"},
      {"GET", "/" + id_ + "/./s.css", 403, "Invalid preview resource path"},
      {"GET", "/" + id_ + "//s.css", 403, "Invalid preview resource path"},
      {"GET", "/" + id_ + "/sub%5Cimg.png", 403, "Invalid preview resource path"},
      {"GET", "/" + id_ + "/c:s.css", 403, "Invalid preview resource path"},
      {"GET", "/" + id_ + "/s.css%00.png", 403, "Invalid preview resource path"},
      {"GET", "/" + upper + "/s.css", 403, "Preview expired; reopen the artifact"},
      {"GET", "/" + std::string(32, 'e') + "/s.css", 403, "Preview expired; reopen the artifact"},
      {"GET", "/" + id_ + "/missing.css", 403, "Preview resource not found"},
      {"GET", "/" + id_ + "/link.css", 403, "Preview resource is outside the authorized directory"},
      {"GET", "/" + id_ + "/hard.css", 403, "Preview resource is outside the authorized directory"},
      {"GET", "/" + id_ + "/dirlink/o.css", 403,
       "Preview resource is outside the authorized directory"},
      {"GET", "/" + id_ + "/sub", 403, "Preview resource is outside the authorized directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = get(c.target, std::nullopt, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Refusals carry the seven common headers, a plain-text type and the strict policy, whatever
    // the cause.
    EXPECT_EQ(header_names(r), kCommonHeaders);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Content-Security-Policy"), std::string(kStrictPreviewPolicy));
  }
}

TEST_F(PreviewScheme, ServesFilesUnderTheRootWithTheSevenHeadersInOrder) {
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  // These forms are accepted: a link resolving inside the root, extra leading slashes and a query
  // string, and ./ or // after a first segment (the same forms right after the id are refused
  // above). A %2F inside a segment decodes to a separator and reaches a/b.txt. The empty file is
  // served with an empty body.
  const std::vector<Case> cases = {
      {"/" + id_ + "/page.html", "<link rel=stylesheet href=s.css>", "text/html; charset=utf-8"},
      {"/" + id_ + "/s.css", "body{color:red}", "text/css; charset=utf-8"},
      // A link that stays under the root is followed.
      {"/" + id_ + "/inlink.css", "body{color:red}", "text/css; charset=utf-8"},
      {"///" + id_ + "/s.css?v=2", "body{color:red}", "text/css; charset=utf-8"},
      {"/" + id_ + "/sub/./img.png", "PNG", "image/png"},
      {"/" + id_ + "/sub//img.png", "PNG", "image/png"},
      {"/" + id_ + "/a%2Fb.txt", "slash", "text/plain; charset=utf-8"},
      {"/" + id_ + "/empty.txt", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.body);
    auto names = kCommonHeaders;
    names.push_back("Accept-Ranges");
    EXPECT_EQ(header_names(r), names);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Content-Security-Policy"), std::string(kStrictPreviewPolicy));
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "null");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  }
  // HEAD reports the length of body{color:red}, 15 bytes, and sends no body.
  auto head = get("/" + id_ + "/s.css", std::nullopt, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.content_length, 15u);

  // OPTIONS answers 204 for any path, grant or not, with only the common headers.
  auto options = get("/anything", std::nullopt, "OPTIONS");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(header_names(options), kCommonHeaders);
  EXPECT_EQ(options.header("Content-Security-Policy"), std::string(kStrictPreviewPolicy));
}

TEST_F(PreviewScheme, ServesOneByteRangeOrAnswers416) {
  struct Case {
    std::string file;
    std::string range;
    int status;
    std::string body;
    std::optional<std::string> content_range;
  };
  // Only a single range with a start is served. An open end runs to the last byte, plus signs
  // before the numbers are accepted, and the end is inclusive, so 3-5 gives three bytes. An end
  // past the file, a suffix range, reversed or multiple ranges, another unit spelling, a missing
  // dash, non-digits and a start too large to store all give 416 with an empty body. An empty file
  // has no byte to serve, so every range on it is 416.
  const std::vector<Case> cases = {
      {"ten.bin", "bytes=0-", 206, "0123456789", "bytes 0-9/10"},
      {"ten.bin", "bytes=0-9", 206, "0123456789", "bytes 0-9/10"},
      {"ten.bin", "bytes=3-5", 206, "345", "bytes 3-5/10"},
      {"ten.bin", "bytes=+2-+3", 206, "23", "bytes 2-3/10"},
      {"ten.bin", "bytes=9-9", 206, "9", "bytes 9-9/10"},
      // Not visible ASCII: as if there were no header.
      {"ten.bin", "bytes=0-1\x01", 200, "0123456789", std::nullopt},
      {"ten.bin", "bytes=5-20", 416, "", std::nullopt},
      {"ten.bin", "bytes=10-", 416, "", std::nullopt},
      {"ten.bin", "bytes=-5", 416, "", std::nullopt},
      {"ten.bin", "bytes=5-3", 416, "", std::nullopt},
      {"ten.bin", "bytes=0-1,3-4", 416, "", std::nullopt},
      {"ten.bin", "Bytes=0-1", 416, "", std::nullopt},
      {"ten.bin", "bytes 0-1", 416, "", std::nullopt},
      {"ten.bin", "bytes=1", 416, "", std::nullopt},
      {"ten.bin", "bytes=a-b", 416, "", std::nullopt},
      {"ten.bin", "bytes=99999999999999999999-", 416, "", std::nullopt},
      {"empty.txt", "bytes=0-", 416, "", std::nullopt},
      {"empty.txt", "bytes=0-0", 416, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.range);
    auto r = get("/" + id_ + "/" + c.file, c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    // A 416 has a plain-text type, and the table above expects no Content-Range on it.
    if (c.status == 416) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain");
    }
  }
  // HEAD with a range reports the range's length, 4 bytes for 2-5, and its Content-Range, with no
  // body.
  auto head = get("/" + id_ + "/ten.bin", "bytes=2-5", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.content_length, 4u);
  EXPECT_EQ(head.header("Content-Range"), "bytes 2-5/10");
}

TEST_F(PreviewScheme, APageOutsideTheWorkspaceIsServedAloneUnlessTheFolderIsAllowed) {
  // A page outside the workspace gets a grant pinned to itself: the page is served, and a sibling
  // in the same folder is refused.
  const auto alone = grant(out_ / "o.html");
  EXPECT_EQ(get("/" + alone + "/o.html").status, 200);
  auto sibling = get("/" + alone + "/o.css");
  EXPECT_EQ(sibling.status, 403);
  EXPECT_EQ(sibling.body, "Preview resource is outside the authorized directory");

  // With allow_directory set, the same page's folder is granted, so the sibling is served.
  const auto folder = grant(out_ / "o.html", false, true);
  EXPECT_EQ(get("/" + folder + "/o.css").body, "secret");
}

TEST_F(PreviewScheme, AHardLinkedPageIsServedButNotItsHardLinkedNeighbours) {
  fs::create_hard_link(out_ / "o.html", ws_ / "linked.html");
  // The page itself was checked when the grant was made; other files with a second name
  // stay refused.
  const auto page = grant(ws_ / "linked.html", false, true);
  EXPECT_EQ(get("/" + page + "/linked.html").body, "<p>outside</p>");
  // hard.css is a second name for an outside file, so it is refused, while the plain s.css beside
  // it is served.
  EXPECT_EQ(get("/" + page + "/hard.css").status, 403);
  EXPECT_EQ(get("/" + page + "/s.css").status, 200);
}

TEST_F(PreviewScheme, TheNetworkPolicyGoesOnlyWithServedFilesOfANetworkGrant) {
  // With network allowed, a served file gets the network policy, while the refusal for a missing
  // file keeps the strict one.
  const auto open = grant(ws_ / "page.html", true);
  auto served = get("/" + open + "/page.html");
  EXPECT_EQ(served.header("Content-Security-Policy"), std::string(kNetworkPreviewPolicy));
  auto missing = get("/" + open + "/missing.css");
  EXPECT_EQ(missing.header("Content-Security-Policy"), std::string(kStrictPreviewPolicy));
  // The two policies are fixed texts of 243 and 349 characters.
  EXPECT_EQ(kStrictPreviewPolicy.size(), 243u);
  EXPECT_EQ(kNetworkPreviewPolicy.size(), 349u);
}

TEST_F(PreviewScheme, AGrantStopsWorking2700SecondsAfterItWasMade) {
  // At 2699 s after the grant it still works. One more second makes exactly 2700 s, and it has
  // expired, so the limit takes effect at 2700 itself.
  clock_->advance(2699s);
  EXPECT_EQ(get("/" + id_ + "/s.css").status, 200);
  clock_->advance(1s);
  auto r = get("/" + id_ + "/s.css");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Preview expired; reopen the artifact");
}

TEST_F(PreviewScheme, FilesUpTo64MiBAreServedAndLargerOnesRefused) {
  // resize_file extends the empty file with zero bytes. The 64 MiB file needs no writing, and its
  // last byte, at offset 67108863, is a NUL.
  std::ofstream(ws_ / "big.bin").close();
  fs::resize_file(ws_ / "big.bin", kMaxPreviewFileBytes);
  auto at_limit = get("/" + id_ + "/big.bin", std::nullopt, "HEAD");
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.content_length, kMaxPreviewFileBytes);
  EXPECT_EQ(get("/" + id_ + "/big.bin", "bytes=67108863-").body, std::string(1, '\0'));
  // One byte over the limit is refused with 413, even for HEAD.
  fs::resize_file(ws_ / "big.bin", kMaxPreviewFileBytes + 1);
  auto over = get("/" + id_ + "/big.bin", std::nullopt, "HEAD");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Preview resource exceeds 64 MB; open with the system application");
}

TEST(PreviewGrants, AFullStoreDropsTheOldestGrantAndExpiredOnesFirst) {
  test_support::TempProfile profile;
  const auto ws = fs::canonical(profile.root);
  write_file(ws / "p.html", "p");
  auto clock = std::make_shared<platform::ManualClock>(utc_now());
  PreviewGrantStore store(clock);
  std::vector<std::string> ids;
  // Makes 129 grants one second apart in a store that holds 128. The oldest is dropped to make
  // room, while the second and the last stay.
  for (int i = 0; i < 129; ++i) {
    auto url = create_preview_grant(store, ws / "p.html", ws.string(), false, false);
    ASSERT_TRUE(url);
    // The URL ends in /<id>/p.html. Since /p.html is 7 characters, the 32-character id starts 39
    // characters from the end.
    ids.push_back(url->substr(url->size() - 39, 32));
    clock->advance(1s);
  }
  EXPECT_EQ(store.size(), 128u);
  EXPECT_FALSE(store.find(ids.front()));
  EXPECT_TRUE(store.find(ids[1]));
  EXPECT_TRUE(store.find(ids.back()));

  // Grant i was made at second i, and the clock now stands at 129 + 2698 = 2827. Grants 1 to 127
  // are therefore 2700 s old or more and only grant 128 is fresh. Making one more grant purges the
  // expired ones, leaving that grant and the new one.
  clock->advance(2700s - 2s);  // every grant but the last one is 2700 s old or older now
  auto url = create_preview_grant(store, ws / "p.html", ws.string(), false, false);
  ASSERT_TRUE(url);
  EXPECT_EQ(store.size(), 2u);
}

TEST(PreviewGrants, GrantUrlsEncodeEveryPathComponent) {
  test_support::TempProfile profile;
  const auto ws = fs::canonical(profile.root);
  // A space, a # and non-ASCII letters in the folder and file names exercise the encoding of each
  // path component.
  write_file(ws / "my docs" / "报告 #1.html", "p");
  PreviewGrantStore store(std::make_shared<platform::ManualClock>(utc_now()));
  // With an origin set, the URLs carry its port.
  store.set_origin("http://velmora-preview.localhost:4242");
  auto url =
      create_preview_grant(store, ws / "my docs" / "报告 #1.html", ws.string(), false, false);
  ASSERT_TRUE(url) << url.error().text();
  const std::string id =
      url->substr(std::string("http://velmora-preview.localhost:4242/").size(), 32);
  // A space becomes %20 and # becomes %23, non-ASCII letters are encoded byte by byte in
  // upper-case hex, and the slash between components stays as it is.
  EXPECT_EQ(*url, "http://velmora-preview.localhost:4242/" + id +
                      "/my%20docs/%E6%8A%A5%E5%91%8A%20%231.html");
  // The id is lower-case hex, which is why the upper-case copy in the refusal test is unknown
  // rather than malformed.
  for (char c : id) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
  auto grant = store.find(id);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->root, ws);
  EXPECT_FALSE(grant->file);

  // A page that does not exist cannot be resolved, so no grant is made and a fixed error text
  // comes back.
  auto missing = create_preview_grant(store, ws / "nope.html", ws.string(), false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "无法解析预览文件");
}

TEST(PreviewGrants, MediaTypesFollowTheExtension) {
  // Extension matching ignores case (A.HTML gives HTML), and x.tar.GZ falls back to octet-stream.
  // A dot in a folder name does not count as an extension. A name without an extension gives
  // application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A.HTML", "text/html; charset=utf-8"},
      {"x.htm", "text/html; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"r.md", "text/plain; charset=utf-8"},
      {"a.map", "application/json"},
      {"f.woff2", "font/woff2"},
      {"i.ico", "image/x-icon"},
      {"v.webm", "video/webm"},
      {"s.mp3", "audio/mpeg"},
      {"d.pdf", "application/pdf"},
      {"noext", "application/octet-stream"},
      {"x.tar.GZ", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(preview_mime_type(name), type) << name;
}

}  // namespace
}  // namespace vv::chat
