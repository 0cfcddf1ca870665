/*
 * Builds minisign-format keys and signatures with libsodium and serves signed update manifests and
 * installers from a fake HTTPS server. UpdateSigningKey makes an Ed25519 key pair and a random key
 * id at construction and uses them for both the public key text and every signature.
 * FakeUpdateFeed signs installer bytes with its key and registers the installer and manifest
 * routes. It also hands out client options and a feed that reach the server under the real host
 * name.
 */
#include "support/fake_update_feed.hpp"

#include <sodium.h>

#include <stdexcept>

#include "util/sodium_init.hpp"

namespace vv::test_support {
namespace {

std::string base64(std::string_view bytes) {
  // The encoded length libsodium reports counts a terminating NUL, which is cut off after
  // encoding.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string bytes_of(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

UpdateSigningKey::UpdateSigningKey() {
  // libsodium must be initialised before keys are made; a failure becomes an exception, so a
  // broken setup stops the test at once.
  if (auto ready = init_sodium(); !ready) throw std::runtime_error(ready.error());
  crypto_sign_keypair(public_key_, secret_key_);
  randombytes_buf(key_id_, sizeof key_id_);
}

std::string UpdateSigningKey::public_key_config() const {
  // The key blob is a two-byte algorithm tag, the 8-byte key id and the 32-byte public key, 42
  // bytes in all. It is base64-encoded as the key file's second line, and then the whole file is
  // base64-encoded again.
  const std::string key = "Ed" + bytes_of(key_id_, 8) + bytes_of(public_key_, 32);
  return base64("untrusted comment: minisign public key for tests\n" + base64(key) + "\n");
}

std::string UpdateSigningKey::sign(std::string_view data, bool prehashed) const {
  std::string message(data);
  // In prehashed form the 64-byte BLAKE2b digest of the data is signed instead of the data, and
  // the tag becomes "ED".
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    message = bytes_of(digest, sizeof digest);
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key_);
  const std::string trusted = "timestamp:1700000000\tfile:velmora-work-update";
  // The global signature covers the file signature followed by the trusted comment text, which
  // binds that comment to this signature.
  const std::string global_message = bytes_of(sig, sizeof sig) + trusted;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr,
                       reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_key_);
  const std::string sig_block =
      std::string(prehashed ? "ED" : "Ed") + bytes_of(key_id_, 8) + bytes_of(sig, sizeof sig);
  return base64("untrusted comment: signature from minisign secret key\n" + base64(sig_block) +
                "\ntrusted comment: " + trusted + "\n" + base64(bytes_of(global, sizeof global)) +
                "\n");
}

FakeUpdateFeed::FakeUpdateFeed()
    : server_(std::make_unique<FakeHttpServer>(FakeServerOptions::https({kHost}))) {}

net::HttpClientOptions FakeUpdateFeed::client_options() const {
  net::HttpClientOptions options;
  options.connect_to = {{std::string(kHost) + ":443", server_->port()}};
  options.ca_file = server_->ca_file();
  return options;
}

updater::UpdateFeed FakeUpdateFeed::feed() const {
  return updater::UpdateFeed{kHost, key_.public_key_config(),
                             net::make_http_client(client_options())};
}

nlohmann::json FakeUpdateFeed::publish(const std::string& channel, const std::string& version,
                                       const std::string& file, const std::string& installer) {
  // The installer route answers the given bytes as text, and the manifest's signature is made over
  // those same bytes without prehashing.
  server_->route("GET", "/releases/" + file,
                 [installer](const FakeRequest&) { return FakeResponse::text(200, installer); });
  nlohmann::json manifest = {{"version", version},
                             {"notes", "Release " + version},
                             {"pub_date", "2025-03-01T08:00:00Z"},
                             {"url", "https://" + std::string(kHost) + "/releases/" + file},
                             {"signature", key_.sign(installer)}};
  offer(channel, manifest);
  return manifest;
}

void FakeUpdateFeed::offer(const std::string& channel, const nlohmann::json& manifest) {
  // The manifest is serialised once here, so later changes to the caller's JSON take effect only
  // after it is offered again.
  const std::string body = manifest.dump();
  server_->route("GET", "/updates/windows/x86_64/" + channel + ".json",
                 [body](const FakeRequest&) { return FakeResponse::json(200, body); });
}

}  // namespace vv::test_support
