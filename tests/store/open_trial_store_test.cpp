#include "store/open_trial_store.hpp"

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace vv::store {
namespace {

using testing::exec;
using testing::rows_of;

class OpenTrialStore : public testing::MigratedDb {
 protected:
  std::vector<std::string> listed() {
    auto open = db_open_trials(conn());
    EXPECT_TRUE(open) << open.error().text();
    std::vector<std::string> out;
    if (!open) return out;
    for (const auto& t : *open) {
      std::string ids;
      for (const auto& id : t.zir_ids) ids += (ids.empty() ? "" : ",") + id;
      out.push_back(t.key_pool_id + "|" + t.pool_id + "|" + ids);
    }
    return out;
  }
};

// Pool ids with LIKE's wildcards, a key of another case and another key of app_meta: only the
// records under the exact prefix are listed, and each one listed is one forget removes, the
// unreadable one too.
TEST_F(OpenTrialStore, RecordsAreListedUnderTheirExactPrefixAndForgottenOneByOne) {
  for (auto [pool, ids] :
       {std::pair<std::string, std::vector<std::string>>{"p_1", {"z1", "z2"}}, {"p%2", {}}}) {
    auto r = db_record_open_trial(conn(), pool, ids);
    ASSERT_TRUE(r) << r.error().text();
  }
  exec(conn(),
       "INSERT INTO app_meta (key, value) VALUES ('collab_trial_open:bad', 'not json'), "
       "('COLLAB_TRIAL_OPEN:loud', '{\"pool_id\":\"loud\",\"zir_ids\":[]}'), "
       "('collab_trial_openx', '{}'), ('heartbeat_global_prompt', 'x');");
  EXPECT_EQ(listed(), (std::vector<std::string>{"bad||", "p%2|p%2|", "p_1|p_1|z1,z2"}));
  EXPECT_EQ(rows_of(conn(), "SELECT value FROM app_meta WHERE key = 'collab_trial_open:p_1'"),
            (std::vector<std::string>{R"({"pool_id":"p_1","zir_ids":["z1","z2"]})"}));

  // A second record of a pool replaces the first.
  auto again = db_record_open_trial(conn(), "p_1", {"z3"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(listed(), (std::vector<std::string>{"bad||", "p%2|p%2|", "p_1|p_1|z3"}));

  for (std::string_view pool : {"bad", "p%2", "unknown"}) {
    auto forgotten = db_forget_open_trial(conn(), pool);
    ASSERT_TRUE(forgotten) << pool << ": " << forgotten.error().text();
  }
  EXPECT_EQ(listed(), (std::vector<std::string>{"p_1|p_1|z3"}));
  EXPECT_EQ(rows_of(conn(),
                    "SELECT key FROM app_meta WHERE key LIKE 'collab%' OR key = "
                    "'heartbeat_global_prompt' ORDER BY key"),
            (std::vector<std::string>{"COLLAB_TRIAL_OPEN:loud", "collab_trial_open:p_1",
                                      "collab_trial_openx", "heartbeat_global_prompt"}));
}

}  // namespace
}  // namespace vv::store
