// open_path: which targets may be opened, and what the desktop's opener is handed.
#include "desktop/open_target.hpp"

#include <sys/stat.h>

#include <fstream>

#include "desktop/desktop_fixture.hpp"
#include "support/recording_opener.hpp"

namespace vv::desktop::testing {
namespace {

namespace fs = std::filesystem;

class OpenPath : public DesktopFixture {
 protected:
  void SetUp() override {
    // dir_ is the profile root in canonical form, and note.txt gives the tests an existing file to
    // open.
    dir_ = fs::canonical(profile_.root);
    std::ofstream(dir_ / "note.txt") << "x";
  }
  fs::path dir_;
  // The recorder keeps each opener invocation's argument list, which calls() returns.
  test_support::RecordingOpener opener_{profile_};
};

TEST_F(OpenPath, AnAcceptedTargetIsHandedToTheOpenerAsItsOneArgumentAndARefusedOneIsNot) {
  // An empty target and a javascript: URL are both refused before the opener is invoked.
  EXPECT_EQ(err("open_path", {{"path", ""}}), "Empty target or control character in open target");
  EXPECT_EQ(err("open_path", {{"path", "javascript:alert(1)"}}),
            "Only http/https URLs and existing local paths may be opened");
  EXPECT_TRUE(opener_.calls().empty());

  // The space, the semicolon and $(touch x) must reach the opener as part of one argument. No file
  // named x may appear afterwards.
  const std::string spaced = (dir_ / "a b; $(touch x).txt").string();
  std::ofstream(spaced) << "x";
  // The overlay window may open paths too.
  EXPECT_EQ(ok("open_path", {{"path", spaced}}, "overlay"), nullptr);
  EXPECT_EQ(ok("open_path", {{"path", "https://example.com/docs?q=1&r=2"}}), nullptr);
  EXPECT_EQ(opener_.calls(), (std::vector<std::vector<std::string>>{
                                 {spaced}, {"https://example.com/docs?q=1&r=2"}}));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  // A successful open emits no events.
  EXPECT_TRUE(events().empty());
}

TEST_F(OpenPath, AFailingOpenerAnswersItsExitCode) {
  opener_.exit_with(3);
  // The opener's exit code 3 appears inside the error text.
  EXPECT_EQ(err("open_path", {{"path", (dir_ / "note.txt").string()}}),
            "Linux failed to open target (xdg-open: 3)");
}

}  // namespace
}  // namespace vv::desktop::testing
