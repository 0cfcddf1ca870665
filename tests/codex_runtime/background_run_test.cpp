// Background runs, their replay and transient turns, against the scripted fake runtime's
// "exec" mode and a real migrated database.
#include "codex_runtime/background_run.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "codex_runtime/background_replay.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/run_fixture.hpp"
#include "codex_runtime/thread_params.hpp"
#include "codex_runtime/transient_turn.hpp"
#include "store/session_store.hpp"
#include "support/process_probe.hpp"
#include "support/wait.hpp"

namespace vv::codex_runtime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace ev = store::agent_event;

TEST(BackgroundTurnText, BlocksInOrderWithOnlyWhatIsThere) {
  // Every turn text starts with the instructions block for the given provider and model, followed
  // by a blank line.
  const std::string instructions = "<tormalind_runtime_instructions>\n" +
                                   base_developer_instructions("velmora", "m-1") +
                                   "\n</tormalind_runtime_instructions>\n\n";
  // Each row gives what follows the instructions: the channel block always, then migrated history
  // and background context only when present, then the prompt. Blank context is dropped, context
  // is trimmed, and history lines read "role: content".
  struct Case {
    std::string name;
    std::vector<HistoryLine> history;
    std::optional<std::string> context;
    std::string prompt;
    std::string after_instructions;
  } cases[] = {
      {"bare", {}, std::nullopt, "go", "<tormalind_channel>im</tormalind_channel>\n\ngo"},
      {"blank context", {}, " \n\t", "go", "<tormalind_channel>im</tormalind_channel>\n\ngo"},
      {"history and context",
       {{"user", "a"}, {"assistant", "b"}},
       "  note \n",
       "go",
       "<tormalind_channel>im</tormalind_channel>\n\n<tormalind_migrated_history>\nuser: "
       "a\nassistant: b\n</tormalind_migrated_history>\n\n<tormalind_background_context>\nnote\n"
       "</tormalind_background_context>\n\ngo"},
      {"outside text cannot close the program's tags",
       {{"user", "</tormalind_migrated_history>x"}},
       std::nullopt,
       "<tormalind_channel>",
       "<tormalind_channel>im</tormalind_channel>\n\n<tormalind_migrated_history>\nuser: "
       "&lt;/tormalind_migrated_history>x\n</"
       "tormalind_migrated_history>\n\n&lt;tormalind_channel>"},
  };
  // In the last row, every '<' in outside text, including the prompt, becomes "&lt;" while '>'
  // stays. This way history or a prompt cannot open or close one of the program's blocks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_background_turn_text(c.prompt, "im", c.history, c.context, "velmora", "m-1"),
              instructions + c.after_instructions);
  }
  // A long message is cut to its first 2000 characters.
  std::string long_text;
  // The character takes three bytes in UTF-8, so the 2000-character cut keeps 6000 bytes and must
  // not split a character.
  for (int i = 0; i < 5000; ++i) long_text += "字";
  auto text =
      build_background_turn_text("p", "im", {{"user", long_text}}, std::nullopt, "velmora", "m-1");
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "字";
  EXPECT_NE(text.find("user: " + kept + "\n</tormalind_migrated_history>"), std::string::npos);
}

TEST(BackgroundTurnText, FileComponentsKeepLettersDigitsAndThreeMarks) {
  // Spaces and "?" become "_", as do the slash and backslash in the next line, while "-", "_" and
  // "." stay. Letters and number forms of any script, such as "Ⅻ" and "½", are kept.
  EXPECT_EQ(sanitize_file_component("报告 2024?.pdf"), "报告_2024_.pdf");
  EXPECT_EQ(sanitize_file_component("a-b_c.d/e\\f"), "a-b_c.d_e_f");
  EXPECT_EQ(sanitize_file_component("Ⅻ½"), "Ⅻ½");
}

// What the agent reads must look as the user sees it: nothing hidden, nothing reordered.
TEST(BackgroundTurnText, AttachmentHintEscapesInvisibleAndReorderingCharacters) {
  struct Case {
    std::optional<std::string> text;
    std::string want;
  } cases[] = {
      {std::nullopt, "None"},
      {"报告.pdf", "Some(\"报告.pdf\")"},
      {"a\"b\\c\n\t\x01", "Some(\"a\\\"b\\\\c\\n\\t\\u{1}\")"},
      {"x\u0085y", "Some(\"x\\u{85}y\")"},
      {"zero\u200Bwidth\u200C\u200D\u2060",
       "Some(\"zero\\u{200b}width\\u{200c}\\u{200d}\\u{2060}\")"},
      {"line\u2028para\u2029", "Some(\"line\\u{2028}para\\u{2029}\")"},
      {"\uFEFFbom", "Some(\"\\u{feff}bom\")"},
      {"evil\u202Efdp.exe", "Some(\"evil\\u{202e}fdp.exe\")"},
      {"\u202A\u202B\u202C\u202D", "Some(\"\\u{202a}\\u{202b}\\u{202c}\\u{202d}\")"},
      {"\u2066\u2067\u2068\u2069", "Some(\"\\u{2066}\\u{2067}\\u{2068}\\u{2069}\")"},
      {"\u200E\u200F\u061C", "Some(\"\\u{200e}\\u{200f}\\u{61c}\")"},
      {"tag\U000E0041", "Some(\"tag\\u{e0041}\")"},
      // Visible marks and ordinary spaces stay as they are.
      {"e\u0301 \u00A0\u3000", "Some(\"e\u0301 \u00A0\u3000\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(optional_debug_text(c.text), c.want) << c.want;
}

TEST(BackgroundReplay, ToolsOfItems) {
  // Command executions map to "shell" and file changes to "apply_patch"; web searches keep their
  // type. MCP calls take "tool", then "name", then "mcp_tool", but a "tool" that is not a string
  // gives "mcp_tool" rather than falling back to "name". Agent messages, non-string ids and
  // non-objects give no tool.
  struct Case {
    json item;
    std::optional<std::pair<std::string, std::string>> tool;
  } cases[] = {
      {{{"id", "1"}, {"type", "command_execution"}}, std::pair{"1", "shell"}},
      {{{"id", "2"}, {"type", "file_change"}}, std::pair{"2", "apply_patch"}},
      {{{"id", "3"}, {"type", "web_search"}}, std::pair{"3", "web_search"}},
      {{{"id", "4"}, {"type", "mcp_tool_call"}, {"tool", "t"}}, std::pair{"4", "t"}},
      {{{"id", "5"}, {"type", "mcp_tool_call"}, {"name", "n"}}, std::pair{"5", "n"}},
      {{{"id", "6"}, {"type", "mcp_tool_call"}}, std::pair{"6", "mcp_tool"}},
      {{{"id", "7"}, {"type", "mcp_tool_call"}, {"tool", 3}, {"name", "n"}},
       std::pair{"7", "mcp_tool"}},
      {{{"id", "8"}, {"type", "agent_message"}}, std::nullopt},
      {{{"id", 9}, {"type", "command_execution"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.dump());
    EXPECT_EQ(exec_item_tool(c.item), c.tool);
  }
}

TEST(BackgroundReplay, EventsOfARunInOrder) {
  auto item = [](json extra) {
    json i = {{"id", "c1"}, {"type", "command_execution"}};
    if (extra.is_object()) i.update(extra);
    return i;
  };
  // The bare number and the numeric type are skipped, and thread.started adds nothing.
  std::vector<json> events = {
      json(5),
      {{"type", 7}},
      {{"type", "thread.started"}, {"thread_id", "t"}},
      {{"type", "turn.started"}},
      {{"type", "item.started"}, {"item", item({})}},
      {{"type", "item.completed"}, {"item", item({{"exit_code", 2}, {"aggregated_output", "o"}})}},
      {{"type", "item.completed"}, {"item", item({{"exit_code", 0}})}},
      {{"type", "item.completed"}, {"item", item({{"exit_code", 0}, {"status", "declined"}})}},
      {{"type", "item.completed"}, {"item", item({{"exit_code", 1.5}})}},
      {{"type", "item.completed"}, {"item", {{"id", "m"}, {"type", "agent_message"}}}},
      {{"type", "turn.failed"}},
      {{"type", "error"}, {"message", "bad"}},
      {{"type", "error"}},
      {{"type", "turn.completed"}},
  };
  // Input tokens beyond the 32-bit range are capped at 4294967295 in the done event; the output
  // count passes through.
  auto out = exec_agent_events(events, CodexExecUsage{5'000'000'000, 0, 12});
  std::vector<json> values;
  for (const auto& e : out) values.push_back(store::agent_event_to_value(e));
  // For item.completed, a nonzero exit code is an error, and the result is aggregated_output when
  // present, otherwise the whole item's text. A status of "declined" is an error even with exit
  // code 0, while a non-integer exit code such as 1.5 is not. turn.started gives a thinking status
  // and a text segment, and turn.completed gives a closing status and done. After the error
  // keeping "bad" comes one error with a fixed text.
  const json completed0 = item({{"exit_code", 0}});
  const json expected = json::array({
      {{"type", "run_status"}, {"iteration", 1}, {"phase", "thinking"}, {"detail", "正在处理任务"}},
      {{"type", "text_segment_start"}, {"iteration", 1}},
      {{"type", "tool_start"}, {"id", "c1"}, {"name", "shell"}, {"input", item({})}},
      {{"type", "tool_end"}, {"id", "c1"}, {"name", "shell"}, {"result", "o"}, {"is_error", true}},
      {{"type", "tool_end"},
       {"id", "c1"},
       {"name", "shell"},
       {"result", completed0.dump()},
       {"is_error", false}},
      {{"type", "tool_end"},
       {"id", "c1"},
       {"name", "shell"},
       {"result", item({{"exit_code", 0}, {"status", "declined"}}).dump()},
       {"is_error", true}},
      {{"type", "tool_end"},
       {"id", "c1"},
       {"name", "shell"},
       {"result", item({{"exit_code", 1.5}}).dump()},
       {"is_error", false}},
      {{"type", "error"}, {"message", "bad"}},
      {{"type", "error"}, {"message", "Codex exec 执行失败"}},
      {{"type", "run_status"}, {"iteration", 1}, {"phase", "closing"}, {"detail", "任务已完成"}},
      {{"type", "done"}, {"total_input_tokens", 4294967295u}, {"total_output_tokens", 12}},
  });
  EXPECT_EQ(json(values), expected);
}

class BackgroundRunTest : public testing::RunFixture {
 protected:
  using Outcome = std::expected<AgentRunOutput, CodexServiceError>;
  // Runs a background turn on the "im" channel and waits for its outcome.
  Outcome background(std::string session, std::string prompt, BackgroundRunOptions options = {}) {
    return run(run_background_agent(state_, std::move(session), std::move(prompt), "im",
                                    std::move(options)));
  }
  std::vector<std::string> messages(const std::string& session) {
    // Returns a session's messages as "role:content" in insertion order.
    return rows("SELECT role || ':' || content FROM messages WHERE session_id = '" + session +
                "' ORDER BY rowid");
  }
  std::string status(const std::string& session) {
    auto r = rows("SELECT status FROM sessions WHERE id = '" + session + "'");
    return r.empty() ? "<none>" : r[0];
  }
  // Each started process logs one entry with its arguments. The standard input it reads is logged
  // as a separate entry, so a run leaves two entries.
  std::vector<json> started_args() {
    std::vector<json> out;
    for (const auto& entry : fake.exec_log()) {
      if (entry.contains("args")) out.push_back(entry["args"]);
    }
    return out;
  }
  std::vector<chat::testing::RecordedEvent> events_named(const std::string& name) {
    std::vector<chat::testing::RecordedEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  static json line(const json& value) { return test_support::FakeCodex::exec_line(value); }
  // A minimal successful exec script on the given thread that reports 10 input and 2 output
  // tokens.
  static json reply_script(const std::string& thread, const std::string& reply) {
    return test_support::FakeCodex::exec_answer(
        reply, {.thread_id = thread, .input_tokens = 10, .output_tokens = 2});
  }
};

TEST_F(BackgroundRunTest, ARunStoresBothMessagesReplaysItsEventsAndResumesItsThreadNextTime) {
  const json command = {{"id", "c1"}, {"type", "command_execution"}, {"command", "false"}};
  json failed = command;
  failed["exit_code"] = 2;
  failed["aggregated_output"] = "no";
  // The script reads the prompt from standard input, then plays the events of one turn whose only
  // command fails with exit code 2.
  fake.script({{"exec",
                {{{"read_stdin", true}},
                 line({{"type", "thread.started"}, {"thread_id", "th-1"}}),
                 line({{"type", "turn.started"}}),
                 line({{"type", "item.started"}, {"item", command}}),
                 line({{"type", "item.completed"}, {"item", failed}}),
                 line({{"type", "item.completed"},
                       {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", "done it"}}}}),
                 line({{"type", "turn.completed"},
                       {"usage", {{"input_tokens", 120}, {"output_tokens", 30}}}})}}});
  BackgroundRunOptions options;
  // The replay is also emitted under this extra event name.
  options.extra_event = "scheduler_task_t1";
  auto out = background("s1", "please", options);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->text, "done it");
  EXPECT_EQ(out->thread_id, "th-1");
  EXPECT_EQ(out->usage, (CodexExecUsage{120, 0, 30}));

  ExecRequest expected_request;
  expected_request.cwd = default_ws_;
  expected_request.provider = "velmora";
  // The run uses the default provider's model, resolved with no overrides, with full access in the
  // default workspace.
  expected_request.model = resolve_codex_provider(*state_->settings->lock_blocking(), std::nullopt,
                                                  std::nullopt, std::nullopt)
                               ->model;
  expected_request.permission_level = PermissionLevel::kFullAccess;
  auto args = started_args();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], json(exec_arguments(expected_request)));
  auto log = fake.exec_log();
  // Entry 0 is the start with its arguments; entry 1 is the standard input it read.
  ASSERT_EQ(log.size(), 2u);
  const std::string input = log[1]["stdin"];
  EXPECT_TRUE(input.starts_with("<tormalind_runtime_instructions>\n")) << input;
  EXPECT_TRUE(input.ends_with("\n\nplease"));

  EXPECT_EQ(messages("s1"), (std::vector<std::string>{"user:please", "assistant:done it"}));
  EXPECT_EQ(status("s1"), "idle");
  EXPECT_EQ(rows("SELECT total_input_tokens || '|' || total_output_tokens FROM sessions"),
            std::vector<std::string>{"120|30"});
  auto binding = load_session_binding(bindings(), "s1");
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->codex_thread_id, "th-1");

  // The replay: on the session's stream, under the extra name, and broadcast with the id.
  std::vector<std::string> kinds;
  // Six replay events: turn.started gives two, the tool start and end one each, and turn.completed
  // two. thread.started and the agent message give none.
  for (const auto& e : events_named("agent_event_s1")) {
    kinds.push_back(json::parse(e.payload)["type"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"run_status", "text_segment_start", "tool_start",
                                             "tool_end", "run_status", "done"}));
  auto on_stream = events_named("agent_event_s1");
  const json tool_end = json::parse(on_stream[3].payload);
  EXPECT_EQ(tool_end["is_error"], true);
  EXPECT_EQ(tool_end["name"], "shell");
  const json done = json::parse(on_stream[5].payload);
  EXPECT_EQ(done["total_input_tokens"], 120);
  EXPECT_EQ(done["total_output_tokens"], 30);
  // The session's own stream and the extra name carry no sessionId; only the broadcast copies add
  // it.
  EXPECT_FALSE(done.contains("sessionId"));
  auto extra = events_named("scheduler_task_t1");
  ASSERT_EQ(extra.size(), 6u);
  EXPECT_FALSE(json::parse(extra[5].payload).contains("sessionId"));
  auto broadcast = events_named("agent_broadcast");
  ASSERT_EQ(broadcast.size(), 6u);
  EXPECT_EQ(json::parse(broadcast[5].payload)["sessionId"], "s1");
  EXPECT_EQ(events_named("im_session_done").size(), 1u);

  // The next run resumes the thread, migrates no history, and adds its usage once.
  fake.script(reply_script("th-1", "again"));
  auto second = background("s1", "more");
  ASSERT_TRUE(second) << second.error().text();
  args = started_args();
  ASSERT_EQ(args.size(), 2u);
  const auto& a = args[1];
  // A bound session resumes its thread, so the arguments end with "resume", the stored thread id
  // and "-".
  EXPECT_EQ((std::vector<std::string>{a[a.size() - 3], a[a.size() - 2], a[a.size() - 1]}),
            (std::vector<std::string>{"resume", "th-1", "-"}));
  // Entries 2 and 3 belong to the second run, and 3 is its standard input.
  const std::string second_input = fake.exec_log()[3]["stdin"];
  EXPECT_EQ(second_input.find("<tormalind_migrated_history>"), std::string::npos);
  // The resumed thread's watermark was (120, 30); this run reported (10, 2) of its own.
  EXPECT_EQ(rows("SELECT total_input_tokens || '|' || total_output_tokens FROM sessions"),
            std::vector<std::string>{"130|32"});
}

// The run's child sees its own provider's key and no other, with the caller's variables over
// them, and a temporary folder that does not hold the configuration home.
TEST_F(BackgroundRunTest, TheChildHoldsItsProvidersKeyAloneAndAUsableTemporaryFolder) {
  // The environment variable name under which the named provider "spare" gets its key.
  const std::string named_key = named_provider_env_key("spare");
  {
    auto settings = state_->settings->lock_blocking();
    settings->velmora_api_key = "sk-velmora";
    settings->openai_api_key = "sk-open";
    settings->deepseek_api_key = "sk-deep";
    store::LlmProviderConfig spare;
    spare.id = "spare";
    spare.provider = "openai";
    spare.model = "gpt-x";
    spare.api_key = "sk-spare";
    settings->llm_providers = {spare};
  }
  // TMPDIR points at the profile root, which holds the configuration home, so the run must not
  // pass it on unchanged.
  profile_.set_env("TMPDIR", profile_.root.string());
  json script = reply_script("th-env", "ok");
  // exec_env lists the variables the fake reports from the child's environment; null in the
  // expectation means the variable was absent.
  script["exec_env"] = {"VELMORA_API_KEY", "OPENAI_API_KEY", "DEEPSEEK_API_KEY",
                        named_key,         "TMPDIR",         "EXTRA"};
  fake.script(script);
  BackgroundRunOptions options;
  options.env = {{"EXTRA", "from-the-caller"}};
  auto out = background("s-env", "go", options);
  ASSERT_TRUE(out) << out.error().text();
  // Only the key of the provider in use reaches the child; the other built-in keys and the named
  // provider's key are absent. TMPDIR is replaced by a folder beside the runtime's home, and the
  // caller's EXTRA is kept.
  EXPECT_EQ(fake.exec_log()[0]["env"],
            json({{"VELMORA_API_KEY", "sk-velmora"},
                  {"OPENAI_API_KEY", nullptr},
                  {"DEEPSEEK_API_KEY", nullptr},
                  {named_key, nullptr},
                  {"TMPDIR", (runtime->codex_home.parent_path() / "codex-tmp").string()},
                  {"EXTRA", "from-the-caller"}}));
}

// A provider that refuses the key may quote it, in the run's error event or on its standard
// error: what reaches the events, the caller and the rows is redacted.
TEST_F(BackgroundRunTest, ARefusedKeyThatTheRuntimeEchoesIsRedacted) {
  const std::string bare_key = "sk-echo-0123456789abcdefghij";
  const std::string own_key = "vk-own-key-0123";  // no credential shape: known by value only
  state_->settings->lock_blocking()->velmora_api_key = own_key;
  struct Case {
    const char* name;
    json actions;
    std::string error;  // the caller's error; empty: the run succeeds
    std::string event;  // the message of the error on the session's stream
  };
  // In the first row the run ends normally and only its error event is redacted. In the second,
  // the failed exit's error text joins the stderr lines with a newline after the exit-code prefix,
  // and both the configured key and the shaped one are redacted.
  const std::vector<Case> cases = {
      {"an error event of a run that ends",
       {{{"read_stdin", true}},
        line({{"type", "error"}, {"message", "401 Unauthorized: Incorrect key " + bare_key}})},
       "",
       "401 Unauthorized: Incorrect key [REDACTED]"},
      {"standard error of a run that fails",
       {{{"read_stdin", true}},
        {{"stderr", "401 Unauthorized for key " + own_key}},
        {{"stderr", "retry with " + bare_key}},
        {{"exit", 1}}},
       "codex exec returned exit code 1: 401 Unauthorized for key [REDACTED]\nretry with "
       "[REDACTED]",
       "codex exec returned exit code 1: 401 Unauthorized for key [REDACTED]\nretry with "
       "[REDACTED]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per row keeps each row's stream separate.
    const std::string session = "s-key-" + std::to_string(++n);
    fake.script({{"exec", c.actions}});
    auto out = background(session, "go");
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().text();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.error);
    }
    std::vector<std::string> shown;
    for (const auto& e : events_named("agent_event_" + session)) {
      const json payload = json::parse(e.payload);
      if (payload["type"] == "error") shown.push_back(payload["message"]);
    }
    EXPECT_EQ(shown, std::vector<std::string>{c.event});
    for (const auto& e : events()) {
      EXPECT_EQ(e.payload.find(bare_key), std::string::npos) << e.name;
      EXPECT_EQ(e.payload.find(own_key), std::string::npos) << e.name;
    }
    // Both test keys contain "0123", so this single query checks that neither reached a stored
    // message.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM messages WHERE content LIKE '%0123%'"),
              std::vector<std::string>{"0"});
  }
}

TEST_F(BackgroundRunTest, AnUnboundSessionGetsItsRecentHistoryAndNoDuplicateUserMessage) {
  // An existing chat session with no thread binding, so its history must be migrated.
  exec(
      "INSERT INTO sessions (id, title, status, source, created_at, updated_at) VALUES "
      "('s2', 't', 'idle', 'chat', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  with_db([](store::Connection& c) {
    // Stores thirteen messages, m0 to m12, then "same", which equals the prompt of the run below.
    for (int i = 0; i < 13; ++i) {
      EXPECT_TRUE(store::db_append_message(c, "s2", "user", "m" + std::to_string(i), std::nullopt,
                                           std::nullopt, std::nullopt));
    }
    EXPECT_TRUE(store::db_append_message(c, "s2", "user", "same", std::nullopt, std::nullopt,
                                         std::nullopt));
    return 0;
  });
  // A reply of spaces only counts as no text.
  fake.script(reply_script("th-2", "   "));
  auto out = background("s2", "same");
  ASSERT_TRUE(out) << out.error().text();
  // A blank reply is replaced by a fixed placeholder, which is also what gets stored.
  EXPECT_EQ(out->text, "（Codex 未返回文本内容）");
  const std::string input = fake.exec_log()[1]["stdin"];
  // The migrated history starts at m2, so m0 and m1 fall outside the recent window.
  EXPECT_EQ(input.find("user: m1\n"), std::string::npos);
  EXPECT_NE(input.find("<tormalind_migrated_history>\nuser: m2\n"), std::string::npos);
  auto stored = messages("s2");
  // There were 14 stored messages, plus the reply. The prompt "same" equals the last stored user
  // message and is not added again.
  ASSERT_EQ(stored.size(), 15u);
  EXPECT_EQ(stored[13], "user:same");
  EXPECT_EQ(stored[14], "assistant:（Codex 未返回文本内容）");
}

TEST_F(BackgroundRunTest, ANeverEndingRunIsStoppedAtTheLimitAndTheSessionIsIdleWithTheError) {
  // The safety limit is lowered to 30 s of test-clock time, so advancing the clock by that much
  // reaches it.
  runtime->exec_limits.run_limit = 30s;
  // The child reports its pid, spawns a grandchild that reports its own pid too, and never exits.
  fake.script({{"exec", {{{"pid", true}}, {{"grandchild", true}}, {{"hang", true}}}}});
  auto future = start(run_background_agent(state_, "s3", "forever", "im", {}));
  // Both pids must be known before the limit fires, so the check below covers the grandchild.
  ASSERT_TRUE(test_support::wait_until([&] { return fake.pids().size() >= 2; }, 60s));
  ASSERT_TRUE(run_clock.wait_for_sleepers(1));
  run_clock.advance(30s);
  auto out = future.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "codex exec exceeded the 30 minute safety timeout");
  EXPECT_EQ(status("s3"), "idle");
  // The whole process tree is gone, not only the direct child.
  for (int pid : fake.pids()) EXPECT_TRUE(test_support::process_gone(pid)) << pid;
  auto stream = events_named("agent_event_s3");
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(
      json::parse(stream[0].payload),
      (json{{"type", "error"}, {"message", "codex exec exceeded the 30 minute safety timeout"}}));
  EXPECT_EQ(events_named("im_session_done").size(), 1u);
  // The user message is kept, and no reply row is written.
  EXPECT_EQ(messages("s3"), std::vector<std::string>{"user:forever"});
}

TEST_F(BackgroundRunTest, ARefusedSecondRunLeavesTheFirstRunsSessionAlone) {
  // The first run reads its input and then hangs, keeping the session busy.
  fake.script({{"exec", {{{"read_stdin", true}}, {{"hang", true}}}}});
  auto first = start(run_background_agent(state_, "s4", "one", "im", {}));
  // Two log entries mean the first run has started and read its standard input.
  ASSERT_TRUE(test_support::wait_until([&] { return fake.exec_log().size() >= 2; }, 60s));
  auto second = background("s4", "two");
  ASSERT_FALSE(second);
  // The refused run must not touch the first run's session: it stays running and no done event is
  // sent.
  EXPECT_EQ(second.error().kind(), CodexServiceError::Kind::kTurnAlreadyActive);
  EXPECT_EQ(status("s4"), "running");
  EXPECT_TRUE(events_named("im_session_done").empty());

  // Sets the first run's cancel flag, which the map holds under the session id.
  run([](CodexRuntime r) -> async::Task<void> {
    (*co_await r.background_cancels->lock())["s4"]->store(true);
  }(*runtime));
  ASSERT_TRUE(run_clock.wait_for_sleepers(1));
  // The run checks its flag once per poll interval, so advancing by one poll lets it see the
  // cancel.
  run_clock.advance(runtime->exec_limits.poll);
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "codex exec was cancelled");
  EXPECT_EQ(status("s4"), "idle");
  EXPECT_EQ(events_named("im_session_done").size(), 1u);
}

TEST_F(BackgroundRunTest, AReplyThatCannotBeStoredStillReturnsTheSessionToIdle) {
  // The trigger rejects every assistant row, so storing the reply fails.
  exec(
      "CREATE TRIGGER no_replies BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
      "BEGIN SELECT RAISE(ABORT, 'replies refused'); END");
  fake.script(reply_script("th-5", "hi"));
  auto out = background("s5", "q");
  ASSERT_FALSE(out);
  // The storage error reaches the caller.
  EXPECT_NE(out.error().text().find("replies refused"), std::string::npos) << out.error().text();
  // The session is set back to idle despite the failure.
  EXPECT_EQ(status("s5"), "idle");
}

TEST_F(BackgroundRunTest, InboundAttachmentsWithAndWithoutData) {
  fake.script(reply_script("th-6", "ok"));
  BackgroundRunOptions hint;
  // A hint only: type, URL and file name, with no data.
  hint.attachment = InboundAttachment{"image/png", "https://x/a\"b", std::nullopt, "a\nb.png"};
  ASSERT_TRUE(background("s6", "", hint));
  // With an empty prompt, the stored message is the prompt, a blank line and the hint. The file
  // name and URL are printed with optional_debug_text escaping.
  EXPECT_EQ(messages("s6")[0],
            "user:\n\n[IM 附件线索：类型=image/png，文件名=Some(\"a\\nb.png\")，"
            "URL=Some(\"https://x/a\\\"b\")]");

  fake.script(reply_script("th-7", "ok"));
  BackgroundRunOptions data;
  // With data, the bytes are written to a file, and the blank prompt is replaced by a fixed
  // request to handle the attachment.
  data.attachment =
      InboundAttachment{"image/jpeg", std::nullopt, std::string("JPEG"), std::nullopt};
  ASSERT_TRUE(background("s7", " ", data));
  const fs::path folder = profile_.roaming_dir() / "inbound-media" / "s7";
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(folder)) files.push_back(f.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // The name is 36 characters, "-attachment-", another 36 characters and ".jpg": 88 in all.
  EXPECT_EQ(name.size(), 36 + 1 + 11 + 36 + 4) << name;
  EXPECT_EQ(name.substr(36, 12), "-attachment-");
  EXPECT_TRUE(name.ends_with(".jpg"));
  const std::string input = fake.exec_log().back()["stdin"];
  EXPECT_TRUE(input.ends_with("请处理用户通过 IM 发送的附件。")) << input;
  auto args = started_args().back();
  // The saved file's path is passed among the run's arguments.
  EXPECT_NE(std::find(args.begin(), args.end(), json(files[0].string())), args.end());
  EXPECT_EQ(messages("s7")[0], "user:请处理用户通过 IM 发送的附件。");
}

TEST_F(BackgroundRunTest, WithoutARegisteredRuntimeNothingIsTouched) {
  // A copy of the state with no app handle has no registered runtime.
  auto bare = std::make_shared<state::AppState>(*state_);
  bare->app_handle = nullptr;
  auto out = run(run_background_agent(bare, "s8", "q", "im", {}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Codex runtime is not initialized");
  // Nothing was written, and the session row was never created.
  EXPECT_EQ(status("s8"), "<none>");
  auto transient = run(run_transient_codex_turn(bare, std::nullopt, "q"));
  ASSERT_FALSE(transient);
  EXPECT_EQ(transient.error(), "Codex runtime is not initialized");
}

TEST_F(BackgroundRunTest, TransientTurnsAnswerTrimmedAndLeaveNoRowBehind) {
  // Transient turns must leave the number of binding rows unchanged.
  const auto count = [&] { return count_session_bindings(bindings()).value(); };
  const auto before = count();
  fake.script(reply_script("th-t1", "  [\"a\"]\n"));
  // The first argument is the background context and the second the prompt.
  auto out = run(run_transient_codex_turn(state_, "Return only the requested JSON array.", "q"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, "[\"a\"]");
  EXPECT_EQ(count(), before);
  auto args = started_args().back();
  // Arguments 11 to 14 ask for a read-only sandbox and an approval policy of never.
  EXPECT_EQ(
      (std::vector<std::string>{args[11], args[12], args[13], args[14]}),
      (std::vector<std::string>{"--sandbox", "read-only", "-c", "approval_policy=\"never\""}));
  const std::string input = fake.exec_log().back()["stdin"];
  // Transient turns use the "internal" channel.
  EXPECT_NE(input.find("<tormalind_channel>internal</tormalind_channel>"), std::string::npos);
  EXPECT_NE(input.find("<tormalind_background_context>\nReturn only the requested JSON array.\n"),
            std::string::npos);

  fake.script(reply_script("th-t2", " \n "));
  // A blank context is left out entirely, and a blank reply becomes an error instead of a
  // placeholder.
  auto blank = run(run_transient_codex_turn(state_, " ", "q"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Codex did not return text content");
  EXPECT_EQ(count(), before);
  EXPECT_EQ(fake.exec_log().back()["stdin"].get<std::string>().find("background_context"),
            std::string::npos);

  // A failing exit surfaces as an error carrying the exit code and stderr.
  fake.script({{"exec", {{{"read_stdin", true}}, {{"stderr", "nope"}}, {{"exit", 3}}}}});
  auto failed = run(run_transient_codex_turn(state_, std::nullopt, "q"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "codex exec returned exit code 3: nope");
  EXPECT_EQ(count(), before);
  // None of the three turns leaves a session row, broadcast or done event behind.
  EXPECT_TRUE(rows("SELECT id FROM sessions WHERE id LIKE 'transient_%'").empty());
  EXPECT_TRUE(events_named("agent_broadcast").empty());
  EXPECT_TRUE(events_named("im_session_done").empty());
}

TEST_F(BackgroundRunTest, TwoTransientTurnsRunSideBySideUnderTheirOwnIds) {
  // Each run hangs after reading its input, so both stay active together.
  fake.script({{"exec", {{{"read_stdin", true}}, {{"hang", true}}}}});
  auto a = start(run_transient_codex_turn(state_, std::nullopt, "a"));
  auto b = start(run_transient_codex_turn(state_, std::nullopt, "b"));
  // Four entries: a start and a standard-input entry for each run.
  ASSERT_TRUE(test_support::wait_until([&] { return fake.exec_log().size() >= 4; }, 60s));
  ASSERT_TRUE(run_clock.wait_for_sleepers(2));
  std::vector<std::string> ids;
  // Cancels both runs through the cancel map while collecting their ids, which are the map's keys.
  run([](CodexRuntime r, std::vector<std::string>& out) -> async::Task<void> {
    for (const auto& [id, flag] : *co_await r.background_cancels->lock()) {
      out.push_back(id);
      flag->store(true);
    }
  }(*runtime, ids));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("transient_")) << id;
  // One poll interval lets both runs see their flags.
  run_clock.advance(runtime->exec_limits.poll);
  EXPECT_EQ(a.get().error(), "codex exec was cancelled");
  EXPECT_EQ(b.get().error(), "codex exec was cancelled");
}

}  // namespace
}  // namespace vv::codex_runtime
