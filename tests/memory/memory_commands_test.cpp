// The memory commands through the dispatcher, over a migrated database file: listing, the
// near-duplicate refresh of add_memory, and deletes with their tombstones.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/chat_fixture.hpp"
#include "commands/register/registrations.hpp"
#include "memory/memory_writes.hpp"
#include "store/stale_state_store.hpp"

namespace vv::memory {
namespace {

using json = nlohmann::json;

// Gives every test the scheduler's memory commands, dispatched through the base fixture's ok,
// ok_text and err helpers over its migrated database.
class MemoryCommandsTest : public chat::testing::ChatTest {
 protected:
  MemoryCommandsTest() { commands::register_scheduler_memory_commands(registry_); }

  // A stored memory with the given owner, category, confidence and update time.
  void put(const std::string& id, const std::string& content, const std::string& owner = "ondrelle",
           const std::string& category = "general", const std::string& confidence = "0.8",
           const std::string& updated = "2026-12-01T00:00:00+00:00") {
    // Each row is private and scoped to its owner, of kind fact, with a one-byte embedding so
    // tests can tell whether a refresh kept it. The confidence goes into the SQL unquoted, so a
    // caller can pass quoted text to store a row whose confidence is not a number.
    exec(
        "INSERT INTO memories (id, content, category, confidence, owner_id, scope_type, "
        "scope_id, kind, created_at, updated_at, embedding) VALUES ('" +
        id + "', '" + content + "', '" + category + "', " + confidence + ", '" + owner +
        "', 'private', '" + owner + "', 'fact', '2026-11-01T00:00:00+00:00', '" + updated +
        "', x'01')");
  }
  std::vector<std::string> memories() {
    // Rows come back as "id|content|confidence", sorted by id.
    return rows("SELECT id || '|' || content || '|' || confidence FROM memories ORDER BY id");
  }
  std::vector<std::string> tombstones() {
    return rows("SELECT id || '|' || deleted_at FROM memory_tombstones ORDER BY id");
  }
  // The log lines written under the store's target, where the dedup message of a refresh appears.
  std::vector<std::string> dedup_lines() { return logged(store::kStoreDbTarget); }
};

TEST_F(MemoryCommandsTest, TheSameWordsInAnotherOrderRefreshTheFirstMemory) {
  // Only the content is given, so the reply shows the defaults: category general, confidence 0.8,
  // the default owner and type personal. The sighting is the fixture clock's current time.
  const json first = ok("add_memory", {{"content", "alpha beta gamma"}});
  EXPECT_EQ(first["category"], "general");
  EXPECT_EQ(first["confidence"], 0.8);
  EXPECT_EQ(first["owner_id"], "ondrelle");
  EXPECT_EQ(first["memory_type"], "personal");
  EXPECT_EQ(first["last_seen_at"], "2026-12-14T09:00:00Z");
  // The clock moves five seconds, so the refresh's update time can be told apart from the creation
  // time.
  clock_->advance(std::chrono::seconds(5));

  // The raw reply text is kept to check how the confidence number is written, which parsed JSON
  // would hide.
  const std::string second = ok_text("add_memory", {{"content", "gamma beta alpha"}});
  // The raised confidence is the binary64 sum 0.8 + 0.1, which rounds to the double nearest
  // 0.9 and is written in its shortest form.
  const double raised = 0.8 + 0.1;
  EXPECT_NE(second.find("\"confidence\":0.9,"), std::string::npos) << second;
  const json refreshed = json::parse(second);
  EXPECT_EQ(refreshed["confidence"].get<double>(), raised);
  // The stored value compares equal to the SQL literal 0.9, so the database holds the same double.
  EXPECT_EQ(rows("SELECT confidence = 0.9 FROM memories"), std::vector<std::string>{"1"});
  // The same id shows the first memory was updated in place rather than a second one added.
  EXPECT_EQ(refreshed["id"], first["id"]);
  EXPECT_EQ(refreshed["content"], "gamma beta alpha");
  EXPECT_EQ(refreshed["updated_at"], "2026-12-14T09:00:05Z");
  EXPECT_EQ(refreshed["created_at"], "2026-12-14T09:00:00Z");

  const std::string id = first["id"];
  // The database stores times with a "+00:00" offset, while the replies use "Z". The refresh sets
  // the sighting to the same time as the update.
  EXPECT_EQ(rows("SELECT id || '|' || content || '|' || updated_at || '|' || last_seen_at FROM "
                 "memories"),
            std::vector<std::string>{id + "|gamma beta alpha|2026-12-14T09:00:05+00:00|"
                                          "2026-12-14T09:00:05+00:00"});
  EXPECT_EQ(dedup_lines(), std::vector<std::string>{"Memory dedup: updated existing memory " + id +
                                                    " (confidence 0.80 -> 0.90)"});
}

// Similarity is shared words over distinct words. "a b c d" against "a b c e" shares 3 of 5 for
// 0.6 and merges, while "a b c" against "a b d" shares 2 of 4 for 0.5 and does not. Words are
// split on white space only and compared case-sensitively. A Chinese text without spaces is
// therefore a single word.
TEST_F(MemoryCommandsTest, OnlyACloseEnoughMemoryOfTheSameCategoryAndOwnerIsRefreshed) {
  struct Case {
    const char* name;
    std::string stored;
    std::string added;
    std::string owner = "ondrelle";
    std::string category = "general";
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"three of five words (0.6)", "a b c d", "a b c e", "ondrelle", "general", true},
      {"two of four words (0.5)", "a b c", "a b d", "ondrelle", "general", false},
      {"letter case makes another word", "Alpha beta", "alpha beta", "ondrelle", "general", false},
      {"a full stop makes another word", "alpha beta.", "alpha beta", "ondrelle", "general", false},
      {"tabs and ideographic spaces split words", "alpha\tbeta", "beta\u3000alpha", "ondrelle",
       "general", true},
      {"one Chinese text, identical", "用户喜欢简洁的回答", "用户喜欢简洁的回答", "ondrelle",
       "general", true},
      {"one Chinese text, different", "用户喜欢简洁的回答", "用户喜欢详细的回答", "ondrelle",
       "general", false},
      {"empty content is always new", "", "", "ondrelle", "general", false},
      {"white space only is always new", "  ", " \n ", "ondrelle", "general", false},
      {"another category", "a b c", "a b c", "ondrelle", "work", false},
      {"a Zir's memory is never merged", "a b c", "a b c", "zir-1", "general", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table with just the one stored memory.
    exec("DELETE FROM memories");
    put("old", c.stored, c.owner, c.category);
    const json added = ok("add_memory", {{"content", c.added}});
    // A refresh returns the stored id, while a new memory gets another id and adds a second row.
    EXPECT_EQ(added["id"] == "old", c.refreshed);
    EXPECT_EQ(rows("SELECT count(*) FROM memories"),
              std::vector<std::string>{c.refreshed ? "1" : "2"});
    // Whether refreshed or new, the reply carries the words just added.
    EXPECT_EQ(added["content"], c.added);
  }
}

TEST_F(MemoryCommandsTest, TheRefreshTakesTheHigherOfTheRaisedAndTheRequestedConfidence) {
  struct Case {
    std::string stored;
    json requested;
    double expected;
  };
  const std::vector<Case> cases = {
      {"0.95", nullptr, 1.0}, {"0.3", nullptr, 0.8}, {"0.3", 0.2, 0.4}, {"0.5", 1.7, 1.7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    exec("DELETE FROM memories");
    put("m", "same words", "ondrelle", "general", c.stored);
    json args = {{"content", "same words"}, {"confidence", c.requested}};
    const json added = ok("add_memory", args);
    EXPECT_DOUBLE_EQ(added["confidence"].get<double>(), c.expected);
    // The one stored row was refreshed; no second row was added.
    EXPECT_EQ(rows("SELECT confidence FROM memories WHERE id = 'm'").size(), 1u);
  }
}

TEST_F(MemoryCommandsTest, IdenticalContentOnlyRaisesConfidenceAndTheSighting) {
  put("m", "alpha beta", "ondrelle", "general", "0.5", "2026-12-01T00:00:00+00:00");
  const json added = ok("add_memory", {{"content", "alpha beta"}});
  // Identical words leave the update time and the embedding as stored and move only the sighting
  // to now.
  EXPECT_EQ(added["updated_at"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(added["last_seen_at"], "2026-12-14T09:00:00Z");
  EXPECT_EQ(rows("SELECT updated_at || '|' || last_seen_at || '|' || hex(embedding) FROM "
                 "memories"),
            std::vector<std::string>{"2026-12-01T00:00:00+00:00|2026-12-14T09:00:00+00:00|01"});
  // Changed words drop the stale embedding.
  (void)ok("add_memory", {{"content", "beta alpha"}});
  EXPECT_EQ(rows("SELECT embedding IS NULL FROM memories"), std::vector<std::string>{"1"});
}

// Only the 50 most recently updated memories are compared. The 50 fillers all have later update
// times than "oldest", which falls outside the window, so its identical words start a new memory.
TEST_F(MemoryCommandsTest, OnlyTheFiftyNewestAreComparedAndUnreadableOnesAreSkipped) {
  put("oldest", "needle in hay", "ondrelle", "general", "0.5", "2026-01-01T00:00:00+00:00");
  for (int i = 0; i < 50; ++i) {
    put("n" + std::to_string(100 + i), "filler " + std::to_string(i), "ondrelle", "general", "0.5",
        "2026-06-01T00:00:" + std::to_string(10 + i % 50) + "+00:00");
  }
  json added = ok("add_memory", {{"content", "needle in hay"}});
  EXPECT_NE(added["id"], "oldest");

  exec("DELETE FROM memories");
  put("good", "x y z", "ondrelle", "general", "0.5", "2026-06-01T00:00:00+00:00");
  // The newer row's confidence is text, so it is skipped and the older readable row is refreshed.
  put("bad", "x y z", "ondrelle", "general", "'not a number'", "2026-07-01T00:00:00+00:00");
  added = ok("add_memory", {{"content", "x y z"}});
  EXPECT_EQ(added["id"], "good");
}

TEST_F(MemoryCommandsTest, DeletesLeaveTombstonesForTheAssistantsMemories) {
  put("mine", "a");
  put("zirs", "b", "zir-1");
  // A memory owned by zir-1 is removed by delete_memory without a tombstone, which is why
  // memories() is empty later on. An unknown id also returns null and writes nothing.
  EXPECT_EQ(ok_text("delete_memory", {{"memoryId", "zirs"}}), "null");
  EXPECT_EQ(ok_text("delete_memory", {{"memoryId", "unknown"}}), "null");
  EXPECT_TRUE(tombstones().empty());
  EXPECT_EQ(ok_text("delete_memory", {{"memoryId", "mine"}}), "null");
  // Only a memory of the default owner gets a tombstone, stamped with the clock's time.
  EXPECT_EQ(tombstones(), std::vector<std::string>{"mine|2026-12-14T09:00:00+00:00"});
  EXPECT_TRUE(memories().empty());

  // Clearing removes everything and tombstones every memory it removes, the Kois' too.
  put("a1", "a");
  put("z1", "b", "zir-2");
  EXPECT_EQ(ok_text("clear_memories", json::object()), "null");
  EXPECT_TRUE(memories().empty());
  // Tombstones from earlier deletes stay beside the new ones written by the clear.
  EXPECT_EQ(tombstones(), (std::vector<std::string>{"a1|2026-12-14T09:00:00+00:00",
                                                    "mine|2026-12-14T09:00:00+00:00",
                                                    "z1|2026-12-14T09:00:00+00:00"}));
}

TEST_F(MemoryCommandsTest, AFailedDeleteKeepsTheMemoryAndWritesNoTombstone) {
  put("mine", "a");
  // The trigger makes every delete on the table fail with the message "kept".
  exec("CREATE TRIGGER keep BEFORE DELETE ON memories BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(err("delete_memory", {{"memoryId", "mine"}}), "kept");
  EXPECT_EQ(err("clear_memories", json::object()), "kept");
  EXPECT_EQ(memories().size(), 1u);
  // No tombstone is left behind when the delete itself failed.
  EXPECT_TRUE(tombstones().empty());
}

TEST_F(MemoryCommandsTest, ListsAreOrderedBySightingAndCountTheirMemories) {
  // An empty table still gives a list and a total of zero.
  EXPECT_EQ(ok("list_memories", json::object()), (json{{"memories", json::array()}, {"total", 0}}));
  EXPECT_EQ(ok("list_memories_for_zir", {{"zirId", "zir-1"}}),
            (json{{"memories", json::array()}, {"total", 0}}));
  put("older", "a", "ondrelle", "general", "0.8", "2026-11-01T00:00:00+00:00");
  put("newer", "b", "zir-1", "general", "0.8", "2026-12-01T00:00:00+00:00");
  put("seen", "c", "ondrelle", "general", "0.8", "2026-10-01T00:00:00+00:00");
  exec("UPDATE memories SET last_seen_at = '2026-12-10T00:00:00+00:00' WHERE id = 'seen'");
  std::vector<std::string> ids;
  const json all = ok("list_memories", json::object());
  for (const auto& m : all["memories"]) ids.push_back(m["id"]);
  // "seen" comes first only through its sighting, since its update time is the oldest. The two
  // never-sighted memories follow, newest update first.
  EXPECT_EQ(ids, (std::vector<std::string>{"seen", "newer", "older"}));
  // The general list counts the zir-1 memory too, while the Zir list is filtered by owner.
  EXPECT_EQ(all["total"], 3);
  const json zir = ok("list_memories_for_zir", {{"zirId", "zir-1"}});
  EXPECT_EQ(zir["total"], 1);
  EXPECT_EQ(zir["memories"][0]["id"], "newer");
  // A memory never sighted reports its sighting as JSON null.
  EXPECT_EQ(zir["memories"][0]["last_seen_at"], nullptr);
}

TEST_F(MemoryCommandsTest, ArgumentsOfTheWrongTypeAreRefusedBeforeAnythingIsStored) {
  EXPECT_NE(err("add_memory", {{"content", "a"}, {"confidence", "high"}}).find("invalid args"),
            std::string::npos);
  EXPECT_NE(err("add_memory", {{"category", "a"}}).find("missing required key content"),
            std::string::npos);
  // Both refused calls left the table empty.
  EXPECT_TRUE(memories().empty());
  const json added = ok("add_memory", {{"content", "a"}, {"category", nullptr}});
  // A null category falls back to the default, as a missing one does.
  EXPECT_EQ(added["category"], "general");
}

TEST(MemoryWords, SimilarityIsSharedOverDistinctWords) {
  EXPECT_DOUBLE_EQ(word_similarity(word_set("a b c d"), word_set("a b c e")), 0.6);
  // Repeated words count once, so "a a b" against "b a" is 2 of 2.
  EXPECT_DOUBLE_EQ(word_similarity(word_set("a a b"), word_set("b a")), 1.0);
  // With no words on either side the similarity is 0.0, which is why empty content never merges.
  EXPECT_DOUBLE_EQ(word_similarity(word_set(""), word_set("")), 0.0);
  // No-break space and the line separator split words as well.
  EXPECT_EQ(word_set(" x\u00a0y\u2028z ").size(), 3u);
}

}  // namespace
}  // namespace vv::memory
