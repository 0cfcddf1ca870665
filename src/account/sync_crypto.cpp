/*
 * Seals and opens byte strings with XChaCha20-Poly1305, derives a 32-byte key from a password with
 * Argon2id, and keeps a data key on disk sealed by the data folder's local secret key. seal_blob
 * and open_blob are inverses: each blob carries its own random nonce, and both halves travel as
 * standard Base64. derive_password_key checks the KDF bounds before it hands them to Argon2, and
 * new_vault_kdf produces the parameters that derivation is later called with. store_vault_key and
 * load_vault_key both go through vault_key_path, so the user id is checked the same way on each
 * path. Every failure comes back as an AccountError carrying one of the fixed texts below.
 */
#include "account/sync_crypto.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/atomic_file.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "settings/secret_seal.hpp"
#include "util/base64.hpp"
#include "util/json/record.hpp"
#include "util/sodium_init.hpp"

namespace vv::account {

// clang-format off
VV_JSON_SCHEMA(CipherBlob, "CipherBlob",
    json::field("nonce", &CipherBlob::nonce),
    json::field("ciphertext", &CipherBlob::ciphertext))

VV_JSON_SCHEMA(KdfParams, "KdfParams",
    json::field("algorithm", &KdfParams::algorithm),
    json::field("salt", &KdfParams::salt),
    json::field("memoryKiB", &KdfParams::memory_kib),
    json::field("iterations", &KdfParams::iterations),
    json::field("parallelism", &KdfParams::parallelism))

VV_JSON_SCHEMA(SettingsEnvelope, "SettingsEnvelope",
    json::field("version", &SettingsEnvelope::version),
    json::field("kdf", &SettingsEnvelope::kdf),
    json::field("wrappedDataKey", &SettingsEnvelope::wrapped_data_key),
    json::field("payload", &SettingsEnvelope::payload))
// clang-format on

namespace {

// Sizes come from libsodium's constants; the asserts pin them to the 24-byte nonce, 16-byte tag
// and 32-byte key that CipherBlob and SyncKey assume, so a library whose sizes differ stops the
// build.
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

// Fixed failure texts shown by the front end; kRandomFailed and kArgonParams are prefixes that get
// the system error or the Argon2 reason appended.
constexpr std::string_view kRandomFailed = "无法生成加密随机数：";
constexpr std::string_view kSealFailed = "个人设置加密失败";
constexpr std::string_view kNonceFormat = "云端加密随机数格式无效";
constexpr std::string_view kNonceLength = "云端加密随机数长度无效";
constexpr std::string_view kCiphertextFormat = "云端密文格式无效";
constexpr std::string_view kOpenFailed = "无法解锁个人设置：登录密码或云端密文不匹配";
constexpr std::string_view kSaltFormat = "云端加密盐格式无效";
constexpr std::string_view kArgonParams = "Argon2 参数无效：";
constexpr std::string_view kDeriveFailed = "无法使用该登录密码解锁个人设置";
constexpr std::string_view kVaultMissing = "该设备尚未完成个人设置加密初始化，请重新登录后选择同步";
constexpr std::string_view kVaultUnsealable = "该设备的个人设置密钥不可用，请重新登录后选择同步";
constexpr std::string_view kVaultFormat = "该设备的个人设置密钥格式无效，请重新登录后选择同步";
constexpr std::string_view kVaultLength = "该设备的个人设置密钥长度无效，请重新登录后选择同步";
constexpr std::string_view kBadUserId = "个人设置同步的用户标识无效";

// Argon2 runs its lanes on at most this many threads; the result does not depend on it.
constexpr uint32_t kArgonThreads = 4;

// The operating system's random source, with its error text when it fails.
[[nodiscard]] std::expected<void, AccountError> fill_random(uint8_t* out, size_t size) {
  // A nonzero result is a system error code, which is turned into text and appended to the prefix;
  // zero means the whole span was filled.
  if (int error = platform::fill_random(std::span(out, size)); error != 0) {
    return std::unexpected(
        account_error(std::string(kRandomFailed) + platform::os_error_text(error)));
  }
  return {};
}

}  // namespace

// sodium_memzero is used instead of a plain fill because the compiler cannot drop it as a dead
// store on an object that is about to end.
SyncKey::~SyncKey() {
  sodium_memzero(bytes_.data(), bytes_.size());
}

// Zeros the current contents up to size(), then empties the string. An empty string skips the wipe
// and is only cleared.
void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

// Draws from the system random source rather than libsodium, so no sodium initialisation is
// needed; on failure the partly filled key is destroyed and so wiped.
std::expected<SyncKey, AccountError> random_bytes_32() {
  SyncKey key;
  auto filled = fill_random(key.bytes().data(), key.bytes().size());
  if (!filled) return std::unexpected(filled.error());
  return key;
}

// Each call uses a fresh random 24-byte nonce, which the extended XChaCha20 nonce makes practical
// without a counter. No associated data is passed (nullptr, 0).
std::expected<CipherBlob, AccountError> seal_blob(const SyncKey& key, std::string_view plaintext) {
  if (auto ready = init_sodium(); !ready) return std::unexpected(fail(ready.error()));
  std::array<uint8_t, kNonceBytes> nonce{};
  auto filled = fill_random(nonce.data(), nonce.size());
  if (!filled) return std::unexpected(filled.error());
  // The limit is checked before the buffer is sized, so plaintext.size() + kTagBytes cannot
  // overflow.
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return std::unexpected(fail(kSealFailed));
  }
  // Output is the ciphertext followed by the tag: a 10-byte plaintext yields 26 bytes, which
  // Base64 turns into 36 characters, while the 24-byte nonce becomes 32 characters.
  std::string sealed(plaintext.size() + kTagBytes, '\0');
  unsigned long long sealed_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(sealed.data()), &sealed_size,
          reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), nullptr, 0,
          nullptr, nonce.data(), key.bytes().data()) != 0) {
    return std::unexpected(fail(kSealFailed));
  }
  sealed.resize(sealed_size);
  return CipherBlob{
      .nonce = base64::encode_standard({reinterpret_cast<const char*>(nonce.data()), nonce.size()}),
      .ciphertext = base64::encode_standard(sealed),
  };
}

// Undoes seal_blob. It decodes and length-checks the nonce, decodes the ciphertext, then
// authenticates and decrypts under the key. Format problems get their own texts, while a wrong
// key, a changed byte and a ciphertext shorter than the tag all get kOpenFailed.
std::expected<std::string, AccountError> open_blob(const SyncKey& key, const CipherBlob& blob) {
  if (auto ready = init_sodium(); !ready) return std::unexpected(fail(ready.error()));
  auto nonce = base64::decode_standard(blob.nonce);
  if (!nonce) return std::unexpected(fail(kNonceFormat));
  if (nonce->size() != kNonceBytes) return std::unexpected(fail(kNonceLength));
  auto sealed = base64::decode_standard(blob.ciphertext);
  if (!sealed) return std::unexpected(fail(kCiphertextFormat));
  // Anything shorter than the tag cannot hold one; exactly 16 bytes is valid and opens to an empty
  // string.
  if (sealed->size() < kTagBytes) return std::unexpected(fail(kOpenFailed));
  // libsodium checks the whole tag in constant time before it decrypts anything.
  std::string plain(sealed->size() - kTagBytes, '\0');
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
          reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(), nullptr, 0,
          reinterpret_cast<const unsigned char*>(nonce->data()), key.bytes().data()) != 0) {
    return std::unexpected(fail(kOpenFailed));
  }
  plain.resize(plain_size);
  return plain;
}

// The salt length is not checked here; Argon2 rejects a salt below its minimum length, and that
// failure arrives as kDeriveFailed.
std::expected<SyncKey, AccountError> derive_password_key(std::string_view password,
                                                         const KdfParams& kdf) {
  auto salt = base64::decode_standard(kdf.salt);
  if (!salt) return std::unexpected(fail(kSaltFormat));
  // The bounds of RFC 9106, checked in this order so that the reason is always the same.
  const uint64_t lanes = kdf.parallelism;
  std::string_view reason;
  // With 16 KiB and 4 lanes, the test 16 < 32 gives the memory reason even though 16 is at least
  // 8. The new-vault values of 65536 KiB and 1 lane pass every test.
  if (kdf.memory_kib < 8 || uint64_t{kdf.memory_kib} < 8 * lanes) {
    reason = "memory cost is too small";
  } else if (kdf.iterations < 1) {
    reason = "time cost is too small";
  } else if (lanes < 1) {
    reason = "not enough threads";
  } else if (lanes >= (uint64_t{1} << 24)) {
    reason = "too many threads";
  }
  if (!reason.empty()) {
    return std::unexpected(account_error(std::string(kArgonParams) + std::string(reason)));
  }
  // pwdlen is 32 bits wide, so a longer password is refused before the cast below could truncate
  // it.
  if (password.size() >= (uint64_t{1} << 32)) return std::unexpected(fail(kDeriveFailed));

  SyncKey out;
  argon2_context ctx{};
  ctx.out = out.bytes().data();
  // The output length is the SyncKey size, 32 bytes, written straight into the key that is
  // returned.
  ctx.outlen = static_cast<uint32_t>(out.bytes().size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(salt->data());
  ctx.saltlen = static_cast<uint32_t>(salt->size());
  ctx.t_cost = kdf.iterations;
  ctx.m_cost = kdf.memory_kib;
  ctx.lanes = kdf.parallelism;
  // Threads are capped while lanes keep the stored parallelism, so a vault made with 8 lanes still
  // derives the same key on 4 threads.
  ctx.threads = std::min(kdf.parallelism, kArgonThreads);
  // The version (1.3) and the Argon2id variant are fixed in code.
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;  // the library wipes its memory blocks
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return std::unexpected(fail(kDeriveFailed));
  return out;
}

// The salt is 32 fresh random bytes in Base64, and the costs are the kNewVault constants: 64 MiB,
// 3 passes and one lane.
std::expected<KdfParams, AccountError> new_vault_kdf() {
  auto salt = random_bytes_32();
  if (!salt) return std::unexpected(salt.error());
  return KdfParams{
      .algorithm = "argon2id",
      .salt = base64::encode_standard(salt->view()),
      .memory_kib = kNewVaultMemoryKiB,
      .iterations = kNewVaultIterations,
      .parallelism = kNewVaultParallelism,
  };
}

// The three-character view is built with an explicit length so that NUL is part of the set. Any
// run of two dots is refused, so "a..b" fails as well as "..", while "alice" passes.
std::expected<void, AccountError> check_sync_user_id(std::string_view user_id) {
  if (user_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      user_id.find("..") != std::string_view::npos) {
    return std::unexpected(fail(kBadUserId));
  }
  return {};
}

std::expected<std::filesystem::path, AccountError> vault_key_path(
    const std::filesystem::path& data_dir, std::string_view user_id) {
  auto checked = check_sync_user_id(user_id);
  if (!checked) return std::unexpected(checked.error());
  // For the id "alice" the file is <data_dir>/account-settings-vault-alice.key.
  return data_dir / ("account-settings-vault-" + std::string(user_id) + ".key");
}

std::expected<void, AccountError> store_vault_key(const std::filesystem::path& data_dir,
                                                  std::string_view user_id,
                                                  const SyncKey& data_key) {
  // The id is checked before anything touches the disk, so a refused id creates no folder.
  auto path = vault_key_path(data_dir, user_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(account_error(platform::os_error_text(ec.value())));
  // Sealing needs the folder's local secret key; if it cannot be had, its failure text is passed
  // through.
  auto local = settings::load_or_create_secret_key(data_dir);
  if (!local) return std::unexpected(account_error(local.error().text()));
  std::string encoded = base64::encode_standard(data_key.view());
  auto sealed = settings::encrypt_secret_hex(*local, encoded);
  // The Base64 key text and the local key copy are both zeroed before the result is checked, so
  // they are wiped on success and on failure alike.
  wipe(encoded);
  sodium_memzero(local->data(), local->size());
  if (!sealed) return std::unexpected(account_error(sealed.error().text()));
  // Written in place; a torn file only asks the user to prepare again.
  platform::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(account_error(platform::os_error_text(errno)));
  int error = platform::write_fd_all(fd.get(), *sealed);
  // A close error is reported too, because a failed close can mean the data never reached the
  // file.
  if (error == 0) error = fd.close();
  if (error != 0) return std::unexpected(account_error(platform::os_error_text(error)));
  return {};
}

// Reverses store_vault_key: it reads the sealed text, opens it with the folder's local key,
// decodes the Base64 and requires exactly 32 bytes. Each stage has its own text.
std::expected<SyncKey, AccountError> load_vault_key(const std::filesystem::path& data_dir,
                                                    std::string_view user_id) {
  auto path = vault_key_path(data_dir, user_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A missing path, a directory, or an error from the check all read as a missing vault; the error
  // code itself is not reported.
  if (!std::filesystem::is_regular_file(*path, ec)) return std::unexpected(fail(kVaultMissing));
  auto read = platform::read_file(*path);
  if (!read) return std::unexpected(fail(kVaultMissing));
  std::string& text = *read;
  auto local = settings::load_or_create_secret_key(data_dir);
  if (!local) return std::unexpected(account_error(local.error().text()));
  // Surrounding whitespace, such as a trailing newline, is stripped before opening; a file of only
  // whitespace becomes an empty view.
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  const std::string_view trimmed = first == std::string::npos
                                       ? std::string_view{}
                                       : std::string_view(text).substr(first, last - first + 1);
  auto opened = settings::decrypt_secret(*local, trimmed);
  // The local key copy is zeroed whether or not opening succeeded.
  sodium_memzero(local->data(), local->size());
  if (!opened) return std::unexpected(fail(kVaultUnsealable));
  auto decoded = base64::decode_standard(*opened);
  wipe(*opened);
  if (!decoded) return std::unexpected(fail(kVaultFormat));
  // The size is checked after decoding, so valid Base64 of 16 or 48 bytes is caught here, and the
  // buffer is wiped before returning.
  if (decoded->size() != 32) {
    wipe(*decoded);
    return std::unexpected(fail(kVaultLength));
  }
  SyncKey key;
  std::copy(decoded->begin(), decoded->end(), key.bytes().begin());
  wipe(*decoded);
  return key;
}

}  // namespace vv::account
