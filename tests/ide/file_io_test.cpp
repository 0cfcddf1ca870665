/*
 * Tests the IDE's file helpers: language ids from file names, raw bytes decoded into text with an
 * encoding label, and reading, writing and file actions in the temporary project that IdeFixture
 * provides. read_file reports binary files with a size placeholder instead of their bytes.
 * write_file and file_action change the disk, and each check reads the result back through the
 * fixture or std::filesystem.
 */
#include "ide/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ide/ide_fixture.hpp"
#include "util/json/record.hpp"

namespace vv::ide {
namespace {

using testing::IdeFixture;
namespace fs = std::filesystem;

// Only the final extension counts, and it is matched case-sensitively, so main.RS and
// archive.tar.gz have no language. Names without an extension, dotfiles and a dot in a folder name
// also give none.
TEST(DetectLanguage, ExtensionTable) {
  struct Case {
    std::string_view path;
    std::optional<std::string> id;
  } cases[] = {
      {"a.tsx", "typescript"},
      {"b.h", "c"},
      {"c.hpp", "cpp"},
      {"d.yml", "yaml"},
      {"main.RS", {}},
      {"Makefile", {}},
      {".gitignore", {}},
      {"archive.tar.gz", {}},
      {"x/build.cmake", "cmake"},
      {"app.dockerfile", "dockerfile"},
      {"CMakeLists.txt", {}},
      {"dir.ts/noext", {}},
      {"..", {}},
      {"s.sh", "shellscript"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_language(c.path), c.id) << c.path;
}

// A byte-order mark picks UTF-8 or UTF-16 and is stripped. A zero byte makes the file binary with
// empty text, and bytes that are not valid UTF-8 are read as GBK. Line endings stay as they are. A
// UTF-16 unit that cannot stand alone becomes the replacement character.
TEST(DecodeFileBytes, MarksBinaryUtf8AndGbk) {
  struct Case {
    std::string bytes;
    std::string text;
    std::string encoding;
  } cases[] = {
      {"", "", "utf-8"},
      {"\xEF\xBB\xBF"
       "abc",
       "abc", "utf-8-bom"},
      {std::string("\xFF\xFEh\0i\0", 6), "hi", "utf-16le"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi", "utf-16be"},
      {std::string("\xFF\xFE\xEF\xBB\xBFok", 7), "ok", "utf-16le"},
      {std::string("\xFF\xFE\x3D\xD8", 4), "\xEF\xBF\xBD", "utf-16le"},
      {std::string("ab\0cd", 5), "", "binary"},
      {"\xC4\xE3\xBA\xC3", "你好", "gbk"},
      {"plain\r\n", "plain\r\n", "utf-8"},
  };
  for (const auto& c : cases) {
    auto d = decode_file_bytes(c.bytes);
    EXPECT_EQ(d.encoding, c.encoding) << c.text;
    EXPECT_EQ(d.text, c.text) << c.encoding;
  }
  // A zero byte only after the probed start is text.
  std::string late(8192, 'a');
  late += std::string(1, '\0');
  EXPECT_EQ(decode_file_bytes(late).encoding, "utf-8");
}

class FileIo : public IdeFixture {};

// A binary file's content becomes a placeholder with its byte count, and its language is null even
// though .ts alone would give typescript.
TEST_F(FileIo, ReadAnswersTheRecordAndThePlaceholderForBinary) {
  put("bin.ts", std::string("0123\0"
                            "56789",
                            10));
  auto bin = read_file(dir() + "/bin.ts");
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(
      vv::json::to_text(*bin),
      R"({"path":")" + dir() +
          R"(/bin.ts","content":"[Binary file, 10 bytes]","encoding":"binary","is_binary":true,"size":10,"language":null})");
  put("a.rs", "fn main() {}\n");
  auto text = read_file(dir() + "/a.rs");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->content, "fn main() {}\n");
  EXPECT_EQ(text->language, "rust");

  // A missing path, a folder and a FIFO each fail with their own message; the folder's error
  // carries the operating system's text.
  auto missing = read_file(dir() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "File not found: " + dir() + "/none");
  auto folder = read_file(dir());
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().text().find("os error"), std::string::npos);
  // A pipe nobody writes to is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  auto pipe = read_file(dir() + "/pipe");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().text(), "Not a regular file");
}

TEST_F(FileIo, WriteMakesFoldersReplacesAtomicallyAndKeepsTheMode) {
  ASSERT_TRUE(write_file(dir() + "/a/b/c.txt", "first").has_value());
  EXPECT_EQ(read("a/b/c.txt"), "first");
  ::chmod((project_ / "a/b/c.txt").c_str(), 0750);
  // The second write must keep the 0750 mode set between writes, so replacing the file does not
  // reset permissions.
  ASSERT_TRUE(write_file(dir() + "/a/b/c.txt", "second").has_value());
  EXPECT_EQ(read("a/b/c.txt"), "second");
  struct stat st {};
  ASSERT_EQ(::stat((project_ / "a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(project_ / "a/b"), fs::directory_iterator()), 1);

  // A failed save keeps the old file: the folder cannot take the temporary file.
  ::chmod((project_ / "a/b").c_str(), 0500);
  // Runs only when the 0500 folder really refuses new files. Root ignores the mode, so the check
  // is skipped for root.
  if (::access((project_ / "a/b/x").c_str(), F_OK) != 0 && ::geteuid() != 0) {
    auto refused = write_file(dir() + "/a/b/c.txt", "third");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("Failed to write: "));
    EXPECT_EQ(read("a/b/c.txt"), "second");
  }
  ::chmod((project_ / "a/b").c_str(), 0700);

  // A save through a link replaces the file it leads to and keeps the link.
  fs::create_symlink("a/b/c.txt", project_ / "link.txt");
  // Writing through the symlink must change the target file while the link itself survives.
  ASSERT_TRUE(write_file(dir() + "/link.txt", "through").has_value());
  EXPECT_TRUE(fs::is_symlink(project_ / "link.txt"));
  EXPECT_EQ(read("a/b/c.txt"), "through");
}

TEST_F(FileIo, ActionsCreateDeleteRenameAndRefuseUnknown) {
  const std::string p = dir();
  // create_file makes missing parent folders. create_dir succeeds again on a folder that exists,
  // and rename creates the destination's parents.
  ASSERT_TRUE(file_action(p + "/x/y/new.txt", "create_file", std::nullopt).has_value());
  EXPECT_TRUE(fs::is_regular_file(project_ / "x/y/new.txt"));
  ASSERT_TRUE(file_action(p + "/made/deep", "create_dir", std::nullopt).has_value());
  ASSERT_TRUE(file_action(p + "/made/deep", "create_dir", std::nullopt).has_value());
  ASSERT_TRUE(file_action(p + "/x/y/new.txt", "rename", p + "/moved/to/n.txt").has_value());
  EXPECT_TRUE(fs::exists(project_ / "moved/to/n.txt"));

  put("keep/inside.txt", "k");
  fs::create_directory_symlink(project_ / "keep", project_ / "alias");
  // Deleting a link to a folder removes only the link; the folder it points at and its file
  // remain.
  ASSERT_TRUE(file_action(p + "/alias", "delete", std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "alias")));
  EXPECT_TRUE(fs::exists(project_ / "keep/inside.txt"));
  // Deleting a folder removes it together with its nested folder.
  ASSERT_TRUE(file_action(p + "/made", "delete", std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(project_ / "made"));

  struct Refusal {
    std::string path, action;
    std::optional<std::string> new_path;
    std::string starts;
  } refusals[] = {
      {p + "/gone", "delete", std::nullopt, "Failed to delete file: "},
      {p + "/keep", "rename", std::nullopt, "rename requires 'new_path' parameter"},
      {p + "/keep", "Delete", std::nullopt, "Unknown action: Delete"},
      {p + "/nothing", "rename", p + "/other", "Failed to rename: "},
  };
  // Action names are case-sensitive and rename needs new_path. A failure on a missing path starts
  // with an operation-specific prefix before the OS detail.
  for (const auto& r : refusals) {
    auto out = file_action(r.path, r.action, r.new_path);
    ASSERT_FALSE(out.has_value()) << r.action;
    EXPECT_TRUE(out.error().text().starts_with(r.starts)) << out.error().text();
  }
}

}  // namespace
}  // namespace vv::ide
