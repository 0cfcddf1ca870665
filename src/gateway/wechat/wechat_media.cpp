/*
 * Implements the AES-128-ECB cipher and key forms of the media CDN and the two transfer paths
 * built on them. An outgoing attachment flows through prepare_wechat_media_item: libsodium draws a
 * key and a file key, an iLink getuploadurl call requests a slot, the data is padded and
 * encrypted, and build_cdn_upload_url and upload_to_wechat_cdn deliver it. build_wechat_media_item
 * then builds the item to send. An inbound object flows through download_wechat_media: choose the
 * address, run an https-only GET with a body cap, then decode_wechat_aes_key and
 * decrypt_aes128_ecb. Every helper works on local buffers and returns failures as a GatewayError.
 */
#include "gateway/wechat/wechat_media.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "gateway/wechat/ilink_client.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/sha256.hpp"
#include "util/sodium_init.hpp"
#include "util/utf8.hpp"

namespace vv::gateway::wechat {
namespace {

// Limit of a single CDN POST; each of the upload attempts gets its own.
constexpr std::chrono::seconds kCdnUploadTimeout{30};
// One limit for the whole download, which is not retried.
constexpr std::chrono::seconds kCdnDownloadTimeout{60};
// Total POST attempts, first try included; a 4xx answer stops earlier.
constexpr int kCdnUploadAttempts = 3;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs AES-128-ECB over whole blocks in place, without padding of its own.
bool aes_ecb_in_place(std::string& buffer, const AesKey& key, bool encrypt) {
  // CipherCtx frees the OpenSSL context on every return path, including the early failures below.
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    return false;
  }
  // Padding is off, so OpenSSL neither adds nor checks a block. Callers pad and unpad PKCS#7
  // themselves, and the buffer must be a multiple of 16 bytes or the final call fails.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  auto* data = reinterpret_cast<unsigned char*>(buffer.data());
  int written = 0;
  // An empty buffer is reported as success without any update call.
  if (buffer.empty()) return true;
  // Input and output share the buffer, which ECB allows because each output block depends only on
  // its own input block.
  if (EVP_CipherUpdate(ctx.get(), data, &written, data, static_cast<int>(buffer.size())) != 1) {
    return false;
  }
  int tail = 0;
  // With padding off the final call writes nothing further, and the size check confirms that every
  // input byte was transformed.
  return EVP_CipherFinal_ex(ctx.get(), data + written, &tail) == 1 &&
         static_cast<std::size_t>(written + tail) == buffer.size();
}

// Any length but 16 is refused, so the copy into the fixed array can neither overrun nor leave
// bytes unset.
std::expected<AesKey, GatewayError> key_of(const std::string& bytes) {
  if (bytes.size() != 16) {
    return fail(GatewayErrorCode::kBadMedia,
                "WeChat AES key length " + std::to_string(bytes.size()) + " != 16");
  }
  AesKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The URL-safe alphabet ("-" and "_"), canonically padded.
std::expected<std::string, std::string> decode_url_safe(std::string_view text) {
  // A text that mixes both alphabets fails here on its first '+' or '/', reporting the byte value
  // and offset. '-' and '_' are then mapped to '+' and '/', and the standard decoder handles the
  // padding rules.
  std::string standard(text);
  for (std::size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    if (c == '+' || c == '/') {
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) +
                             ", offset " + std::to_string(i) + ".");
    }
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return base64::decode_standard(standard);
}

// The digest length comes from the call (16 bytes for MD5), giving 32 lowercase hex digits for
// rawfilemd5.
std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return lower_hex(std::span<const unsigned char>(digest, length));
}

bool blank(std::string_view text) {
  return utf8::trim_white_space(text).empty();
}

// Visible ASCII and tabs only, and not blank.
bool usable_header_value(std::string_view value) {
  // Tabs are allowed, but any other byte outside 0x20..0x7E rejects the value; a value of only
  // whitespace is refused afterwards.
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return !blank(value);
}

bool is_image(const MediaAttachment& media) {
  // Only the MIME prefix decides; the file name and bytes are not inspected.
  return media.mime_type.starts_with("image/");
}

std::string name_for_log(const std::optional<std::string>& name) {
  // Prints the optional name as Some("name") or None.
  return name ? "Some(\"" + *name + "\")" : "None";
}

}  // namespace

std::expected<std::string, GatewayError> encrypt_aes128_ecb(std::string_view plain,
                                                            const AesKey& key) {
  // The plaintext is copied once into a buffer reserved at its final size, so appending the pad
  // never reallocates.
  const std::size_t padded = wechat_cipher_size(plain.size());
  std::string buffer;
  buffer.reserve(padded);
  buffer.append(plain);
  // The pad is always 1..16 and fits a byte: 0 bytes get 16 pad bytes of value 16, 20 bytes grow
  // to 32 with 12 pad bytes of value 12, and 32 bytes get a whole extra block.
  const auto pad = static_cast<unsigned char>(padded - plain.size());
  buffer.append(pad, static_cast<char>(pad));
  // Only the cipher calls can fail here, and every such failure gets the same fixed text.
  if (!aes_ecb_in_place(buffer, key, true)) {
    return fail(GatewayErrorCode::kBadMedia, "WeChat AES-128-ECB encrypt failed: Padding error");
  }
  return buffer;
}

std::expected<std::string, GatewayError> decrypt_aes128_ecb(std::string_view cipher,
                                                            const AesKey& key) {
  // Length is checked before any cipher work. An empty input passes this test but holds no pad
  // byte, so it fails as an unpad error.
  if (cipher.size() % 16 != 0) {
    return fail(GatewayErrorCode::kBadMedia, "WeChat AES-128-ECB ciphertext length " +
                                                 std::to_string(cipher.size()) +
                                                 " is not a multiple of 16");
  }
  const GatewayError unpad_error(GatewayErrorCode::kBadMedia,
                                 "WeChat AES-128-ECB decrypt failed: Unpad Error");
  if (cipher.empty()) return std::unexpected(unpad_error);
  std::string buffer(cipher);
  if (!aes_ecb_in_place(buffer, key, false)) return std::unexpected(unpad_error);
  // The last byte gives the pad length p, which must be 1..16, and each of the last p bytes must
  // equal it; a block ending in 04 04 04 04 loses four bytes.
  const auto p = static_cast<unsigned char>(buffer.back());
  if (p < 1 || p > 16) return std::unexpected(unpad_error);
  for (std::size_t i = buffer.size() - p; i < buffer.size(); ++i) {
    if (static_cast<unsigned char>(buffer[i]) != p) return std::unexpected(unpad_error);
  }
  buffer.resize(buffer.size() - p);
  return buffer;
}

std::expected<AesKey, GatewayError> decode_wechat_aes_key(std::string_view text) {
  // 32 hexadecimal digits always decode.
  if (is_hex(text, 32)) return key_of(*hex_decode(text));
  // Standard base64 is tried first and URL-safe only after it fails; when both fail, only the
  // URL-safe error text is reported.
  auto decoded = base64::decode_standard(text);
  if (!decoded) {
    decoded = decode_url_safe(text);
    if (!decoded) {
      return fail(GatewayErrorCode::kBadMedia,
                  "WeChat AES key base64 decode failed: " + decoded.error());
    }
  }
  // 16 decoded bytes are the key itself. 32 bytes are read as the hex text of the key, which is
  // the form encode_wechat_aes_key produces.
  if (decoded->size() == 16) return key_of(*decoded);
  if (decoded->size() == 32) {
    // UTF-8 and hex failures get separate messages; any length other than 16 or 32 is refused with
    // the length in the text.
    if (!utf8::is_valid(*decoded)) {
      return fail(GatewayErrorCode::kBadMedia, "WeChat AES key decoded bytes are not UTF-8 hex");
    }
    if (!is_hex(*decoded)) {
      return fail(GatewayErrorCode::kBadMedia, "WeChat AES key has unsupported decoded length 32");
    }
    return key_of(*hex_decode(*decoded));
  }
  return fail(GatewayErrorCode::kBadMedia,
              "WeChat AES key has unsupported decoded length " + std::to_string(decoded->size()));
}

std::string encode_wechat_aes_key(const AesKey& key) {
  // Produces the form that the 32-byte branch of decode_wechat_aes_key accepts, so encoding and
  // decoding round-trip.
  return base64::encode_standard(lower_hex(key));
}

std::expected<std::string, GatewayError> build_cdn_upload_url(
    const std::optional<std::string>& upload_param,
    const std::optional<std::string>& upload_full_url, std::string_view file_key) {
  // A non-blank full URL wins even when upload_param is also given; blank means empty after
  // trimming whitespace.
  if (upload_full_url) {
    const std::string_view full = utf8::trim_white_space(*upload_full_url);
    if (!full.empty()) return std::string(full);
  }
  if (upload_param) {
    const std::string_view param = utf8::trim_white_space(*upload_param);
    if (!param.empty()) {
      // Both query values are percent-encoded; the file key is the same hex text that was sent to
      // getuploadurl.
      return std::string(kWechatCdnBaseUrl) +
             "/upload?encrypted_query_param=" + percent_encode(param) +
             "&filekey=" + percent_encode(file_key);
    }
  }
  return fail(GatewayErrorCode::kBadAnswer,
              "WeChat getuploadurl returned no upload URL (need upload_full_url or upload_param)");
}

async::Task<std::expected<std::string, GatewayError>> upload_to_wechat_cdn(
    net::HttpClient& http, std::string url, const std::string& cipher) {
  std::optional<GatewayError> last_error;
  // The same URL and ciphertext are posted on each attempt. A network error, a 200 without a
  // usable header, or any non-4xx status is kept in last_error and retried, while a 4xx returns at
  // once.
  for (int attempt = 1; attempt <= kCdnUploadAttempts; ++attempt) {
    // The request is rebuilt on each attempt because send consumes it by move, so the body is
    // copied anew every time.
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.body = cipher;
    request.total_timeout = kCdnUploadTimeout;
    auto outcome = co_await http.send(std::move(request));
    if (!outcome) {
      last_error.emplace(GatewayErrorCode::kNetwork,
                         "WeChat CDN upload error: " + outcome.error().text());
    } else if (outcome->status == 200) {
      const auto param = outcome->header("x-encrypted-param");
      // A header with control bytes or only whitespace is treated like a missing one and retried.
      if (param && usable_header_value(*param)) co_return *param;
      last_error.emplace(GatewayErrorCode::kBadAnswer,
                         "WeChat CDN upload response missing x-encrypted-param header");
    } else if (outcome->status >= 400 && outcome->status <= 499) {
      co_return fail(GatewayErrorCode::kRejected, "WeChat CDN upload client error " +
                                                      net::status_text(outcome->status) + ": " +
                                                      utf8::to_valid(outcome->body));
    } else {
      last_error.emplace(GatewayErrorCode::kRejected, "WeChat CDN upload server error " +
                                                          net::status_text(outcome->status) + ": " +
                                                          utf8::to_valid(outcome->body));
    }
    // No warning follows the last attempt; its error is returned below instead.
    if (attempt < kCdnUploadAttempts) {
      log::warn(kWechatTarget,
                "WeChat CDN upload attempt " + std::to_string(attempt) + " failed, retrying");
    }
  }
  // Reached only if the loop never ran, since each failed attempt sets last_error.
  if (!last_error) co_return fail("WeChat CDN upload failed");
  co_return std::unexpected(std::move(*last_error));
}

nlohmann::json build_wechat_media_item(const MediaAttachment& media,
                                       std::string_view encrypted_query_param, const AesKey& key,
                                       std::uint64_t raw_size, std::uint64_t cipher_size) {
  // Both item kinds carry the same media reference: the query parameter plus the key in
  // encode_wechat_aes_key form. In each, len is the plaintext size and mid_size the ciphertext
  // size.
  const nlohmann::json ref = {{"encrypt_query_param", std::string(encrypted_query_param)},
                              {"aes_key", encode_wechat_aes_key(key)},
                              {"encrypt_type", 1}};
  if (is_image(media)) {
    return {{"type", 2},
            {"image_item", {{"media", ref}, {"len", raw_size}, {"mid_size", cipher_size}}}};
  }
  // A missing or whitespace-only name becomes "file"; a non-blank name is kept untrimmed.
  const std::string file_name =
      media.file_name && !blank(*media.file_name) ? *media.file_name : std::string("file");
  return {
      {"type", 4},
      {"file_item",
       {{"media", ref}, {"file_name", file_name}, {"len", raw_size}, {"mid_size", cipher_size}}}};
}

async::Task<std::expected<nlohmann::json, GatewayError>> prepare_wechat_media_item(
    net::HttpClient& http, WeChatUploadTarget target, std::string peer_id,
    const MediaAttachment& media) {
  // Only inline data can be uploaded; without it the task fails before any key is drawn or request
  // is made.
  if (!media.data) {
    co_return fail(GatewayErrorCode::kBadMedia,
                   "WeChat media upload requires inline attachment data");
  }
  const std::string& data = *media.data;
  const int media_type = is_image(media) ? 1 : 3;

  // libsodium must be initialised before randombytes_buf is called; a failed init ends the task.
  if (auto ready = init_sodium(); !ready) co_return fail(ready.error());
  // Each call draws a fresh AES key and a fresh 16-byte file key. The file key goes out as 32 hex
  // digits in both getuploadurl and the CDN address.
  AesKey key;
  randombytes_buf(key.data(), key.size());
  unsigned char file_key_bytes[16];
  randombytes_buf(file_key_bytes, sizeof file_key_bytes);
  const std::string file_key = lower_hex(file_key_bytes);
  const std::uint64_t raw_size = data.size();
  // The ciphertext size is announced before encrypting; it equals the length encrypt_aes128_ecb
  // produces because both use wechat_cipher_size.
  const std::uint64_t cipher_size = wechat_cipher_size(raw_size);

  const nlohmann::json body = {
      {"filekey", file_key},   {"media_type", media_type},    {"to_user_id", peer_id},
      {"rawsize", raw_size},   {"rawfilemd5", md5_hex(data)}, {"filesize", cipher_size},
      {"no_need_thumb", true}, {"aeskey", lower_hex(key)},    {"base_info", ilink_base_info()},
  };
  // The slot is requested before encrypting, so an iLink rejection or error ends the task before
  // any encryption.
  auto outcome = co_await ilink_post(http, target.bot_token, target.base_url, "getuploadurl", body,
                                     kIlinkRequestTimeout);
  auto answer = check_ilink_answer("getuploadurl", outcome);
  if (!answer) co_return std::unexpected(answer.error());

  // Encrypts under the same key that getuploadurl announced as hex and the item later carries.
  auto cipher = encrypt_aes128_ecb(data, key);
  if (!cipher) co_return std::unexpected(cipher.error());
  auto url = build_cdn_upload_url(json_string_member(*answer, "upload_param"),
                                  json_string_member(*answer, "upload_full_url"), file_key);
  if (!url) co_return std::unexpected(url.error());
  // The item carries the CDN's x-encrypted-param, not the upload_param from getuploadurl.
  auto param = co_await upload_to_wechat_cdn(http, std::move(*url), *cipher);
  if (!param) co_return std::unexpected(param.error());

  log::info(kWechatTarget, "WeChat media upload OK to " + peer_id +
                               " filename=" + name_for_log(media.file_name) +
                               " mime=" + media.mime_type + " raw=" + std::to_string(raw_size) +
                               " encrypted=" + std::to_string(cipher_size));
  co_return build_wechat_media_item(media, *param, key, raw_size, cipher_size);
}

async::Task<std::expected<std::string, GatewayError>> download_wechat_media(
    net::HttpClient& http, nlohmann::json media, std::string key_text, std::uint64_t max_bytes) {
  net::HttpRequest request;
  // Both fields are trimmed, and a non-blank full_url takes precedence over encrypt_query_param.
  const std::string full_url(
      utf8::trim_white_space(json_string_member(media, "full_url").value_or("")));
  const std::string param(
      utf8::trim_white_space(json_string_member(media, "encrypt_query_param").value_or("")));
  if (!full_url.empty()) {
    // The address comes from a chat message: only an outside https server may be asked.
    if (!utf8::ascii_lower(full_url.substr(0, 8)).starts_with("https://")) {
      co_return fail(GatewayErrorCode::kBadMedia,
                     "WeChat media full_url is not an https address: " + full_url);
    }
    request.url = full_url;
  } else if (!param.empty()) {
    request.url =
        std::string(kWechatCdnBaseUrl) + "/download?encrypted_query_param=" + percent_encode(param);
  } else {
    co_return fail(GatewayErrorCode::kBadMedia, "WeChat media is missing encrypt_query_param");
  }
  // Set for both address forms, including the address built from the parameter.
  request.public_only = true;
  // A redirect must not turn the download into plain http either.
  request.https_only = true;
  // Caps the received ciphertext, so the plaintext returned is no larger than max_bytes.
  request.max_body = max_bytes;
  request.total_timeout = kCdnDownloadTimeout;
  auto outcome = co_await http.send(std::move(request));
  if (!outcome) {
    co_return fail(GatewayErrorCode::kNetwork,
                   "WeChat CDN download error: " + outcome.error().text());
  }
  if (outcome->status < 200 || outcome->status > 299) {
    co_return fail(GatewayErrorCode::kRejected, "WeChat CDN download HTTP " +
                                                    net::status_text(outcome->status) + ": " +
                                                    utf8::to_valid(outcome->body));
  }
  // The key is decoded only after the download succeeds; its errors and decryption errors are
  // returned unchanged.
  auto key = decode_wechat_aes_key(key_text);
  if (!key) co_return std::unexpected(key.error());
  co_return decrypt_aes128_ecb(outcome->body, *key);
}

}  // namespace vv::gateway::wechat
