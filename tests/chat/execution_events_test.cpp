// Execution-event rows and session artifacts on a real main database file.
#include "chat/execution_events.hpp"

#include "agent_core/agent_events.hpp"
#include "chat/chat_fixture.hpp"
#include "store/records/agent_event.hpp"
#include "store/session_store.hpp"

namespace vv::chat::testing {
namespace {

namespace ev = store::agent_event;
using nlohmann::json;

// The fixture inserts session s so persisted rows and artifacts have an owner.
class ExecutionEvents : public ChatTest {
 protected:
  ExecutionEvents() {
    exec(
        "INSERT INTO sessions (id, title, status, source, created_at, updated_at, "
        "message_count) VALUES ('s', 't', 'idle', 'chat', 'x', 'x', 0)");
  }
  // The coroutine runs to completion here. sequence is passed by reference and, per the tests
  // below, advances only when a row is stored.
  void persist(std::string turn, std::string type, json payload, int64_t& sequence) {
    async::block_on(runtime_,
                    persist_execution_event(*state_->db, "s", std::move(turn), std::move(type),
                                            std::move(payload), sequence));
  }
  // Each warning or worse becomes "target message name=value…", so whole lines can be compared.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& e : log_->at_least(log::Level::kWarn)) {
      std::string line = std::string(e.target) + " " + e.message;
      for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
      out.push_back(line);
    }
    return out;
  }
};

// Payloads are stored with sorted keys. One too large is replaced by a stub carrying its id,
// is_error and name (or null for each), truncated true, and the event type. The plan_update here
// has none of these, so all three are null.
TEST_F(ExecutionEvents, PayloadsAreStoredSortedOrAsTheTruncationStub) {
  int64_t sequence = 1;
  const std::string big(20000, 'x');
  persist("t", "tool_end", store::agent_event_to_value(ev::ToolEnd{"i", "shell", big, true}),
          sequence);
  persist("t", "plan_update", store::agent_event_to_value(ev::PlanUpdate{{{"1", big, "pending"}}}),
          sequence);
  persist("t", "turn_started", json{{"type", "turn_started"}}, sequence);
  persist("t", "reasoning_summary",
          json{{"type", "reasoning_summary"}, {"text", "t"}, {"summary_index", 0}, {"id", "r"}},
          sequence);
  persist("t", "done", store::agent_event_to_value(ev::Done{3, 4}), sequence);
  // Five stored rows move the sequence from 1 to 6.
  EXPECT_EQ(sequence, 6);
  EXPECT_EQ(
      rows("SELECT sequence, event_type, payload_json FROM turn_execution_events ORDER BY rowid"),
      (std::vector<std::string>{
          R"(1|tool_end|{"id":"i","is_error":true,"name":"shell","truncated":true,"type":"tool_end"})",
          R"(2|plan_update|{"id":null,"is_error":null,"name":null,"truncated":true,"type":"plan_update"})",
          R"(3|turn_started|{"type":"turn_started"})",
          R"(4|reasoning_summary|{"id":"r","summary_index":0,"text":"t","type":"reasoning_summary"})",
          R"(5|done|{"total_input_tokens":3,"total_output_tokens":4,"type":"done"})"}));
  EXPECT_TRUE(warnings().empty());
  // A bare string over the limit yields the same stub shape, with every field null.
  EXPECT_EQ(execution_payload_text("tool_end", json(big)),
            R"({"id":null,"is_error":null,"name":null,"truncated":true,"type":"tool_end"})");
}

// A non-positive sequence is refused with a warning, and the sequence is left as it was.
TEST_F(ExecutionEvents, ATurnKeepsAtMostFiveHundredRowsAndRefusalsOnlyWarn) {
  int64_t sequence = 0;
  persist("t", "done", json::object(), sequence);
  EXPECT_EQ(sequence, 0);
  ASSERT_EQ(warnings(), std::vector<std::string>{
                            "ondrelle_tormalind_lib::codex_runtime::service Failed to persist "
                            "Codex execution event error=execution event sequence must be "
                            "positive session_id=s turn_id=t event_type=done"});

  sequence = 1;
  // 499 rows for t take sequences 1 to 499; the other turn's row takes 500 and does not count
  // against t's cap.
  for (int i = 0; i < 499; ++i) persist("t", "tool_start", json{{"n", i}}, sequence);
  persist("other-turn", "tool_start", json::object(), sequence);
  EXPECT_EQ(sequence, 501);
  // t's 500th row is stored at sequence 501. The next one for t is refused, so COUNT is 500 and
  // MAX is 501.
  persist("t", "done", json::object(), sequence);  // the 500th row of "t"
  EXPECT_EQ(sequence, 502);
  persist("t", "done", json::object(), sequence);  // the 501st is refused
  EXPECT_EQ(sequence, 502);
  EXPECT_EQ(rows("SELECT COUNT(*), MAX(sequence) FROM turn_execution_events WHERE turn_id = 't'"),
            std::vector<std::string>{"500|501"});
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[1].find("error=execution event limit reached for turn"), std::string::npos) << w[1];

  // A store failure is only logged too.
  exec("DROP TABLE turn_execution_events");
  persist("u", "done", json::object(), sequence);
  EXPECT_EQ(sequence, 502);
  EXPECT_NE(warnings().back().find("error=no such table: turn_execution_events"),
            std::string::npos);
}

TEST_F(ExecutionEvents, ArtifactsAreNormalisedAndAnnounced) {
  struct Case {
    ArtifactInput in;
    std::string stored;  // name|type|uri|summary|source|tool use|metadata, or the refusal
  };
  // Name and summary are trimmed, and the type is trimmed and lower-cased, so " PDF " becomes pdf.
  // A blank type becomes file. The uri is kept untrimmed, absent optionals are stored as NULL, and
  // a blank name is refused.
  const Case cases[] = {
      {{" report.pdf ", " PDF ", " file:///a b ", "  sum  ", "tormalind_mcp", "call-1",
        "{\"k\":1}"},
       "report.pdf|pdf| file:///a b |sum|tormalind_mcp|call-1|{\"k\":1}"},
      {{"a", "", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
       "a|file|<NULL>||<NULL>|<NULL>|<NULL>"},
      {{"b", " \t", std::nullopt, "", "workspace_discovery", std::nullopt,
        "{\"discovered\":true,\"sizeBytes\":3}"},
       "b|file|<NULL>||workspace_discovery|<NULL>|{\"discovered\":true,\"sizeBytes\":3}"},
      {{"   ", "file", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
       "artifact name is required"},
  };
  for (const auto& c : cases) {
    auto made =
        with_db([&](store::Connection& conn) { return insert_session_artifact(conn, "s", c.in); });
    if (!made) {
      EXPECT_EQ(made.error().text(), c.stored);
      continue;
    }
    EXPECT_EQ(rows("SELECT name, artifact_type, uri, content_summary, source_tool, tool_use_id, "
                   "metadata_json FROM session_artifacts WHERE id = '" +
                   made->id + "'"),
              std::vector<std::string>{c.stored});
  }
  // A session that does not exist is refused, and nothing is written, so three rows remain.
  auto unknown = with_db([&](store::Connection& conn) {
    return insert_session_artifact(conn, "nobody", ArtifactInput{.name = "x"});
  });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "session 'nobody' not found");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM session_artifacts"), std::vector<std::string>{"3"});

  auto listed = ok("list_session_artifacts", {{"sessionId", "s"}});
  ASSERT_EQ(listed.size(), 3u);
  auto artifact = with_db(
      [&](store::Connection& conn) { return store::db_list_session_artifacts(conn, "s", 1); });
  ASSERT_TRUE(artifact && artifact->size() == 1);
  // The event name carries the session id as a suffix.
  ASSERT_TRUE(emit_session_artifact(shell_->events(), "s", (*artifact)[0]));
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "session_artifacts_updated_s");
  // The record's own key order, as the list command answers it.
  EXPECT_EQ(seen[0].payload, ok_text("list_session_artifacts", {{"sessionId", "s"}, {"limit", 1}})
                                 .substr(1, seen[0].payload.size()));
  EXPECT_TRUE(seen[0].payload.starts_with("{\"id\":\"")) << seen[0].payload;
}

}  // namespace
}  // namespace vv::chat::testing
