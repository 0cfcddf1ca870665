// The look-ups of files shipped beside the program and of the installed browser, against
// real folders and PATH lists in a temporary profile.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/browser_lookup.hpp"
#include "platform/folders.hpp"
#include "support/temp_profile.hpp"

namespace vv::platform {
namespace {

namespace fs = std::filesystem;

// Writes a one-line shell script, creating any missing parent folders first, then sets its
// permissions to exactly `perms`. The default, owner_read, leaves the file unrunnable, which is
// how the browser cases make a file that may not be run.
void write_file(const fs::path& path, fs::perms perms = fs::perms::owner_read) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

TEST(ShippedResource, FirstRegularFileAmongTheProgramsFolders) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under the profile root
    std::string program;             // under the profile root
    std::optional<std::string> found;
  };
  // Each case lists the files to create and the program's path, both under the profile root, with
  // the expected match for x/y.js or none. For app/prog, app/resources wins over app. For a
  // program in B/Contents/MacOS, Contents/Resources/resources wins over Contents/Resources. A
  // Resources folder beside MacOS is not used when the parent folder is not Contents.
  const Case cases[] = {
      {"resources folder first",
       {"app/resources/x/y.js", "app/x/y.js"},
       "app/prog",
       "app/resources/x/y.js"},
      {"then the program folder", {"app/x/y.js"}, "app/prog", "app/x/y.js"},
      {"a folder is not a file", {"app/resources/x/y.js/inner"}, "app/prog", std::nullopt},
      {"bundle resources/resources",
       {"B/Contents/Resources/resources/x/y.js", "B/Contents/Resources/x/y.js"},
       "B/Contents/MacOS/prog",
       "B/Contents/Resources/resources/x/y.js"},
      {"bundle Resources",
       {"B/Contents/Resources/x/y.js"},
       "B/Contents/MacOS/prog",
       "B/Contents/Resources/x/y.js"},
      {"no bundle without Contents",
       {"B/Other/Resources/x/y.js"},
       "B/Other/MacOS/prog",
       std::nullopt},
      {"nothing shipped", {}, "app/prog", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh profile per case, so files left by an earlier case cannot answer a later one.
    test_support::TempProfile profile;
    for (const auto& f : c.files) write_file(profile.root / f);
    auto found = find_shipped_resource(profile.root / c.program, fs::path("x") / "y.js");
    std::optional<fs::path> want;
    // `want` stays empty when no match is expected, so the same comparison also checks that
    // nothing is found.
    if (c.found) want = profile.root / *c.found;
    EXPECT_EQ(found, want) << c.name;
  }
}

TEST(ShippedResource, AProgramWithoutFolderLooksInTheWorkingFolder) {
  // A bare name has no folder of its own, and this file name does not exist in the working folder,
  // so nothing is found.
  EXPECT_FALSE(find_shipped_resource("prog", "no-such-shipped-file.js"));
  auto self = running_program();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::is_regular_file(*self));
}

TEST(BrowserLookup, EdgeThenChromeThenChromiumExecutablesOnPath) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;  // executable files in the PATH folder
    std::vector<std::string> plain;     // files that may not be run
    std::optional<std::string> program;
    std::string id;
    std::string label;
  };
  // The cases fix the order: an Edge name beats a Chrome name, and a Chrome name beats a Chromium
  // name, whatever order the files are made in. A file that may not be run is skipped even when
  // its name would rank first.
  const Case cases[] = {
      {"edge before chrome",
       {"google-chrome", "microsoft-edge-stable"},
       {},
       "microsoft-edge-stable",
       "msedge",
       "Microsoft Edge"},
      {"chrome before chromium",
       {"chromium", "google-chrome-stable"},
       {},
       "google-chrome-stable",
       "chrome",
       "Google Chrome"},
      {"chromium last", {"chromium-browser"}, {}, "chromium-browser", "chromium", "Chromium"},
      {"a file that may not be run is skipped",
       {"chromium"},
       {"microsoft-edge"},
       "chromium",
       "chromium",
       "Chromium"},
      {"none on the PATH", {}, {"google-chrome"}, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    test_support::TempProfile profile;
    const fs::path bin = profile.root / "bin";
    fs::create_directories(bin);
    for (const auto& p : c.programs) write_file(bin / p, fs::perms::owner_all);
    for (const auto& p : c.plain) write_file(bin / p);
    // An empty element and a missing folder come first; both are passed over.
    std::string path_value = ":";
    path_value += (profile.root / "empty").string();
    path_value += ':';
    // The value ends up as ":<root>/empty:<root>/bin", so the bin folder is reached only after the
    // lookup has passed over the other two elements.
    path_value += bin.string();
    auto found = find_browser_executable(path_value);
    if (!c.program) {
      // Only a browser installed on this machine's own folders may answer.
      EXPECT_TRUE(!found || found->path.parent_path() != bin) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    // The whole record is compared; for example, microsoft-edge-stable must come back with id
    // "msedge" and label "Microsoft Edge".
    EXPECT_EQ(*found, (BrowserExecutable{bin / *c.program, c.id, c.label})) << c.name;
  }
}

}  // namespace
}  // namespace vv::platform
