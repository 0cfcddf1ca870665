/*
 * Tests list_files over a project folder that IdeFixture makes under a throw-away profile, along
 * with the gitignore helpers and local_time_text. The FileTree fixture calls list_files with no
 * depth limit by default and flattens the returned tree into a pre-order list of paths, so one
 * vector comparison checks a whole listing. The cases cover fixed skipped names, .gitignore rules,
 * depth limits, sort order, symlinks, error text and the time format.
 */
#include "ide/file_tree.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "ide/ide_fixture.hpp"
#include "util/json/record.hpp"

namespace vv::ide {
namespace {

using testing::IdeFixture;
namespace fs = std::filesystem;

class FileTree : public IdeFixture {
 protected:
  // A failed listing fails the test with its error text but still returns an empty vector, so the
  // checks after it run instead of throwing.
  std::vector<FileTreeNode> list(std::optional<std::uint64_t> depth = std::nullopt) {
    auto r = list_files(dir(), depth);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or(std::vector<FileTreeNode>{});
  }
  // Pre-order: each node's path comes before its children's, e.g. logs{logs/keep.txt}, src gives
  // logs, logs/keep.txt, src.
  static std::vector<std::string> paths(const std::vector<FileTreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) {
      out.push_back(n.path);
      if (n.children) {
        for (auto& p : paths(*n.children)) out.push_back(p);
      }
    }
    return out;
  }
};

TEST(GitignoreRules, LinesAndMatchingFollowTheSimpleRules) {
  EXPECT_TRUE(gitignore_line_is_rule("*.log"));
  // Only a line whose first character is # is a comment, so a leading space keeps " #x" a rule; a
  // line of blanks is no rule.
  EXPECT_TRUE(gitignore_line_is_rule(" #x"));
  EXPECT_FALSE(gitignore_line_is_rule("#x"));
  EXPECT_FALSE(gitignore_line_is_rule("   "));
  struct Case {
    std::string_view rule, name, full;
    bool hidden;
  } cases[] = {
      {"*.log", "a.log", "/p/logs/a.log", true},
      {"*.log", "logs", "/p/logs", false},
      {"/build", "build", "/p/x/build", true},
      {"/build", "rebuild.cmd", "/p/rebuild.cmd", true},
      {"out/", "out", "/p/out", true},
      {"out/", "output", "/p/output", false},
      {"!keep.txt", "keep.txt", "/p/keep.txt", false},
      {"*", "anything", "/p/anything", true},
      {"/", "a", "/p/a", true},
      {"proj", "a.txt", "/work/proj/a.txt", true},
      {"docs\\api", "api", "/p/docs/api", false},
  };
  // Per the table, "/build" also hides "rebuild.cmd", "proj" hides a file through a folder in its
  // full path, and a backslash rule or a "!" rule hides nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(ignore_rule_matches(c.rule, c.name, c.full), c.hidden)
        << c.rule << " / " << c.name << " / " << c.full;
  }
}

TEST_F(FileTree, DepthSkipsAndIgnoreRules) {
  put("a.log", "x");
  put("logs/b.log", "x");
  put("logs/keep.txt", "x");
  put("rebuild.cmd", "x");
  put("tools/builder/x.js", "x");
  put("out/o.txt", "x");
  put("src/deep/er/f.ts", "x");
  // The file mixes \n and \r\n endings and a comment line; the listing below shows the CRLF line
  // "out/" still hides the out folder.
  put(".gitignore", "*.log\n/build\nout/\r\n#comment\n");
  // No .gitignore rule names these, yet none of them shows in the listing.
  for (const char* skipped :
       {"node_modules/m.js", ".git/HEAD", "dist/d.js", "target/t", ".DS_Store"})
    put(skipped, "x");

  // Folders (logs, src, tools) come before the only remaining top-level file; both .log files are
  // gone, and rebuild.cmd is hidden by "/build" as in the rule table.
  EXPECT_EQ(paths(list()),
            (std::vector<std::string>{"logs", "logs/keep.txt", "src", "src/deep", "src/deep/er",
                                      "src/deep/er/f.ts", "tools", ".gitignore"}));
  // Depth 0 gives no entries at all; depth 1 gives the four top-level entries, with each folder's
  // children present but empty and its size 0.
  EXPECT_TRUE(list(0).empty());
  auto one = list(1);
  ASSERT_EQ(one.size(), 4u);
  for (const auto& n : one) {
    if (n.is_dir) {
      ASSERT_TRUE(n.children.has_value());
      EXPECT_TRUE(n.children->empty());
      EXPECT_EQ(n.size, 0u);
    } else {
      EXPECT_FALSE(n.children.has_value());
    }
  }
  EXPECT_EQ(paths(list(3)).back(), ".gitignore");
  // At depth 3 the folder src/deep/er is still listed but f.ts is not, so the full listing's 8
  // paths drop to 7.
  EXPECT_EQ(paths(list(3)).size(), 7u);  // src/deep/er is listed empty at level 3
}

// A .gitignore that cannot be read gives no rules; the listing goes on.
TEST_F(FileTree, AGitignoreThatCannotBeReadHidesNothing) {
  put("a.log", "x");
  // Here .gitignore is a folder, so reading it as a file fails, and a.log stays listed.
  put(".gitignore/inner", "*.log\n");
  EXPECT_EQ(paths(list()), (std::vector<std::string>{".gitignore", ".gitignore/inner", "a.log"}));
}

TEST_F(FileTree, SortsFoldersFirstThenByLowerCaseName) {
  put("b.txt", "");
  put("A/x", "");
  put("a.txt", "");
  put("Z/x", "");
  put("README", "");
  auto nodes = list(1);
  std::vector<std::string> names;
  for (auto& n : nodes) names.push_back(n.name);
  // Folders come first, then names compare lower-cased: "A" before "Z", and "README" ("readme")
  // after "b.txt".
  EXPECT_EQ(names, (std::vector<std::string>{"A", "Z", "a.txt", "b.txt", "README"}));
}

TEST_F(FileTree, LinksAreListedNotEnteredAndTimesCarryAnOffset) {
  put("real/inner.txt", "12345");
  // The symlink points outside the project; it is listed as a leaf with is_dir false and no
  // children, so the walk never follows it.
  fs::create_directory_symlink(profile_.root, project_ / "outside");
  auto nodes = list();
  ASSERT_EQ(nodes.size(), 2u);
  const auto& link = nodes[1];
  EXPECT_EQ(link.name, "outside");
  EXPECT_FALSE(link.is_dir);
  EXPECT_FALSE(link.children.has_value());
  const auto& inner = (*nodes[0].children)[0];
  EXPECT_EQ(inner.size, 5u);
  ASSERT_TRUE(inner.modified.has_value());
  // A local time with seconds, an optional fraction of 3 to 9 digits and a +hh:mm or -hh:mm
  // offset.
  EXPECT_TRUE(std::regex_match(
      *inner.modified, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3,9})?[+-]\d\d:\d\d)")))
      << *inner.modified;
  auto text = vv::json::to_text(nodes[0]);
  // Paths are relative to the listed folder ("real", not an absolute path), and the file inside
  // writes "children":null.
  EXPECT_TRUE(
      text.starts_with(R"({"name":"real","path":"real","is_dir":true,"size":0,"modified":")"))
      << text;
  EXPECT_NE(text.find(R"("children":null)"), std::string::npos);
}

TEST_F(FileTree, MissingFolderFailsAndAFileListsEmpty) {
  // A missing folder is an error with this exact text, while a path naming a file lists as empty
  // rather than failing.
  auto missing = list_files(dir() + "/nope", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Directory not found: " + dir() + "/nope");
  put("f.txt", "x");
  auto file = list_files(dir() + "/f.txt", std::nullopt);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->empty());
}

TEST(LocalTimeText, FractionDigitsAreTheFewestThatShowIt) {
  // Arguments are seconds and nanoseconds: 250000000 ns shows ".250" and 1000 ns ".000001"; a zero
  // fraction leaves out the dot.
  auto t = local_time_text(0, 250'000'000);
  ASSERT_TRUE(t);
  EXPECT_NE(t->find(".250"), std::string::npos);
  EXPECT_EQ(local_time_text(0, 1'000)->find(".000001") != std::string::npos, true);
  EXPECT_EQ(local_time_text(0, 0)->find('.'), std::string::npos);
}

}  // namespace
}  // namespace vv::ide
