// The update feed faked for tests on the one fake HTTP(S) server: a TLS server reached as
// "downloads.velmora.example:443" through the client's resolve map, a fresh signing key in the
// updater's formats (minisign over Ed25519), and helpers that publish a signed release (its
// manifest on a channel and its installer under "/releases/"). Tests replace any route on
// `server()` to script other answers.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "updater/update_feed.hpp"

namespace vv::test_support {

// A fresh Ed25519 key pair with a random key id.
class UpdateSigningKey {
 public:
  UpdateSigningKey();
  // Base64 of a minisign public key file, the form the configuration holds.
  std::string public_key_config() const;
  // Base64 of a minisign signature file over `data` (`prehashed`: BLAKE2b-512 form).
  std::string sign(std::string_view data, bool prehashed = false) const;

 private:
  unsigned char public_key_[32];
  unsigned char secret_key_[64];
  unsigned char key_id_[8];
};

class FakeUpdateFeed {
 public:
  static constexpr const char* kHost = "downloads.velmora.example";

  FakeUpdateFeed();

  FakeHttpServer& server() { return *server_; }
  net::HttpClientOptions client_options() const;
  // The feed the service uses: the real host, this key, a client through the resolve map.
  updater::UpdateFeed feed() const;
  const UpdateSigningKey& key() const { return key_; }

  // Publishes `installer` at "/releases/<file>" and a manifest for `version` on `channel`
  // whose signature signs those bytes; answers the manifest (tests may change and re-offer it).
  nlohmann::json publish(const std::string& channel, const std::string& version,
                         const std::string& file, const std::string& installer);
  // Serves this manifest on the channel.
  void offer(const std::string& channel, const nlohmann::json& manifest);

 private:
  std::unique_ptr<FakeHttpServer> server_;
  UpdateSigningKey key_;
};

}  // namespace vv::test_support
