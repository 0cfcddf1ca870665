/*
 * Keeps a per-folder 32-byte key and seals and opens secrets with libsodium's IETF
 * ChaCha20-Poly1305. load_or_create_secret_key reads an existing regular key file, or sets aside
 * an unusable one and writes a fresh key that it then rereads. The encrypt functions put a random
 * nonce before ciphertext and tag. decrypt_secret decodes hex, checks length, authenticates and
 * checks UTF-8. Each public entry first ensures libsodium is initialised.
 */
#include "settings/secret_seal.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "platform/set_aside.hpp"
#include "settings/settings_file.hpp"
#include "store/store_text.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/sodium_init.hpp"
#include "util/uuid.hpp"

namespace vv::settings {
namespace {

constexpr size_t kNonceBytes = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_chacha20poly1305_IETF_ABYTES;
// These pin the layout the text form depends on: 12 + n + 16 bytes. For example, n = 5 gives 33
// bytes, or 66 hex characters.
static_assert(kNonceBytes == 12 && kTagBytes == 16);
static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == 32);

[[nodiscard]] std::expected<void, SettingsError> ensure_sodium() {
  if (auto ready = init_sodium(); !ready) return std::unexpected(SettingsError{ready.error()});
  return {};
}

[[nodiscard]] std::expected<SecretKey, SettingsError> read_key(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, 32);
  // The read is bounded at 32 bytes. An EFBIG from it gets the same "Invalid secret key file" text
  // as a short file.
  if (!bytes && bytes.error().code == EFBIG) {
    return std::unexpected(SettingsError{"Invalid secret key file"});
  }
  if (!bytes) return std::unexpected(SettingsError{bytes.error().text()});
  if (bytes->size() != 32) return std::unexpected(SettingsError{"Invalid secret key file"});
  SecretKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // The read buffer is wiped once copied, so only the returned key holds the bytes.
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// Why the key's place holds no file a key can be read from: a folder, a pipe or the like, or a
// link to none. A file that holds no key (its size is wrong) is not replaced.
std::optional<std::string> unusable_key_file(const std::filesystem::path& path) {
  if (auto broken = platform::broken_link(path)) return broken;
  struct stat st {};
  // A failing stat also gives no reason. read_key then reports the operating system's error, and
  // the file is not replaced.
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
}

}  // namespace

std::expected<SecretKey, SettingsError> load_or_create_secret_key(
    const std::filesystem::path& folder) {
  if (auto ready = ensure_sodium(); !ready) return std::unexpected(ready.error());
  const std::filesystem::path key_path = folder / kSecretKeyFileName;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and reaches
  // unusable_key_file.
  if (std::filesystem::symlink_status(key_path, ec).type() !=
      std::filesystem::file_type::not_found) {
    auto why = unusable_key_file(key_path);
    // A regular file is read as it is, even one of the wrong size. That failure is returned; the
    // file is not replaced.
    if (!why) return read_key(key_path);
    log::warn(kSettingsLogTarget,
              platform::set_aside(key_path, "settings key", *why) + "; a new key is made");
  }
  SecretKey fresh;
  randombytes_buf(fresh.data(), fresh.size());
  // An empty folder makes the key path ".secret_key" in the working directory, and no folder is
  // created.
  if (!folder.empty() && !platform::ensure_private_dir(folder)) {
    return std::unexpected(SettingsError{platform::os_error_text(errno)});
  }
  const auto temp = platform::with_extension(key_path, new_uuid_v4() + ".tmp");
  auto linked = platform::write_temp_and_link(
      temp, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()), key_path,
      0600);
  // The fresh key is wiped before the link result is checked, on success and failure alike.
  sodium_memzero(fresh.data(), fresh.size());
  // The temporary name is removed in every case; a removal error is ignored through ec.
  std::filesystem::remove(temp, ec);
  if (!linked) return std::unexpected(SettingsError{linked.error().text()});
  // The key is reread from disk rather than taken from the wiped buffer, so the caller gets
  // whatever key file the link left in place.
  return read_key(key_path);
}

std::expected<std::string, SettingsError> encrypt_secret(const SecretKey& key,
                                                         std::string_view plaintext) {
  if (auto ready = ensure_sodium(); !ready) return std::unexpected(ready.error());
  // An empty plaintext gives an empty result with no nonce, matching decrypt_secret's empty case.
  if (plaintext.empty()) return std::string();
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // A new random nonce on each call makes sealing the same text twice give different outputs.
  randombytes_buf(bytes, kNonceBytes);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(
          bytes + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
          plaintext.size(), nullptr, 0, nullptr, bytes, key.data()) != 0) {
    return std::unexpected(SettingsError{"Encryption failed: message too long"});
  }
  out.resize(kNonceBytes + size_t(written));
  return out;
}

std::expected<std::string, SettingsError> encrypt_secret_hex(const SecretKey& key,
                                                             std::string_view plaintext) {
  auto sealed = encrypt_secret(key, plaintext);
  if (!sealed) return sealed;
  return lower_hex(*sealed);
}

std::expected<std::string, SettingsError> decrypt_secret(const SecretKey& key,
                                                         std::string_view sealed_hex) {
  if (auto ready = ensure_sodium(); !ready) return std::unexpected(ready.error());
  if (sealed_hex.empty()) return std::string();
  if (sealed_hex.size() % 2 != 0) return std::unexpected(SettingsError{"Odd number of digits"});
  std::string sealed(sealed_hex.size() / 2, '\0');
  for (size_t i = 0; i < sealed_hex.size(); ++i) {
    int v = hex_digit_value(sealed_hex[i]);
    if (v < 0) {
      return std::unexpected(SettingsError{"Invalid character '" + std::string(1, sealed_hex[i]) +
                                           "' at position " + std::to_string(i)});
    }
    // An even position stores the high nibble and an odd one ORs in the low nibble. For example,
    // "a3" gives 0xa0, then 0xa3.
    sealed[i / 2] = char((i % 2 == 0) ? v << 4 : (sealed[i / 2] | v));
  }
  // Fewer than 28 bytes (56 hex digits) cannot hold the nonce and the tag.
  if (sealed.size() < kNonceBytes + kTagBytes) {
    return std::unexpected(SettingsError{"Ciphertext too short for ChaCha20-Poly1305"});
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kNonceBytes - kTagBytes, '\0');
  unsigned long long plain_len = 0;
  // The first 12 bytes are the nonce, and the rest is ciphertext plus tag, with no associated
  // data. A non-zero result means authentication failed.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, bytes + kNonceBytes,
          sealed.size() - kNonceBytes, nullptr, 0, bytes, key.data()) != 0) {
    return std::unexpected(SettingsError{"Decryption failed — wrong key or corrupted data"});
  }
  plain.resize(size_t(plain_len));
  // Decrypted bytes that are not valid UTF-8 are wiped before the error is returned.
  if (auto bad = store::utf8_error_detail(plain)) {
    sodium_memzero(plain.data(), plain.size());
    return std::unexpected(SettingsError{"UTF-8 decode failed: " + *bad});
  }
  return plain;
}

}  // namespace vv::settings
