// The embedded front end: exact look-up, fall-back to the entry page, and damaged streams.
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vv::shell {
namespace {

std::string compress(const std::string& data) {
  // Sizes the buffer for the encoder's worst case, then shrinks it to the length the encoder
  // writes back through size. 5 is the quality level.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, EntryPageIsOursAndKeysAreExact) {
  AssetSet assets;
  auto index = assets.find("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<title>Velmora Vido</title>"), std::string::npos);
  EXPECT_NE(index->find("<div id=\"root\"></div>"), std::string::npos);
  // find matches keys exactly: letter case and the leading slash both matter.
  EXPECT_FALSE(assets.find("/Index.html"));
  EXPECT_FALSE(assets.find("/INDEX.HTML"));
  EXPECT_FALSE(assets.find("index.html"));
  EXPECT_TRUE(assets.find("/assets/app.js"));
  EXPECT_TRUE(assets.find("/assets/app.css"));
}

TEST(EmbeddedAssets, RequestPathsFallBackToTheEntryPage) {
  AssetSet assets;
  struct Case {
    std::string path;
    std::string key;
    std::string_view type;
  };
  // resolve sends "" and "/" to the entry page and adds a missing leading slash. Any path with no
  // exact key falls back to the entry page, case variants included. The content type follows the
  // key that was resolved.
  const std::vector<Case> cases{
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/app.css", "/assets/app.css", "text/css"},
      {"/pool/abc", "/index.html", "text/html"},
      {"/Assets/App.js", "/index.html", "text/html"},
      {"assets/app.js", "/assets/app.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto asset = assets.resolve(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
  }
}

TEST(EmbeddedAssets, ContentTypesFollowTheExtension) {
  EXPECT_EQ(content_type_for("/a.html"), "text/html");
  EXPECT_EQ(content_type_for("/a.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/a.css"), "text/css");
  EXPECT_EQ(content_type_for("/logo.png"), "image/png");
  EXPECT_EQ(content_type_for("/codicon.ttf"), "font/ttf");
  EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
}

TEST(EmbeddedAssets, EveryScriptHasItsHash) {
  AssetSet assets;
  std::vector<std::string_view> hashes(embedded_script_hashes().begin(),
                                       embedded_script_hashes().end());
  int scripts = 0;
  for (const auto& entry : embedded_entries()) {
    if (!entry.key.ends_with(".js")) continue;
    ++scripts;
    auto body = assets.find(entry.key);
    ASSERT_TRUE(body);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Hashes the body as find returns it, base64-encodes the SHA-256 digest and wraps it in the
    // 'sha256-...' form of a Content-Security-Policy script source. For 32 digest bytes,
    // EVP_EncodeBlock writes 44 characters, well inside b64.
    EVP_Digest(body->data(), body->size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[2 * EVP_MAX_MD_SIZE];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    const std::string expected =
        "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), expected), hashes.end()) << entry.key;
  }
  // Equal counts mean the hash list holds no extra entries beyond one per script.
  EXPECT_EQ(static_cast<size_t>(scripts), hashes.size());
}

TEST(EmbeddedAssets, LargeFilesDecompressWholeAndDamagedStreamsAreMisses) {
  std::string big;
  // Builds a text of 200000 comma-separated numbers, so the whole-file check covers a large
  // output.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 1000003) + ",";
  const std::string packed = compress(big);
  // Half of a valid stream, so decoding ends early.
  const std::string truncated = packed.substr(0, packed.size() / 2);
  const std::string garbage = "this is not brotli at all";
  const std::string page = compress("<html>entry</html>");
  auto bytes = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  const EmbeddedEntry table[] = {
      {"/big.js", bytes(packed), packed.size()},
      {"/broken.js", bytes(garbage), garbage.size()},
      {"/cut.js", bytes(truncated), truncated.size()},
      {"/index.html", bytes(page), page.size()},
  };
  AssetSet assets(table);
  auto whole = assets.find("/big.js");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, big);
  // Damaged or cut streams give no body at all rather than partial text.
  EXPECT_FALSE(assets.find("/broken.js"));
  EXPECT_FALSE(assets.find("/cut.js"));
  // A damaged file falls back like a missing one.
  auto served = assets.resolve("/broken.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(served->body, "<html>entry</html>");
}

}  // namespace
}  // namespace vv::shell
