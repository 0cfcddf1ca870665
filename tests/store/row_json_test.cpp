/*
 * Checks the JSON text of the store's row records: times, optional fields, signed and unsigned
 * extremes, nested JSON strings and non-ASCII text. The first test pairs each record, or a list of
 * them, with its exact expected text through test::record_case and hands the whole table to
 * test::expect_round_trips. The second test writes two records under keys of one enclosing object
 * through a shared vv::json::Writer, so the records nest as values. The last test builds a
 * vv::json::Value by hand from a ZirTodo field, then checks that zir_todo_is_open accepts only
 * exact status strings.
 */
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "store/records/chat_row_json.hpp"
#include "store/records/pool_row_json.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

using test::record_case;

// Dereferences the parse result without a check, so it is only fit for well-formed literal times.
UtcTime at(std::string_view text) {
  return *parse_rfc3339(text);
}

// Sets only the required fields; the "bare session" text shows the defaults of the rest: title and
// last_compacted_at as null, counts 0, rolling_summary "", and no workspace_root through
// allow_outside_workspace keys at all.
ChatSession bare_session() {
  ChatSession s;
  s.id = "s1";
  s.status = "idle";
  s.source = "chat";
  // 08:00+08:00 is written as 2026-03-01T00:00:00Z, so an offset is folded into UTC on output.
  s.created_at = at("2026-03-01T08:00:00+08:00");
  // A half second is written as .500Z: a fraction is padded to three digits, while .000001 and
  // .000000001 below keep six and nine digits.
  s.updated_at = at("2026-03-01T00:00:00.5Z");
  return s;
}

TEST(ChatRowJson, WritersAndReadersRoundTrip) {
  ChatSession full = bare_session();
  full.title = "标题";
  full.message_count = 3;
  full.rolling_summary = "sum";
  full.rolling_summary_version = 2;
  // -1 and the int64 maximum must both appear verbatim, so token totals are written as signed
  // 64-bit numbers with no clamping.
  full.total_input_tokens = -1;
  full.total_output_tokens = 9223372036854775807;
  full.last_compacted_at = at("2026-03-01T00:00:00.000001Z");
  full.workspace_root = "/home/u/proj";
  full.pinned_at = at("2026-03-01T00:00:00.000000001Z");
  full.archived_at = at("2026-03-02T00:00:00Z");
  full.pool_session_id = "p";
  full.policy_mode = "balanced";
  // An explicit false must be written as false, while the bare session leaves this key out.
  full.allow_outside_workspace = false;

  // Positional aggregate init; the field order matches the key order of the expected text, and
  // each std::nullopt is written as null.
  ScheduledTask never_ran{"t1",     "日报",       std::nullopt, "0 9 * * *",
                          "写日报", std::nullopt, "active",     std::nullopt,
                          0,        std::nullopt, std::nullopt, at("2026-01-01T00:00:00Z")};
  ScheduledTask ran{"t2",
                    "n",
                    "d",
                    "*/5 * * * *",
                    "p",
                    R"([{"channel":"wecom"}])",
                    "paused",
                    "success",
                    12,
                    at("2026-01-01T01:00:00.120Z"),
                    at("2026-01-01T01:05:00Z"),
                    at("2026-01-01T00:00:00Z")};

  // Empty role, an emoji icon and zero limits must survive unchanged, with the missing provider
  // written as null.
  Zir zir{"z1",
          "小王",
          "",
          "🐡",
          "#7c6af7",
          "prompt",
          "desc",
          "idle",
          at("2026-01-01T00:00:00Z"),
          at("2026-01-01T00:00:01Z"),
          std::nullopt,
          0,
          0};
  // A copy, so the two cases differ only in the three fields set below; 4294967295 is the uint32
  // maximum and must come out unsigned.
  Zir provided = zir;
  provided.llm_provider_id = "velmora";
  provided.max_iterations = 4294967295u;
  provided.task_timeout_secs = 600;

  // Includes an empty list case, which must come out as [] and not null.
  test::expect_round_trips({
      record_case(
          "bare session", bare_session(),
          R"({"id":"s1","title":null,"status":"idle","source":"chat","created_at":"2026-03-01T00:00:00Z",)"
          R"("updated_at":"2026-03-01T00:00:00.500Z","message_count":0,"rolling_summary":"",)"
          R"("rolling_summary_version":0,"total_input_tokens":0,"total_output_tokens":0,"last_compacted_at":null})"),
      record_case(
          "full session", full,
          R"({"id":"s1","title":"标题","status":"idle","source":"chat","created_at":"2026-03-01T00:00:00Z",)"
          R"("updated_at":"2026-03-01T00:00:00.500Z","message_count":3,"rolling_summary":"sum",)"
          R"("rolling_summary_version":2,"total_input_tokens":-1,"total_output_tokens":9223372036854775807,)"
          R"("last_compacted_at":"2026-03-01T00:00:00.000001Z","workspace_root":"/home/u/proj",)"
          R"("pinned_at":"2026-03-01T00:00:00.000000001Z","archived_at":"2026-03-02T00:00:00Z",)"
          R"("pool_session_id":"p","policy_mode":"balanced","allow_outside_workspace":false})"),
      record_case(
          "artifact",
          SessionArtifact{"a1", "s1", "report.md", "file", std::nullopt, "", "write_file", "tu1",
                          std::nullopt, at("2026-01-01T00:00:00Z")},
          R"({"id":"a1","session_id":"s1","name":"report.md","artifact_type":"file","uri":null,)"
          R"("content_summary":"","source_tool":"write_file","tool_use_id":"tu1","metadata_json":null,)"
          R"("created_at":"2026-01-01T00:00:00Z"})"),
      record_case(
          "audit entries",
          std::vector<AuditEntry>{
              {"1", "s1", at("2026-01-01T00:00:00Z"), "shell", "run", "ls", std::nullopt, true}},
          R"([{"id":"1","session_id":"s1","timestamp":"2026-01-01T00:00:00Z","tool_name":"shell",)"
          R"("action":"run","input_summary":"ls","result_summary":null,"is_error":true}])"),
      record_case("no audit entries", std::vector<AuditEntry>{}, "[]"),
      record_case(
          "task never ran", never_ran,
          R"({"id":"t1","name":"日报","description":null,"cron_expression":"0 9 * * *","task_prompt":"写日报",)"
          R"("notify_targets_json":null,"status":"active","last_run_status":null,"run_count":0,)"
          R"("last_run_at":null,"next_run_at":null,"created_at":"2026-01-01T00:00:00Z"})"),
      record_case(
          "task ran", ran,
          R"({"id":"t2","name":"n","description":"d","cron_expression":"*/5 * * * *","task_prompt":"p",)"
          R"("notify_targets_json":"[{\"channel\":\"wecom\"}]","status":"paused","last_run_status":"success",)"
          R"("run_count":12,"last_run_at":"2026-01-01T01:00:00.120Z","next_run_at":"2026-01-01T01:05:00Z",)"
          R"("created_at":"2026-01-01T00:00:00Z"})"),
      record_case(
          "zir without provider", zir,
          R"({"id":"z1","name":"小王","role":"","icon":"🐡","color":"#7c6af7","system_prompt":"prompt",)"
          R"("description":"desc","status":"idle","created_at":"2026-01-01T00:00:00Z",)"
          R"("updated_at":"2026-01-01T00:00:01Z","llm_provider_id":null,"max_iterations":0,"task_timeout_secs":0})"),
      record_case(
          "zir with provider", provided,
          R"({"id":"z1","name":"小王","role":"","icon":"🐡","color":"#7c6af7","system_prompt":"prompt",)"
          R"("description":"desc","status":"idle","created_at":"2026-01-01T00:00:00Z",)"
          R"("updated_at":"2026-01-01T00:00:01Z","llm_provider_id":"velmora","max_iterations":4294967295,"task_timeout_secs":600})"),
  });
}

// A record written after w.key becomes that key's value; the ending "},\"audits\":[]}" shows the
// writer places the comma between the two values.
TEST(ChatRowJson, NamedWritersAppendToAReply) {
  std::string out;
  vv::json::Writer w(out);
  w.begin_object();
  w.key("session");
  vv::json::write(w, bare_session());
  w.key("audits");
  vv::json::write<std::vector<AuditEntry>>(w, {});
  w.end_object();
  // The first 30 characters cover the outer key and the start of the session object.
  EXPECT_EQ(out.substr(0, 30), R"({"session":{"id":"s1","title":)");
  EXPECT_TRUE(out.ends_with(R"("last_compacted_at":null},"audits":[]})")) << out;
}

// A default ZirTodo has no claimed_at, which to_value turns into null.
TEST(PoolRowJson, PayloadMembersAndOpenTodos) {
  ZirTodo todo;
  vv::json::Value value = vv::json::Value::object();
  value["title"] = "t";
  value["claimed_at"] = vv::json::to_value(todo.claimed_at);
  value["id"] = int64_t{-3};
  // dump orders keys alphabetically, not by insertion (title was set first).
  EXPECT_EQ(vv::json::dump(value), R"({"claimed_at":null,"id":-3,"title":"t"})");
  // +02:00 is folded into UTC, 10:00 becoming 08:00, and .25 is padded to .250.
  todo.claimed_at = at("2026-05-05T10:00:00.25+02:00");
  value["claimed_at"] = vv::json::to_value(todo.claimed_at);
  value["id"] = int64_t{9223372036854775807};
  EXPECT_EQ(vv::json::dump(value),
            R"({"claimed_at":"2026-05-05T08:00:00.250Z","id":9223372036854775807,"title":"t"})");

  struct Case {
    std::string status;
    bool open;
  } cases[] = {
      {"todo", true},          {"in_progress", true}, {"done", false}, {"blocked", false},
      {"needs_review", false}, {"cancelled", false},  {"TODO", false}, {"In_Progress", false},
      {" todo", false},        {"todo ", false},      {"", false}};
  for (const auto& c : cases) {
    todo.status = c.status;
    EXPECT_EQ(zir_todo_is_open(todo), c.open) << "'" << c.status << "'";
  }
}

}  // namespace
}  // namespace vv::store
