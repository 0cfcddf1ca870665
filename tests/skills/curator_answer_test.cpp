/*
 * These tests check how a curator's free-text answer becomes a decision of skill merges and drift
 * patches. A local helper renders each parsed decision as compact text, so each case compares
 * either that text or the parser's error message, including its line and column.
 */
#include <gtest/gtest.h>

#include "skills/curator.hpp"
#include "util/json/record.hpp"

namespace vv::skills {
namespace {

// Renders each merge as "merge keep<ids,|pitfalls> " and each patch as "patch id:old->new ", or
// returns "nothing" when both lists are empty.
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
  // Text around the outermost braces is ignored, and "} nothing {" has no object because the
  // closing brace comes first. Records may be objects or positional arrays, and unknown fields are
  // ignored. A missing merge_skill_ids defaults to empty, but a missing patch_new or a null list
  // is an error.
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
  // A bare list must be an array of three-element records. An object, a two-element array or a
  // repeated field is rejected with its position.
  for (const auto& c : cases) {
    auto r = vv::json::from_text<std::vector<CuratorDriftPatch>>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vv::skills
