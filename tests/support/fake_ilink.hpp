// The WeChat iLink bot API and its media CDN faked for tests: one TLS server on 127.0.0.1
// whose certificate names both default hosts, reached through the HTTP client's `connect_to`
// map and the test CA (`client_options`, `make_client`).
//
// iLink ("/ilink/bot/..."):
// - getupdates: answers the batches a test pushed, in order; with none waiting, the poll holds
//   until one is pushed, `release_polls` is called, the hold limit passes (then it answers an
//   empty batch with the last cursor) or the fake is destroyed. A standing answer, once set,
//   is given at once to every poll that finds nothing pushed (a server that never holds).
// - sendmessage, getuploadurl: record every body; answer scripted responses in order, then
//   {"ret": 0} (getuploadurl: with a fresh "upload_param").
// - get_bot_qrcode, get_qrcode_status: scripted responses in order, then the defaults
//   ({"qrcode": "qr-token-1", "qrcode_img_content": ...} and {"status": "wait"}).
// CDN ("/c2c/upload", "/c2c/download"): an upload keeps its body and answers 200 with a fresh
// "x-encrypted-param" (or a scripted response); a download serves what `serve_media` put
// there, encrypted with AES-128-ECB by OpenSSL here, independent of the code under test.
//
// Handlers run on the server's threads; every member is thread-safe. Tests may replace any
// route on `server()`.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::test_support {

using IlinkKey = std::array<unsigned char, 16>;

// PKCS#7-padded AES-128-ECB by OpenSSL, for fixtures.
std::string fake_aes_ecb_encrypt(std::string_view plain, const IlinkKey& key);
std::optional<std::string> fake_aes_ecb_decrypt(std::string_view cipher, const IlinkKey& key);

class FakeIlink {
 public:
  static constexpr const char* kIlinkHost = "ilink.weixin.qq.com";
  static constexpr const char* kCdnHost = "ilink-cdn.weixin.qq.com";

  explicit FakeIlink(std::chrono::milliseconds poll_hold = std::chrono::seconds(30));
  ~FakeIlink();
  FakeIlink(const FakeIlink&) = delete;
  FakeIlink& operator=(const FakeIlink&) = delete;

  FakeHttpServer& server() { return *server_; }
  net::HttpClientOptions client_options() const;
  std::shared_ptr<net::HttpClient> make_client(
      std::shared_ptr<platform::Clock> clock = nullptr) const;

  // getupdates.
  void push_updates(nlohmann::json batch);
  void push_updates_response(FakeResponse response);
  // Answers every later poll with nothing pushed at once with this response.
  void answer_updates_always(FakeResponse response);
  // Ends every held poll now with an empty batch.
  void release_polls();
  std::vector<FakeRequest> getupdates_requests() const;
  // Polls being held right now.
  std::size_t held_polls() const;
  bool wait_held_polls(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // sendmessage and getuploadurl.
  void script_sendmessage(std::vector<FakeResponse> responses);
  void script_getuploadurl(std::vector<FakeResponse> responses);
  std::vector<FakeRequest> sendmessage_requests() const;
  std::vector<nlohmann::json> sent_bodies() const;
  std::vector<FakeRequest> getuploadurl_requests() const;

  // QR login.
  void script_qrcode(std::vector<FakeResponse> responses);
  void script_qr_status(std::vector<FakeResponse> responses);
  std::vector<FakeRequest> qr_requests() const;

  // CDN.
  void script_cdn_upload(std::vector<FakeResponse> responses);
  // The uploads as received (ciphertext), with the param each was answered with.
  struct Upload {
    FakeRequest request;
    std::string encrypted_param;
  };
  std::vector<Upload> cdn_uploads() const;
  // Encrypts `plain` under `key` and serves it at "/c2c/download?encrypted_query_param=<param>"
  // for a fresh param, which it answers.
  std::string serve_media(std::string_view plain, const IlinkKey& key);
  // Serves these bytes as they are (a broken ciphertext).
  std::string serve_raw_media(std::string bytes);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace vv::test_support
