/*
 * Tests for the path checks. validate_journal_path and is_ignored_name are tested on strings,
 * while resolve_workspace_path, check_workspace_root and open_regular_file are tested against real
 * files in JournalTest's workspace. Every refusal is checked both by its exact text and by its
 * JournalErrorCode.
 */
#include "file_journal/path_safety.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include "file_journal/journal_test_support.hpp"

namespace vv::file_journal::testing {
namespace {

constexpr std::string_view kRelative = "UNSAFE_PATH: relative workspace file required";
constexpr std::string_view kNonNormal = "UNSAFE_PATH: ignored or non-normal workspace path";

// Each case pairs a path with its expected refusal text; an empty text means the path is accepted.
TEST(JournalPath, ValidationCases) {
  struct Case {
    std::string_view path;
    std::string_view error;  // empty: accepted
  };
  // "nodemodules" is accepted while "node_modules" is refused, so ignored names must match whole.
  // The NUL case is built with an explicit length of 3 so the byte after the NUL is kept.
  const Case cases[] = {
      {"src/main.rs", ""},
      {"nodemodules/x.js", ""},
      {"build.gradle", ""},
      // Names legal on Linux stay legal: trailing dot or space, backslash, colon.
      {"notes.", ""},
      {"draft ", ""},
      {"a\\b.txt", ""},
      {"C:/x", ""},
      {"", kRelative},
      {"/etc/passwd", kRelative},
      {std::string_view("a\0b", 3), kRelative},
      {"/a", kRelative},
      {"a//b", kNonNormal},
      {"a/", kNonNormal},
      {"./a", kNonNormal},
      {"a/./b", kNonNormal},
      {"../outside.txt", kNonNormal},
      {"a/../../b", kNonNormal},
      {"node_modules/x.js", kNonNormal},
      {"Node_Modules/x.js", kNonNormal},
      {"pkg/.GIT/config", kNonNormal},
      {"x/.ondrelle/journal.db", kNonNormal},
  };
  for (const auto& c : cases) {
    auto r = validate_journal_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << (r ? "" : r.error().text());
    } else {
      // ASSERT stops the test at the first refusal that was wrongly accepted.
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text(), c.error) << c.path;
      EXPECT_EQ(r.error().code(), JournalErrorCode::kUnsafePath) << c.path;
    }
  }
}

TEST(JournalPath, IgnoredNamesIgnoreAsciiCase) {
  // Matching ignores ASCII case but needs the whole name: "git", "builds" and "node_modules2" are
  // not ignored.
  for (auto name : {".git", ".HG", ".svn", "NODE_MODULES", ".ondrelle", "Target", "dist", "Build",
                    ".next", ".venv", "venv", "__pycache__"}) {
    EXPECT_TRUE(is_ignored_name(name)) << name;
  }
  for (auto name : {"git", "builds", "src", "node_modules2"}) EXPECT_FALSE(is_ignored_name(name));
}

using JournalPathFs = JournalTest;

TEST_F(JournalPathFs, ResolveJoinsWithoutCreatingAndRefusesLinks) {
  fs::create_directories(at("a"));
  // The join succeeds and creates nothing, even though a/b does not exist.
  auto joined = resolve_workspace_path(ws_, "a/b/c.txt");
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(*joined, ws_ / "a/b/c.txt");
  EXPECT_FALSE(fs::exists(at("a/b")));
  // An empty path resolves to ws_ itself, and "a//./x" is normalised to a/x. The bad list below
  // shows that a leading "./" is refused all the same.
  EXPECT_EQ(*resolve_workspace_path(ws_, ""), ws_);
  EXPECT_EQ(*resolve_workspace_path(ws_, "a//./x"), ws_ / "a/x");

  // The link inside the workspace is refused even though secret.txt does not exist in outside_.
  fs::create_directory_symlink(outside_, at("link"));
  auto linked = resolve_workspace_path(ws_, "link/secret.txt");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kUnsafeLinkText);
  EXPECT_EQ(linked.error().code(), JournalErrorCode::kUnsafePath);

  // These refusals carry the bare text "UNSAFE_PATH" with no detail.
  for (auto bad : {"../outside/x", "a/../../outside/x", "/etc/passwd", "./a"}) {
    auto r = resolve_workspace_path(ws_, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "UNSAFE_PATH") << bad;
    EXPECT_EQ(r.error().code(), JournalErrorCode::kUnsafePath) << bad;
  }
}

TEST_F(JournalPathFs, MovedOrReplacedRootIsNoticed) {
  EXPECT_TRUE(check_workspace_root(ws_));
  // Once the root is renamed, the check fails with kFailed and the system's not-found text.
  fs::rename(ws_, root_ / "renamed");
  auto gone = check_workspace_root(ws_);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(gone.error().code(), JournalErrorCode::kFailed);
  // A symlink at the old name that leads back to the same directory still counts as a moved
  // workspace.
  fs::create_directory_symlink(root_ / "renamed", ws_);
  auto linked = check_workspace_root(ws_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kWorkspaceMovedText);
  EXPECT_EQ(linked.error().code(), JournalErrorCode::kWorkspaceMoved);
}

TEST_F(JournalPathFs, OpensOnlyRegularUnlinkedFiles) {
  write_file(at("plain.txt"), "x");
  EXPECT_TRUE(open_regular_file(at("plain.txt")));

  write_file(outside_ / "secret.txt", "outside");
  fs::create_symlink(outside_ / "secret.txt", at("sym.txt"));
  fs::create_hard_link(outside_ / "secret.txt", at("hard.txt"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directories(at("dir"));
  // A symlink, a hard link, a FIFO and a directory each get kOnlyRegularText and kUnsupported.
  for (auto name : {"sym.txt", "hard.txt", "fifo", "dir"}) {
    auto r = open_regular_file(at(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), kOnlyRegularText) << name;
    EXPECT_EQ(r.error().code(), JournalErrorCode::kUnsupported) << name;
  }
}

}  // namespace
}  // namespace vv::file_journal::testing
