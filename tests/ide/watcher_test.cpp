/*
 * Tests the folder watcher: how a changed path is turned into the text it reports relative to the
 * folder, and which paths are left out. The fixture starts watchers in a WatcherRegistry that
 * reports into a RecordingSink. It then writes, renames and removes files below the project
 * folder, and checks the events recorded there. Each check first calls settle() on a file written
 * last, so the events before it have arrived. The registry holds one watcher per folder spelling,
 * and stopping a folder removes its entry.
 */
#include "ide/watcher.hpp"

#include <gtest/gtest.h>

#include "ide/ide_fixture.hpp"
#include "ide/recording_sink.hpp"

namespace vv::ide {
namespace {

using testing::IdeFixture;
using testing::RecordingSink;
namespace fs = std::filesystem;

// Only a .git component is dropped, so ".github" is kept. node_modules is dropped only below the
// top level, and .zir-worktrees is dropped at any depth. A path outside the folder, such as "/pq"
// against "/p", comes back unchanged, and a backslash stays a literal character.
TEST(WatchedPathText, StripsTheFolderAndLeavesOutGitAndNestedDependencies) {
  struct Case {
    std::string folder, changed;
    std::optional<std::string> text;
  } cases[] = {
      {"/p", "/p/src/main.ts", "src/main.ts"},
      {"/p/", "/p/a.txt", "a.txt"},
      {"/p", "/p/.git/index", std::nullopt},
      {"/p", "/p/.git", std::nullopt},
      {"/p", "/p/.github/x", ".github/x"},
      {"/p", "/p/packages/a/node_modules/x/index.js", std::nullopt},
      {"/p", "/p/node_modules/x/index.js", "node_modules/x/index.js"},
      {"/p", "/p/w/.zir-worktrees/b/f", std::nullopt},
      {"/p", "/pq/a.txt", "/pq/a.txt"},
      {"/p", "/p/back\\slash.txt", "back\\slash.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(watched_path_text(c.folder, c.changed), c.text) << c.changed;
}

class Watcher : public IdeFixture {
 protected:
  // Empties the registry in the destructor body, while sink_ and registry_ still exist, so no
  // watcher entry is left when the members are destroyed.
  ~Watcher() override { registry_.watchers.lock_blocking()->clear(); }
  // Waits for the event of `path`, written last, so that every earlier change was handled.
  bool settle(const std::string& path) {
    put(path, "m");
    // The predicate scans every event recorded so far for a payload path equal to the relative
    // path just written.
    return sink_.wait_for([&](const auto& events) {
      for (const auto& e : events) {
        if (e.payload["path"] == path) return true;
      }
      return false;
    });
  }
  // Checks that every recorded event has the file-changed name and this project folder, and turns
  // it into "kind path" text such as "created new/f.txt".
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& e : sink_.events()) {
      EXPECT_EQ(e.name, kFileChangedEvent);
      EXPECT_EQ(e.payload["project_dir"], dir());
      out.push_back(e.payload["kind"].get<std::string>() + " " +
                    e.payload["path"].get<std::string>());
    }
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  RecordingSink sink_;
  WatcherRegistry registry_;
};

TEST_F(Watcher, ReportsChangesBelowTheFolderIncludingNewFolders) {
  put("a.txt", "1");
  fs::create_directories(project_ / ".git");
  fs::create_directories(project_ / "web/node_modules/x");
  ASSERT_TRUE(run(start_watcher(sink_, registry_, dir())).has_value());
  // A second start for the same folder still succeeds but adds no watcher.
  ASSERT_TRUE(run(start_watcher(sink_, registry_, dir())).has_value());
  EXPECT_EQ(registry_.watchers.lock_blocking()->size(), 1u);

  put("a.txt", "2");
  fs::rename(project_ / "a.txt", project_ / "b.txt");
  put(".git/index", "i");
  put("web/node_modules/x/i.js", "i");
  put("node_modules/top.js", "t");
  // The folder is created before the settle so that the file written into it shows whether a new
  // folder is watched as soon as it appears.
  fs::create_directories(project_ / "new/deeper");
  ASSERT_TRUE(settle("new/f.txt")) << ::testing::PrintToString(seen());
  put("new/deeper/g.txt", "g");
  fs::remove(project_ / "b.txt");
  ASSERT_TRUE(settle("end.txt"));

  const auto events = seen();
  for (const char* want :
       {"modified a.txt", "modified b.txt", "created new", "created new/f.txt",
        "created node_modules/top.js", "created new/deeper/g.txt", "deleted b.txt"}) {
    EXPECT_TRUE(has(events, want)) << want;
  }
  for (const auto& e : events) {
    EXPECT_EQ(e.find(".git"), std::string::npos) << e;
    EXPECT_EQ(e.find("web/node_modules"), std::string::npos) << e;
  }
  // Not doubled by the second start.
  EXPECT_EQ(std::count(events.begin(), events.end(), "deleted b.txt"), 1);

  ASSERT_TRUE(run(stop_watcher(registry_, dir())).has_value());
  EXPECT_TRUE(registry_.watchers.lock_blocking()->empty());
  // Stopping a folder that was never watched still counts as success.
  EXPECT_TRUE(run(stop_watcher(registry_, dir() + "/never")).has_value());
}

TEST_F(Watcher, TwoSpellingsAreTwoWatchersAndMissingFoldersAreRefused) {
  ASSERT_TRUE(run(start_watcher(sink_, registry_, dir())).has_value());
  // The trailing slash gives a different key, so the registry holds two entries for one folder.
  ASSERT_TRUE(run(start_watcher(sink_, registry_, dir() + "/")).has_value());
  EXPECT_EQ(registry_.watchers.lock_blocking()->size(), 2u);
  auto missing = run(start_watcher(sink_, registry_, dir() + "/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Directory not found: " + dir() + "/none");
  // The refused start leaves the registry as it was.
  EXPECT_EQ(registry_.watchers.lock_blocking()->size(), 2u);
}

}  // namespace
}  // namespace vv::ide
