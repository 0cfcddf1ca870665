/*
 * Checks open_beneath, which opens a path relative to a folder descriptor without following
 * symbolic links or leaving that folder, both in its default form and through its
 * component-by-component walk. A parameterised fixture builds a small tree with links that lead
 * out of it, and the same cases run against each form; failures arrive as errno values in
 * std::expected. A last test opens beneath a folder named by a path, where that starting path may
 * itself pass through a link.
 */
#include "platform/open_beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/fd_io.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::platform {
namespace {

namespace fs = std::filesystem;

using Opener = std::function<std::expected<UniqueFd, int>(int, const fs::path&, int)>;

// A folder "root" with "docs/notes.txt", and "secret/notes.txt" beside it; links inside root
// lead out to secret.
class OpenBeneath : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = profile_.root / "root";
    fs::create_directories(root_ / "docs");
    fs::create_directories(profile_.root / "secret");
    test_support::write_file(root_ / "docs" / "notes.txt", "inside");
    test_support::write_file(profile_.root / "secret" / "notes.txt", "secret");
    fs::create_directory_symlink(profile_.root / "secret", root_ / "away");
    fs::create_symlink(profile_.root / "secret" / "notes.txt", root_ / "docs" / "link.txt");
    fs::create_symlink("notes.txt", root_ / "docs" / "near.txt");
    // O_PATH opens the folder only as an anchor for later relative look-ups; nothing is read
    // through this descriptor.
    root_fd_ = UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd_);
  }
  // openat2 where the kernel has it, or the walk alone.
  std::expected<UniqueFd, int> open(const fs::path& relative) {
    // The parameter true forces the walk even where openat2 exists, so both code paths are covered
    // on kernels that have it.
    if (GetParam()) return open_beneath_by_walk(root_fd_.get(), relative, O_RDONLY);
    return open_beneath(root_fd_.get(), relative, O_RDONLY);
  }
  static std::string content(const UniqueFd& fd) {
    // 64 bytes is more than any file content here; read_fd reports how many bytes it filled and
    // the substring drops the NUL padding, while a failed read yields a value no test expects.
    std::string buffer(64, '\0');
    auto got = read_fd(fd.get(), buffer);
    return got ? buffer.substr(0, *got) : "unreadable";
  }

  test_support::TempProfile profile_;
  fs::path root_;
  UniqueFd root_fd_;
};

TEST_P(OpenBeneath, OpensPlainPathsAndRefusesLinksAndEscapes) {
  auto plain = open("docs/notes.txt");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(content(*plain), "inside");
  // A leading dot and a doubled slash must resolve to the same file, not be treated as an escape
  // or an empty component.
  auto dotted = open("./docs//notes.txt");
  ASSERT_TRUE(dotted) << dotted.error();
  EXPECT_EQ(content(*dotted), "inside");

  struct Case {
    const char* relative;
    int error;
  };
  for (const Case& c : {
           // Every link is refused with ELOOP wherever it sits, even a relative one whose target
           // stays inside root; climbing above root with .. gives EXDEV instead.
           Case{"away/notes.txt", ELOOP},       // a folder that is a link
           Case{"docs/link.txt", ELOOP},        // a last component that is a link
           Case{"docs/near.txt", ELOOP},        // even one that stays inside
           Case{"../secret/notes.txt", EXDEV},  // climbing out
           Case{"docs/notes.txt/x", ENOTDIR},   // a file as a folder
           Case{"docs/missing.txt", ENOENT},
       }) {
    auto opened = open(c.relative);
    ASSERT_FALSE(opened) << c.relative;
    EXPECT_EQ(opened.error(), c.error) << c.relative;
  }
  // An absolute path is refused with EXDEV just like .., since it does not start from the root
  // descriptor.
  auto absolute = open((profile_.root / "secret" / "notes.txt").string());
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error(), EXDEV);
}

// After a first successful open, docs is renamed and replaced by a link to the outside folder
// while the root descriptor stays open; the same relative path must now fail with ELOOP rather
// than reach the outside file.
TEST_P(OpenBeneath, AFolderSwappedForALinkAfterACheckLeadsNowhere) {
  ASSERT_TRUE(open("docs/notes.txt"));
  fs::rename(root_ / "docs", root_ / "docs-old");
  fs::create_directory_symlink(profile_.root / "secret", root_ / "docs");
  auto swapped = open("docs/notes.txt");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), ELOOP);
}

// false runs open_beneath and true runs the walk; the naming lambda labels each instance to match.
INSTANTIATE_TEST_SUITE_P(Kernel, OpenBeneath, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST(OpenBeneathPath, StartsFromTheFolderAtAPathEvenThroughALink) {
  test_support::TempProfile profile;
  fs::create_directories(profile.root / "real" / "a");
  test_support::write_file(profile.root / "real" / "a" / "f.txt", "f");
  fs::create_directory_symlink(profile.root / "real", profile.root / "alias");
  // The starting path alias is a link to real and is followed here; only the relative part is held
  // beneath that folder.
  EXPECT_TRUE(open_beneath(profile.root / "alias", "a/f.txt", O_RDONLY));
  // A starting folder that does not exist gives ENOENT.
  auto missing = open_beneath(profile.root / "none", "a/f.txt", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace vv::platform
