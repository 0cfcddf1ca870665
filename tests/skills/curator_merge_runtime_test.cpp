// The curator's merge step through the scripted fake runtime: the model's proposals applied to
// real skill folders and rows.
#include <gtest/gtest.h>

#include "codex_runtime/run_fixture.hpp"
#include "skills/curator.hpp"
#include "skills/skill_file_ops.hpp"
#include "skills/skill_test_fixture.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;

// Runs the curator against the scripted fake runtime, so the model's reply is whatever
// `fake.script` queued last. Skill folders live under the profile's roaming "skills" folder.
class CuratorMerge : public codex_runtime::testing::RunFixture {
 protected:
  static json answer(const std::string& text) { return test_support::FakeCodex::exec_answer(text); }
  // Seeds one skill's folder and rows while holding the database lock. The lock is released when
  // the scope ends, so later helpers can take it again.
  void seed(const testing::SkillSeed& s) {
    auto conn = state_->db->lock_blocking();
    testing::seed_skill(root, *conn, s);
  }
  // Returns each result row of the query as one string, so table contents can be compared as a
  // plain vector.
  std::vector<std::string> rows(const std::string& sql) {
    auto conn = state_->db->lock_blocking();
    return store::testing::rows_of(*conn, sql);
  }
  fs::path root = profile_.roaming_dir() / "skills";
};

// The scripted reply wraps its JSON in prose. It holds a merge that lists its own keeper and an
// installed skill, a second merge into the installed skill, and two drift patches, one written as
// an array and one as an object. The expectations below show what actually changes on disk and in
// the rows.
TEST_F(CuratorMerge, TheModelsMergeAndPatchAreAppliedWithRevisions) {
  {
    auto conn = state_->db->lock_blocking();
    // Empties both skill tables first, so only the four seeded skills exist.
    store::testing::exec(*conn, "DELETE FROM skills; DELETE FROM skill_usage;");
  }
  seed({.id = "a"});
  seed({.id = "b"});
  seed({.id = "l", .folder = "learned", .lifecycle = "learned"});
  seed({.id = "inst", .folder = "installed", .lifecycle = "installed"});
  // b's body is long enough to be cut: the merge keeps only its first 200 characters.
  const std::string long_b = "---\nname: b\n---\n" + std::string(300, 'b');
  testing::write_file(root / ".draft" / "b" / "SKILL.md", long_b);
  // "old advice" appears twice, so the patch shows that only its first occurrence is replaced.
  testing::write_file(root / "learned" / "l" / "SKILL.md",
                      "## Pitfalls\n- old advice, old advice\n");
  const std::string a_before = read_file(root / ".draft" / "a" / "SKILL.md");
  fake.script(answer(
      R"(Sure: {"merges":[{"keep_skill_id":"a","merge_skill_ids":["b","a","inst"],)"
      R"("pitfalls_append":"  watch the quotes  "},{"keep_skill_id":"inst","merge_skill_ids":["l"]}],)"
      R"("drift_patches":[["l","old advice","new advice"],{"skill_id":"inst","patch_old":"body","patch_new":"x"}]} Done.)"));

  auto done = run(run_curator(*state_, false));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, "curator complete: stale=0 archived=0 merged=2 patched=1 dry_run=false");

  // The keeper keeps its own text first. A Pitfalls section with the trimmed appended advice
  // follows, then a marker naming b, then the first 200 characters of b's file.
  EXPECT_EQ(read_file(root / ".draft" / "a" / "SKILL.md"),
            a_before + "\n\n## Pitfalls\n- watch the quotes\n\n\n<!-- merged from b -->\n" +
                long_b.substr(0, 200) + "\n");
  // The merged-away draft loses its folder and its row. The installed skill's file keeps its
  // seeded text even though both merges and one patch named it.
  EXPECT_FALSE(fs::exists(root / ".draft" / "b"));
  EXPECT_EQ(read_file(root / "learned" / "l" / "SKILL.md"),
            "## Pitfalls\n- new advice, old advice\n");
  EXPECT_EQ(read_file(root / "installed" / "inst" / "SKILL.md"),
            "---\nname: inst\ndescription: about inst\n---\nbody of inst\n");
  EXPECT_EQ(rows("SELECT id FROM skills ORDER BY id"),
            (std::vector<std::string>{"a", "inst", "l"}));
  // Exactly one revision each for the keeper and the patched skill, each with differing before and
  // after hashes. The patch summary joins the old and new text with an arrow.
  EXPECT_EQ(rows("SELECT skill_id || '|' || diff_summary || '|' || (content_before_hash != "
                 "content_after_hash) FROM skill_revisions ORDER BY skill_id"),
            (std::vector<std::string>{"a|LLM merge duplicates|1",
                                      "l|patch: old advice \u2192 new advice|1"}));
  // The before-hash is the hash of the keeper's content as it was read before the pass.
  EXPECT_EQ(rows("SELECT content_before_hash FROM skill_revisions WHERE skill_id = 'a'"),
            std::vector<std::string>{skill_content_hash(a_before)});
  EXPECT_EQ(rows("SELECT skill_id || '|' || patch_count FROM skill_usage WHERE patch_count > 0 "
                 "ORDER BY skill_id"),
            (std::vector<std::string>{"a|1", "l|1"}));

  // The prompt sent on the last run's stdin lists draft and learned skills with excerpts whose
  // newlines have become spaces. It omits installed skills and carries the fixed instruction text.
  const std::string input = fake.exec_log().back()["stdin"];
  EXPECT_NE(input.find("Skills:\n- id=a name=Name a lifecycle=draft\n  excerpt: ---"),
            std::string::npos);
  EXPECT_NE(input.find("\n- id=l name=Name l lifecycle=learned\n  excerpt: ## Pitfalls - old"),
            std::string::npos);
  EXPECT_EQ(input.find("id=inst"), std::string::npos);
  EXPECT_NE(input.find("只输出有效 JSON。不要调用工具，不要创建或修改任何文件。"),
            std::string::npos);
}

}  // namespace
}  // namespace vv::skills
