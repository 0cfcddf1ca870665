/*
 * Checks the exact compact JSON that the skill record writers produce. write_entry writes a keyed
 * array inside an object the test opens itself, and write writes one bare object. Records are
 * built by position, so the expected text also fixes the key order of each type. Each case also
 * shows how an absent optional, an empty list and a zero value are written.
 */
#include "skills/skill_info.hpp"

#include <gtest/gtest.h>

#include "store/records/skill_records.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::skills {
namespace {

using namespace std::chrono_literals;

// A nullopt optional is written as null. The time plus 5ms gains a ".005" fraction, while a
// whole-second time has no fractional part.
TEST(SkillListWriters, WriteWholeEntries) {
  const UtcTime t = UtcTime(1'767'323'045s);  // 2026-01-02T03:04:05Z
  std::string out;
  vv::json::Writer w(out);
  w.begin_object();
  vv::json::write_entry<std::vector<store::SkillRevision>>(
      w, "revisions",
      {{"r1", "s1", std::nullopt, "curator", "merged", std::nullopt, "h2", t + 5ms}});
  // The first row shows that zero counts and absent times are still written, as 0 and null. The
  // second row's patch_count is 2^53 + 1, which a double cannot hold, so the exact digits show the
  // integer is written without a floating-point step.
  vv::json::write_entry<std::vector<store::SkillUsage>>(
      w, "usage",
      {{"s1", 0, 0, 0, std::nullopt, std::nullopt, "active", false, std::nullopt},
       {"s2", 12, 3, 9007199254740993, t, t, "stale", true, "agent"}});
  // The empty brace lists become [] rather than null or a missing key.
  vv::json::write_entry<std::vector<SkillInfo>>(w, "installed",
                                                {{"n",
                                                  "d",
                                                  "1.0",
                                                  "local",
                                                  "/skills/n",
                                                  std::nullopt,
                                                  std::nullopt,
                                                  {},
                                                  {"git"},
                                                  {},
                                                  {"linux"}}});
  // The expected text has no spaces or newlines, so the writer adds no whitespace.
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"revisions":[{"id":"r1","skill_id":"s1","session_id":null,"origin":"curator",)"
      R"("diff_summary":"merged","content_before_hash":null,"content_after_hash":"h2",)"
      R"("created_at":"2026-01-02T03:04:05.005Z"}],)"
      R"("usage":[{"skill_id":"s1","view_count":0,"use_count":0,"patch_count":0,)"
      R"("last_used_at":null,"last_patched_at":null,"state":"active","pinned":false,"created_by":null},)"
      R"({"skill_id":"s2","view_count":12,"use_count":3,"patch_count":9007199254740993,)"
      R"("last_used_at":"2026-01-02T03:04:05Z","last_patched_at":"2026-01-02T03:04:05Z",)"
      R"("state":"stale","pinned":true,"created_by":"agent"}],)"
      R"("installed":[{"name":"n","description":"d","version":"1.0","source":"local",)"
      R"("path":"/skills/n","market_id":null,"market_version":null,"tools":[],)"
      R"("dependencies":["git"],"permissions":[],"platform":["linux"]}]})");
}

TEST(SkillCatalogueWriters, WriteWholeObjects) {
  // Each case gets a fresh buffer, so the results of the three writes are never joined together.
  auto text = [](auto write) {
    std::string out;
    vv::json::Writer w(out);
    write(w);
    return out;
  };
  // write<T> writes a bare object with no key in front of it.
  EXPECT_EQ(text([](vv::json::Writer& w) {
              vv::json::write<SkillInfo>(
                  w, {"n", "d", "2", "market", "/p", "mk-1", "2", {"shell"}, {}, {}, {}});
            }),
            R"({"name":"n","description":"d","version":"2","source":"market","path":"/p",)"
            R"("market_id":"mk-1","market_version":"2","tools":["shell"],"dependencies":[],)"
            R"("permissions":[],"platform":[]})");
  EXPECT_EQ(text([](vv::json::Writer& w) {
              vv::json::write<OpenAiSkillEntry>(w, {"id", "名", "描述", "dir"});
            }),
            R"({"id":"id","name":"名","description":"描述","dir_name":"dir"})");
  // A skill_count of 0 is still written, and an absent homepage is written as null.
  EXPECT_EQ(text([](vv::json::Writer& w) {
              vv::json::write<ClaudePluginEntry>(
                  w, {"p", "P", "d", "tools", "me", "plugins/p", std::nullopt, 0});
            }),
            R"({"id":"p","name":"P","description":"d","category":"tools","author":"me",)"
            R"("source_path":"plugins/p","homepage":null,"skill_count":0})");
}

}  // namespace
}  // namespace vv::skills
