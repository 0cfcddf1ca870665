/*
 * Checks the JSON reader and writer of the memory record and the task spine record against tables
 * of input text and expected output. Each memory row goes through reread_memory, which reads and
 * writes back in one step, so a single string checks both directions. Rows that must fail compare
 * the reader's whole message, including the line and column where it stopped. Memory rows are
 * built on memory_object, whose tail takes extra keys, so each case spells out only what differs
 * from the shared object.
 */
#include "store/records/memory_sync_records.hpp"

#include <gtest/gtest.h>

#include "store/records/memory_object.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

using namespace std::chrono_literals;

using store::testing::memory_object;

// Reading std::optional<Memory> lets JSON null succeed as an empty optional, reported as "none",
// instead of failing. Any other input gives either the record written back or the reader's
// message, so successes and failures share one comparison.
std::string reread_memory(std::string_view text) {
  auto m = vv::json::from_text<std::optional<Memory>>(text);
  if (!m) return m.error().to_string();
  if (!*m) return "none";
  return vv::json::to_text(**m);
}

TEST(MemoryRecord, ReadsAndWritesBackTheWholeObject) {
  // Written back: every key in table order, absent optionals as null, times in UTC with Z.
  const std::string plain =
      R"({"id":"m1","content":"likes tea","category":"preference","confidence":0.5,)"
      R"("source_session_id":null,"memory_type":"semantic","owner_id":"ondrelle",)"
      R"("scope_type":"global","scope_id":"g","project_scope_id":null,"kind":"fact",)"
      R"("evidence_session_id":null,"evidence_tool_use_id":null,"last_seen_at":null,)"
      R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05.120Z"})";
  // Rows: the bare object; the same object with every optional key given as null plus an unknown
  // embedding array, which the writer drops; an episode whose last_seen_at carries a +08:00 offset
  // and comes back in UTC (10:00 at +08:00 becomes 02:00 Z); JSON null; and the positional array
  // with all sixteen members in table order, where the integer confidence 1 comes back as 1.0.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {memory_object(""), plain},
      {memory_object(
           R"(,"source_session_id":null,"project_scope_id":null,"evidence_session_id":null,)"
           R"("evidence_tool_use_id":null,"last_seen_at":null,"embedding":[0.1,0.2])"),
       plain},
      {memory_object(
           R"(,"kind":"episode","last_seen_at":"2026-01-03 10:00:00+08:00","source_session_id":"s")"),
       R"({"id":"m1","content":"likes tea","category":"preference","confidence":0.5,)"
       R"("source_session_id":"s","memory_type":"semantic","owner_id":"ondrelle",)"
       R"("scope_type":"global","scope_id":"g","project_scope_id":null,"kind":"episode",)"
       R"("evidence_session_id":null,"evidence_tool_use_id":null,"last_seen_at":"2026-01-03T02:00:00Z",)"
       R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05.120Z"})"},
      {"null", "none"},
      {R"(["m1","c","k",1,null,"t","o","st","si",null,"fact",null,null,null,"2026-01-02T03:04:05Z",)"
       R"("2026-01-02T03:04:05Z"])",
       R"({"id":"m1","content":"c","category":"k","confidence":1.0,"source_session_id":null,)"
       R"("memory_type":"t","owner_id":"o","scope_type":"st","scope_id":"si","project_scope_id":null,)"
       R"("kind":"fact","evidence_session_id":null,"evidence_tool_use_id":null,"last_seen_at":null,)"
       R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_memory(c.text), c.want) << c.text;

  // The optional keys are left out entirely here. A created_at of 08:00 at +08:00 and an
  // updated_at of 00:00 Z are the same instant, so after reading both fields hold equal values.
  // The integer confidence 1 reads as the double 1.0.
  auto tz = vv::json::from_text<std::optional<Memory>>(
      R"({"id":"a","content":"c","category":"k","confidence":1,"memory_type":"t","owner_id":"o",)"
      R"("scope_type":"s","scope_id":"i","created_at":"2026-01-02T08:00:00+08:00",)"
      R"("updated_at":"2026-01-02T00:00:00Z"})");
  ASSERT_TRUE(tz && *tz) << tz.error().to_string();
  EXPECT_EQ((*tz)->created_at, (*tz)->updated_at);
  EXPECT_EQ((*tz)->confidence, 1.0);
}

TEST(MemoryRecord, RefusesWhatDoesNotFit) {
  // kind has a default but may not be null. A confidence given as a string is refused. The fifth
  // row strips the trailing Z from the first timestamp, so a time without a zone is refused. In
  // the array rows the reader gets past the defaulted members and reports 14, the index of
  // created_at, for the ten-element array, but reports 9 for the nine-element one.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {memory_object(R"(,"kind":null)"),
       "invalid type: null, expected a string at line 1 column 245"},
      {R"({"id":"a","confidence":"high"})",
       "invalid type: string \"high\", expected f64 at line 1 column 29"},
      {R"({"id":"a","category":"k","confidence":1,"memory_type":"t","owner_id":"o","scope_type":"s",)"
       R"("scope_id":"i","created_at":"2026-01-02T03:04:05Z"})",
       "missing field `content` at line 1 column 141"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {memory_object("").replace(memory_object("").find("2026-01-02T03:04:05Z"), 20,
                                 "2026-01-02T03:04:05"),
       "input contains invalid characters at line 1 column 192"},
      {R"("m")", "invalid type: string \"m\", expected struct Memory at line 1 column 3"},
      {R"(["m1","c","k",1,null,"t","o","st","si",null])",
       // The defaulted members may be left off; the required created_at may not.
       "invalid length 14, expected struct Memory with 16 elements at line 1 column 44"},
      {R"(["m1","c","k",1,null,"t","o","st","si"])",
       "invalid length 9, expected struct Memory with 16 elements at line 1 column 39"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_memory(c.text), c.want) << c.text;
}

// An empty object reads because every key has a default. A three-element array fills the first
// three members and defaults the rest. A key that is present must still have its type, so null for
// pending is refused.
TEST(TaskSpineRecord, EveryKeyMayBeMissing) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"{}", "ok"},
      {R"(["goal","step",["d"]])", "ok"},
      {R"({"goal":"g","pending":null})",
       "invalid type: null, expected a sequence at line 1 column 26"},
      {R"("x")", "invalid type: string \"x\", expected struct TaskSpine at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = vv::json::from_text<TaskSpine>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.want) << c.text;
  }
  auto spine = vv::json::from_text<TaskSpine>(R"(["goal","step",["d"]])");
  ASSERT_TRUE(spine);
  // The array's three values land in the first three members, and the remaining five stay
  // default-constructed.
  EXPECT_EQ(*spine, (TaskSpine{"goal", "step", {"d"}, {}, {}, {}, {}, {}}));
}

}  // namespace
}  // namespace vv::store
