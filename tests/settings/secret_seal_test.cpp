/*
 * Tests the key file and hex sealing helpers: load_or_create_secret_key makes or reads a 32-byte
 * key file in a folder, and encrypt_secret_hex and decrypt_secret turn text into hex
 * ChaCha20-Poly1305 sealed data and back under that key. Each test gets a fresh temporary profile,
 * so a key file never carries over between tests.
 */
#include "settings/secret_seal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::settings {
namespace {

namespace fs = std::filesystem;

class SecretSeal : public ::testing::Test {
 protected:
  test_support::TempProfile profile_;
  fs::path folder_ = profile_.root / "a" / "b";

  // Records a load failure as a test failure but still returns a default SecretKey so the calling
  // test can go on.
  SecretKey key() {
    auto k = load_or_create_secret_key(folder_);
    EXPECT_TRUE(k) << (k ? "" : k.error().text());
    return k.value_or(SecretKey{});
  }
};

using test_support::read_file;

TEST_F(SecretSeal, CreatesOnePrivateKeyFileAndReadsItBack) {
  const SecretKey first = key();
  const SecretKey second = key();
  EXPECT_EQ(first, second);
  const fs::path file = folder_ / ".secret_key";
  // The file holds just the 32 raw key bytes.
  EXPECT_EQ(read_file(file).size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the key file, and the folder the call created is owner-only
  // too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

// Eight threads race to create the key; all must return the same key, so a creator that loses the
// race reads the winner's file instead of writing its own.
TEST_F(SecretSeal, ConcurrentCreatorsAgreeOnOneKey) {
  std::vector<std::future<std::expected<SecretKey, SettingsError>>> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back(
        std::async(std::launch::async, [&] { return load_or_create_secret_key(folder_); }));
  }
  std::vector<SecretKey> keys;
  for (auto& f : all) {
    auto k = f.get();
    ASSERT_TRUE(k);
    keys.push_back(*k);
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys.front());
}

TEST_F(SecretSeal, RefusesAKeyFileOfTheWrongLength) {
  fs::create_directories(folder_);
  // A 31- or 33-byte file is refused and left as it was, never replaced by a fresh key.
  for (size_t size : {31u, 33u}) {
    std::ofstream(folder_ / ".secret_key", std::ios::binary) << std::string(size, 'k');
    auto k = load_or_create_secret_key(folder_);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text(), "Invalid secret key file");
    EXPECT_EQ(read_file(folder_ / ".secret_key").size(), size);
  }
}

TEST_F(SecretSeal, SealsWithAFreshNonceAndOpensBothCases) {
  const SecretKey k = key();
  auto a = encrypt_secret_hex(k, "abc");
  auto b = encrypt_secret_hex(k, "abc");
  ASSERT_TRUE(a && b);
  // 62 hex digits are 31 bytes: a 12-byte nonce, the 3 text bytes and a 16-byte tag.
  EXPECT_EQ(a->size(), 62u);
  // Two seals of the same text differ because each draws a new nonce.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(decrypt_secret(k, *a).value(), "abc");
  std::string upper = *b;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex digits open as well.
  EXPECT_EQ(decrypt_secret(k, upper).value(), "abc");
  // Empty text seals to empty text, and empty input opens to empty text under any key.
  EXPECT_EQ(encrypt_secret_hex(k, "").value(), "");
  EXPECT_EQ(decrypt_secret(SecretKey{}, "").value(), "");
}

TEST_F(SecretSeal, OpeningFailuresHaveTheirTexts) {
  const SecretKey k = key();
  std::string sealed = encrypt_secret_hex(k, "secret").value();
  std::string altered = sealed;
  // Changing the last hex digit alters the tag, so authentication fails.
  altered.back() = altered.back() == '0' ? '1' : '0';
  SecretKey other = k;
  other[0] ^= 1;
  const std::pair<std::expected<std::string, SettingsError>, std::string> cases[] = {
      {decrypt_secret(k, altered), "Decryption failed — wrong key or corrupted data"},
      {decrypt_secret(other, sealed), "Decryption failed — wrong key or corrupted data"},
      {decrypt_secret(k, std::string(54, 'a')), "Ciphertext too short for ChaCha20-Poly1305"},
      {decrypt_secret(k, "abc"), "Odd number of digits"},
      {decrypt_secret(k, "zz"), "Invalid character 'z' at position 0"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), text);
  }
  // Bytes that are not UTF-8 seal, but opening them as text fails.
  auto not_utf8 = encrypt_secret_hex(k, "\xff\xfe");
  auto r = decrypt_secret(k, not_utf8.value());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("UTF-8 decode failed: ")) << r.error().text();
}

TEST_F(SecretSeal, ASealedEmptyPayloadOfTwentyEightBytesOpensToTheEmptyText) {
  const SecretKey k = key();
  // 28 bytes, a 12-byte nonce then the 16-byte tag over no text, are the shortest input that
  // opens, showing decrypt_secret reads the nonce first and the tag after it.
  unsigned char sealed[28];
  randombytes_buf(sealed, 12);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed + 12, &len, nullptr, 0, nullptr, 0, nullptr,
                                            sealed, k.data());
  std::string hex;
  for (unsigned char c : sealed) hex += fmt::format("{:02x}", c);
  ASSERT_EQ(hex.size(), 56u);
  EXPECT_EQ(decrypt_secret(k, hex).value(), "");
}

}  // namespace
}  // namespace vv::settings
