/*
 * Tests loading and saving the settings JSON file through load_settings_file,
 * load_settings_or_defaults and save_settings_file, using a temporary profile directory. The
 * fixture points every test at a config.json in a roaming folder. It installs a log recorder so
 * error and warning lines can be checked, and it resets the log sink when the test ends. The tests
 * cover falling back to defaults while keeping backups beside the file, sealing secret members
 * with a key file, the exact layout of the saved text, the recovery snapshot, and a folder or
 * failed rename in the file's place. Each test prepares files on disk, calls the functions, then
 * reads back bytes, permission modes and folder listings.
 */
#include "settings/settings_file.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "store/store_test_support.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using store::Settings;

using test_support::read_file;

// Creates the parent folders first, so a test can place a file before the code under test has made
// its folder. Binary mode writes the bytes exactly as given, which the byte-for-byte comparisons
// depend on.
void write_all(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Masks with 0777 so only the permission bits remain and can be compared with 0600 or 0700. If
// stat fails, a failure is recorded and the zeroed struct yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorting makes listings comparable, since directory_iterator gives no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

// Members initialize in declaration order. So dir_ and path_ are built from profile_.root after
// profile_ exists, and the recorder is installed before any load can log.
class SettingsFile : public ::testing::Test {
 protected:
  test_support::TempProfile profile_;
  fs::path dir_ = profile_.root / "roaming";
  fs::path path_ = dir_ / "config.json";
  std::shared_ptr<store::testing::LogRecorder> log_ = store::testing::LogRecorder::install();

  // Sets the global sink to null once the test ends, so the recorder installed for this test
  // collects nothing afterwards.
  ~SettingsFile() override { log::set_sink(nullptr); }

  // On failure the error text is printed and a default-constructed Settings is returned. The test
  // keeps running and its later checks then fail visibly.
  Settings load() {
    auto s = load_settings_file(path_);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s.value_or(Settings{});
  }
  // Returns "loaded" on success, so one string comparison covers both a success and a particular
  // error.
  std::string load_error() {
    auto s = load_settings_file(path_);
    return s ? "loaded" : s.error().text();
  }
  // ASSERT_TRUE inside a void helper returns only from the helper, not from the calling test. The
  // default reason is a user's request.
  void save(const Settings& s, SaveReason reason = SaveReason::kUserRequest) {
    auto r = save_settings_file(s, reason);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Parsing the saved text lets tests check members without depending on layout.
  json file_json() { return json::parse(read_file(path_)); }
  // The loader records the path it read in settings_path, so the expected defaults must carry the
  // same path before whole records are compared.
  static Settings defaults_at(const fs::path& p) {
    Settings d = default_settings();
    d.settings_path = p;
    return d;
  }
};

TEST_F(SettingsFile, NoFileGivesTheDefaultsAndOnlyCreatesTheKey) {
  Settings s = load();
  EXPECT_EQ(s, defaults_at(path_));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{".secret_key"});
  // The folder the load creates is open only to its owner.
  EXPECT_EQ(mode_of(dir_), 0700u);
}

TEST_F(SettingsFile, AnUnreadableFileFallsBackKeepsABackupAndIsNotOverwrittenByTheProgram) {
  // An unclosed object brace, so parsing fails.
  write_all(path_, "{");
  Settings s = load();
  Settings want = defaults_at(path_);
  // A fallback load differs from plain defaults only in this flag.
  want.loaded_from_fallback = true;
  EXPECT_EQ(s, want);
  EXPECT_EQ(read_file(path_), "{");
  // The broken text is kept unchanged in place and also copied byte for byte to config.json.bak,
  // which is readable only by its owner.
  EXPECT_EQ(read_file(dir_ / "config.json.bak"), "{");
  EXPECT_EQ(mode_of(dir_ / "config.json.bak"), 0600u);
  auto errors = log_->with_level(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "ondrelle_tormalind_lib::store::settings");
  EXPECT_TRUE(
      errors[0].message.starts_with("Failed to parse settings file at '" + path_.string() + "': "));
  EXPECT_TRUE(errors[0].message.ends_with(". Falling back to defaults. Original file preserved."));

  // A start-up seed does not replace it; the user's save does.
  s.starter_kois_initialized = true;
  // An automatic save must leave a file that failed to load untouched. The user's save on the next
  // line is what replaces it, and the .bak copy survives that save.
  save(s, SaveReason::kAutomatic);
  EXPECT_EQ(read_file(path_), "{");
  save(s);
  EXPECT_TRUE(load().starter_kois_initialized);
  EXPECT_EQ(read_file(dir_ / "config.json.bak"), "{");
}

TEST_F(SettingsFile, ALaterFallbackKeepsAnOlderDifferentBackup) {
  write_all(path_, "{");
  load();
  write_all(path_, "[1,");
  // A different broken text cannot reuse the taken .bak name, so it is kept in a second,
  // separately named backup. The repeated load of the same text adds no third file, and the count
  // stays at four.
  load();
  load();  // the same broken file again adds nothing
  EXPECT_EQ(read_file(dir_ / "config.json.bak"), "{");
  auto names = names_in(dir_);
  ASSERT_EQ(names.size(), 4u);  // .secret_key, config.json, config.json.<digest>.bak, .bak
  // The second backup is found by its shape rather than an exact name, because the part between
  // "config.json." and ".bak" is not fixed here.
  auto second = std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return n.starts_with("config.json.") && n.ends_with(".bak") && n != "config.json.bak";
  });
  ASSERT_NE(second, names.end());
  EXPECT_EQ(read_file(dir_ / *second), "[1,");
}

TEST_F(SettingsFile, TheFallbackLogLineNeverQuotesAValueOfTheFile) {
  // max_tokens holds text where a number is wanted, so the whole file falls back. The
  // secret-looking value is what the log check below must not find.
  write_all(path_, R"({"openai_api_key":"sk-visible","max_tokens":"sk-secret-value"})");
  Settings s = load();
  EXPECT_TRUE(s.loaded_from_fallback);
  auto errors = log_->with_level(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message.find("sk-secret-value"), std::string::npos) << errors[0].message;
  EXPECT_NE(errors[0].message.find("expected u32"), std::string::npos) << errors[0].message;
}

TEST_F(SettingsFile, WrongShapesFallBackAndUnknownKeysAreDroppedOnSave) {
  // Each text is unusable in a different way: empty input, bytes before the opening brace, a wrong
  // type, a number the member does not accept, both prompt keys at once, and a top level that is
  // not an object.
  const char* fallbacks[] = {
      "",
      "\xEF\xBB\xBF{}",
      "{\"max_tokens\":\"x\"}",
      "{\"compaction_auto_percent\":256}",
      "{\"ondrelle_personal_prompt\":\"a\",\"nerivo_personal_prompt\":\"b\"}",
      "\"text\""};
  for (const char* text : fallbacks) {
    write_all(path_, text);
    EXPECT_TRUE(load().loaded_from_fallback) << text;
  }
  // An unknown key alone does not cause a fallback. It is ignored on load, so the save below
  // writes only known members.
  write_all(path_, R"({"model":"m1","from_the_future":true})");
  Settings s = load();
  EXPECT_FALSE(s.loaded_from_fallback);
  EXPECT_EQ(s.model, "m1");
  save(s);
  EXPECT_FALSE(file_json().contains("from_the_future"));
}

TEST_F(SettingsFile, APreSealingFileLoadsAndIsSealedOnSave) {
  // A file from before sealing holds the key as plain text, and the load still accepts it.
  write_all(path_, R"({"openai_api_key":"sk-abc1"})");
  Settings s = load();
  EXPECT_EQ(s.openai_api_key, "sk-abc1");
  save(s);
  json doc = file_json();
  // The sealed value is hex of a 12-byte nonce, the 7 plaintext bytes and a 16-byte tag: 35 bytes,
  // so 70 hex characters.
  EXPECT_EQ(doc["openai_api_key"].get<std::string>().size(), 70u);
  // The metadata lists each sealed member as a JSON Pointer path.
  EXPECT_EQ(doc["_secret_storage"], json::parse(R"({"fields":["/openai_api_key"],"version":1})"));
  EXPECT_EQ(read_file(path_).find("sk-abc1"), std::string::npos);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(load().openai_api_key, "sk-abc1");
}

TEST_F(SettingsFile, SecretStorageMetadataIsChecked) {
  // Each case pairs a bad file with its exact error. Version must be the integer 1 (not text, not
  // 1.0, not absent). fields must be an array of pointers to secret members only, each listed once
  // and indexing entries that exist. A marked member must be a non-empty hex string; "00" is one
  // byte, fewer than the 28 bytes of nonce and tag.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"_secret_storage":{"version":2,"fields":[]}})", "Unsupported secret storage metadata"},
      {R"({"_secret_storage":{"version":"1","fields":[]}})", "Unsupported secret storage metadata"},
      {R"({"_secret_storage":{"version":1.0,"fields":[]}})", "Unsupported secret storage metadata"},
      {R"({"_secret_storage":{"fields":[]}})", "Unsupported secret storage metadata"},
      {R"({"_secret_storage":[]})", "Unsupported secret storage metadata"},
      {R"({"_secret_storage":{"version":1,"fields":{}}})", "Invalid secret storage metadata"},
      {R"({"_secret_storage":{"version":1,"fields":[1]}})", "Invalid secret field marker"},
      {R"({"_secret_storage":{"version":1,"fields":["/model"]}})", "Invalid secret field marker"},
      {R"({"openai_api_key":"aa","_secret_storage":{"version":1,"fields":["/openai_api_key","/openai_api_key"]}})",
       "Invalid secret field marker"},
      {R"({"ssh_servers":[{"id":"a"},{"id":"b"}],"_secret_storage":{"version":1,"fields":["/ssh_servers/3/password"]}})",
       "Invalid secret field marker"},
      {R"({"_secret_storage":{"version":1,"fields":["/openai_api_key"]}})",
       "Missing marked secret"},
      {R"({"openai_api_key":"","_secret_storage":{"version":1,"fields":["/openai_api_key"]}})",
       "Invalid marked secret"},
      {R"({"openai_api_key":5,"_secret_storage":{"version":1,"fields":["/openai_api_key"]}})",
       "Invalid marked secret"},
      {R"({"openai_api_key":"00","_secret_storage":{"version":1,"fields":["/openai_api_key"]}})",
       "Ciphertext too short for ChaCha20-Poly1305"},
  };
  for (const auto& [text, message] : cases) {
    write_all(path_, text);
    EXPECT_EQ(load_error(), message) << text;
    // A failed load never rewrites the file.
    EXPECT_EQ(read_file(path_), text);
  }
  // Version 1 with an empty fields list is accepted and gives plain defaults without the fallback
  // flag.
  write_all(path_, R"({"_secret_storage":{"version":1,"fields":[]}})");
  EXPECT_EQ(load(), defaults_at(path_));
}

TEST_F(SettingsFile, FieldsListTheSealedPointersInTheirOrder) {
  Settings s = defaults_at(path_);
  s.velmora_api_key = "v";
  s.anthropic_api_key = "a";
  s.smtp_password = "p";
  s.ssh_servers = {{"s0", "", "h", 22, "u", "pw0", "key0"},
                   {"s1", "", "h", 22, "u", "pw1", "key1"}};
  s.llm_providers = {{"p0", "", "openai", "", {}, {}, "k0", "", 0}};
  save(s);
  // The order comes from the saving code, not from the order the members were set above. Top-level
  // keys come first, then each server's password before its private key, then the providers.
  EXPECT_EQ(file_json()["_secret_storage"]["fields"],
            json::parse(R"(["/anthropic_api_key","/velmora_api_key","/smtp_password",
                "/ssh_servers/0/password","/ssh_servers/0/private_key",
                "/ssh_servers/1/password","/ssh_servers/1/private_key",
                "/llm_providers/0/api_key"])"));
  EXPECT_EQ(load(), s);
}

TEST_F(SettingsFile, SavedTextIsSortedTwoSpaceJsonWithoutFinalNewline) {
  Settings s = defaults_at(path_);
  s.fallback_models = {};
  save(s);
  const std::string text = read_file(path_);
  // Keys are sorted byte-wise, so "_secret_storage" comes before lowercase names; nesting uses two
  // spaces; an empty fields list is still written.
  EXPECT_TRUE(
      text.starts_with("{\n  \"_secret_storage\": {\n    \"fields\": [],\n    \"version\": 1\n  "
                       "},\n  \"allow_multiple_instances\": false,"))
      << text.substr(0, 200);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(load(), s);
}

TEST_F(SettingsFile, RetiredWorkspaceNamesAreReset) {
  // Each pair is a stored root and whether it is replaced by the default. A blank root, or a final
  // path part equal to the retired name in any case or with a hyphen, is reset. A name that only
  // begins with it is kept.
  const std::pair<std::string, bool> cases[] = {
      {"/data/TESSARK/", true}, {"   ", true}, {"/x/tess-ark", true}, {"/x/tessark-data", false}};
  for (const auto& [root, reset] : cases) {
    write_all(path_, json{{"workspace_root", root}}.dump());
    EXPECT_EQ(load().workspace_root, reset ? store::default_workspace_root() : root) << root;
  }
}

TEST_F(SettingsFile, ALostKeyEndsTheLoadAndLeavesTheFile) {
  Settings s = defaults_at(path_);
  s.openai_api_key = "sk-abc1";
  save(s);
  const std::string before = read_file(path_);
  // Without the key file, sealed values can no longer be opened. The load then fails with the
  // decryption error, leaves the file as it was, and writes a new key during the attempt.
  fs::remove(dir_ / ".secret_key");
  EXPECT_EQ(load_error(), "Decryption failed — wrong key or corrupted data");
  EXPECT_EQ(read_file(path_), before);
  EXPECT_TRUE(fs::exists(dir_ / ".secret_key"));
}

// At start nothing in the file or its key stops the program: defaults, the reason logged,
// and a copy of every file that could be read.
TEST_F(SettingsFile, TheStartupLoadGivesTheDefaultsForAFileOrKeyItCannotUse) {
  const fs::path key = dir_ / ".secret_key";
  // Each case builds one broken state, lists the error lines expected in order, and gives the
  // expected .bak contents, or nothing when no copy should exist.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> errors;
    std::optional<std::string> backup;
  };
  const std::vector<Case> cases{
      {"not UTF-8",
       [&] { write_all(path_, "{\"model\":\"\xff\"}"); },
       {"Failed to load settings file at '" + path_.string() +
        "': stream did not contain valid UTF-8. Falling back to defaults. Original file "
        "preserved."},
       "{\"model\":\"\xff\"}"},
      {"key of the wrong size",
       [&] {
         write_all(path_, R"({"model":"m1"})");
         fs::create_directories(dir_);
         // A key file of the wrong length beside a readable settings file. This produces two error
         // lines: one for the key and one for the load.
         write_all(key, "short");
       },
       {"Failed to read the settings key at '" + key.string() + "': Invalid secret key file",
        "Failed to load settings file at '" + path_.string() +
            "': Invalid secret key file. Falling back to defaults. Original file preserved."},
       R"({"model":"m1"})"},
  };
  for (const auto& c : cases) {
    // Every case starts from an empty folder and an empty log, so an earlier case leaves no key,
    // backup or log line behind.
    fs::remove_all(dir_);
    log_->clear();
    c.make();
    // The start-up loader returns a record instead of an error, marked as a fallback.
    Settings s = load_settings_or_defaults(path_);
    Settings want = defaults_at(path_);
    want.loaded_from_fallback = true;
    EXPECT_EQ(s, want) << c.what;
    std::vector<std::string> errors;
    for (const auto& e : log_->with_level(log::Level::kError)) errors.push_back(e.message);
    EXPECT_EQ(errors, c.errors) << c.what;
    EXPECT_EQ(fs::exists(dir_ / "config.json.bak"), c.backup.has_value()) << c.what;
    if (c.backup) {
      EXPECT_EQ(read_file(dir_ / "config.json.bak"), *c.backup) << c.what;
    }
  }
}

// A folder (or a link to one) in the file's place would fail every save: it is kept under its
// unusable name, the defaults are used as for no file, and the next save writes the file.
TEST_F(SettingsFile, AFolderInTheFilesPlaceIsSetAsideAndTheNextSaveWorks) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string why;
  };
  const std::vector<Case> cases{
      {"folder", [&] { fs::create_directories(path_ / "inner"); }, "a folder"},
      {"link to a folder",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         // A relative link target resolves against the link's own folder, so it points at
         // dir_/elsewhere.
         fs::create_symlink("elsewhere", path_);
       },
       "a folder"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    log_->clear();
    c.make();
    // symlink_status does not follow links, so this records the entry's own kind and checks that
    // the moved entry is of the same kind.
    const auto kind = fs::symlink_status(path_).type();
    Settings s = load_settings_or_defaults(path_);
    EXPECT_EQ(s, defaults_at(path_)) << c.what;
    // Setting the entry aside is reported as a single warning, not as an error.
    EXPECT_TRUE(log_->with_level(log::Level::kError).empty()) << c.what;
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("config.json.unusable-"))
        kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u) << c.what;
    EXPECT_EQ(fs::symlink_status(kept[0]).type(), kind) << c.what;
    const auto warnings = log_->with_level(log::Level::kWarn);
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_EQ(warnings[0].message, "Unusable settings file at '" + path_.string() + "' (" + c.why +
                                       ") was moved to '" + kept[0].string() +
                                       "'; falling back to defaults")
        << c.what;
    s.model = "kept";
    // With the entry moved away, the save creates a new file at the freed name.
    save(s);
    EXPECT_EQ(load().model, "kept") << c.what;
  }
}

TEST_F(SettingsFile, TheSealedFormOpensWithAnIndependentImplementation) {
  Settings s = defaults_at(path_);
  s.openai_api_key = "sk-abc1";
  // A non-ASCII value checks that multi-byte UTF-8 text comes back byte for byte.
  s.vision_api_key = "视觉-key";
  save(s);
  const std::string key = read_file(dir_ / ".secret_key");
  // The key file holds 32 raw bytes, the key size of ChaCha20-Poly1305.
  ASSERT_EQ(key.size(), 32u);
  json doc = file_json();
  for (const auto& [member, plain] :
       {std::pair{"openai_api_key", "sk-abc1"}, std::pair{"vision_api_key", "视觉-key"}}) {
    // Each sealed value is hex of nonce (12 bytes), ciphertext, then tag (16 bytes). Two hex
    // digits are turned into one byte at a time.
    const std::string hex = doc[member].get<std::string>();
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2)
      bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Removes the 28 bytes of nonce and tag; for "sk-abc1", 35 - 28 = 7.
    const size_t text_len = bytes.size() - 28;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(text_len, '\0');
    int len = 0;
    // The first 12 bytes of the value serve as the nonce.
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), b),
              1);
    // The ciphertext starts after the nonce. This cipher produces output of the same length as its
    // input, so out is already the right size.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, b + 12,
                                int(text_len)),
              1);
    // The expected tag must be set before the final call, which is what checks it.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                  const_cast<unsigned char*>(b + 12 + text_len)),
              1);
    int final_len = 0;
    // No bytes remain to be written, and the final call returns 1 only if the tag matches.
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &final_len), 1) << "tag must verify";
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(out, plain);
  }
}

TEST_F(SettingsFile, TheLegacySnapshotIsWrittenOnceAndOnlyWithAVisionKey) {
  write_all(path_, R"({"openai_api_key":"old"})");
  Settings s = load();
  // Without a vision key, a save makes no snapshot.
  save(s);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.pre-1.1.3.snapshot"));

  write_all(path_, R"({"openai_api_key":"old"})");
  s = load();
  s.vision_api_key = "v";
  save(s);
  const fs::path snapshot = dir_ / "config.json.pre-1.1.3.snapshot";
  const std::string sealed = read_file(snapshot);
  // The snapshot is the earlier file text, sealed: 28 bytes of nonce and tag plus the length of
  // the old text.
  EXPECT_EQ(sealed.size(), 28u + std::string(R"({"openai_api_key":"old"})").size());
  EXPECT_EQ(mode_of(snapshot), 0600u);
  write_all(path_, R"({"openai_api_key":"older"})");
  s = load();
  s.vision_api_key = "v";
  save(s);
  // A later save over a different file leaves the first snapshot as it was, and no temporary files
  // are left behind.
  EXPECT_EQ(read_file(snapshot), sealed);
  for (const auto& name : names_in(dir_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;

  fs::remove(snapshot);
  // A folder in the snapshot's place makes a save that needs a snapshot fail with that error.
  fs::create_directory(snapshot);
  write_all(path_, R"({"openai_api_key":"old"})");
  s = load();
  s.vision_api_key = "v";
  auto r = save_settings_file(s, SaveReason::kUserRequest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid settings recovery snapshot");
}

TEST_F(SettingsFile, ABrokenFileBlocksASaveWithAVisionKeyOnly) {
  write_all(path_, "{");
  Settings s = load();
  s.vision_api_key = "v";
  // A save with a vision key over a file that failed to load is refused. Without the key the same
  // save goes through and replaces the broken text with defaults.
  EXPECT_FALSE(save_settings_file(s, SaveReason::kUserRequest));
  EXPECT_EQ(read_file(path_), "{");
  s.vision_api_key.clear();
  save(s);
  EXPECT_EQ(load(), [&] {
    Settings d = defaults_at(path_);
    return d;
  }());
}

TEST_F(SettingsFile, AFailedRenameKeepsTheOldFileAndLeavesNoTemporary) {
  // A folder with content in the file's place makes the final rename fail.
  fs::create_directories(path_ / "occupied");
  Settings s = defaults_at(path_);
  EXPECT_FALSE(save_settings_file(s, SaveReason::kUserRequest));
  for (const auto& name : names_in(dir_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  // The failed save leaves the folder in place and removes its temporary file.
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(SettingsFile, AMissingFolderCannotBeSaved) {
  Settings s;
  // A bare file name has no parent folder, so the save refuses before writing anything.
  s.settings_path = "config.json";
  auto r = save_settings_file(s, SaveReason::kUserRequest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Missing settings directory");
}

TEST_F(SettingsFile, ServiceUrlsAreCanonicalOnLoadAndSaveButTheCallersRecordIsKept) {
  Settings s = defaults_at(path_);
  s.custom_base_url = "http://portal.velmora.ai:8090/v1";
  save(s);
  // The caller's record keeps its text, while the file holds the canonical form: https, with the
  // port dropped.
  EXPECT_EQ(s.custom_base_url, "http://portal.velmora.ai:8090/v1");
  EXPECT_EQ(file_json()["custom_base_url"], "https://portal.velmora.ai/v1");
}

}  // namespace
}  // namespace vv::settings
