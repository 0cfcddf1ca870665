// open_path: which targets may be opened, and the open event an accepted one becomes.
#include "desktop/open_target.hpp"

#include <sys/stat.h>

#include <fstream>

#include "desktop/desktop_fixture.hpp"

namespace vv::desktop::testing {
namespace {

namespace fs = std::filesystem;

class OpenPath : public DesktopFixture {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(profile_.root);
    std::ofstream(dir_ / "note.txt") << "x";
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "note.txt", dir_ / "link");
  }
  fs::path dir_;
};

TEST_F(OpenPath, RefusesWhatIsNoWebUrlOrExistingLocalFileOrFolder) {
  const std::string urls = "Only http/https URLs and existing local paths may be opened";
  const std::string device = "Network and device paths may not be opened";
  struct Case {
    std::string target;
    std::string want;  // the refusal, or "ok:" + the target handed on
  } cases[] = {
      {"", "Empty target or control character in open target"},
      {"https://example.com/a\nb", "Empty target or control character in open target"},
      {"https://example.com/\xc2\x85", "Empty target or control character in open target"},
      {"https://example.com/docs?q=1", "ok:https://example.com/docs?q=1"},
      {"HTTP://Example.com", "ok:HTTP://Example.com"},
      {"https://", urls},
      {"file:///etc/passwd", urls},
      {"mailto:someone@example.com", urls},
      {"javascript:alert(1)", urls},
      {"//server/share/file", device},
      {"\\\\server\\share", device},
      {"/dev/null", device},
      {(dir_ / "missing.txt").string(), urls},
      {(dir_ / "pipe").string(), "Only local files and directories may be opened"},
      {(dir_ / "note.txt").string(), "ok:" + (dir_ / "note.txt").string()},
      {(dir_ / "link").string(), "ok:" + (dir_ / "note.txt").string()},
      {dir_.string() + "/./", "ok:" + dir_.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = checked_open_target(c.target);
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want.substr(3));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST_F(OpenPath, AnAcceptedTargetBecomesTheOpenEventAndARefusedOneEmitsNothing) {
  EXPECT_EQ(err("open_path", {{"path", ""}}), "Empty target or control character in open target");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(ok("open_path", {{"path", (dir_ / "note.txt").string()}}, "overlay"), nullptr);
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "shell://open");
  EXPECT_EQ(seen[0].second,
            (nlohmann::json{{"window", "overlay"}, {"target", (dir_ / "note.txt").string()}}));
}

}  // namespace
}  // namespace vv::desktop::testing
