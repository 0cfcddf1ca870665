// Token budgets through the dispatcher and the send path's check, on a real database file and
// real workspace folders.
#include "chat/usage_policy.hpp"

#include "agent_core/usage_budget.hpp"
#include "chat/chat_fixture.hpp"

namespace vv::chat::testing {
namespace {

using nlohmann::json;

// Sessions are inserted directly, so totals and workspace spellings, including blank, null and
// negative values, reach the policy unchanged.
class UsageBudgets : public ChatTest {
 protected:
  void add_session(const std::string& id, const std::optional<std::string>& workspace,
                   int64_t input, int64_t output) {
    with_db([&](store::Connection& conn) {
      auto r = store::execute(conn,
                              "INSERT INTO sessions (id, title, status, source, created_at, "
                              "updated_at, message_count, workspace_root, total_input_tokens, "
                              "total_output_tokens) VALUES (?1, 't', 'idle', 'chat', 'x', 'x', 0, "
                              "?2, ?3, ?4)",
                              {id, workspace, input, output});
      EXPECT_TRUE(r) << r.error().text();
    });
  }
  std::string check(const std::string& id) {
    auto r = async::block_on(runtime_, agent_core::check_usage_budget(*state_, id));
    // Reduces the check to "ok" or the refusal text.
    return r ? "ok" : r.error();
  }
  void set_budget(const std::string& id, uint64_t session, uint64_t project) {
    ok("usage_set_budget",
       {{"sessionId", id}, {"budget", {{"session_tokens", session}, {"project_tokens", project}}}});
  }

  // Runs during member initialisation, after the base fixture has built profile_, so the project
  // folder exists before any session points at it.
  fs::path ws_ = [this] {
    fs::create_directories(profile_.root / "Proj");
    return profile_.root / "Proj";
  }();
};

// "a" has 1000 tokens and shares the project with "b", whose trailing slash resolves to the same
// folder, for 1300. A budget refuses once usage reaches it, so 1000 refuses and 1001 passes.
// Budgets are kept per folder, so "b" sees the budget set through "a". With both limits reached,
// "a" reports the session limit first.
TEST_F(UsageBudgets, TheCheckRefusesOnceABudgetIsReached) {
  add_session("a", ws_.string(), 600, 400);
  add_session("b", ws_.string() + "/", 300, 0);
  EXPECT_EQ(check("a"), "ok");  // budgets 0 and 0 never refuse

  struct Case {
    uint64_t session_budget;
    uint64_t project_budget;
    std::string a;
    std::string b;
  };
  const Case cases[] = {
      {1000, 0, std::string(agent_core::kSessionBudgetReached), "ok"},
      {1001, 0, "ok", "ok"},
      {0, 1300, std::string(agent_core::kProjectBudgetReached),
       std::string(agent_core::kProjectBudgetReached)},
      {0, 1301, "ok", "ok"},
      {1000, 1300, std::string(agent_core::kSessionBudgetReached),
       std::string(agent_core::kProjectBudgetReached)},
  };
  for (const auto& c : cases) {
    set_budget("a", c.session_budget, c.project_budget);
    EXPECT_EQ(check("a"), c.a) << c.session_budget << "/" << c.project_budget;
    EXPECT_EQ(check("b"), c.b) << c.session_budget << "/" << c.project_budget;
  }
  EXPECT_EQ(check("nobody"), "会话不存在");
}

// Fields come out in declaration order, not sorted. The project total sums every session in the
// canonical folder: 1000 + 11 = 1011 over 2 sessions. The blank and null workspaces both count
// under the default folder: 7 + 0 + 1 + 1 = 9.
TEST_F(UsageBudgets, StatusAnswersInKeyOrderAndSharesOneRowPerFolder) {
  add_session("a", ws_.string(), 600, 400);
  add_session("b", (profile_.root / "Proj/./").string(), 5, 6);
  add_session("blank", "  ", 7, -8);
  add_session("none", std::nullopt, 1, 1);
  add_session("elsewhere", "/no/such/folder", 100, 100);

  EXPECT_EQ(ok_text("usage_get", {{"sessionId", "a"}}),
            R"({"workspace_root":")" + ws_.string() +
                R"(","session_input_tokens":600,"session_output_tokens":400,)"
                R"("project_tokens":1011,"session_count":2,"budget":{"session_tokens":0,)"
                R"("project_tokens":0}})");
  // A blank workspace counts under the settings' folder; negative totals count as 0.
  auto blank = ok("usage_get", {{"sessionId", "blank"}});
  EXPECT_EQ(blank["workspace_root"], default_ws_.string());
  EXPECT_EQ(blank["session_output_tokens"], 0);
  EXPECT_EQ(blank["project_tokens"], 9);
  EXPECT_EQ(blank["session_count"], 2);

  // Set through one spelling of the folder, read through the other.
  auto set = ok("usage_set_budget", {{"sessionId", "b"}, {"budget", {5, 6}}});
  EXPECT_EQ(set["workspace_root"], (profile_.root / "Proj/./").string());
  EXPECT_EQ(set["budget"], (json{{"session_tokens", 5}, {"project_tokens", 6}}));
  EXPECT_EQ(ok("usage_get", {{"sessionId", "a"}})["budget"],
            (json{{"session_tokens", 5}, {"project_tokens", 6}}));
  // One row, keyed by the canonical folder, whichever spelling was used to set it.
  EXPECT_EQ(rows("SELECT * FROM usage_budgets"),
            std::vector<std::string>{fs::canonical(ws_).string() + "|5|6"});
  EXPECT_EQ(err("usage_get", {{"sessionId", "nobody"}}), "会话不存在");
}

// The bound is 10^12 inclusive. Values above it are refused by the policy, while negative,
// fractional or missing fields are refused earlier when the arguments are parsed. Either way the
// stored row keeps the maximum set by the first case.
TEST_F(UsageBudgets, SetBudgetRefusesWhatItCannotStore) {
  add_session("a", ws_.string(), 0, 0);
  set_budget("a", 7, 8);
  const json max = 1000000000000ull;
  struct Case {
    json budget;
    std::string error;  // empty: stored
  };
  const Case cases[] = {
      {{{"session_tokens", max}, {"project_tokens", max}}, ""},
      {{{"session_tokens", 1000000000001ull}, {"project_tokens", 0}}, "Token 限额超出支持范围"},
      {{{"session_tokens", 0}, {"project_tokens", 1000000000001ull}}, "Token 限额超出支持范围"},
      {{{"session_tokens", -1}, {"project_tokens", 0}},
       "invalid args `budget` for command `usage_set_budget`: invalid value: integer `-1`, "
       "expected u64"},
      {{{"session_tokens", 2.5}, {"project_tokens", 0}},
       "invalid args `budget` for command `usage_set_budget`: invalid type: floating point "
       "`2.5`, expected u64"},
      {{{"session_tokens", 1}},
       "invalid args `budget` for command `usage_set_budget`: missing "
       "field `project_tokens`"},
  };
  for (const auto& c : cases) {
    auto r = call("usage_set_budget", {{"sessionId", "a"}, {"budget", c.budget}});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.budget.dump();
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(rows("SELECT session_tokens, project_tokens FROM usage_budgets"),
              std::vector<std::string>{"1000000000000|1000000000000"});
  }
  // An unknown session is refused before any row is written, so the table still holds one row.
  EXPECT_EQ(err("usage_set_budget", {{"sessionId", "nobody"}, {"budget", {1, 1}}}), "会话不存在");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM usage_budgets"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace vv::chat::testing
