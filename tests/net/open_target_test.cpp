// The guarded opener: which targets pass, in which form, and that the opener gets one argument.
#include "net/open_target.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/recording_opener.hpp"
#include "support/temp_profile.hpp"

namespace vv::net {
namespace {

namespace fs = std::filesystem;

class OpenTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(profile_.root);
    std::ofstream(dir_ / "note.txt") << "x";
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "note.txt", dir_ / "link");
  }
  test_support::TempProfile profile_;
  test_support::RecordingOpener opener_{profile_};
  fs::path dir_;
};

TEST_F(OpenTarget, RefusesWhatIsNoWebUrlOrExistingLocalFileOrFolder) {
  const std::string control = "Empty target or control character in open target";
  const std::string urls = "Only http/https URLs and existing local paths may be opened";
  const std::string device = "Network and device paths may not be opened";
  struct Case {
    std::string target;
    std::string want;  // the refusal, or "ok:" + the target handed on
  } cases[] = {
      {"", control},
      {"https://example.com/a\nb", control},
      {"https://example.com/a\tb", control},
      {"https://example.com/\x7f", control},
      {"https://example.com/\xc2\x85", control},
      {"https://example.com/docs?q=1", "ok:https://example.com/docs?q=1"},
      {"HTTPS://example.com", "ok:https://example.com/"},
      {"http://127.0.0.1:8080/x", "ok:http://127.0.0.1:8080/x"},
      // Addresses every browser reads, by the URL Standard.
      {"https://example.com/a b", "ok:https://example.com/a%20b"},
      {"https:example.com", "ok:https://example.com/"},
      {"https://例子.测试/路径", "ok:https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84"},
      {"https://exa mple.com/", "Invalid URL"},
      {"https://", "Invalid URL"},
      {"https://user:secret@example.com/", urls},
      {"https://user@example.com/", urls},
      {"file:///etc/passwd", urls},
      {"ftp://example.com/f", urls},
      {"mailto:someone@example.com", urls},
      {"javascript:alert(1)", urls},
      {"JavaScript://example.com/%0aalert(1)", urls},
      {"://example.com", "Invalid URL"},
      {"1a://x", "Invalid URL"},
      {"//server/share/file", device},
      {"\\\\server\\share", device},
      {"/\\server\\share", device},
      {"/dev/null", device},
      {"C:\\nothing-here", "Invalid local path: No such file or directory"},
      {(dir_ / "missing.txt").string(), "Invalid local path: No such file or directory"},
      {(dir_ / "pipe").string(), "Only local files and directories may be opened"},
      {(dir_ / "note.txt").string(), "ok:" + (dir_ / "note.txt").string()},
      {(dir_ / "link").string(), "ok:" + (dir_ / "note.txt").string()},
      {dir_.string() + "/./", "ok:" + dir_.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = checked_open_target(c.target);
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want.substr(3));
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST_F(OpenTarget, ARelativePathIsResolvedAgainstTheCurrentFolder) {
  const auto before = fs::current_path();
  fs::current_path(dir_);
  auto r = checked_open_target("note.txt");
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (dir_ / "note.txt").string());
}

TEST_F(OpenTarget, TheOpenerGetsTheCheckedTargetAsItsOnlyArgument) {
  const std::string odd = (dir_ / "--help 'quoted' `x`.txt").string();
  std::ofstream(odd) << "x";
  ASSERT_TRUE(open_local_target(odd));
  ASSERT_TRUE(open_local_target((dir_ / "link").string()));
  ASSERT_FALSE(open_local_target("javascript:alert(1)"));
  EXPECT_EQ(opener_.calls(),
            (std::vector<std::vector<std::string>>{{odd}, {(dir_ / "note.txt").string()}}));
}

}  // namespace
}  // namespace vv::net
