// The media cipher, key forms and the encrypted upload and download against the fake CDN.
#include "gateway/wechat/wechat_media.hpp"

#include <gtest/gtest.h>

#include "gateway/wechat/wechat_test_support.hpp"
#include "support/test_files.hpp"
#include "util/base64.hpp"
#include "util/percent_encoding.hpp"
#include "util/sha256.hpp"

namespace vv::gateway::wechat::testing {
namespace {

// The key shared by every test; kKeyHex below spells the same sixteen bytes as lower-case hex
// text, which the key-form tests and the CDN tests pass where a hex key is expected.
const AesKey kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr std::string_view kKeyHex = "00112233445566778899aabbccddeeff";

// Builds a deterministic n-byte payload whose bytes are i*7+3 cut to a char (3, 10, 17, ...), so
// neighbouring blocks differ and a misplaced block would change the result.
std::string bytes_of(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + 3));
  return s;
}

TEST(WeChatCipher, SizesAndRoundTripsAcrossBlockEdges) {
  // The sizes sit on and around the 16-byte block edges. Padding always adds 1 to 16 bytes, so 0
  // gives 16, 15 gives 16, 16 gives 32, 17 gives 32 and 1000 gives (62+1)*16 = 1008.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
    SCOPED_TRACE(n);
    const std::string plain = bytes_of(n);
    auto cipher = encrypt_aes128_ecb(plain, kKey);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->size(), wechat_cipher_size(n));
    // Checks wechat_cipher_size against the padding formula directly, so the two sizes cannot
    // drift apart together.
    EXPECT_EQ(cipher->size(), (n / 16 + 1) * 16);
    auto back = decrypt_aes128_ecb(*cipher, kKey);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, plain);
  }
}

// The openssl command line is an independent implementation of the same cipher and padding.
TEST(WeChatCipher, AgreesWithTheOpensslCommandInBothDirections) {
  // The temporary profile supplies a scratch directory for the files passed to and from the
  // openssl command.
  test_support::TempProfile profile;
  const auto dir = profile.root;
  // 0 bytes is a lone padding block, 16 bytes needs a whole extra padding block, and 4099 =
  // 256*16+3 spans many blocks and ends with 13 padding bytes.
  for (std::size_t n : {0u, 16u, 4099u}) {
    SCOPED_TRACE(n);
    const std::string plain = bytes_of(n);
    test_support::write_file(dir / "plain", plain);
    // ECB takes no IV, so the hex key given with -K is the command's only cipher input.
    const std::string key = " -K " + std::string(kKeyHex) + " ";
    // shell returns the command's exit status; a nonzero status means openssl refused the input or
    // is missing.
    ASSERT_EQ(shell("openssl enc -aes-128-ecb" + key + "-in '" + (dir / "plain").string() +
                    "' -out '" + (dir / "by-openssl").string() + "'"),
              0);
    auto ours = encrypt_aes128_ecb(plain, kKey);
    ASSERT_TRUE(ours);
    // Byte-for-byte equality means both sides use the same block cipher and the same padding
    // bytes.
    EXPECT_EQ(*ours, test_support::read_file(dir / "by-openssl"));

    // The reverse direction: openssl must unpad what this code produced, which it refuses when the
    // padding is malformed.
    test_support::write_file(dir / "by-us", *ours);
    ASSERT_EQ(shell("openssl enc -d -aes-128-ecb" + key + "-in '" + (dir / "by-us").string() +
                    "' -out '" + (dir / "back").string() + "'"),
              0);
    EXPECT_EQ(test_support::read_file(dir / "back"), plain);
  }
}

// Every refusal is checked by its exact text, so a change to any error message also has to change
// this table.
TEST(WeChatCipher, DecryptRefusesBadLengthsAndPadding) {
  auto encrypt_raw = [](std::string block) {
    // One block whose last byte is the padding byte under test, encrypted without padding.
    return test_support::fake_aes_ecb_encrypt(block, kKey).substr(0, 16);
  };
  // An empty input passes the length check (0 is a multiple of 16) and so fails here, at the
  // unpadding step, like the malformed-padding blocks.
  const std::string unpad = "WeChat AES-128-ECB decrypt failed: Unpad Error";
  struct Case {
    std::string name;
    std::string cipher;
    std::string error;
  } cases[] = {
      {"17 bytes", std::string(17, 'x'),
       "WeChat AES-128-ECB ciphertext length 17 is not a multiple of 16"},
      {"empty", "", unpad},
      {"last byte 0", encrypt_raw(std::string(15, 'a') + '\0'), unpad},
      {"last byte 17", encrypt_raw(std::string(15, 'a') + '\x11'), unpad},
      {"uneven padding", encrypt_raw(std::string(13, 'a') + "\x01\x03\x03"), unpad},
  };
  // The 17-byte case is refused on its length alone, before any decryption, and so carries its own
  // message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decrypt_aes128_ecb(c.cipher, kKey);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.error);
  }
}

TEST(WeChatAesKey, EveryAcceptedFormAndEveryRefusal) {
  // The key's raw bytes as a string, the input for the base64 forms below.
  const std::string raw(reinterpret_cast<const char*>(kKey.data()), kKey.size());
  // URL-safe base64 differs from standard base64 only in using '-' and '_' where standard uses '+'
  // and '/'.
  std::string url_safe = base64::encode_standard(raw);
  for (char& c : url_safe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: decodes to kKey
  } cases[] = {
      {"hex", std::string(kKeyHex), ""},
      {"upper hex", "00112233445566778899AABBCCDDEEFF", ""},
      {"base64 of the bytes", base64::encode_standard(raw), ""},
      {"base64 of the hex text", base64::encode_standard(kKeyHex), ""},
      {"url-safe base64", url_safe, ""},
      {"32 base64 characters of 24 bytes", base64::encode_standard(std::string(24, 'k')),
       "WeChat AES key has unsupported decoded length 24"},
      {"32 bytes that are not hex", base64::encode_standard(std::string(32, 'z')),
       "WeChat AES key has unsupported decoded length 32"},
      {"32 bytes that are not UTF-8", base64::encode_standard(std::string(32, '\xff')),
       "WeChat AES key decoded bytes are not UTF-8 hex"},
      {"not base64", "!!!!", "WeChat AES key base64 decode failed: Invalid symbol 33, offset 0."},
  };
  // Accepted forms are a 32-char hex text in either case, base64 of the 16 raw bytes, and base64
  // of the 32-char hex text. A decoded length other than 16 or 32 is refused, as are 32 bytes that
  // are not valid UTF-8 hex.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = decode_wechat_aes_key(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(*key, kKey);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().text(), c.error);
    }
  }
  // What an outgoing item carries decodes back to the key.
  EXPECT_EQ(encode_wechat_aes_key(kKey).size(), 44u);
  EXPECT_EQ(decode_wechat_aes_key(encode_wechat_aes_key(kKey)), kKey);
}

TEST(WeChatUploadUrl, FullUrlWinsAndTheParamIsEncoded) {
  using O = std::optional<std::string>;
  const std::string cdn(kWechatCdnBaseUrl);
  // Both inputs are trimmed; a non-blank full URL is used as is and the param is ignored.
  EXPECT_EQ(build_cdn_upload_url(O("p"), O("  https://up.example/x?a=1 "), "fk"),
            "https://up.example/x?a=1");
  // With the full URL blank, the param is trimmed and percent-encoded ('+' to %2B, '=' to %3D, '/'
  // to %2F), and the file key is encoded too (space to %20).
  EXPECT_EQ(build_cdn_upload_url(O(" a+b=c/d "), O("   "), "f k"),
            cdn + "/upload?encrypted_query_param=a%2Bb%3Dc%2Fd&filekey=f%20k");
  // Neither a missing pair nor a pair of whitespace-only strings yields an address; both produce
  // the same error.
  for (const auto& [param, full] :
       {std::pair<O, O>{std::nullopt, std::nullopt}, std::pair<O, O>{O(" "), O("\t")}}) {
    auto none = build_cdn_upload_url(param, full, "fk");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "WeChat getuploadurl returned no upload URL (need upload_full_url or upload_param)");
  }
}

// Only the exact lower-case "image/" prefix makes an image item (type 2), so "Image/png" becomes a
// file item. A missing or blank file name falls back to "file", while a non-blank name is kept
// with its spaces.
TEST(WeChatMediaItem, ImageOrFileByTheExactMimePrefix) {
  struct Case {
    std::string mime;
    std::optional<std::string> name;
    int type;
    std::string member;
    std::string file_name;  // file items only
  } cases[] = {
      {"image/png", "a.png", 2, "image_item", ""},
      {"Image/png", "a.png", 4, "file_item", "a.png"},
      {"application/pdf", std::nullopt, 4, "file_item", "file"},
      {"application/pdf", "  ", 4, "file_item", "file"},
      {"application/pdf", " r.pdf ", 4, "file_item", " r.pdf "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime + " " + c.name.value_or("-"));
    MediaAttachment m{c.mime, std::nullopt, std::string("x"), c.name};
    // 15 and 16 stand for the plain length and the cipher length; the item copies them into len
    // and mid_size unchanged.
    const auto item = build_wechat_media_item(m, "enc", kKey, 15, 16);
    EXPECT_EQ(item["type"], c.type);
    const auto& inner = item.at(c.member);
    EXPECT_EQ(inner["len"], 15);
    EXPECT_EQ(inner["mid_size"], 16);
    // The item's aes_key is base64 of the hex text, the same 44-character form checked in the key
    // test.
    EXPECT_EQ(inner["media"], (nlohmann::json{{"encrypt_query_param", "enc"},
                                              {"aes_key", base64::encode_standard(kKeyHex)},
                                              {"encrypt_type", 1}}));
    if (c.type == 4) {
      EXPECT_EQ(inner["file_name"], c.file_name);
    } else {
      EXPECT_FALSE(inner.contains("file_name"));
    }
  }
}

class WeChatCdn : public WeChatBed {
 protected:
  // The upload's answer, or its error's text.
  std::expected<std::string, std::string> upload(const std::string& cipher) {
    // block waits for the asynchronous upload. The target is a fixed CDN address, so only the
    // scripted replies vary between cases.
    auto out =
        block(upload_to_wechat_cdn(*http_, std::string(kWechatCdnBaseUrl) + "/upload?x=1", cipher));
    // Errors shrink to their text so that each case can compare a whole std::expected in a single
    // assertion.
    if (!out) return std::unexpected(out.error().text());
    return std::move(*out);
  }
};

TEST_F(WeChatCdn, RetriesServerErrorsAndMissingParamsButNotClientErrors) {
  // A 200 reply whose x-encrypted-param header carries v.
  const auto with_param = [](std::string v) { return reply(200, "", {{"x-encrypted-param", v}}); };
  struct Case {
    std::string name;
    std::vector<FakeResponse> script;
    std::expected<std::string, std::string> result;
    std::size_t attempts;
  } cases[] = {
      {"500, 500, 200", {reply(500, "busy"), reply(500, "busy"), with_param("P1")}, "P1", 3},
      {"no header thrice",
       {reply(200, ""), with_param("  "), with_param("bad\x01value")},
       std::unexpected("WeChat CDN upload response missing x-encrypted-param header"),
       3},
      {"403 once",
       {reply(403, "denied")},
       std::unexpected("WeChat CDN upload client error 403 Forbidden: denied"),
       1},
      {"204 then 302 then 503",
       {reply(204, ""), reply(302, "moved"), reply(503, "down")},
       std::unexpected("WeChat CDN upload server error 503 Service Unavailable: down"),
       3},
      {"a tab inside is kept", {with_param("a\tb ")}, "a\tb ", 1},
  };
  // The fake CDN keeps every upload across cases, so seen marks where the current case's attempts
  // begin.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log keeps each case's retry warnings separate from the previous case's.
    log_.recorder->clear();
    ilink_.script_cdn_upload(c.script);
    EXPECT_EQ(upload("cipher"), c.result);
    const auto uploads = ilink_.cdn_uploads();
    ASSERT_EQ(uploads.size(), seen + c.attempts);
    for (std::size_t i = seen; i < uploads.size(); ++i) {
      // Each retry resends the whole ciphertext, with no bearer token, because the CDN address
      // itself carries the authorisation parameter.
      EXPECT_EQ(uploads[i].request.body, "cipher");  // sent in full every time
      EXPECT_EQ(uploads[i].request.header("Content-Type"), "application/octet-stream");
      EXPECT_FALSE(uploads[i].request.header("Authorization"));
    }
    seen = uploads.size();
    std::vector<std::string> warnings;
    // Every attempt except the last one logs a warning: three attempts give warnings 1 and 2, and
    // a single attempt gives none.
    for (std::size_t n = 1; n < c.attempts; ++n) {
      warnings.push_back("WeChat CDN upload attempt " + std::to_string(n) + " failed, retrying");
    }
    EXPECT_EQ(logged(log::Level::kWarn), warnings);
  }
}

TEST_F(WeChatCdn, PreparedItemNamesAnUploadThatDecryptsBackToTheFile) {
  const std::string pdf = "%PDF-1.4\n" + bytes_of(3000);
  MediaAttachment media{"application/pdf", std::nullopt, pdf, std::string("report.pdf")};
  // One call asks for an upload slot, encrypts the file, uploads it to the CDN and builds the
  // outgoing item, in that order.
  auto item = block(prepare_wechat_media_item(*http_, {"bot-token", ""}, "peer-1", media));
  ASSERT_TRUE(item) << item.error().text();

  // The slot request: sizes, digest and key of this file.
  const auto slots = ilink_.getuploadurl_requests();
  ASSERT_EQ(slots.size(), 1u);
  const auto body = nlohmann::json::parse(slots[0].body);
  // media_type 3 goes with a non-image MIME type; the image test below expects 1.
  EXPECT_EQ(body["media_type"], 3);
  EXPECT_EQ(body["to_user_id"], "peer-1");
  EXPECT_EQ(body["rawsize"], pdf.size());
  // filesize is the padded ciphertext size, while rawsize is the plain size.
  EXPECT_EQ(body["filesize"], wechat_cipher_size(pdf.size()));
  EXPECT_EQ(body["no_need_thumb"], true);
  EXPECT_EQ(body["base_info"], (nlohmann::json{{"channel_version", "2.0.0"}}));
  EXPECT_EQ(body["filekey"].get<std::string>().size(), 32u);
  test_support::write_file(profile_.root / "report.pdf", pdf);
  // md5sum gives an independent MD5 of the file; the first 32 characters of its output are the hex
  // digest.
  ASSERT_EQ(shell("md5sum '" + (profile_.root / "report.pdf").string() + "' > '" +
                  (profile_.root / "md5").string() + "'"),
            0);
  EXPECT_EQ(body["rawfilemd5"], test_support::read_file(profile_.root / "md5").substr(0, 32));

  // The CDN got the ciphertext under the slot's parameter and file key.
  const auto uploads = ilink_.cdn_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The upload went to the CDN's /c2c/upload built from the slot's parameter, percent-encoded,
  // together with the same file key the slot request named.
  EXPECT_EQ(uploads[0].request.target,
            "/c2c/upload?encrypted_query_param=" + percent_encode("up+param/1") +
                "&filekey=" + body["filekey"].get<std::string>());
  const auto& file = (*item)["file_item"];
  EXPECT_EQ((*item)["type"], 4);
  EXPECT_EQ(file["file_name"], "report.pdf");
  // The item carries the parameter the CDN returned in its x-encrypted-param header, not the
  // slot's upload parameter.
  EXPECT_EQ(file["media"]["encrypt_query_param"], uploads[0].encrypted_param);
  auto key = decode_wechat_aes_key(file["media"]["aes_key"].get<std::string>());
  ASSERT_TRUE(key);
  // The slot request sends the key as lower-case hex, while the item sends it in base64 form; both
  // must be the same key.
  EXPECT_EQ(lower_hex(*key), body["aeskey"]);
  // Decrypting with the test's own fake cipher proves that the uploaded body is the file itself
  // under that key.
  EXPECT_EQ(test_support::fake_aes_ecb_decrypt(uploads[0].request.body, *key), pdf);
  EXPECT_EQ(
      logged(log::Level::kInfo),
      std::vector<std::string>{"WeChat media upload OK to peer-1 filename=Some(\"report.pdf\") "
                               "mime=application/pdf raw=" +
                               std::to_string(pdf.size()) +
                               " encrypted=" + std::to_string(wechat_cipher_size(pdf.size()))});
}

TEST_F(WeChatCdn, AnEmptyFileIsOneBlockAndAnImageIsMediaTypeOne) {
  MediaAttachment media{"image/png", std::nullopt, std::string(), std::nullopt};
  auto item = block(prepare_wechat_media_item(*http_, {"t", ""}, "p", media));
  ASSERT_TRUE(item) << item.error().text();
  const auto body = nlohmann::json::parse(ilink_.getuploadurl_requests().at(0).body);
  EXPECT_EQ(body["media_type"], 1);
  // An empty file still uploads one 16-byte block, which is all padding.
  EXPECT_EQ(body["rawsize"], 0);
  EXPECT_EQ(body["filesize"], 16);
  // The MD5 digest of empty input.
  EXPECT_EQ(body["rawfilemd5"], "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ((*item)["type"], 2);
  EXPECT_EQ((*item)["image_item"]["mid_size"], 16);
  EXPECT_EQ(ilink_.cdn_uploads().at(0).request.body.size(), 16u);
}

// Each case fails at a different step, and the error code tells the steps apart: missing data or
// bad media, a refusal from the slot service, or an answer that cannot be used.
TEST_F(WeChatCdn, PreparationFailuresCarryTheirStepsText) {
  struct Case {
    std::string name;
    std::optional<std::string> data;
    std::vector<FakeResponse> slot;
    std::string error;
    GatewayErrorCode code;
  } cases[] = {
      {"no inline data",
       std::nullopt,
       {},
       "WeChat media upload requires inline attachment data",
       GatewayErrorCode::kBadMedia},
      {"slot refused",
       "x",
       {reply(200, R"({"ret":0,"errcode":-14})")},
       "WeChat getuploadurl rejected: ret=0, errcode=-14, errmsg=unknown error",
       GatewayErrorCode::kRejected},
      {"slot HTTP 502",
       "x",
       {reply(502, "gw")},
       "WeChat getuploadurl HTTP 502 Bad Gateway: gw",
       GatewayErrorCode::kRejected},
      {"slot not JSON",
       "x",
       {reply(200, "<html>")},
       "WeChat getuploadurl parse error: [json.exception.parse_error.101] parse error at line 1, "
       "column 1: syntax error while parsing value - invalid literal; last read: '<'",
       GatewayErrorCode::kBadAnswer},
      {"no upload address",
       "x",
       {reply(200, R"({"upload_param":7,"upload_full_url":" "})")},
       "WeChat getuploadurl returned no upload URL (need upload_full_url or upload_param)",
       GatewayErrorCode::kBadAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ilink_.script_getuploadurl(c.slot);
    MediaAttachment media{"application/pdf", std::nullopt, c.data, std::nullopt};
    auto item = block(prepare_wechat_media_item(*http_, {"t", ""}, "p", media));
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().text(), c.error);
    EXPECT_EQ(item.error().code(), c.code);
  }
  // None of the failures got as far as the CDN upload.
  EXPECT_TRUE(ilink_.cdn_uploads().empty());
}

TEST_F(WeChatCdn, DownloadsDecryptFromTheCdnAndRefuseLocalOrPlainAddresses) {
  const std::string photo = bytes_of(700);
  // The fake CDN stores the photo encrypted under kKey and returns the parameter that fetches it.
  // The spaces added below check that the parameter is trimmed.
  const std::string param = ilink_.serve_media(photo, kKey);
  auto got = block(download_wechat_media(*http_, {{"encrypt_query_param", " " + param + " "}},
                                         std::string(kKeyHex), 1 << 20));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, photo);

  // Serves 17 bytes as is, so the download succeeds and the decrypt step refuses the length.
  const std::string broken = ilink_.serve_raw_media(std::string(17, 'x'));
  struct Case {
    std::string name;
    nlohmann::json media;
    std::uint64_t limit;
    std::string error_prefix;
    GatewayErrorCode code;
  } cases[] = {
      {"nothing to fetch",
       {{"full_url", " "}, {"encrypt_query_param", ""}},
       1 << 20,
       "WeChat media is missing encrypt_query_param",
       GatewayErrorCode::kBadMedia},
      {"plain http",
       {{"full_url", "http://ilink-cdn.weixin.qq.com/c2c/download?x"}},
       1 << 20,
       "WeChat media full_url is not an https address",
       GatewayErrorCode::kBadMedia},
      {"loopback",
       {{"full_url", "https://127.0.0.1:9/x"}},
       1 << 20,
       "WeChat CDN download error: ",
       GatewayErrorCode::kNetwork},
      {"private",
       {{"full_url", "https://10.1.2.3/x"}},
       1 << 20,
       "WeChat CDN download error: ",
       GatewayErrorCode::kNetwork},
      {"over the limit",
       {{"encrypt_query_param", param}},
       100,
       "WeChat CDN download error: ",
       GatewayErrorCode::kNetwork},
      {"unknown media",
       {{"encrypt_query_param", "nope"}},
       1 << 20,
       "WeChat CDN download HTTP 404 Not Found: no such media",
       GatewayErrorCode::kRejected},
      {"17 bytes",
       {{"encrypt_query_param", broken}},
       1 << 20,
       "WeChat AES-128-ECB ciphertext length 17 is not a multiple of 16",
       GatewayErrorCode::kBadMedia},
  };
  // Network failures are matched by prefix only, because the text after the prefix comes from the
  // HTTP client.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = block(download_wechat_media(*http_, c.media, std::string(kKeyHex), c.limit));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text().starts_with(c.error_prefix)) << out.error().text();
    EXPECT_EQ(out.error().code(), c.code);
  }
}

// A CDN address may answer with a redirect; one to plain http is not followed, even to a
// server that would serve the media.
TEST_F(WeChatCdn, ARedirectToPlainHttpIsRefused) {
  const std::string photo = bytes_of(64);
  // A plain-HTTP server that would serve valid ciphertext, so success there would show up as a
  // decrypted download.
  test_support::FakeHttpServer plain;
  plain.route("GET", "/c2c/download", [&](const test_support::FakeRequest&) {
    return test_support::FakeResponse::text(200, test_support::fake_aes_ecb_encrypt(photo, kKey));
  });
  ilink_.server().route("GET", "/c2c/moved", [](const test_support::FakeRequest&) {
    auto moved = test_support::FakeResponse::text(302, "");
    moved.headers.emplace_back("Location", "http://plain-cdn.example.com/c2c/download");
    return moved;
  });
  auto options = ilink_.client_options();
  // Routes the redirect's host and port 80 to the plain server; if the redirect were followed, the
  // request would arrive there.
  options.connect_to["plain-cdn.example.com:80"] = plain.port();
  auto http = net::make_http_client(options);
  auto out = block(
      download_wechat_media(*http, {{"full_url", "https://ilink-cdn.weixin.qq.com/c2c/moved"}},
                            std::string(kKeyHex), 1 << 20));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("WeChat CDN download error: ")) << out.error().text();
  // The plain server received nothing, so the download failed at the redirect and not at the plain
  // server.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace vv::gateway::wechat::testing
