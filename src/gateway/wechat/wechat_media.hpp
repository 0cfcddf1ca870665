// WeChat media: the AES-128-ECB cipher of the media CDN, the media key forms, the encrypted
// upload of an outgoing attachment and the download-and-decrypt of a received one.
//
// An outgoing attachment is sent as: getuploadurl (an upload slot for a random file key),
// the bytes encrypted under a random AES key and POSTed to the CDN (which answers the
// "x-encrypted-param" that names the upload), then a sendmessage item carrying that parameter
// and the key. Keys, file keys and ciphertexts are local to one call; nothing here keeps
// state, so any number of calls may run at once on any thread (requests inside a runtime
// task). Failures are returned to the caller, which logs their texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "gateway/channel.hpp"
#include "net/http_client.hpp"

namespace vv::gateway::wechat {

using AesKey = std::array<unsigned char, 16>;

// PKCS#7-padded AES-128-ECB; the ciphertext is 1 to 16 bytes longer than the plaintext.
[[nodiscard]] std::expected<std::string, GatewayError> encrypt_aes128_ecb(std::string_view plain,
                                                                          const AesKey& key);
// The plaintext, or "WeChat AES-128-ECB ciphertext length <n> is not a multiple of 16" /
// "WeChat AES-128-ECB decrypt failed: Unpad Error".
[[nodiscard]] std::expected<std::string, GatewayError> decrypt_aes128_ecb(std::string_view cipher,
                                                                          const AesKey& key);

// The padded size: the raw size with its low four bits cleared, plus 16.
constexpr std::uint64_t wechat_cipher_size(std::uint64_t raw_size) {
  return (raw_size & ~std::uint64_t{15}) + 16;
}

// The key of an inbound media object: 32 hex digits, Base64 (standard, then URL-safe) of the
// 16 key bytes, or Base64 of a 32-digit hex text. Errors carry the texts of each form.
[[nodiscard]] std::expected<AesKey, GatewayError> decode_wechat_aes_key(std::string_view text);

// The key as an outgoing item carries it: Base64 of its 32 lowercase hex digits.
std::string encode_wechat_aes_key(const AesKey& key);

// The CDN upload address: the trimmed "upload_full_url" when not blank, else the CDN base +
// "/upload?encrypted_query_param=" + the trimmed, encoded "upload_param" + "&filekey=" + the
// encoded file key; "WeChat getuploadurl returned no upload URL (need upload_full_url or
// upload_param)" when neither is usable.
[[nodiscard]] std::expected<std::string, GatewayError> build_cdn_upload_url(
    const std::optional<std::string>& upload_param,
    const std::optional<std::string>& upload_full_url, std::string_view file_key);

// POSTs the ciphertext to the CDN, up to three attempts (a 4xx ends at once); answers the
// "x-encrypted-param" header of the 200 answer.
[[nodiscard]] async::Task<std::expected<std::string, GatewayError>> upload_to_wechat_cdn(
    net::HttpClient& http, std::string url, const std::string& cipher);

// The sendmessage item of an uploaded attachment: type 2 "image_item" for "image/..." MIME
// types, else type 4 "file_item" with "file_name" (the attachment's, or "file" when blank).
nlohmann::json build_wechat_media_item(const MediaAttachment& media,
                                       std::string_view encrypted_query_param, const AesKey& key,
                                       std::uint64_t raw_size, std::uint64_t cipher_size);

// Where an upload goes: the iLink API (bot token and base) for the slot, the CDN for the bytes.
struct WeChatUploadTarget {
  std::string bot_token;
  std::string base_url;  // as configured; empty: the default base
};

// getuploadurl, encryption and CDN upload of `media` for `peer_id`; the item to send.
[[nodiscard]] async::Task<std::expected<nlohmann::json, GatewayError>> prepare_wechat_media_item(
    net::HttpClient& http, WeChatUploadTarget target, std::string peer_id,
    const MediaAttachment& media);

// The download of a received media object ({"full_url", "encrypt_query_param", "aes_key"}):
// GET the trimmed "full_url" (https to a public address only, redirects to local addresses
// or to anything but https refused) or the CDN's download address for "encrypt_query_param", at
// most `max_bytes` of body and 60 s; then decode `key_text` and decrypt. The plaintext or the error
// text.
[[nodiscard]] async::Task<std::expected<std::string, GatewayError>> download_wechat_media(
    net::HttpClient& http, nlohmann::json media, std::string key_text, std::uint64_t max_bytes);

}  // namespace vv::gateway::wechat
