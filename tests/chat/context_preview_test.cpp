// The context preview through the dispatcher, on a real main database file.
#include "chat/context_preview.hpp"

#include "chat/chat_fixture.hpp"
#include "store/query.hpp"

namespace vv::chat::testing {
namespace {

using nlohmann::json;

// Seeds session and message rows directly in the main database and asks the dispatcher for
// get_context_preview, so each test controls exactly what the preview reads.
class ContextPreviewTest : public ChatTest {
 protected:
  // With an empty extra only the six base columns are written; otherwise extra holds four SQL
  // literals for rolling_summary_version, total_input_tokens, total_output_tokens and
  // last_compacted_at, in that order.
  void add_session(const std::string& id, const std::string& extra = "") {
    exec("INSERT INTO sessions (id, title, status, created_at, updated_at, message_count" +
         std::string(extra.empty() ? ""
                                   : ", rolling_summary_version, total_input_tokens, "
                                     "total_output_tokens, last_compacted_at") +
         ") VALUES ('" + id + "', 't', 'idle', '2026-01-01T00:00:00+00:00', " +
         "'2026-01-01T00:00:00+00:00', 0" + (extra.empty() ? "" : ", " + extra) + ")");
  }
  // Values are bound as parameters, so content and tool JSON go in unchanged; ids run m1, m2, ...
  // from messages_.
  void add_message(const std::string& session, const std::string& role, const std::string& content,
                   std::optional<std::string> calls = std::nullopt,
                   std::optional<std::string> results = std::nullopt) {
    with_db([&](store::Connection& c) {
      auto r = store::execute(
          c,
          "INSERT INTO messages (id, session_id, role, content, created_at, "
          "tool_calls_json, tool_results_json) VALUES (?1, ?2, ?3, ?4, "
          "'2026-01-01T00:00:00+00:00', ?5, ?6)",
          {"m" + std::to_string(++messages_), session, role, content, calls, results});
      ASSERT_TRUE(r) << r.error().text();
    });
  }
  int messages_ = 0;
  json preview(const std::string& id) { return ok("get_context_preview", {{"sessionId", id}}); }
};

// Estimates round characters up to groups of four, so 5 characters give 2. The Chinese strings
// have 4 and 5 characters but 12 and 15 UTF-8 bytes, which would give 3 and 4.
TEST(TokenEstimate, CountsCharactersNotBytes) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"", 0},         {"a", 1},        {"abcd", 1},       {"abcde", 2},
      {"12345678", 2}, {"四个汉字", 1}, {"五个汉字呀", 2},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(estimate_tokens(text), tokens) << text;
}

// The answer is compared as text, so key order counts too. "hello" has 5 characters, so 2 tokens;
// the tool input comes back with two-space indentation and b still before a, 24 characters and 6
// tokens; "ok" gives 1; 2+6+1=9. context_budget is 5000 minus max_tokens 1000.
TEST_F(ContextPreviewTest, AnswersTheWholeRecordInKeyOrder) {
  add_session("s1", "3, 100, 50, '2026-02-03T04:05:06.5+00:00'");
  add_message("s1", "user", "hello");
  add_message("s1", "assistant", "", R"([{"id":"c1","name":"ls","input":{"b":[],"a":{}}}])");
  add_message("s1", "user", "", std::nullopt,
              R"([{"tool_use_id":"c1","content":"ok","is_error":true}])");
  // The lock is released before the request, which reads model, max_tokens and context_window from
  // these settings.
  auto settings = state_->settings->lock_blocking();
  settings->model = "m-1";
  settings->max_tokens = 1000;
  settings->context_window = 5000;
  settings.unlock();
  EXPECT_EQ(ok_text("get_context_preview", {{"sessionId", "s1"}}),
            R"({"messages":[{"role":"user","blocks":[{"type":"text","text":"hello"}],"tokens":2},)"
            R"({"role":"assistant","blocks":[{"type":"tool_use","id":"c1","name":"ls",)"
            R"("input":"{\n  \"b\": [],\n  \"a\": {}\n}"}],"tokens":6},)"
            R"({"role":"user","blocks":[{"type":"tool_result","tool_use_id":"c1","content":"ok",)"
            R"("is_error":true,"truncated":false}],"tokens":1}],)"
            R"("messages_tokens":9,"total_tokens":9,"request_view_tokens":9,)"
            R"("idle_indicator_tokens":9,"model":"m-1","context_budget":4000,)"
            R"("total_input_budget":4000,"request_overhead_tokens":0,"tool_count":1,)"
            R"("rolling_summary_version":3,"total_input_tokens":100,"total_output_tokens":50,)"
            R"("last_compacted_at":"2026-02-03T04:05:06.500Z"})");
}

// Whitespace-only text yields no block and 0 tokens. Tool JSON that is an object, or is not JSON,
// yields no blocks. 'yesterday' does not parse as a timestamp, so last_compacted_at is null.
TEST_F(ContextPreviewTest, MalformedToolDataGivesNoBlocksAndNeverFails) {
  add_session("s1", "0, 0, 0, 'yesterday'");
  const std::string long_text(4001, 'x');
  add_message("s1", "user", " \n\t ");
  add_message("s1", "assistant", "", "{}", "not json");
  // Only a and d survive: b's name is a number, the third lacks an id, and 7 is not an object. A
  // missing or null input shows as "null".
  add_message("s1", "assistant", "",
              R"([{"id":"a","name":"n"},{"id":"b","name":5},{"name":"c"},7,)"
              R"({"id":"d","name":"m","input":null}])");
  // a is exactly 4000 characters and stays whole, while b's 4001 are cut. Numeric content becomes
  // "", and the entry without a tool_use_id is dropped. b's is_error "yes" reads as false.
  add_message("s1", "user", "", std::nullopt,
              json::array({{{"tool_use_id", "a"}, {"content", std::string(4000, 'y')}},
                           {{"tool_use_id", "b"}, {"content", long_text}, {"is_error", "yes"}},
                           {{"tool_use_id", "c"}, {"content", 12}},
                           {{"content", "no id"}}})
                  .dump());
  auto p = preview("s1");
  ASSERT_EQ(p["messages"].size(), 4u);
  EXPECT_EQ(p["messages"][0], json({{"role", "user"}, {"blocks", json::array()}, {"tokens", 0}}));
  EXPECT_EQ(p["messages"][1]["blocks"], json::array());
  const auto& calls = p["messages"][2]["blocks"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["input"], "null");
  EXPECT_EQ(calls[1]["id"], "d");
  EXPECT_EQ(calls[1]["input"], "null");
  EXPECT_EQ(p["tool_count"], 2);
  const auto& results = p["messages"][3]["blocks"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["content"].get<std::string>().size(), 4000u);
  EXPECT_EQ(results[0]["truncated"], false);
  // The 17-character suffix counts, so 4017 characters round up to 1005 tokens.
  EXPECT_EQ(results[1]["content"], std::string(4000, 'x') + "\n\n... [truncated]");
  EXPECT_EQ(results[1]["truncated"], true);
  EXPECT_EQ(results[1]["is_error"], false);
  EXPECT_EQ(results[2]["content"], "");
  // 1000 + 1005 (the suffix counts) + 0.
  EXPECT_EQ(p["messages"][3]["tokens"], 2005);
  EXPECT_EQ(p["last_compacted_at"], nullptr);
}

// max_tokens 9000 exceeds context_window 8000, so the budget of 8000 - 9000 would be negative and
// is reported as 0.
TEST_F(ContextPreviewTest, UnknownSessionAndNegativeBudget) {
  auto settings = state_->settings->lock_blocking();
  settings->model = "m-2";
  settings->max_tokens = 9000;
  settings->context_window = 8000;
  settings.unlock();
  auto p = preview("nobody");
  EXPECT_EQ(p["messages"], json::array());
  EXPECT_EQ(p["model"], "m-2");
  EXPECT_EQ(p["context_budget"], 0);
  EXPECT_EQ(p["total_input_budget"], 0);
  EXPECT_EQ(p["total_tokens"], 0);
  EXPECT_EQ(p["rolling_summary_version"], 0);
  EXPECT_EQ(p["last_compacted_at"], nullptr);
}

// All 2500 rows share one created_at. The preview still keeps the last 2000 inserted and lists
// them oldest first.
TEST_F(ContextPreviewTest, OnlyTheNewest2000MessagesAreRead) {
  add_session("big");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO messages (id, session_id, role, content, created_at) "
      "SELECT 'b' || i, 'big', 'user', 'msg ' || i, '2026-01-01T00:00:00+00:00' FROM n");
  auto p = preview("big");
  ASSERT_EQ(p["messages"].size(), 2000u);
  EXPECT_EQ(p["messages"][0]["blocks"][0]["text"], "msg 501");
  EXPECT_EQ(p["messages"][1999]["blocks"][0]["text"], "msg 2500");
}

}  // namespace
}  // namespace vv::chat::testing
