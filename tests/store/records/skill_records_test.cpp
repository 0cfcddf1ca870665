/*
 * Checks that a skill's config column reads into SkillConfigMeta. skill_config_or_empty falls back
 * to an empty, locked value when the column is absent or unreadable. The file also checks that the
 * revision and usage row records survive a write and a read back unchanged.
 */
#include "store/records/skill_records.hpp"

#include <gtest/gtest.h>

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

using namespace std::chrono_literals;

TEST(SkillConfigMetaRecord, ReadsTheConfigColumnOrFallsBackLocked) {
  // Readable configs fill missing keys with defaults, such as lifecycle installed, locked true and
  // pinned false, and drop unknown keys such as extra. The two-element array form sets lifecycle
  // and then locked. The fallback differs from these defaults: its lifecycle is the empty string.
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
    EXPECT_EQ(vv::json::to_text(skill_config_or_empty(c.config)), c.want)
        << c.config.value_or("<none>");
  }
  // Read directly, the same {"locked":null} that skill_config_or_empty turned into the locked
  // fallback is an error with its position. The fallback replaces the reader's message.
  EXPECT_EQ(vv::json::from_text<SkillConfigMeta>(R"({"locked":null})").error().to_string(),
            "invalid type: null, expected a boolean at line 1 column 14");
  EXPECT_EQ(vv::json::from_text<SkillConfigMeta>("7").error().to_string(),
            "invalid type: integer `7`, expected struct SkillConfigMeta at line 1 column 1");
}

TEST(SkillRowRecords, RoundTripThroughTheirWriters) {
  // The time has a millisecond part, so the check also covers fractional seconds surviving the
  // text form. The usage row holds a negative number and empty optionals, which must also come
  // back equal.
  const UtcTime t = UtcTime(1'767'323'045s + 120ms);
  const SkillRevision rev{"r", "s", "sess", "user", std::nullopt, "a", std::nullopt, t};
  const SkillUsage usage{"s", -1, 2, 3, t, std::nullopt, "active", true, std::nullopt};
  auto rev_back = vv::json::from_text<SkillRevision>(vv::json::to_text(rev));
  auto usage_back = vv::json::from_text<SkillUsage>(vv::json::to_text(usage));
  ASSERT_TRUE(rev_back && usage_back);
  EXPECT_EQ(*rev_back, rev);
  EXPECT_EQ(*usage_back, usage);
}

}  // namespace
}  // namespace vv::store
