#include "store/records/skill_records.hpp"

#include <gtest/gtest.h>

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

using namespace std::chrono_literals;

TEST(SkillConfigMetaRecord, ReadsTheConfigColumnOrFallsBackLocked) {
  struct Case {
    std::optional<std::string> config;
    std::string want;  // the value in effect, written back
  } cases[] = {
      {"{}",
       R"({"lifecycle":"installed","locked":true,"pinned":false,"source":null,"source_url":null,)"
       R"("installed_from_session_id":null,"promoted_at":null})"},
      {R"({"locked":false,"source":"market","source_url":null,"extra":{"x":1},"lifecycle":"learned"})",
       R"({"lifecycle":"learned","locked":false,"pinned":false,"source":"market","source_url":null,)"
       R"("installed_from_session_id":null,"promoted_at":null})"},
      {R"(["draft",false])",
       R"({"lifecycle":"draft","locked":false,"pinned":false,"source":null,"source_url":null,)"
       R"("installed_from_session_id":null,"promoted_at":null})"},
      // Unreadable configs, a missing row included, give the empty value, which stays locked
      // even where the unreadable text asked for an unlocked skill.
      {std::nullopt,
       R"({"lifecycle":"","locked":true,"pinned":false,"source":null,"source_url":null,)"
       R"("installed_from_session_id":null,"promoted_at":null})"},
      {"", R"({"lifecycle":"","locked":true,"pinned":false,"source":null,"source_url":null,)"
           R"("installed_from_session_id":null,"promoted_at":null})"},
      {R"({"locked":null})",
       R"({"lifecycle":"","locked":true,"pinned":false,"source":null,"source_url":null,)"
       R"("installed_from_session_id":null,"promoted_at":null})"},
      {R"({"locked":false,"pinned":"yes"})",
       R"({"lifecycle":"","locked":true,"pinned":false,"source":null,"source_url":null,)"
       R"("installed_from_session_id":null,"promoted_at":null})"},
      {R"({"locked":false} trailing)",
       R"({"lifecycle":"","locked":true,"pinned":false,"source":null,"source_url":null,)"
       R"("installed_from_session_id":null,"promoted_at":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_text(skill_config_or_empty(c.config)), c.want)
        << c.config.value_or("<none>");
  }
  EXPECT_EQ(json::from_text<SkillConfigMeta>(R"({"locked":null})").error().to_string(),
            "invalid type: null, expected a boolean at line 1 column 14");
  EXPECT_EQ(json::from_text<SkillConfigMeta>("7").error().to_string(),
            "invalid type: integer `7`, expected struct SkillConfigMeta at line 1 column 1");
}

std::string decision(std::string_view answer) {
  auto d = curator_decision_from_answer(answer);
  if (!d) return d.error().to_string();
  std::string out;
  for (const auto& m : d->merges) {
    out += "merge " + m.keep_skill_id + "<";
    for (const auto& id : m.merge_skill_ids) out += id + ",";
    out += m.pitfalls_append ? "|" + *m.pitfalls_append : "";
    out += "> ";
  }
  for (const auto& p : d->drift_patches)
    out += "patch " + p.skill_id + ":" + p.patch_old + "->" + p.patch_new + " ";
  return out.empty() ? "nothing" : out;
}

TEST(CuratorAnswer, ReadsTheObjectBetweenTheOutermostBraces) {
  struct Case {
    const char* answer;
    std::string want;
  } cases[] = {
      {"Here you go:\n```json\n{\"merges\":[{\"keep_skill_id\":\"a\",\"merge_skill_ids\":[\"b\"],"
       "\"pitfalls_append\":\"check "
       "paths\"}],\"drift_patches\":[{\"skill_id\":\"c\",\"patch_old\":\"x\","
       "\"patch_new\":\"y\"}]}\n```\nDone.",
       "merge a<b,|check paths> patch c:x->y "},
      {R"({"merges":[{"keep_skill_id":"a","merge_skill_ids":["b"],"pitfalls_append":null}]})",
       "merge a<b,> "},
      {R"({"merges":[["a",["b"],null]],"drift_patches":[["c","x","y"]],"notes":"ok"})",
       "merge a<b,> patch c:x->y "},
      {"{}", "nothing"},
      {R"({"merges":[{"keep_skill_id":"a"}]})", "merge a<> "},
      {R"({"drift_patches":null})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"drift_patches":[{"skill_id":"a","patch_old":"x"}]})",
       "missing field `patch_new` at line 1 column 50"},
      {R"({"merges":[]} {"merges":[]})", "trailing characters at line 1 column 15"},
      {"I found nothing to merge.", "expected value at line 1 column 1"},
      {"} nothing {", "no JSON object in the answer"},
      {R"([[],[],[]])", "trailing characters at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(decision(c.answer), c.want) << c.answer;
}

TEST(CuratorAnswer, DriftPatchListsNeedAnArray) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"[]", "ok"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([["a","b"]])",
       "invalid length 2, expected struct CuratorDriftPatch with 3 elements at line 1 column 10"},
      {R"([{"skill_id":"a","skill_id":"a"}])", "duplicate field `skill_id` at line 1 column 27"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<std::vector<CuratorDriftPatch>>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.want) << c.text;
  }
}

TEST(SkillListWriters, WriteWholeEntries) {
  const UtcTime t = UtcTime(1'767'323'045s);  // 2026-01-02T03:04:05Z
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_entry<std::vector<SkillRevision>>(
      w, "revisions",
      {{"r1", "s1", std::nullopt, "curator", "merged", std::nullopt, "h2", t + 5ms}});
  json::write_entry<std::vector<SkillUsage>>(
      w, "usage",
      {{"s1", 0, 0, 0, std::nullopt, std::nullopt, "active", false, std::nullopt},
       {"s2", 12, 3, 9007199254740993, t, t, "stale", true, "agent"}});
  json::write_entry<std::vector<SkillInfo>>(w, "installed",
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
  auto text = [](auto write) {
    std::string out;
    json::Writer w(out);
    write(w);
    return out;
  };
  EXPECT_EQ(text([](json::Writer& w) {
              json::write<SkillInfo>(
                  w, {"n", "d", "2", "market", "/p", "mk-1", "2", {"shell"}, {}, {}, {}});
            }),
            R"({"name":"n","description":"d","version":"2","source":"market","path":"/p",)"
            R"("market_id":"mk-1","market_version":"2","tools":["shell"],"dependencies":[],)"
            R"("permissions":[],"platform":[]})");
  EXPECT_EQ(text([](json::Writer& w) {
              json::write<OpenAiSkillEntry>(w, {"id", "名", "描述", "dir"});
            }),
            R"({"id":"id","name":"名","description":"描述","dir_name":"dir"})");
  EXPECT_EQ(text([](json::Writer& w) {
              json::write<ClaudePluginEntry>(
                  w, {"p", "P", "d", "tools", "me", "plugins/p", std::nullopt, 0});
            }),
            R"({"id":"p","name":"P","description":"d","category":"tools","author":"me",)"
            R"("source_path":"plugins/p","homepage":null,"skill_count":0})");
}

TEST(SkillRowRecords, RoundTripThroughTheirWriters) {
  const UtcTime t = UtcTime(1'767'323'045s + 120ms);
  const SkillRevision rev{"r", "s", "sess", "user", std::nullopt, "a", std::nullopt, t};
  const SkillUsage usage{"s", -1, 2, 3, t, std::nullopt, "active", true, std::nullopt};
  auto rev_back = json::from_text<SkillRevision>(json::to_text(rev));
  auto usage_back = json::from_text<SkillUsage>(json::to_text(usage));
  ASSERT_TRUE(rev_back && usage_back);
  EXPECT_EQ(*rev_back, rev);
  EXPECT_EQ(*usage_back, usage);
}

}  // namespace
}  // namespace vv::store
