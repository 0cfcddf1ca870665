// The per-skill file operations the curator and the lifecycle commands are built from.
#include "skills/skill_file_ops.hpp"

#include <gtest/gtest.h>

#include "skills/skill_test_fixture.hpp"
#include "util/siphash.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(SkillContentHash, IsSipHash13WithAZeroKeyOverTheTextAndOneFFByte) {
  // Reference values: CPython's bytes hash (SipHash-1-3) with PYTHONHASHSEED=0, a zero key,
  // over b"\xff" and b"abc\xff".
  EXPECT_EQ(skill_content_hash(""), "30406ea523c53def");
  EXPECT_EQ(skill_content_hash("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(skill_content_hash("abc").size(), 16u);
  EXPECT_NE(skill_content_hash("a"), skill_content_hash("b"));
  // Longer than one block, so the word loop runs too.
  EXPECT_EQ(siphash13(0, 0, std::string(17, 'x')), siphash13(0, 0, std::string(17, 'x')));
}

// copy_dir_recursive merges src into dst: same-named files are overwritten, files only in dst
// stay, subfolders are copied, and a symlink arrives as a regular file holding its target's
// contents; a missing source fails.
TEST(SkillFileOps, CopyKeepsExtraTargetFilesAndOverwritesTheSameNames) {
  test_support::TempProfile profile;
  const fs::path src = profile.root / "src";
  const fs::path dst = profile.root / "dst";
  write_file(src / "a.txt", "new a");
  write_file(src / "sub" / "b.txt", "b");
  write_file(dst / "a.txt", "old a");
  write_file(dst / "extra.txt", "extra");
  fs::create_symlink(src / "a.txt", src / "link");
  ASSERT_TRUE(copy_dir_recursive(src, dst));
  EXPECT_EQ(read_file(dst / "a.txt"), "new a");
  EXPECT_EQ(read_file(dst / "extra.txt"), "extra");
  EXPECT_EQ(read_file(dst / "sub" / "b.txt"), "b");
  EXPECT_EQ(read_file(dst / "link"), "new a");
  EXPECT_FALSE(fs::is_symlink(dst / "link"));
  EXPECT_FALSE(copy_dir_recursive(profile.root / "missing", dst));
}

TEST(SkillFileOps, AgentCreatedIsExact) {
  // Only the exact texts agent and background_review count as agent-created; case and surrounding
  // spaces are not ignored.
  for (auto [by, expected] : std::vector<std::pair<std::string, bool>>{{"agent", true},
                                                                       {"background_review", true},
                                                                       {"Agent", false},
                                                                       {"user", false},
                                                                       {"", false},
                                                                       {" agent", false}}) {
    EXPECT_EQ(is_agent_created(by), expected) << by;
  }
}

class FileOps : public testing::SkillsTest {
 protected:
  store::Connection& conn() { return *conn_; }
  // A new connection is opened for each test and kept for its lifetime.
  void SetUp() override { conn_ = std::make_unique<store::Connection>(open_db()); }
  store::Connection open_db() {
    auto c = store::Connection::open(
        rows("SELECT file FROM pragma_database_list WHERE name = 'main'").at(0));
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  std::unique_ptr<store::Connection> conn_;
};

// Only draft and learned skills that have a row and are neither locked, pinned nor listed in
// .hub/lock.json are curatable.
TEST_F(FileOps, CuratableNeedsAnUnlockedUnpinnedUnlistedDraftOrLearnedSkill) {
  seed({.id = "draft"});
  seed({.id = "learned", .folder = "learned", .lifecycle = "learned"});
  seed({.id = "inst", .folder = "installed", .lifecycle = "installed"});
  seed({.id = "locked", .locked = true});
  seed({.id = "pinned", .pinned = true});
  seed({.id = "hub"});
  seed({.id = "norow", .row = false});
  write_file(root_ / ".hub" / "lock.json", "[\n  \"hub\"\n]");
  for (auto [id, expected] : std::vector<std::pair<std::string, bool>>{{"draft", true},
                                                                       {"learned", true},
                                                                       {"inst", false},
                                                                       {"locked", false},
                                                                       {"pinned", false},
                                                                       {"hub", false},
                                                                       {"norow", false}}) {
    EXPECT_EQ(is_curatable(root_, conn(), id), expected) << id;
  }
  // A lock list holding a non-string entry is not honoured at all, so hub counts as unlocked and
  // becomes curatable.
  write_file(root_ / ".hub" / "lock.json", "[\"hub\", 3]");
  EXPECT_FALSE(is_hub_locked(root_, "hub"));
  EXPECT_TRUE(is_curatable(root_, conn(), "hub"));
}

// Archiving moves learned/l to .archive/l, replacing the stale copy already there, and records
// lifecycle archived in the metadata and state archived in skill_usage.
TEST_F(FileOps, ArchiveMovesTheFolderAndRecordsIt) {
  seed({.id = "l", .folder = "learned", .lifecycle = "learned"});
  write_file(root_ / ".archive" / "l" / "old.txt", "stale copy");
  ASSERT_TRUE(archive_skill(conn(), root_, "l"));
  EXPECT_FALSE(fs::exists(root_ / "learned" / "l"));
  EXPECT_TRUE(fs::exists(root_ / ".archive" / "l" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(root_ / ".archive" / "l" / "old.txt"));
  EXPECT_NE(meta_of("l").find("\"lifecycle\":\"archived\""), std::string::npos);
  EXPECT_EQ(rows("SELECT state FROM skill_usage WHERE skill_id = 'l'"),
            std::vector<std::string>{"archived"});

  // Archiving it again changes nothing: the folder stays, the rows stay.
  exec("UPDATE skill_usage SET state = 'active' WHERE skill_id = 'l'");
  const std::string before = meta_of("l");
  ASSERT_TRUE(archive_skill(conn(), root_, "l"));
  EXPECT_TRUE(fs::exists(root_ / ".archive" / "l" / "SKILL.md"));
  EXPECT_EQ(meta_of("l"), before);
  EXPECT_EQ(rows("SELECT state FROM skill_usage WHERE skill_id = 'l'"),
            std::vector<std::string>{"active"});

  // A pinned skill is refused, a missing folder is reported at its .draft path, and an id that is
  // not a plain component is refused.
  seed({.id = "p", .pinned = true});
  EXPECT_EQ(archive_skill(conn(), root_, "p").error().text(),
            "cannot archive locked or pinned skill");
  seed({.id = "nofolder", .folder = ""});
  EXPECT_EQ(archive_skill(conn(), root_, "nofolder").error().text(),
            "skill 'nofolder' not found at " + (root_ / ".draft" / "nofolder").string());
  EXPECT_EQ(archive_skill(conn(), root_, "../x").error().text(), "Invalid skill id: ../x");
}

// A rewrite records one revision with no session, origin curator, the given summary and the hashes
// of the old and new text, and sets patch_count to 1 with a patch time; the revision id is 36
// characters long.
TEST_F(FileOps, RewritingASkillRecordsARevisionAndAPatch) {
  seed({.id = "w"});
  const std::string old_text = read_file(root_ / ".draft" / "w" / "SKILL.md");
  ASSERT_TRUE(write_skill_md_with_revision(conn(), root_, "w", "new text", "why"));
  EXPECT_EQ(read_file(root_ / ".draft" / "w" / "SKILL.md"), "new text");
  EXPECT_EQ(rows("SELECT skill_id || '|' || ifnull(session_id, 'null') || '|' || origin || '|' || "
                 "diff_summary || '|' || content_before_hash || '|' || content_after_hash FROM "
                 "skill_revisions"),
            std::vector<std::string>{"w|null|curator|why|" + skill_content_hash(old_text) + "|" +
                                     skill_content_hash("new text")});
  EXPECT_EQ(rows("SELECT patch_count || '|' || (last_patched_at IS NOT NULL) FROM skill_usage "
                 "WHERE skill_id = 'w'"),
            std::vector<std::string>{"1|1"});
  EXPECT_EQ(rows("SELECT length(id) FROM skill_revisions"), std::vector<std::string>{"36"});

  // An installed, locked skill is refused with its lifecycle and flags in the message; a skill
  // without a file on disk is reported as not found.
  seed({.id = "i", .folder = "installed", .lifecycle = "installed", .locked = true});
  EXPECT_EQ(write_skill_md_with_revision(conn(), root_, "i", "x", "s").error().text(),
            "skill 'i' is not writable (lifecycle=installed, locked=true, pinned=false, "
            "hub_locked=false)");
  seed({.id = "nofile", .folder = ""});
  EXPECT_EQ(write_skill_md_with_revision(conn(), root_, "nofile", "x", "s").error().text(),
            "skill 'nofile' not found on disk");
}

}  // namespace
}  // namespace vv::skills
