// A pool's members and its three settings: who may join and leave, the pool announcement that
// follows, and settings that change only their own column.
#include <gtest/gtest.h>

#include "pool/pool_fixture.hpp"

namespace vv::pool {
namespace {

using testing::json;
using testing::PoolFixture;

class PoolMembers : public PoolFixture {
 protected:
  // Member Zir ids in join order.
  std::vector<std::string> member_rows(const std::string& pool) {
    return rows("SELECT zir_id FROM pool_members WHERE pool_session_id = '" + pool +
                "' ORDER BY joined_at");
  }
  // randomblob(8) gives each row a fresh 16-hex-digit id, so any number of rows can be added; no
  // claimant is set.
  void todo(const std::string& pool, const std::string& owner, const std::string& status) {
    exec(
        "INSERT INTO zir_todos (id, owner_id, title, status, pool_session_id, created_at, "
        "updated_at) VALUES (lower(hex(randomblob(8))), '" +
        owner + "', 't', '" + status + "', '" + pool +
        "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
  // The typed pool events sent since the last forget, as (kind, pool status carried).
  std::vector<std::string> pool_kinds() {
    std::vector<std::string> out;
    for (auto& [name, payload] : sent()) {
      if (name != "host://pool_event") continue;
      const json e = json::parse(payload);
      // Each typed event becomes kind:status, reading the status from the pool object the event
      // carries.
      out.push_back(e["kind"].get<std::string>() + ":" + e["pool"]["status"].get<std::string>());
    }
    return out;
  }
};

TEST_F(PoolMembers, AddingResolvesTheZirStoresItsFullIdAndRefusesASecondSeat) {
  const std::string p = make_pool();
  const std::string quill = make_zir("Quill");
  const std::string mira = make_zir("Mira");
  // Two Zirs named Twin make that name ambiguous.
  make_zir("Twin");
  make_zir("Twin");
  forget_events();
  // A Zir can be named by its name or by a prefix of its id, here six characters; the seat stores
  // the full id.
  EXPECT_TRUE(ok("add_pool_member", {{"poolId", p}, {"zirId", "Quill"}}).is_null());
  EXPECT_TRUE(ok("add_pool_member", {{"poolId", p}, {"zirId", mira.substr(0, 6)}}).is_null());
  EXPECT_EQ(member_rows(p), (std::vector<std::string>{quill, mira}));
  // The pool is active, so each add sends pool_resumed.
  EXPECT_EQ(pool_kinds(), (std::vector<std::string>{"pool_resumed:active", "pool_resumed:active"}));
  const json last = json::parse(sent().back().second);
  // The last event lists every member's id in join order.
  EXPECT_EQ(last["member_zir_ids"], (json{quill, mira}));

  forget_events();
  struct Refusal {
    std::string pool;
    std::string zir;
    std::string text;
  } refusals[] = {
      {p, quill, "Quill 已经是该项目的成员。"},
      {p, "nobody", "Zir 'nobody' was not found."},
      {p, "Twin", "Zir identifier 'Twin' is ambiguous"},
      {"no-such-pool", "Quill", "Pool 'no-such-pool' not found"},
  };
  // SCOPED_TRACE labels any failing case with its Zir and pool.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.zir + " in " + r.pool);
    EXPECT_EQ(err("add_pool_member", {{"poolId", r.pool}, {"zirId", r.zir}}), r.text);
  }
  EXPECT_EQ(member_rows(p), (std::vector<std::string>{quill, mira}));
  // No refusal added a row or sent an event.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_members"), std::vector<std::string>{"2"});
  EXPECT_TRUE(sent().empty());
}

TEST_F(PoolMembers, RemovingIsRefusedWhileTheZirHasOpenWorkInThatPool) {
  const std::string p = make_pool("P");
  const std::string q = make_pool("Q");
  const std::string quill = make_zir("Quill");
  join(p, quill);
  join(q, quill);
  todo(p, quill, "blocked");
  todo(p, quill, "done");
  todo(p, quill, "cancelled");
  todo(q, quill, "in_progress");
  forget_events();
  EXPECT_EQ(err("remove_pool_member", {{"poolId", p}, {"zirId", "Quill"}}),
            "无法移除 Quill：该 Zir 在本项目还有 1 个进行中的任务，请先完成或重新分配。");
  EXPECT_EQ(member_rows(p), std::vector<std::string>{quill});
  EXPECT_TRUE(sent().empty());

  exec("UPDATE zir_todos SET status = 'done' WHERE pool_session_id = '" + p + "'");
  EXPECT_TRUE(ok("remove_pool_member", {{"poolId", p}, {"zirId", quill}}).is_null());
  EXPECT_TRUE(member_rows(p).empty());
  EXPECT_EQ(member_rows(q), std::vector<std::string>{quill});
  // Removing does not touch the Zir's todos.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos"), std::vector<std::string>{"4"});

  // Not a member of an existing pool: nothing to delete, still announced.
  EXPECT_TRUE(ok("remove_pool_member", {{"poolId", p}, {"zirId", quill}}).is_null());
  // Both removals sent one event each, the second one also, though it found no seat to delete.
  EXPECT_EQ(pool_kinds(), (std::vector<std::string>{"pool_resumed:active", "pool_resumed:active"}));
  // An unknown pool or an unknown Zir is refused.
  EXPECT_EQ(err("remove_pool_member", {{"poolId", "gone"}, {"zirId", quill}}),
            "Pool 'gone' not found");
  EXPECT_EQ(err("remove_pool_member", {{"poolId", p}, {"zirId", "nobody"}}),
            "Zir 'nobody' was not found.");
}

TEST_F(PoolMembers, TheAnnouncementFollowsThePoolsStatus) {
  const std::string p = make_pool();
  const std::string quill = make_zir("Quill");
  struct Case {
    std::string status;
    std::string kind;
  } cases[] = {{"active", "pool_resumed"}, {"paused", "pool_paused"}, {"archived", "pool_updated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // No WHERE clause is needed, as the fixture holds this one pool.
    exec("UPDATE pool_sessions SET status = '" + c.status + "'");
    forget_events();
    // Adding and removing also succeed on a paused or archived pool.
    EXPECT_TRUE(ok("add_pool_member", {{"poolId", p}, {"zirId", quill}}).is_null());
    EXPECT_TRUE(ok("remove_pool_member", {{"poolId", p}, {"zirId", quill}}).is_null());
    EXPECT_EQ(pool_kinds(),
              (std::vector<std::string>{c.kind + ":" + c.status, c.kind + ":" + c.status}));
  }
}

TEST_F(PoolMembers, ListingAnswersLivingMembersByJoiningTime) {
  const std::string p = make_pool();
  const std::string a = make_zir("Ava");
  const std::string b = make_zir("Bo");
  // A seat whose Zir row is gone (as a database written without foreign keys may hold) is
  // passed over by the listing.
  exec("PRAGMA foreign_keys = OFF");
  // b joins before a, and the ghost seat has the earliest time, so it would come first if it were
  // listed.
  exec("INSERT INTO pool_members (pool_session_id, zir_id, joined_at) VALUES ('" + p + "', '" + b +
       "', '2026-01-01T00:00:00Z'), ('" + p + "', '" + a + "', '2026-01-02T00:00:00Z'), ('" + p +
       "', 'ghost', '2025-01-01T00:00:00Z')");
  exec("PRAGMA foreign_keys = ON");
  const json members = ok("list_pool_members", {{"poolId", p}});
  // Only the two living Zirs come back, b before a.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["id"], b);
  EXPECT_EQ(members[1]["id"], a);
  std::vector<std::string> keys;
  for (auto& [k, v] : members[0].items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // Each member is the Zir's full record with exactly these keys.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"color", "created_at", "description", "icon", "id",
                                      "llm_provider_id", "max_iterations", "name", "role", "status",
                                      "system_prompt", "task_timeout_secs", "updated_at"}));
  // An unknown pool gives an empty list rather than an error.
  EXPECT_EQ(ok("list_pool_members", {{"poolId", "no-such-pool"}}), json::array());
}

TEST_F(PoolMembers, SettingsChangeOnlyTheirColumnAndSendNothing) {
  const std::string dir = (profile_.root / "p").string();
  std::filesystem::create_directories(dir);
  // The pool is created with a real folder and a timeout of 90 seconds.
  const std::string p = ok("create_pool_session",
                           {{"name", "P"}, {"projectDir", dir}, {"taskTimeoutSecs", 90}})["id"];
  // updated_at is set back, so the row reader can tell whether a later command touched the row.
  exec("UPDATE pool_sessions SET updated_at = '2026-01-01T00:00:00+00:00'");
  forget_events();
  // Reads dir, timeout and org_spec, plus 1 when updated_at has moved past the set-back value.
  auto row = [&] {
    return rows(
               "SELECT COALESCE(project_dir, '<null>') || '|' || task_timeout_secs || '|' || "
               "org_spec || '|' || (updated_at > '2026-01-01T00:00:00+00:00') FROM pool_sessions")
        .at(0);
  };
  // With no timeout key nothing changes but updated_at.
  EXPECT_TRUE(ok("update_pool_session_config", {{"id", p}}).is_null());
  EXPECT_EQ(row(), dir + "|90||1");
  // A null timeout counts as a missing one.
  EXPECT_TRUE(
      ok("update_pool_session_config", {{"id", p}, {"taskTimeoutSecs", nullptr}}).is_null());
  EXPECT_EQ(row(), dir + "|90||1");
  // Zero is stored as given.
  EXPECT_TRUE(ok("update_pool_session_config", {{"id", p}, {"taskTimeoutSecs", 0}}).is_null());
  EXPECT_EQ(row(), dir + "|0||1");
  // An empty folder text stores an empty project_dir, not NULL, since the reader shows no <null>.
  EXPECT_TRUE(ok("update_pool_session_dir", {{"id", p}, {"projectDir", ""}}).is_null());
  EXPECT_EQ(row(), "|0||1");
  const std::string spec = "## 团队\n- Ava: \"lead\"\n";
  EXPECT_TRUE(ok("update_pool_org_spec", {{"id", p}, {"orgSpec", spec}}).is_null());
  // The spec is read back unchanged.
  EXPECT_EQ(ok("get_pool_org_spec", {{"id", p}}), spec);
  // A negative timeout is refused with some message.
  EXPECT_NE(err("update_pool_session_config", {{"id", p}, {"taskTimeoutSecs", -1}}), "");

  // A pool id without a row: null, nothing changed, and the empty text for the reading.
  const std::string before = row();
  // Each update command given an unknown id returns null and changes nothing.
  for (const char* cmd :
       {"update_pool_session_config", "update_pool_session_dir", "update_pool_org_spec"}) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(
        ok(cmd, {{"id", "nope"}, {"taskTimeoutSecs", 5}, {"projectDir", dir}, {"orgSpec", "y"}})
            .is_null());
  }
  EXPECT_EQ(row(), before);
  // Reading the spec of an unknown pool gives empty text.
  EXPECT_EQ(ok("get_pool_org_spec", {{"id", "nope"}}), "");
  // A folder that is not there is refused as the pool's creation refuses it.
  const std::string gone = (profile_.root / "gone").string();
  // A missing folder is refused with the creation's message, and the row stays as it was.
  EXPECT_EQ(err("update_pool_session_dir", {{"id", p}, {"projectDir", gone}}),
            "工作区文件夹不存在或无法访问：" + gone);
  EXPECT_EQ(row(), before);
  // No settings command sent any event.
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace vv::pool
