// The attachment registry: display names, the file checks and hash, the MIME table, and the
// records saved and loaded in the data folder.
#include "mobile_bridge/attachment_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "attachment_files.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::mobile_bridge {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using testing::make_sparse_file;
using testing::set_mtime;

// The fixed id the record helpers and record_file() use.
constexpr const char* kRegistryId = "7d3f1a2b-4c5e-4f60-8a1b-2c3d4e5f6a7b";
// The digest expected for a file of no bytes.
constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class AttachmentRegistry : public ::testing::Test {
 protected:
  // The data folder is not created here; the saves create the store folder below it.
  void SetUp() override {
    root_ = fs::canonical(profile_.root);
    ws_ = root_ / "work";
    write_file(ws_ / "notes.md", "# notes\n");
    data_ = root_ / "data";
  }
  // Returns "ok" or the error text. An empty ws falls back to the fixture's workspace, so the
  // no-workspace case calls prepare_attachment directly.
  std::string prepare_error(const fs::path& path, const std::string& name = "n",
                            const std::string& ws = "") {
    auto r = prepare_attachment(path.string(), name, ws.empty() ? ws_.string() : ws, false);
    return r ? "ok" : r.error().text();
  }
  std::string load_error(const std::string& id = kRegistryId) {
    auto r = load_prepared_attachment(data_, id);
    return r ? "ok" : r.error().text();
  }
  // Records live as <id>.json under a mobile_attachments folder inside the data folder.
  fs::path record_file() const {
    return data_ / "mobile_attachments" / (std::string(kRegistryId) + ".json");
  }

  test_support::TempProfile profile_;
  fs::path root_, ws_, data_;
};

// The limit is 120 characters, not bytes: 120 three-byte Han characters, 360 bytes, pass, while
// 121 of either kind fail. Trimming also removes the ideographic space. "." and ".." are refused,
// but "..." is allowed.
TEST_F(AttachmentRegistry, DisplayNamesAreTrimmedAndCheckedByCharactersNotBytes) {
  std::string han120, han121;
  for (int i = 0; i < 120; ++i) han120 += "界";
  han121 = han120 + "界";
  const std::string bad = "Invalid attachment display name";
  // Path separators, the colon and control characters are refused, including DEL and the C1
  // character U+0085. ? * and quotes are allowed.
  const std::pair<std::string, std::string> cases[] = {
      {han120, han120},
      {han121, bad},
      {std::string(121, 'a'), bad},
      {"   \t ", bad},
      {"", bad},
      {"  report v2.pdf \u3000", "report v2.pdf"},
      {".", bad},
      {"..", bad},
      {"...", "..."},
      {"a:b", bad},
      {"a/b", bad},
      {"a\\b", bad},
      {"a\tb", bad},
      {"a\x7f", bad},
      {"a\xc2\x85z", bad},
      {"what? *\"x\"", "what? *\"x\""},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    auto r = prepare_attachment((ws_ / "notes.md").string(), given, ws_.string(), false);
    // A success is compared by its trimmed name.
    EXPECT_EQ(r ? r->name : r.error().text(), want);
  }
}

// "workshop" begins with the workspace's name "work", so the check must compare whole path
// components. Both ".." and the symlink resolve to a file outside the workspace.
TEST_F(AttachmentRegistry, RefusesFilesOutsideTheWorkspaceFoldersMissingPathsAndBigFiles) {
  write_file(root_ / "workshop" / "x.txt", "x");
  fs::create_directories(ws_ / "dir");
  fs::create_symlink(root_ / "workshop" / "x.txt", ws_ / "escape");
  ASSERT_EQ(::mkfifo((ws_ / "pipe").c_str(), 0600), 0);
  // Sparse files reach the size limits without using disk space.
  make_sparse_file(ws_ / "big.bin", kMaxAttachmentBytes + 1);
  make_sparse_file(ws_ / "big201.bin", 201ull * 1024 * 1024);
  const std::string outside = "File is outside the authorized workspace";
  const std::pair<fs::path, std::string> cases[] = {
      {root_ / "workshop" / "x.txt", outside},
      {ws_ / ".." / "workshop" / "x.txt", outside},
      {ws_ / "escape", outside},
      {ws_ / "dir", "Only regular files can be shared"},
      {ws_ / "pipe", "Only regular files can be shared"},
      {ws_ / "missing.txt", "File not found"},
      {"", "File not found"},
      {ws_ / "big.bin", "File exceeds the 200 MiB mobile transfer limit"},
      {ws_ / "big201.bin", "File exceeds the 200 MiB mobile transfer limit"},
      {ws_ / "notes.md", "ok"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(prepare_error(path), want);
  }
  // With no workspace, or one that does not exist, nothing can be registered.
  auto r = prepare_attachment((ws_ / "notes.md").string(), "n", "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Workspace is unavailable");
  EXPECT_EQ(prepare_error(ws_ / "notes.md", "n", (root_ / "nowhere").string()),
            "Workspace is unavailable");
  // With the last argument true and no workspace, a file outside the work folder is accepted.
  EXPECT_TRUE(prepare_attachment((root_ / "workshop" / "x.txt").string(), "n", "", true));
}

TEST_F(AttachmentRegistry, DescribesTheFileItRegisters) {
  write_file(ws_ / "Photo.JPG", std::string(70000, 'p'));  // more than one read
  set_mtime(ws_ / "Photo.JPG", 1700000000, 123456789);
  fs::create_symlink(ws_ / "Photo.JPG", ws_ / "alias");
  // The symlink is resolved, so the record names the target file. The name is trimmed and the MIME
  // type follows its extension. modifiedNs is seconds times 10^9 plus nanoseconds: 1700000000 s
  // and 123456789 ns give 1700000000123456789.
  auto r = prepare_attachment((ws_ / "alias").string(), " Photo.JPG ", ws_.string(), false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r,
            (PreparedAttachment{(ws_ / "Photo.JPG").string(), "Photo.JPG", "image/jpeg", 70000,
                                testing::sha256sum_of(ws_ / "Photo.JPG"), 1700000000123456789ull}));

  // An empty file is still registered, with size 0.
  write_file(ws_ / "empty.txt", "");
  auto empty = prepare_attachment((ws_ / "empty.txt").string(), "e", ws_.string(), false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->sha256, kEmptySha);
}

TEST_F(AttachmentRegistry, AFileOfExactlyTheLimitIsRegistered) {
  // The size check refuses only files above kMaxAttachmentBytes, so a file of exactly that size
  // passes.
  make_sparse_file(ws_ / "limit.bin", kMaxAttachmentBytes);
  auto r = prepare_attachment((ws_ / "limit.bin").string(), "limit.bin", ws_.string(), false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size, kMaxAttachmentBytes);
  EXPECT_EQ(r->sha256, testing::sha256sum_of(ws_ / "limit.bin"));
}

// Only the text after the last dot of the final component counts. "a.tar.gz" ends in gz, which the
// table lacks. ".txt" is a dot-file with no extension, "dir.png/file" has its dot in a folder
// name, and "trailing." has an empty extension.
TEST(AttachmentMimeType, FollowsTheExtensionTableCaseBlind) {
  const std::pair<const char*, const char*> cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"notes.MD", "text/plain"},
      {"a.jpeg", "image/jpeg"},
      {"x.log", "text/plain"},
      {"d.json", "application/json"},
      {"t.csv", "text/csv"},
      {"p.pdf", "application/pdf"},
      {"i.png", "image/png"},
      {"g.gif", "image/gif"},
      {"w.webp", "image/webp"},
      {"v.svg", "image/svg+xml"},
      {"a.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".txt", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(attachment_mime_type(std::string("/w/") + name), type) << name;
  }
}

TEST_F(AttachmentRegistry, RecordsAreFoundUnderAnyFormOfTheIdAndWrittenCompactInFieldOrder) {
  const PreparedAttachment a{"/w/a \"b\".txt",     "a \"b\".txt",          "text/plain", 3,
                             std::string(64, 'a'), 18446744073709551615ull};
  // The braced, upper-case id is saved under the lower-case hyphenated file name that
  // record_file() expects.
  ASSERT_TRUE(save_prepared_attachment(data_, "{7D3F1A2B-4C5E-4F60-8A1B-2C3D4E5F6A7B}", a));
  // Fields are written compactly in declaration order, with inner quotes escaped and the largest
  // 64-bit modifiedNs written exactly.
  EXPECT_EQ(read_file(record_file()),
            R"({"path":"/w/a \"b\".txt","name":"a \"b\".txt","mimeType":"text/plain","size":3,)"
            R"("sha256":")" +
                std::string(64, 'a') + R"(","modifiedNs":18446744073709551615})");
  // Loading accepts the hyphenated, the undashed upper-case and the urn:uuid spellings of one id.
  for (const char* id : {kRegistryId, "7D3F1A2B4C5E4F608A1B2C3D4E5F6A7B",
                         "urn:uuid:7d3f1a2b-4c5e-4f60-8a1b-2c3d4e5f6a7b"}) {
    auto loaded = load_prepared_attachment(data_, id);
    ASSERT_TRUE(loaded) << id << ": " << loaded.error().text();
    EXPECT_EQ(*loaded, a);
  }
  // A later save replaces the record and leaves no temporary file.
  PreparedAttachment b = a;
  b.size = 4;
  ASSERT_TRUE(save_prepared_attachment(data_, kRegistryId, b));
  EXPECT_EQ(load_prepared_attachment(data_, kRegistryId)->size, 4u);
  // Only the record itself is left in the store folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "mobile_attachments"), {}), 1);
}

TEST_F(AttachmentRegistry, RefusesBadIdsAndRecordsThatAreMissingOversizedOrMalformed) {
  EXPECT_EQ(load_error("not-a-uuid"), "Invalid attachment ID");
  EXPECT_EQ(load_error(), "Local attachment not found");
  const std::string sha(64, 'A');
  // Builds a record valid in every field, with an upper-case digest; `extra` adds fields before
  // the closing brace.
  auto record = [&](std::string path, std::string sha256, std::string extra = "") {
    return R"({"path":")" + path + R"(","name":"n","mimeType":"text/plain","size":1,"sha256":")" +
           sha256 + R"(","modifiedNs":5)" + extra + "}";
  };
  const std::string invalid = "Invalid local attachment record";
  // Unknown extra fields are ignored. A relative path, a digest of the wrong length or with a
  // non-hex letter, a repeated key and trailing text are refused. A size below zero or above 200
  // MiB (209715201 is 200 × 1048576 + 1) is refused, and so is a missing field.
  const std::pair<std::string, std::string> cases[] = {
      {record("/w/a", sha), "ok"},
      {record("/w/a", sha, R"(,"extra":[1,2])"), "ok"},
      {record("w/a", sha), invalid},
      {record("/w/a", sha.substr(1)), invalid},
      {record("/w/a", sha.substr(1) + "g"), invalid},
      {record("/w/a", sha, R"(,"size":2)"), invalid},
      {record("/w/a", sha) + " x", invalid},
      {R"({"path":"/w/a","name":"n","mimeType":"t","size":-1,"sha256":")" + sha +
           R"(","modifiedNs":5})",
       invalid},
      {R"({"path":"/w/a","name":"n","mimeType":"t","size":209715201,"sha256":")" + sha +
           R"(","modifiedNs":5})",
       invalid},
      {R"({"path":"/w/a","name":"n","size":1,"sha256":")" + sha + R"(","modifiedNs":5})", invalid},
      {"garbage", invalid},
      {record("/w/a", sha, R"(,"pad":")" + std::string(16384, ' ') + "\""), invalid},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    write_file(record_file(), text);
    EXPECT_EQ(load_error(), want);
  }
  // 16,384 bytes is the largest record read.
  std::string padded = record("/w/a", sha, R"(,"pad":")");
  // The padding fills the pad string so the record is exactly 16384 bytes with the closing quote
  // and brace.
  padded += std::string(16384 - padded.size() - 2, ' ') + "\"}";
  ASSERT_EQ(padded.size(), 16384u);
  write_file(record_file(), padded);
  EXPECT_EQ(load_error(), "ok");
  // One more space makes 16385 bytes, which is refused.
  padded.insert(16380, " ");
  write_file(record_file(), padded);
  EXPECT_EQ(load_error(), invalid);

  fs::remove(record_file());
  // A folder in the record's place cannot be read as a record.
  fs::create_directory(record_file());
  EXPECT_EQ(load_error(), "Cannot read local attachment");
}

TEST_F(AttachmentRegistry, AFailedSaveKeepsTheEarlierRecordAndLeavesNoTemporaryFile) {
  write_file(root_ / "plain-file", "x");
  const PreparedAttachment a{"/w/a", "a", "text/plain", 1, std::string(64, 'a'), 1};
  // The data folder path is a regular file, so the store folder cannot be created under it.
  auto no_store = save_prepared_attachment(root_ / "plain-file", kRegistryId, a);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().text(), "Cannot create local attachment store");
  // The malformed id is refused as well.
  EXPECT_EQ(save_prepared_attachment(data_, "nope", a).error().text(), "Invalid attachment ID");

  // A folder in the record's place cannot be renamed over.
  fs::create_directories(record_file() / "inside");
  auto blocked = save_prepared_attachment(data_, kRegistryId, a);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("Cannot commit local attachment: "))
      << blocked.error().text();
  // The one entry is the blocking folder: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "mobile_attachments"), {}), 1);
  EXPECT_TRUE(fs::is_directory(record_file() / "inside"));
}

// Records an earlier version kept beside the relay identity move once; one already in the
// new folder wins, and what is not a record stays where it is.
TEST_F(AttachmentRegistry, OldRecordsMoveToTheApplicationDataFolder) {
  const fs::path old = root_ / "state";
  const std::string moving = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  write_file(old / "mobile_attachments" / (moving + ".json"), "{\"moving\":1}");
  write_file(old / "mobile_attachments" / (std::string(kRegistryId) + ".json"), "{\"old\":1}");
  write_file(old / "mobile_attachments" / "notes.txt", "not a record");
  write_file(record_file(), "{\"new\":1}");

  // Only the record with no copy in the new folder is moved, so the count is one.
  EXPECT_EQ(adopt_old_attachment_records(old, data_), 1u);
  EXPECT_EQ(read_file(data_ / "mobile_attachments" / (moving + ".json")), "{\"moving\":1}");
  EXPECT_FALSE(fs::exists(old / "mobile_attachments" / (moving + ".json")));
  EXPECT_EQ(read_file(record_file()), "{\"new\":1}");
  // A file that is not a .json record stays in the old folder.
  EXPECT_TRUE(fs::exists(old / "mobile_attachments" / "notes.txt"));
  // A second run finds nothing left to move, and a missing old folder moves nothing.
  EXPECT_EQ(adopt_old_attachment_records(old, data_), 0u);
  EXPECT_EQ(adopt_old_attachment_records(root_ / "nowhere", data_), 0u);
}

}  // namespace
}  // namespace vv::mobile_bridge
