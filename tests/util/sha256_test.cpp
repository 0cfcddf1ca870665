/*
 * Tests the SHA-256 helpers: sha256_hex digests a string, and sha256_of_fd digests whatever is
 * left of a descriptor from its current offset, leaving the offset at the end. sha256_of_fd also
 * asks an optional callback before each block and gives ECANCELED once it returns false.
 * sha256_of_file refuses a symbolic link with ELOOP. Failures come back as errno values in
 * std::unexpected. The fixture writes files under a temporary profile and closes every descriptor
 * it opened when the test ends.
 */
#include "util/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Collects each descriptor opened by open_read in fds_ so that the destructor can close them all.
class Sha256File : public testing::Test {
 protected:
  fs::path file(const std::string& name, std::string_view bytes) {
    const fs::path p = profile_.root / name;
    test_support::write_file(p, bytes);
    return p;
  }
  int open_read(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  ~Sha256File() override {
    for (int fd : fds_) ::close(fd);
  }

  test_support::TempProfile profile_;
  std::vector<int> fds_;
};

TEST_F(Sha256File, DigestsWhatIsLeftOfADescriptor) {
  EXPECT_EQ(sha256_hex(""), kEmpty);
  EXPECT_EQ(sha256_hex("abc"), kAbc);

  EXPECT_EQ(sha256_of_fd(open_read(file("empty", ""))), kEmpty);
  EXPECT_EQ(sha256_of_fd(open_read(file("abc", "abc"))), kAbc);

  // From the offset on, and over more than one read block.
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  const int fd = open_read(file("big", "xyz" + big));
  // Skipping the "xyz" prefix makes the digest equal to that of big alone.
  ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
  EXPECT_EQ(sha256_of_fd(fd), sha256_hex(big));
  // The first call has already read to the end, so a second call reads nothing.
  EXPECT_EQ(sha256_of_fd(fd), kEmpty) << "the offset is left at the end";

  EXPECT_EQ(sha256_of_fd(-1), std::unexpected(EBADF));
}

TEST_F(Sha256File, StopsWhenAskedBetweenBlocks) {
  const int fd = open_read(file("big", std::string(200'000, 'a')));
  int asked = 0;
  // The first call gives 1 < 2, which is true, and the second gives 2 < 2, which is false, so the
  // digest stops before the second block.
  const auto stopped = sha256_of_fd(fd, [&] { return ++asked < 2; });
  EXPECT_EQ(stopped, std::unexpected(ECANCELED));
  EXPECT_EQ(asked, 2) << "asked before each block, and stopped at the second";
}

TEST_F(Sha256File, DigestsAFileByPathWithoutFollowingALink) {
  const fs::path abc = file("abc", "abc");
  EXPECT_EQ(sha256_of_file(abc), kAbc);
  const fs::path link = profile_.root / "link";
  fs::create_symlink(abc, link);
  // Refused even though the link points to a readable file.
  EXPECT_EQ(sha256_of_file(link), std::unexpected(ELOOP));
  EXPECT_EQ(sha256_of_file(profile_.root / "missing"), std::unexpected(ENOENT));
}

}  // namespace
}  // namespace vv
