// The memories of the settings backup on a migrated database file: the account binding, the
// change list with its tombstones, the merge by change time, and the all-or-nothing apply.
#include "account/sync_memory.hpp"

#include <gtest/gtest.h>

#include "store/store_test_support.hpp"

namespace vv::account {
namespace {

using store::Memory;
using store::testing::exec;
using store::testing::rows_of;

// Parses RFC 3339 text into a UtcTime. A parse failure fails the current test with the text shown,
// but still returns a default UtcTime so the caller can go on.
UtcTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(UtcTime{});
}

// Builds a Memory where only the id, content, update time, optional last-seen time and owner vary.
// Confidence is fixed at 0.75, scope is private to the owner, and the creation time is
// 2026-11-01T08:00. put() writes its own confidence 0.5 and creation time instead, so rows it
// inserts differ from this Memory in those columns.
Memory memory(std::string id, std::string content, std::string_view updated,
              std::optional<std::string_view> seen = std::nullopt, std::string owner = "ondrelle") {
  Memory m;
  m.id = std::move(id);
  m.content = std::move(content);
  m.category = "general";
  m.confidence = 0.75;
  m.owner_id = owner;
  m.scope_type = "private";
  m.scope_id = owner;
  m.kind = "fact";
  m.created_at = at("2026-11-01T08:00:00Z");
  m.updated_at = at(updated);
  if (seen) m.last_seen_at = at(*seen);
  return m;
}

// Stamps the change with memory_change_time, so its time always equals what the collector reports
// for the same memory.
MemoryCloudChange live(const Memory& m) {
  return {m.id, memory_change_time(m), m};
}
// A deletion carries only the id and the deletion time; its empty memory is what marks it as a
// deletion.
MemoryCloudChange deletion(std::string id, std::string_view when) {
  return {std::move(id), at(when), std::nullopt};
}

class SyncMemory : public ::testing::Test {
 protected:
  // Builds the INSERT by string concatenation, so ids and content must not contain quotes. The row
  // also gets columns the Memory lacks: session ids 'sess-1' and 'ev-1', the embedding literal, a
  // 2026-10-01 creation time and confidence 0.5. Later checks use these to see which columns an
  // apply overwrites. A missing last_seen_at is written as NULL.
  void put(const Memory& m, std::string_view embedding = "x'01'") {
    exec(db,
         "INSERT INTO memories (id, content, category, confidence, owner_id, scope_type, "
         "scope_id, kind, source_session_id, evidence_session_id, last_seen_at, created_at, "
         "updated_at, embedding) VALUES ('" +
             m.id + "', '" + m.content + "', 'general', 0.5, '" + m.owner_id + "', 'private', '" +
             m.owner_id + "', 'fact', 'sess-1', 'ev-1', " +
             (m.last_seen_at ? "'" + db_time_text(*m.last_seen_at) + "'" : std::string("NULL")) +
             ", '2026-10-01T00:00:00+00:00', '" + db_time_text(m.updated_at) + "', " +
             std::string(embedding) + ")");
  }
  // Returns rows as pipe-joined text ordered by id. The sixth field is 1 when the embedding is
  // NULL and 0 when one is stored.
  std::vector<std::string> memories() {
    return rows_of(db,
                   "SELECT id, content, owner_id, updated_at, created_at, embedding IS NULL, "
                   "source_session_id FROM memories ORDER BY id");
  }
  std::vector<std::string> tombstones() {
    return rows_of(db, "SELECT id, deleted_at FROM memory_tombstones ORDER BY id");
  }

  store::testing::TempHome home;
  // Members initialise in declaration order, so the temporary home exists before the database is
  // opened inside its folder.
  store::Connection db = store::testing::migrated_db(home.db_folder());
};

// Whitespace-only ids are refused before anything is written, and binding the same id again
// succeeds. Any other id is refused, including "u-1 " with a trailing space, so the bound id is
// compared exactly. Only one row, with singleton 1, ever exists.
TEST_F(SyncMemory, BindingTiesTheProfileToOneAccount) {
  EXPECT_EQ(bind_memory_sync_identity(db, " \t ").error().text(), "missing cloud account id");
  EXPECT_TRUE(rows_of(db, "SELECT user_id FROM memory_sync_identity").empty());
  ASSERT_TRUE(bind_memory_sync_identity(db, "u-1"));
  ASSERT_TRUE(bind_memory_sync_identity(db, "u-1"));
  EXPECT_EQ(bind_memory_sync_identity(db, "u-2").error().text(), kMemoriesBoundElsewhere);
  EXPECT_EQ(bind_memory_sync_identity(db, "u-1 ").error().text(), kMemoriesBoundElsewhere);
  EXPECT_EQ(rows_of(db, "SELECT singleton, user_id FROM memory_sync_identity"),
            std::vector<std::string>{"1|u-1"});
}

TEST_F(SyncMemory, CollectsTheAssistantsMemoriesThenReadableTombstones) {
  // The change time is the later of updated_at and last_seen_at. Here the 11:00 last-seen beats
  // the 10:00 update, no last-seen yields the update time, and a 09:00 last-seen is ignored.
  EXPECT_EQ(memory_change_time(memory("a", "x", "2026-12-01T10:00:00Z", "2026-12-01T11:00:00Z")),
            at("2026-12-01T11:00:00Z"));
  EXPECT_EQ(memory_change_time(memory("a", "x", "2026-12-01T10:00:00Z")),
            at("2026-12-01T10:00:00Z"));
  EXPECT_EQ(memory_change_time(memory("a", "x", "2026-12-01T10:00:00Z", "2026-12-01T09:00:00Z")),
            at("2026-12-01T10:00:00Z"));

  // The half second in the last-seen time must survive the round trip through the stored text.
  put(memory("m1", "tea", "2026-12-01T10:00:00Z", "2026-12-01T11:00:00.5Z"));
  // This row belongs to "zir-7" rather than the default owner, so the collector leaves it out.
  put(memory("z1", "zir note", "2026-12-01T10:00:00Z", std::nullopt, "zir-7"));
  // 'gone' is stored with a +08:00 offset and 'bad' holds unparsable text. The collector skips the
  // unreadable tombstone instead of failing, and lists memories before tombstones.
  exec(db,
       "INSERT INTO memory_tombstones (id, deleted_at) VALUES ('gone', "
       "'2026-12-02T10:00:00+08:00'), ('bad', 'yesterday')");
  auto changes = collect_local_memory_changes(db);
  ASSERT_TRUE(changes) << changes.error().text();
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].id, "m1");
  EXPECT_EQ((*changes)[0].updated_at, at("2026-12-01T11:00:00.5Z"));
  ASSERT_TRUE((*changes)[0].memory);
  EXPECT_EQ((*changes)[0].memory->content, "tea");
  // 10:00 at +08:00 is 02:00 UTC, so the stored deletion compares equal once it is normalised to
  // UTC.
  EXPECT_EQ((*changes)[1], deletion("gone", "2026-12-02T02:00:00Z"));
}

TEST_F(SyncMemory, MergeKeepsTheLaterChangeAndDeletionsWinTies) {
  const Memory cloud_m = memory("k", "cloud", "2026-12-01T10:00:00Z");
  const Memory local_m = memory("k", "local", "2026-12-01T10:00:00Z");
  // This memory is one nanosecond after the others, so the merge must compare times at nanosecond
  // resolution.
  const Memory later_m = memory("k", "later", "2026-12-01T10:00:00.000000001Z");
  struct Case {
    const char* name;
    std::vector<MemoryCloudChange> cloud, local;
    MemoryCloudChange kept;
  };
  // At equal times a deletion wins over a memory from either side, and two tied memories keep the
  // cloud's copy. A strictly later change wins whatever its kind. Within one side, the later entry
  // for an id replaces the earlier one.
  const Case cases[] = {
      {"cloud deletion ties local memory",
       {deletion("k", "2026-12-01T10:00:00Z")},
       {live(local_m)},
       deletion("k", "2026-12-01T10:00:00Z")},
      {"local memory a nanosecond later",
       {deletion("k", "2026-12-01T10:00:00Z")},
       {live(later_m)},
       live(later_m)},
      {"two memories tie: the cloud's stays", {live(cloud_m)}, {live(local_m)}, live(cloud_m)},
      {"local deletion ties cloud memory",
       {live(cloud_m)},
       {deletion("k", "2026-12-01T10:00:00Z")},
       deletion("k", "2026-12-01T10:00:00Z")},
      {"older local deletion loses",
       {live(cloud_m)},
       {deletion("k", "2026-12-01T09:00:00Z")},
       live(cloud_m)},
      {"the later entry of one side counts", {live(cloud_m), live(later_m)}, {}, live(later_m)},
  };
  for (const auto& c : cases) {
    auto merged = merge_memory_changes(c.cloud, c.local);
    ASSERT_EQ(merged.size(), 1u) << c.name;
    EXPECT_EQ(merged[0], c.kept) << c.name;
  }
  // Ascending by id, each id once.
  auto merged = merge_memory_changes({deletion("b", "2026-12-01T10:00:00Z"), live(cloud_m)},
                                     {deletion("a", "2026-12-01T10:00:00Z")});
  // Three distinct ids come out as three entries sorted by id. The local "a" comes first even
  // though it was passed in the second list.
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, "a");
  EXPECT_EQ(merged[1].id, "b");
  EXPECT_EQ(merged[2].id, "k");
}

TEST_F(SyncMemory, ApplyWritesOnlyNewerChanges) {
  // Locally 'old' was updated at 12:00, later than the cloud's 11:00. The cloud change must be
  // skipped, and the row keeps its content, embedding and session.
  put(memory("old", "kept here", "2026-12-01T12:00:00Z"));
  put(memory("upd", "before", "2026-12-01T08:00:00Z"));
  put(memory("del", "to delete", "2026-12-01T08:00:00Z"));
  // The tombstone for 'back' is older than its incoming 09:00 memory, so the memory is revived and
  // the tombstone removed. The tombstone for 'tied' has exactly the memory's 10:00 time, and the
  // tie keeps the tombstone.
  exec(db,
       "INSERT INTO memory_tombstones (id, deleted_at) VALUES ('back', "
       "'2026-12-01T08:00:00+00:00'), ('tied', '2026-12-01T10:00:00+00:00')");
  // This change's time is its 09:30 last-seen, later than the local 08:00 update, so it replaces
  // the row.
  const Memory newer_upd = memory("upd", "after", "2026-12-01T09:00:00Z", "2026-12-01T09:30:00Z");
  const Memory brand_new = memory("new", "fresh", "2026-12-01T09:00:00Z");
  // The 'del' deletion at 09:00.25 is later than its 08:00 row, so the row goes and a tombstone
  // takes its place.
  const std::vector<MemoryCloudChange> changes{
      live(memory("old", "cloud older", "2026-12-01T11:00:00Z")),
      live(newer_upd),
      deletion("del", "2026-12-01T09:00:00.25Z"),
      live(memory("back", "revived", "2026-12-01T09:00:00Z")),
      live(memory("tied", "loses to its tombstone", "2026-12-01T10:00:00Z")),
      live(brand_new),
  };
  auto applied = apply_memory_changes(db, changes);
  ASSERT_TRUE(applied) << applied.error().text();
  // The updated row keeps its creation time and source, loses its embedding.
  EXPECT_EQ(memories(), (std::vector<std::string>{
                            "back|revived|ondrelle|2026-12-01T09:00:00+00:00|"
                            "2026-11-01T08:00:00+00:00|1|<NULL>",
                            "new|fresh|ondrelle|2026-12-01T09:00:00+00:00|"
                            "2026-11-01T08:00:00+00:00|1|<NULL>",
                            "old|kept here|ondrelle|2026-12-01T12:00:00+00:00|"
                            "2026-10-01T00:00:00+00:00|0|sess-1",
                            "upd|after|ondrelle|2026-12-01T09:00:00+00:00|"
                            "2026-10-01T00:00:00+00:00|1|sess-1",
                        }));
  // The apply copies last_seen_at from the change but leaves the local evidence_session_id as it
  // was.
  EXPECT_EQ(rows_of(db, "SELECT last_seen_at, evidence_session_id FROM memories WHERE id = 'upd'"),
            std::vector<std::string>{"2026-12-01T09:30:00+00:00|ev-1"});
  // Only 'del' and 'tied' keep tombstones, because the revival removed the one for 'back'. The
  // quarter second is stored as .250.
  EXPECT_EQ(tombstones(), (std::vector<std::string>{"del|2026-12-01T09:00:00.250+00:00",
                                                    "tied|2026-12-01T10:00:00+00:00"}));
  // What the apply wrote reads back as the same changes (the local-only columns aside).
  auto again = collect_local_memory_changes(db);
  ASSERT_TRUE(again);
  // When read back, 'new' equals its change exactly. 'upd' still reports 09:30 as its change time
  // and takes its confidence from the cloud memory (0.75, not the row's 0.5), while keeping its
  // local source session.
  for (const auto& c : *again) {
    if (c.id == "new") {
      EXPECT_EQ(c, live(brand_new));
    } else if (c.id == "upd") {
      EXPECT_EQ(c.updated_at, at("2026-12-01T09:30:00Z"));
      EXPECT_EQ(c.memory->confidence, 0.75);
      EXPECT_EQ(c.memory->source_session_id, "sess-1");
    }
  }
}

TEST_F(SyncMemory, ARejectedChangeLeavesEverythingAsItWas) {
  put(memory("zir-mem", "of a Zir", "2026-12-01T08:00:00Z", std::nullopt, "zir-7"));
  put(memory("mine", "mine", "2026-12-01T08:00:00Z"));
  // Snapshot taken once, before any apply; each rejected case must leave the rows exactly like
  // this.
  const auto before = memories();
  Memory foreign = memory("x", "foreign", "2026-12-01T09:00:00Z", std::nullopt, "zir-7");
  Memory other_id = memory("y", "other id", "2026-12-01T09:00:00Z");
  // The change time is one second after the memory's updated_at and it has no last-seen time, so
  // the time matches neither timestamp.
  MemoryCloudChange wrong_time = live(memory("w", "w", "2026-12-01T09:00:00Z"));
  wrong_time.updated_at = at("2026-12-01T09:00:01Z");
  struct Case {
    const char* name;
    MemoryCloudChange bad;
    std::string_view text;
  };
  // A deletion may not target another owner's memory. A live memory must belong to the local owner
  // and carry the change's id, and the change time must equal one of its timestamps.
  const Case cases[] = {
      {"id of another owner's memory", deletion("zir-mem", "2026-12-09T00:00:00Z"),
       "memory cloud id belongs to another owner"},
      {"memory of another owner", live(foreign), "invalid memory cloud record"},
      {"memory under another id",
       {"z", at("2026-12-01T09:00:00Z"), other_id},
       "invalid memory cloud record"},
      {"time that fits neither timestamp", wrong_time, "invalid memory cloud record"},
  };
  for (const auto& c : cases) {
    // The valid deletion of 'mine' comes first, so a rejection must also undo it. The rows stay
    // unchanged, no tombstone appears and no transaction is left open.
    const std::vector<MemoryCloudChange> list{deletion("mine", "2026-12-09T00:00:00Z"), c.bad};
    auto applied = apply_memory_changes(db, list);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().text(), c.text) << c.name;
    EXPECT_EQ(memories(), before) << c.name;
    EXPECT_TRUE(tombstones().empty()) << c.name;
    EXPECT_FALSE(db.in_transaction()) << c.name;
  }
}

}  // namespace
}  // namespace vv::account
