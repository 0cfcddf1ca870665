// The lifecycle commands over real folders and the migrated main database.
#include "skills/lifecycle_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "skills/skill_file_ops.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_test_fixture.hpp"
#include "support/kill_during.hpp"
#include "util/json/record.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::names_in;
using testing::read_file;

class Lifecycle : public testing::SkillsTest {
 protected:
  // Returns an empty string on success and the error text otherwise.
  std::string error_of(async::Task<std::expected<void, SkillsError>> task) {
    auto r = run(std::move(task));
    return r ? "" : r.error().text();
  }
  json meta_json(const std::string& id) { return json::parse(meta_of(id)); }
  // Returns "state|pinned" for the skill's usage row, or an empty string when there is none.
  std::string usage_state(const std::string& id) {
    auto r = rows("SELECT state || '|' || pinned FROM skill_usage WHERE skill_id = '" + id + "'");
    return r.empty() ? "" : r.front();
  }
  // Inserts n revisions whose ids are the skill plus the index. Days cycle from 1 to 28 and
  // seconds from 0 to 59, both zero-padded so the text sorts as time; for example, i = 30 gives
  // day 03, second 30.
  void revisions(const std::string& skill, const std::string& session, int n) {
    for (int i = 0; i < n; ++i) {
      exec("INSERT INTO skill_revisions (id, skill_id, session_id, origin, created_at) VALUES ('" +
           skill + std::to_string(i) + "', '" + skill + "', '" + session + "', 'agent', '2026-01-" +
           (i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) +
           "T00:00:" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z')");
    }
  }
};

TEST_F(Lifecycle, RevisionListsAreBoundedAndPickTheSkillBeforeTheSession) {
  revisions("a", "s1", 120);
  revisions("b", "s2", 2);
  struct Case {
    std::optional<std::string> skill, session;
    std::optional<int64_t> limit;
    size_t expected;
    std::string only_skill;
  };
  // No filter returns nothing. A skill filter wins over the session filter. The default limit is
  // 30, a limit of zero or below becomes 1, and one above 100 becomes 100. An empty skill id
  // matches nothing, even with a session given.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, 0, ""},
      {"a", "s2", std::nullopt, 30, "a"},
      {std::nullopt, "s2", std::nullopt, 2, "b"},
      {"a", std::nullopt, 0, 1, "a"},
      {"a", std::nullopt, -7, 1, "a"},
      {"a", std::nullopt, 1000, 100, "a"},
      {"a", std::nullopt, 7, 7, "a"},
      {"", "s1", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = run(list_skill_revisions(state_, c.skill, c.session, c.limit));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->revisions.size(), c.expected)
        << c.skill.value_or("-") << " " << c.limit.value_or(-1);
    for (size_t i = 0; i < got->revisions.size(); ++i) {
      EXPECT_EQ(got->revisions[i].skill_id, c.only_skill);
      if (i > 0) {
        // Revisions come newest first.
        EXPECT_GE(got->revisions[i - 1].created_at, got->revisions[i].created_at);
      }
    }
  }
  // An empty listing still serialises with a "revisions" array.
  EXPECT_EQ(json::parse(vv::json::to_text(
                *run(list_skill_revisions(state_, std::nullopt, std::nullopt, std::nullopt)))),
            json::parse(R"({"revisions":[]})"));
}

// Ordered by use count; "mid" comes before "low" at equal use count through its higher view count.
TEST_F(Lifecycle, UsageIsListedMostUsedFirst) {
  exec(
      "INSERT INTO skill_usage (skill_id, use_count, view_count) VALUES ('low', 1, 9), "
      "('high', 5, 0), ('mid', 1, 10)");
  auto got = run(list_skill_usage(state_));
  ASSERT_TRUE(got);
  std::vector<std::string> ids;
  for (const auto& u : got->usage) ids.push_back(u.skill_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"high", "mid", "low"}));
  const std::string text = vv::json::to_text(*got);
  // The serialised form keeps field order and writes null for unset times and the creator.
  EXPECT_TRUE(text.starts_with(
      R"({"usage":[{"skill_id":"high","view_count":0,"use_count":5,"patch_count":0,"last_used_at":null,"last_patched_at":null,"state":"active","pinned":false,"created_by":null},)"))
      << text;
}

TEST_F(Lifecycle, PinWorksForAnyIdAndLockOnlyForRows) {
  // Pinning an unknown id creates a usage row, while locking one creates nothing anywhere.
  EXPECT_EQ(error_of(pin_skill(state_, "ghost")), "");
  EXPECT_EQ(usage_state("ghost"), "active|1");
  EXPECT_EQ(error_of(lock_skill(state_, "ghost2")), "");
  EXPECT_EQ(rows("SELECT count(*) FROM skills"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(rows("SELECT count(*) FROM skill_usage WHERE skill_id = 'ghost2'"),
            (std::vector<std::string>{"0"}));

  seed({.id = "d"});
  EXPECT_EQ(error_of(pin_skill(state_, "d")), "");
  EXPECT_EQ(error_of(lock_skill(state_, "d")), "");
  EXPECT_EQ(meta_json("d")["pinned"], true);
  EXPECT_EQ(meta_json("d")["locked"], true);
  // Locking leaves the usage row alone, whereas pinning sets both the meta record and the usage
  // row.
  EXPECT_EQ(usage_state("d"), "active|1");
  EXPECT_EQ(error_of(unpin_skill(state_, "d")), "");
  EXPECT_EQ(error_of(unlock_skill(state_, "d")), "");
  EXPECT_EQ(meta_json("d")["pinned"], false);
  EXPECT_EQ(meta_json("d")["locked"], false);
  EXPECT_EQ(usage_state("d"), "active|0");
}

TEST_F(Lifecycle, PromoteRefusesBeforeChangingAnything) {
  seed({.id = "inst", .folder = "installed", .lifecycle = "installed"});
  testing::write_file(root_ / ".draft" / "inst" / "SKILL.md", "x");
  seed({.id = "taken"});
  testing::write_file(root_ / "learned" / "taken" / "SKILL.md", "other");
  // A row with no draft folder.
  seed({.id = "nofolder", .folder = ""});
  struct Case {
    std::string id, error;
  };
  for (const auto& c : std::vector<Case>{
           {"inst", "only draft skills can be promoted"},
           {"unknown", "only draft skills can be promoted"},
           {"taken", "learned skill 'taken' already exists"},
           {"nofolder", "draft directory missing"},
           {"../taken", "Invalid skill id: ../taken"},
           {"..", "Invalid skill id: .."},
           {"", "Invalid skill id: "},
       }) {
    EXPECT_EQ(error_of(promote_skill(state_, c.id)), c.error) << c.id;
  }
  // The refused promotions moved or overwrote nothing.
  EXPECT_TRUE(fs::exists(root_ / ".draft" / "taken" / "SKILL.md"));
  EXPECT_EQ(read_file(root_ / "learned" / "taken" / "SKILL.md"), "other");
  EXPECT_TRUE(fs::exists(root_ / ".draft" / "inst"));
}

TEST_F(Lifecycle, PromoteMovesTheDraftAndItsRecordTogether) {
  seed({.id = "p", .locked = true, .pinned = true, .state = "stale"});
  EXPECT_EQ(error_of(promote_skill(state_, "p")), "");
  EXPECT_FALSE(fs::exists(root_ / ".draft" / "p"));
  EXPECT_TRUE(fs::exists(root_ / "learned" / "p" / "SKILL.md"));
  const auto meta = meta_json("p");
  // Promotion sets the learned lifecycle and a parseable promoted_at. It keeps locked, pinned and
  // source, and resets the usage state from stale to active while keeping the pin.
  EXPECT_EQ(meta["lifecycle"], "learned");
  EXPECT_EQ(meta["locked"], true);
  EXPECT_EQ(meta["pinned"], true);
  EXPECT_EQ(meta["source"], "agent");
  ASSERT_TRUE(meta["promoted_at"].is_string());
  EXPECT_TRUE(parse_rfc3339(meta["promoted_at"].get<std::string>()).has_value());
  EXPECT_EQ(usage_state("p"), "active|1");
  EXPECT_EQ(error_of(promote_skill(state_, "p")), "only draft skills can be promoted");
}

TEST_F(Lifecycle, RestoreBringsAnArchivedSkillBackByItsRecord) {
  seed({.id = "was-learned", .folder = ".archive", .lifecycle = "learned", .state = "archived"});
  seed({.id = "by-curator", .folder = ".archive", .lifecycle = "archived", .state = "archived"});
  // Restoring follows the meta lifecycle: a learned skill goes back to learned, and one archived
  // by the curator comes back as a draft.
  EXPECT_EQ(error_of(restore_archived_skill(state_, "was-learned")), "");
  EXPECT_EQ(error_of(restore_archived_skill(state_, "by-curator")), "");
  EXPECT_TRUE(fs::exists(root_ / "learned" / "was-learned" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(root_ / ".draft" / "by-curator" / "SKILL.md"));
  EXPECT_EQ(meta_json("was-learned")["lifecycle"], "learned");
  EXPECT_EQ(meta_json("by-curator")["lifecycle"], "draft");
  EXPECT_EQ(usage_state("by-curator"), "active|0");
  EXPECT_EQ(names_in(root_ / ".archive"), std::vector<std::string>{});
  // Once restored, the skill is no longer found among archived skills.
  EXPECT_EQ(error_of(restore_archived_skill(state_, "by-curator")), "archived skill not found");
  EXPECT_EQ(error_of(restore_archived_skill(state_, "a/b")), "Invalid skill id: a/b");
}

TEST_F(Lifecycle, DiscardRemovesAnUnpinnedDraftAndItsRowOnly) {
  seed({.id = "pinned", .pinned = true});
  seed({.id = "learned-one", .folder = "learned", .lifecycle = "learned"});
  seed({.id = "locked", .locked = true});
  seed({.id = "gone", .folder = ""});
  EXPECT_EQ(error_of(discard_draft_skill(state_, "pinned")), "skill is pinned");
  EXPECT_TRUE(fs::exists(root_ / ".draft" / "pinned" / "SKILL.md"));
  EXPECT_EQ(error_of(discard_draft_skill(state_, "learned-one")),
            "only draft skills can be deleted by agent");
  // Pinned and learned skills are refused, but a locked draft is discarded, and a row without a
  // folder is discarded without error.
  EXPECT_EQ(error_of(discard_draft_skill(state_, "locked")), "");
  EXPECT_EQ(error_of(discard_draft_skill(state_, "gone")), "");
  EXPECT_FALSE(fs::exists(root_ / ".draft" / "locked"));
  EXPECT_EQ(rows("SELECT id FROM skills ORDER BY id"),
            (std::vector<std::string>{"learned-one", "pinned"}));
  // All four usage rows remain; only the skill row and folder go.
  EXPECT_EQ(rows("SELECT count(*) FROM skill_usage"), (std::vector<std::string>{"4"}));
  // Only the lock file remains in the staging folder.
  EXPECT_EQ(names_in(fs::canonical(root_) / ".skill-installs"),
            (std::vector<std::string>{"install.lock"}));
}

// Discards a fresh draft of many files again and again, signalling after each seeding and
// after each discard.
[[noreturn]] void discard_forever(const fs::path& root, const fs::path& db, int step_fd) {
  // Runs in a child process with its own connection, exiting with code 3 if it cannot open one and
  // code 6 if a discard fails.
  auto conn = store::Connection::open(db);
  if (!conn) ::_exit(3);
  for (;;) {
    const std::string content(2048, 'x');
    // Forty 2048-byte files, named f00 to f39, make each discard span many file operations before
    // SKILL.md and the row are written.
    for (int f = 0; f < 40; ++f) {
      char name[8];
      std::snprintf(name, sizeof name, "f%02d", f);
      testing::write_file(root / ".draft" / "d" / name, content);
    }
    testing::write_file(root / ".draft" / "d" / "SKILL.md", "---\nname: d\n---\n");
    store::testing::exec(*conn,
                         "INSERT OR REPLACE INTO skills (id, name, description, config) VALUES "
                         "('d', 'd', '', '{\"lifecycle\":\"draft\",\"locked\":false}')");
    (void)::write(step_fd, "s", 1);
    if (!delete_draft_skill(*conn, root, "d")) ::_exit(6);
    (void)::write(step_fd, "d", 1);
  }
}

TEST_F(Lifecycle, AKilledDiscardLeavesTheWholeDraftOrNothing) {
  // A separate database holding only the skills table, for the child process to use.
  const fs::path db = profile_.root / "child.db";
  {
    auto conn = store::Connection::open(db);
    ASSERT_TRUE(conn);
    store::testing::exec(
        *conn,
        "CREATE TABLE skills (id TEXT PRIMARY KEY, name TEXT NOT NULL, description "
        "TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, icon TEXT NOT NULL "
        "DEFAULT '', config TEXT NOT NULL DEFAULT '{}')");
  }
  fs::create_directories(root_ / ".draft");
  // Sixteen rounds, each killing the child after between one and five signalled steps.
  for (int round = 0; round < 16; ++round) {
    ASSERT_TRUE(test_support::kill_during_step([&](int fd) { discard_forever(root_, db, fd); },
                                               1 + round % 5))
        << "round " << round;
    recover_interrupted_installs(root_);  // what the next start does
    const fs::path d = root_ / ".draft" / "d";
    // The SKILL.md is written last when seeding: a draft the loader would see is whole.
    if (fs::exists(d / "SKILL.md")) {
      // Forty filler files plus SKILL.md give 41 entries.
      EXPECT_EQ(names_in(d).size(), 41u) << "round " << round;
    }
    // Recovery leaves no staging entry except the lock file.
    for (const auto& name : names_in(fs::canonical(root_) / ".skill-installs")) {
      EXPECT_EQ(name, "install.lock") << "round " << round;
    }
    std::error_code ec;
    // Clears the draft so the next round starts from nothing.
    fs::remove_all(d, ec);
  }
}

}  // namespace
}  // namespace vv::skills
