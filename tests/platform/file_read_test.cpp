/*
 * Checks read_file against a table of path kinds, each built fresh in its own numbered folder
 * under a temporary profile, then checks a file with no read permission and a /proc file. Each row
 * either expects the exact bytes back, including an embedded NUL and a high byte, or an error
 * whose errno code and text are both compared. The text carries an "(os error N)" suffix for
 * system errors but not for the size cap or the refused pipe.
 */
#include "platform/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "platform/unique_fd.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::platform {
namespace {

namespace fs = std::filesystem;

// One row of the table: make builds whatever should sit at the path, cap is the size limit passed
// to read_file, and text is either the expected content or the expected error text, depending on
// code.
struct Case {
  const char* what;
  std::function<void(const fs::path&)> make;
  std::size_t cap;
  int code;  // 0: read
  std::string text;
};

TEST(ReadFile, GivesBytesOrAnErrorValueForEveryKindOfPath) {
  test_support::TempProfile profile;
  // Four bytes with an embedded NUL and a byte above 0x7f, so a read that stopped at NUL would
  // fail the compare; the length 4 is also what the at-the-cap and over-the-cap rows rely on.
  const auto bytes = std::string("a\0b\xff", 4);
  const std::vector<Case> cases{
      {"file", [&](const fs::path& p) { test_support::write_file(p, bytes); }, kNoSizeCap, 0,
       bytes},
      {"empty", [](const fs::path& p) { test_support::write_file(p, ""); }, kNoSizeCap, 0, ""},
      {"at the cap", [&](const fs::path& p) { test_support::write_file(p, bytes); }, 4, 0, bytes},
      {"over the cap", [&](const fs::path& p) { test_support::write_file(p, bytes); }, 3, EFBIG,
       "File is larger than 3 bytes"},
      {"link to a file",
       [&](const fs::path& p) {
         // The link's target sits next to it in the same folder, so following the link reaches a
         // regular file holding the test bytes.
         test_support::write_file(p.string() + ".target", bytes);
         fs::create_symlink(p.string() + ".target", p);
       },
       kNoSizeCap, 0, bytes},
      {"missing", [](const fs::path&) {}, kNoSizeCap, ENOENT,
       "No such file or directory (os error 2)"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, kNoSizeCap, EISDIR,
       "Is a directory (os error 21)"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); },
       kNoSizeCap, ENOENT, "No such file or directory (os error 2)"},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p, p); }, kNoSizeCap, ELOOP,
       "Too many levels of symbolic links (os error 40)"},
      {"under a file",
       [](const fs::path& p) {
         // The sub folder made by the loop is empty, so remove deletes it and a plain file takes
         // its name; opening f then meets a file where a folder is expected.
         fs::remove(p.parent_path());
         test_support::write_file(p.parent_path(), "x");
       },
       kNoSizeCap, ENOTDIR, "Not a directory (os error 20)"},
      // A pipe with no writer: refused at once instead of waiting for one.
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, kNoSizeCap,
       EINVAL, "Not a regular file"},
      {"socket",
       [](const fs::path& p) {
         // Binding a Unix socket leaves a socket node at the path, and that node stays in the file
         // system after the socket itself is closed; that node is what read_file then meets.
         UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path is a fixed array, so the length check leaves room for the terminating NUL that
         // strcpy writes.
         ASSERT_LT(p.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       kNoSizeCap, ENXIO, "No such device or address (os error 6)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder named by its index, so rows cannot disturb one another's
    // paths.
    const fs::path dir = profile.root / std::to_string(n++);
    // The file sits one folder down, so that a case can put a file in that folder's place.
    const fs::path path = dir / "sub" / "f";
    fs::create_directories(path.parent_path());
    c.make(path);
    auto got = read_file(path, c.cap);
    if (c.code == 0) {
      // ASSERT ends the whole test at the first failing row, naming the case and printing the
      // error text.
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(*got, c.text) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().code, c.code) << c.what;
      EXPECT_EQ(got.error().text(), c.text) << c.what;
    }
  }
}

TEST(ReadFile, AFileWithoutReadPermissionGivesItsError) {
  // Root is not bound by file mode bits, so EACCES cannot happen and the test is skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  test_support::TempProfile profile;
  const auto path = profile.root / "locked";
  test_support::write_file(path, "secret");
  ::chmod(path.c_str(), 0);
  auto got = read_file(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, EACCES);
  // Checks the reason field, which holds the message without the os error suffix that the table's
  // text() values carry.
  EXPECT_EQ(got.error().reason, "Permission denied");
}

TEST(ReadFile, ReadsFilesThatReportNoSize) {
  // Files of /proc say size 0 and still have content.
  auto got = read_file("/proc/self/status");
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("Pid:"), std::string::npos);
  // With a cap of 8 bytes the status file, longer than that, must fail with EFBIG even though its
  // reported size is 0, so the cap applies to what is actually read.
  auto capped = read_file("/proc/self/status", 8);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code, EFBIG);
}

}  // namespace
}  // namespace vv::platform
