// The settings backup envelope: sealing, opening, the password key, the device vault key file.
// The cryptography is checked both ways against an independent implementation (argon2-cffi and
// Python's cryptography, run as a child process).
#include "account/sync_crypto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "async/runtime.hpp"
#include "platform/process.hpp"
#include "settings/secret_seal.hpp"
#include "support/temp_profile.hpp"
#include "support/test_paths.hpp"
#include "util/base64.hpp"
#include "util/json/record.hpp"

namespace vv::account {
namespace {

using Json = nlohmann::json;

// Fills 32 bytes with seed + 7·i, wrapping modulo 256, so each seed gives a fixed key and nearby
// seeds differ; seed 1 starts 1, 8, 15.
SyncKey key_of(uint8_t seed) {
  SyncKey key;
  for (size_t i = 0; i < 32; ++i) key.bytes()[i] = static_cast<uint8_t>(seed + i * 7);
  return key;
}

// Lowercase hex, high nibble first, two characters per byte, e.g. byte 0x9c becomes "9c"; it
// carries keys and plaintexts to the peer as JSON text.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The independent implementation, one request per run.
Json peer(const Json& request) {
  // Python's module path variables are cleared for the child, so it resolves imports from its own
  // installation only.
  platform::ProcessCommand python{
      .program = "/usr/bin/python3",
      .args = {vv::test_support::test_data_dir() + "/account/sync_crypto_peer.py"},
      .env = {{"PYTHONPATH", std::nullopt}, {"PYTHONHOME", std::nullopt}},
      .cwd = std::nullopt};
  // A one-worker runtime per call; block_on waits until the child has run to completion with the
  // request text and its output is gathered.
  async::Runtime rt{{.workers = 1, .blocking_threads = 1}};
  auto ran = async::block_on(rt, platform::run_to_completion(rt, python, request.dump()));
  EXPECT_TRUE(ran) << ran.error().message();
  // A failed launch is recorded as a test failure and returns a null Json.
  if (!ran) return Json();
  EXPECT_TRUE(ran->status.success()) << ran->stderr_text;
  // Parsing without exceptions turns unreadable output into a discarded value instead of throwing
  // out of the test.
  return Json::parse(ran->stdout_text, nullptr, false);
}

// Base64-encodes the raw salt as the envelope stores it; the cost fields go in unchanged.
KdfParams small_kdf(std::string salt, uint32_t memory, uint32_t iterations, uint32_t lanes) {
  return {.algorithm = "argon2id",
          .salt = base64::encode_standard(salt),
          .memory_kib = memory,
          .iterations = iterations,
          .parallelism = lanes};
}

TEST(SyncCrypto, SealedBlobsOpenAndHaveTheirShape) {
  const SyncKey key = key_of(1);
  for (const std::string& plain : {std::string(), std::string("x"), std::string(5000, '\7')}) {
    auto blob = seal_blob(key, plain);
    ASSERT_TRUE(blob) << blob.error().text();
    // A 32-character Base64 nonce is 24 raw bytes.
    EXPECT_EQ(blob->nonce.size(), 32u);
    // Sealing adds a 16-byte tag to the plaintext for every length tried: 0, 1 and 5000 bytes.
    EXPECT_EQ(base64::decode_standard(blob->ciphertext)->size(), plain.size() + 16);
    auto opened = open_blob(key, *blob);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  auto empty = seal_blob(key, "");
  // The empty plaintext seals to the bare tag: 16 bytes, which Base64 writes as 24 characters.
  EXPECT_EQ(empty->ciphertext.size(), 24u);
  // A fresh nonce every time.
  EXPECT_NE(seal_blob(key, "same")->nonce, seal_blob(key, "same")->nonce);
}

TEST(SyncCrypto, OpeningRefusesDamagedBlobs) {
  const SyncKey key = key_of(2);
  const CipherBlob good = *seal_blob(key, "settings");
  const std::string sealed = *base64::decode_standard(good.ciphertext);
  std::string flipped = sealed;
  flipped[3] ^= 0x10;
  std::string tag_flipped = sealed;
  tag_flipped.back() ^= 0x01;
  // 22 bytes encode to 32 characters ending in two padding signs; keeping 30 drops just those, so
  // only the padding is missing.
  const std::string unpadded = base64::encode_standard(std::string(22, 'n')).substr(0, 30);
  struct Case {
    const char* name;
    CipherBlob blob;
    SyncKey key;
    std::string_view text;
  };
  // Nonces of 23 and 25 bytes bracket the accepted 24; an extra "A" leaves the ciphertext length
  // off a multiple of four; 15 bytes is shorter than the tag. Format errors on nonce and
  // ciphertext have their own texts, while short, altered and wrong-key ciphertexts all share the
  // one mismatch text.
  const Case cases[] = {
      {"nonce 23 bytes",
       {base64::encode_standard(std::string(23, 'n')), good.ciphertext},
       key,
       "云端加密随机数长度无效"},
      {"nonce 25 bytes",
       {base64::encode_standard(std::string(25, 'n')), good.ciphertext},
       key,
       "云端加密随机数长度无效"},
      {"nonce without padding", {unpadded, good.ciphertext}, key, "云端加密随机数格式无效"},
      {"nonce not Base64",
       {"!" + good.nonce.substr(1), good.ciphertext},
       key,
       "云端加密随机数格式无效"},
      {"ciphertext not Base64", {good.nonce, good.ciphertext + "A"}, key, "云端密文格式无效"},
      {"ciphertext 15 bytes",
       {good.nonce, base64::encode_standard(std::string(15, 'c'))},
       key,
       "无法解锁个人设置：登录密码或云端密文不匹配"},
      {"one bit flipped",
       {good.nonce, base64::encode_standard(flipped)},
       key,
       "无法解锁个人设置：登录密码或云端密文不匹配"},
      {"tag bit flipped",
       {good.nonce, base64::encode_standard(tag_flipped)},
       key,
       "无法解锁个人设置：登录密码或云端密文不匹配"},
      {"wrong key", good, key_of(3), "无法解锁个人设置：登录密码或云端密文不匹配"},
  };
  for (const auto& c : cases) {
    auto opened = open_blob(c.key, c.blob);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().text(), c.text) << c.name;
  }
}

TEST(SyncCrypto, DerivationBoundsAndFailures) {
  const std::string salt(16, 's');
  struct Case {
    KdfParams kdf;
    std::string_view text;
  };
  // Memory must be at least 8 KiB per lane, so 7 with one lane and 15 with two fail, while 8 with
  // one lane reaches the time check. 2^27 KiB is exactly 8 × 2^24, so memory passes and the lane
  // count fails. A 7-byte salt passes these checks yet fails derivation, reported with the generic
  // unlock text; the 11-character salt, not a multiple of four, fails Base64 decoding.
  const Case cases[] = {
      {small_kdf(salt, 7, 1, 1), "Argon2 参数无效：memory cost is too small"},
      {small_kdf(salt, 15, 1, 2), "Argon2 参数无效：memory cost is too small"},
      {small_kdf(salt, 8, 0, 1), "Argon2 参数无效：time cost is too small"},
      {small_kdf(salt, 8, 1, 0), "Argon2 参数无效：not enough threads"},
      {small_kdf(salt, 1u << 27, 1, 1u << 24), "Argon2 参数无效：too many threads"},
      // Memory is checked before time.
      {small_kdf(salt, 7, 0, 1), "Argon2 参数无效：memory cost is too small"},
      {small_kdf(std::string(7, 's'), 8, 1, 1), "无法使用该登录密码解锁个人设置"},
      {{.algorithm = "argon2id",
        .salt = "c2FsdHNhbHQ",
        .memory_kib = 8,
        .iterations = 1,
        .parallelism = 1},
       "云端加密盐格式无效"},
  };
  for (const auto& c : cases) {
    // The password is the same in every case; only the parameters make the derivation fail.
    auto key = derive_password_key("pw", c.kdf);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().text(), c.text);
  }
}

TEST(SyncCrypto, DerivationMatchesAnIndependentArgon2id) {
  struct Case {
    std::string password;
    KdfParams kdf;
  };
  // Small costs keep each derivation quick; the cases add a non-ASCII password with a 32-byte salt
  // and two lanes, an empty password with an 8-byte salt and four lanes, and a record naming
  // another algorithm that still derives Argon2id.
  const Case cases[] = {
      {"correct horse", small_kdf("saltsaltsaltsalt", 64, 2, 1)},
      {"登录密码 ✓", small_kdf(std::string(32, '\x9c'), 256, 1, 2)},
      {"", small_kdf("eight-by", 32, 3, 4)},
      // The algorithm name is not consulted.
      {"pw",
       {.algorithm = "scrypt",
        .salt = base64::encode_standard("0123456789abcdef"),
        .memory_kib = 16,
        .iterations = 1,
        .parallelism = 1}},
  };
  for (const auto& c : cases) {
    auto key = derive_password_key(c.password, c.kdf);
    ASSERT_TRUE(key) << key.error().text();
    // The peer receives the parameters as the record serializes them, so serialization and
    // derivation are checked together.
    const Json answer = peer({{"op", "derive"},
                              {"password", c.password},
                              {"kdf", Json::parse(vv::json::to_text(c.kdf))}});
    // A missing key field gives an empty string, which never equals the 64-character hex of a
    // 32-byte key.
    EXPECT_EQ(answer.value("key", ""), hex(key->view())) << c.password;
  }
}

TEST(SyncCrypto, BlobsCrossBothWaysWithAnIndependentCipher) {
  const SyncKey key = key_of(9);
  // The plaintext mixes JSON, multibyte UTF-8 text and 300 more bytes, so both sides must treat it
  // as raw bytes.
  const std::string plain = "{\"version\":2,\"说明\":\"ünïcödé\"}" + std::string(300, 'z');
  // Ours opened there.
  const CipherBlob ours = *seal_blob(key, plain);
  const Json opened = peer({{"op", "open"},
                            {"key", hex(key.view())},
                            {"blob", {{"nonce", ours.nonce}, {"ciphertext", ours.ciphertext}}}});
  EXPECT_EQ(opened.value("plain", ""), hex(plain));
  // Theirs opened here.
  const Json theirs = peer({{"op", "seal"}, {"key", hex(key.view())}, {"plain", hex(plain)}});
  // The peer's sealed output goes through the CipherBlob record reader, so its field names must
  // match the ones read here.
  auto blob = vv::json::from_value<CipherBlob>(theirs);
  ASSERT_TRUE(blob) << blob.error().message;
  auto back = open_blob(key, *blob);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, plain);
  // And a wrong key refused there too.
  const Json refused = peer({{"op", "open"},
                             {"key", hex(key_of(10).view())},
                             {"blob", {{"nonce", ours.nonce}, {"ciphertext", ours.ciphertext}}}});
  EXPECT_EQ(refused.value("error", ""), "refused");
}

TEST(SyncCrypto, WholeEnvelopesCrossBothWays) {
  const std::string payload = "{\"version\":2,\"categories\":{\"agent\":{\"model\":\"m-1\"}}}";
  // Sealed there with a new vault's parameters, under a foreign algorithm name.
  const Json theirs = peer({{"op", "seal_envelope"},
                            {"password", "pässword"},
                            {"payload", payload},
                            {"algorithm", "whatever"},
                            {"memoryKiB", kNewVaultMemoryKiB},
                            {"iterations", kNewVaultIterations},
                            {"parallelism", kNewVaultParallelism}});
  auto envelope = vv::json::from_value<SettingsEnvelope>(theirs);
  ASSERT_TRUE(envelope) << envelope.error().message;
  auto password_key = derive_password_key("pässword", envelope->kdf);
  ASSERT_TRUE(password_key) << password_key.error().text();
  auto data_bytes = open_blob(*password_key, envelope->wrapped_data_key);
  ASSERT_TRUE(data_bytes) << data_bytes.error().text();
  ASSERT_EQ(data_bytes->size(), 32u);
  SyncKey data_key;
  std::copy(data_bytes->begin(), data_bytes->end(), data_key.bytes().begin());
  EXPECT_EQ(open_blob(data_key, envelope->payload).value_or(""), payload);
  // Derivation succeeds with any password; only unwrapping the data key detects the wrong one.
  auto wrong = derive_password_key("password", envelope->kdf);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(open_blob(*wrong, envelope->wrapped_data_key).error().text(),
            "无法解锁个人设置：登录密码或云端密文不匹配");

  // Sealed here as a new vault is, opened there.
  auto kdf = new_vault_kdf();
  ASSERT_TRUE(kdf);
  // 44 Base64 characters hold a 32-byte salt.
  EXPECT_EQ(kdf->salt.size(), 44u);
  auto ours_key = derive_password_key("pässword", *kdf);
  auto ours_data = random_bytes_32();
  ASSERT_TRUE(ours_key && ours_data);
  SettingsEnvelope ours{.version = kEnvelopeVersion,
                        .kdf = *kdf,
                        .wrapped_data_key = *seal_blob(*ours_key, ours_data->view()),
                        .payload = *seal_blob(*ours_data, payload)};
  // The wrapped data key is 32 bytes plus the 16-byte tag, 48 bytes, which Base64 writes as 64
  // characters.
  EXPECT_EQ(ours.wrapped_data_key.ciphertext.size(), 64u);
  const Json opened = peer({{"op", "open_envelope"},
                            {"password", "pässword"},
                            {"envelope", Json::parse(vv::json::to_text(ours))}});
  EXPECT_EQ(opened.value("payload", ""), payload);
  // Serialization writes argon2id whatever was read, with camel-cased field names and the
  // new-vault costs of 65536 KiB, 3 passes and 1 lane.
  EXPECT_EQ(Json::parse(vv::json::to_text(ours))["kdf"], (Json{{"algorithm", "argon2id"},
                                                               {"salt", kdf->salt},
                                                               {"memoryKiB", 65536},
                                                               {"iterations", 3},
                                                               {"parallelism", 1}}));
}

TEST(SyncCrypto, EnvelopeRecordsReadStrictly) {
  const std::string kdf = R"({"algorithm":"argon2id","salt":"c2FsdA==","memoryKiB":64,)"
                          R"("iterations":1,"parallelism":1)";
  // Unknown fields are ignored while reading.
  EXPECT_TRUE(vv::json::from_text<KdfParams>(kdf + R"(,"extra":[1]})"));
  auto missing = vv::json::from_text<KdfParams>(
      R"({"algorithm":"a","salt":"c2FsdA==","memoryKiB":64,"iterations":1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `parallelism`"), std::string::npos)
      << missing.error().message;
  // memoryKiB must be an unsigned 32-bit integer: negative, fractional, 2^32 and quoted numbers
  // are all refused.
  for (const char* bad : {"-1", "1.5", "4294967296", "\"8\""}) {
    const std::string text = R"({"algorithm":"a","salt":"","iterations":1,"parallelism":1,)"
                             R"("memoryKiB":)" +
                             std::string(bad) + "}";
    EXPECT_FALSE(vv::json::from_text<KdfParams>(text)) << bad;
  }
  // The error names the absent payload even though the wrapped key's fields are empty strings.
  auto envelope = vv::json::from_text<SettingsEnvelope>(
      R"({"version":2,"kdf":)" + kdf + R"(},"wrappedDataKey":{"nonce":"","ciphertext":""}})");
  ASSERT_FALSE(envelope);
  EXPECT_NE(envelope.error().message.find("missing field `payload`"), std::string::npos);
}

class VaultKeyFile : public ::testing::Test {
 protected:
  test_support::TempProfile profile;
  // Declared after profile, so the temporary profile exists before its local folder is taken.
  std::filesystem::path dir = profile.local_dir();

  // Writes the user's key file directly, bypassing store_vault_key, to plant damaged contents.
  void write(const std::string& user, const std::string& text) {
    std::ofstream(*vault_key_path(dir, user), std::ios::binary) << text;
  }
  // Seals text with the device's local secret key as hex, so the outer layer opens and the inner
  // checks on Base64 and length are reached.
  std::string sealed(std::string_view plain) {
    auto local = settings::load_or_create_secret_key(dir);
    return *settings::encrypt_secret_hex(*local, plain);
  }
};

TEST_F(VaultKeyFile, StoredKeyLoadsBack) {
  const SyncKey key = key_of(4);
  ASSERT_TRUE(store_vault_key(dir, "u-1", key));
  // The file name joins a fixed prefix, the user id and .key inside the local folder.
  const auto path = dir / "account-settings-vault-u-1.key";
  EXPECT_EQ(*vault_key_path(dir, "u-1"), path);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Hex of nonce, the sealed 44-character Base64 text and the tag; no line end.
  EXPECT_EQ(text.size(), 2u * (12 + 44 + 16));
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The key's Base64 form does not appear in the file in clear.
  EXPECT_EQ(text.find(base64::encode_standard(key.view())), std::string::npos);
  auto loaded = load_vault_key(dir, "u-1");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->bytes(), key.bytes());
  // Another user has no key; a trailing line break is fine.
  EXPECT_EQ(load_vault_key(dir, "u-2").error().text(),
            "该设备尚未完成个人设置加密初始化，请重新登录后选择同步");
  write("u-1", text + "\r\n");
  EXPECT_TRUE(load_vault_key(dir, "u-1"));
}

TEST_F(VaultKeyFile, DamagedFilesGiveTheirTexts) {
  struct Case {
    std::string content;
    std::string_view text;
  };
  // Non-hex text and a sealed value with an extra byte both fail the outer opening with the same
  // unavailable text; inside, non-Base64 text gives the format text, and 31 or 33 decoded bytes
  // around the required 32 give the length text.
  const Case cases[] = {
      {"not hex at all", "该设备的个人设置密钥不可用，请重新登录后选择同步"},
      {sealed("abc") + "00", "该设备的个人设置密钥不可用，请重新登录后选择同步"},
      {sealed("not base64!"), "该设备的个人设置密钥格式无效，请重新登录后选择同步"},
      {sealed(base64::encode_standard(std::string(31, 'k'))),
       "该设备的个人设置密钥长度无效，请重新登录后选择同步"},
      {sealed(base64::encode_standard(std::string(33, 'k'))),
       "该设备的个人设置密钥长度无效，请重新登录后选择同步"},
  };
  for (const auto& c : cases) {
    write("u-3", c.content);
    auto loaded = load_vault_key(dir, "u-3");
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().text(), c.text);
  }
}

TEST_F(VaultKeyFile, UserIdsThatLeaveTheFolderAreRefused) {
  const SyncKey key = key_of(5);
  // Slashes of either kind, an embedded NUL, a bare .. and even .. inside a name are refused by
  // path building, storing and loading alike.
  for (const std::string& id : {std::string("../u"), std::string("a/b"), std::string("a\\b"),
                                std::string("a\0b", 3), std::string(".."), std::string("x..y")}) {
    EXPECT_FALSE(vault_key_path(dir, id)) << id;
    EXPECT_FALSE(store_vault_key(dir, id, key)) << id;
    EXPECT_FALSE(load_vault_key(dir, id)) << id;
  }
  // No stray key file with an empty user part appears in the profile root.
  EXPECT_FALSE(std::filesystem::exists(profile.root / "account-settings-vault-.key"));
  // A single dot and a hyphen are allowed in a user id.
  EXPECT_TRUE(vault_key_path(dir, "user.name-7"));
}

}  // namespace
}  // namespace vv::account
