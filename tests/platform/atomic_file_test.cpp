#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::platform {
namespace {

namespace fs = std::filesystem;
using Step = AtomicWriteFailure::Step;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(ReplaceViaTemp, PutsTheWholeFileInPlaceWithItsMode) {
  test_support::TempProfile profile;
  const fs::path target = profile.root / "settings.json";
  const fs::path temp = profile.root / ".settings.tmp";
  struct Case {
    const char* what;
    std::function<void()> before;
    mode_t mode;
  };
  const std::vector<Case> cases{
      {"new file", [] {}, 0600},
      {"over an older file", [&] { test_support::write_file(target, "old text, longer"); }, 0644},
      // The link is replaced, its target left as it was.
      {"over a link",
       [&] {
         test_support::write_file(profile.root / "elsewhere", "kept");
         fs::create_symlink(profile.root / "elsewhere", target);
       },
       0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target);
    c.before();
    ASSERT_TRUE(replace_via_temp(temp, "new", target, c.mode));
    EXPECT_EQ(test_support::read_file(target), "new");
    EXPECT_EQ(mode_of(target), S_IFREG | c.mode);
    EXPECT_FALSE(fs::exists(temp));
  }
  EXPECT_EQ(test_support::read_file(profile.root / "elsewhere"), "kept");
}

TEST(ReplaceViaTemp, SaysWhichStepFailedAndLeavesTheTargetAsItWas) {
  test_support::TempProfile profile;
  const fs::path target = profile.root / "data.json";
  const fs::path temp = profile.root / ".data.tmp";
  struct Case {
    const char* what;
    std::function<void()> before;
    std::function<void()> after;
    fs::path temp;
    Step step;
    int error;
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const std::vector<Case> cases{
      {"no folder for the temporary file", [] {}, [] {}, profile.root / "missing" / "t",
       Step::kCreate, ENOENT},
      // A file size limit makes the write itself fail.
      {"write refused",
       [&] {
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit small = saved;
         small.rlim_cur = 2;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       [&] {
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
         ::signal(SIGXFSZ, SIG_DFL);
       },
       temp, Step::kWrite, EFBIG},
      {"a folder in the target's place",
       [&] {
         fs::remove(target);
         fs::create_directories(target / "inside");
       },
       [] {}, temp, Step::kRename, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!fs::is_directory(target)) test_support::write_file(target, "before");
    c.before();
    auto replaced = replace_via_temp(c.temp, "the new text", target);
    c.after();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, c.step);
    EXPECT_EQ(replaced.error().error_number, c.error);
    EXPECT_FALSE(fs::exists(c.temp));
    if (!fs::is_directory(target)) {
      EXPECT_EQ(test_support::read_file(target), "before");
    }
  }
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

}  // namespace
}  // namespace vv::platform
